/*
 * Compares the writer's exact output for escaping, member order, deep nesting and the conversion
 * helpers. Expected texts are spelled out byte for byte, so a changed escape or a misplaced comma
 * shows at once.
 */
#include "service/util/jsonutil/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

namespace zolvex::util::jsonutil {
namespace {

TEST(JsonWriterTest, Escaping) {
  std::string out;
  // Covers the control byte 01, which is escaped, 7f, which is not, U+2028, a lone invalid byte,
  // and a valid two-byte character that must pass through as it is.
  AppendQuoted(&out, "a<b>&\"\\\n\x01\x7f\xe2\x80\xa8\xff\xc3\xa9");
  EXPECT_EQ(out, "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\x7f\\u2028\\ufffd\xc3\xa9\"");
  out.clear();
  AppendQuoted(&out, "<&>", /*escape_html=*/false);
  EXPECT_EQ(out, "\"<&>\"");
}

TEST(JsonWriterTest, OrderedMembersAndValues) {
  JsonWriter w;
  w.BeginObject()
      .Key("z")
      .Int(-1)
      .Key("a")
      .BeginArray()
      .String("x")
      .Null()
      .Bool(true)
      .EndArray()
      .Key("b")
      .Bytes("\x01\x02")
      .Key("d")
      .Double(0.5)
      .Key("e")
      .Double(1e21)
      .Key("f")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"z\":-1,\"a\":[\"x\",null,true],\"b\":\"AQI=\",\"d\":0.5,\"e\":1e+21,\"f\":{}}");
  JsonWriter bad;
  // The writer still produces text for NaN, so the status is what reveals the error.
  bad.Double(std::nan(""));
  EXPECT_FALSE(bad.status().ok());
}

// Commas stay right around the 64th level of nesting, where the writer's record of which
// containers are still empty moves from its word to its overflow, and back.
TEST(JsonWriterTest, DeepNesting) {
  for (int depth : {63, 64, 65, 70}) {
    JsonWriter w;
    std::string want;
    for (int i = 0; i < depth; ++i) {
      w.BeginArray().Int(i);
      want += "[" + std::to_string(i) + ",";
    }
    // The innermost array already ends in a comma in the expected text, so a further one is added
    // just for the outer levels; depth 1 would give "[0,0]".
    for (int i = depth; i-- > 0;) {
      w.Int(-i).EndArray();
      want += (i + 1 == depth ? "" : ",") + std::to_string(-i) + "]";
    }
    EXPECT_EQ(w.str(), want) << depth;
  }
}

TEST(JsonWriterTest, Helpers) {
  auto v = boost::json::parse(R"({"b":"<x>","a":[1,2.5]})");
  EXPECT_EQ(*MarshalWithoutHtmlEscape(v), R"({"b":"<x>","a":[1,2.5]})");
  EXPECT_EQ(ConvertToJsonSafeString("ok"), std::make_pair(std::string("ok"), std::string()));
  // c3 opens a two-byte sequence and 28 cannot continue it, so the bytes come back as Base64.
  EXPECT_EQ(ConvertToJsonSafeString("\xc3\x28"),
            std::make_pair(std::string(), std::string("wyg=")));
  EXPECT_EQ(*CastToStringForJsonAny(boost::json::value("text")), "text");
  EXPECT_EQ(*CastToStringForJsonAny(boost::json::parse("{\"a\":1}")), "{\"a\":1}");
  EXPECT_EQ(CastToStringForJsonAny(std::string_view("raw")), "raw");
}

}  // namespace
}  // namespace zolvex::util::jsonutil
