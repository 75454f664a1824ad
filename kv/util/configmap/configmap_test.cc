/*
 * Checks the configuration map through its public calls: typed reads, partial updates with their
 * exact error texts, and the masking of secret keys. Each test builds its own maps. A map put into
 * another is deep-copied, so it has to be filled first: later changes to the local one do not
 * reach the parent.
 */
#include "kv/util/configmap/configmap.h"

#include <gtest/gtest.h>

namespace kv::util::configmap {
namespace {

TEST(ConfigMapTest, TypedGetters) {
  Map m;
  m.Set("s", "text");
  m.Set("i", 0);
  m.Set("u", uint64_t{7});
  m.Set("f", 2.9);
  m.Set("n", Value::Number("12"));
  EXPECT_EQ(m.GetMap("absent")->size(), 0u);
  EXPECT_EQ(m.GetMap("s").error().ToString(), "\"s\" is not a map type: string");
  EXPECT_EQ(*m.GetString("s"), std::make_pair(std::string("text"), true));
  // An absent key is no error: the flag alone tells it from a stored empty text.
  EXPECT_EQ(*m.GetString("x"), std::make_pair(std::string(), false));
  // Reads convert between some kinds: the int 0 reads as false, and 2.9 below loses its fraction
  // to give 2. Decimal text is refused as an integer even when it holds 12.
  EXPECT_EQ(*m.GetBool("i"), std::make_pair(false, true));
  EXPECT_EQ(*m.GetInt64("f"), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(*m.GetUint64("u"), std::make_pair(uint64_t{7}, true));
  EXPECT_EQ(m.GetInt64("n").error().ToString(),
            "\"n\" is not an expected number type: json.Number");
  EXPECT_FALSE(m.GetFloat64("s").ok());
}

TEST(ConfigMapTest, UpdateRules) {
  Map inner;
  inner.Set("MaxClients", 100);
  Map meta;
  Map target;
  target.Set("TcpConfig", inner);
  target.Set("Metadata", meta);
  target.Set("UUID", "x");

  Map bad_key;
  bad_key.Set("Nope", 1);
  EXPECT_EQ(target.Update(bad_key, false).error().ToString(), "unknown field: \"Nope\"");

  Map deep;
  Map under;
  Map lower;
  lower.Set("k", "v");
  under.Set("new", lower);
  deep.Set("Metadata", under);  // new keys are allowed at any depth below Metadata
  EXPECT_TRUE(target.Update(deep, false).ok());
  EXPECT_EQ(target.Get("Metadata")->AsMap().Get("new")->AsMap().Get("k")->AsString(), "v");

  Map as_text;
  // MaxClients holds an int, and a number held as decimal text cannot replace it.
  as_text.Set("MaxClients", Value::Number("5"));
  Map wrap;
  wrap.Set("TcpConfig", as_text);
  EXPECT_EQ(target.Update(wrap, false).error().ToString(),
            "invalid type for field \"MaxClients\": json.Number");
  Map uuid_map;
  uuid_map.Set("UUID", Map());
  EXPECT_EQ(target.Update(uuid_map, false).error().ToString(),
            "conflicting field types! Field: \"UUID\", Current: string, New: configmap.Map");
  // Text may replace a whole nested map, though a map may not replace text. This case comes last
  // because the MaxClients case needs TcpConfig to be a map.
  Map text_over_map;
  text_over_map.Set("TcpConfig", "text");
  EXPECT_TRUE(target.Update(text_over_map, false).ok());
  EXPECT_EQ(target.Get("TcpConfig")->AsString(), "text");
}

TEST(ConfigMapTest, MaskPasswordCoversEverySecretKey) {
  Map engine;
  engine.Set("Password", "hunter2");
  engine.Set("PasswordsHash", "abc");
  engine.Set("password", "lower");
  engine.Set("ApiToken", "t");
  engine.Set("clientSecret", "s");
  engine.Set("Port", 6379);
  Map root;
  root.Set("EngineConfig", engine);
  Map masked = root.MaskPassword();
  const Map& e = masked.Get("EngineConfig")->AsMap();
  for (const char* k : {"Password", "PasswordsHash", "password", "ApiToken", "clientSecret"}) {
    EXPECT_EQ(e.Get(k)->AsString(), "*****") << k;
  }
  EXPECT_EQ(e.Get("Port")->AsInt(), 6379);
  // Masking works on a copy, so the source keeps its password at depth too.
  EXPECT_EQ(root.Get("EngineConfig")->AsMap().Get("Password")->AsString(), "hunter2");
  EXPECT_EQ(masked.String().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace kv::util::configmap
