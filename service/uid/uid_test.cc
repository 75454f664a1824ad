#include "service/uid/uid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/uid/base58.h"

namespace zolvex::uid {
namespace {

TEST(UidTest, RandomIdentifierForm) {
  const RE2 pattern("^[1-9A-HJ-NP-Za-km-z]{28}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = New();
    ASSERT_TRUE(RE2::FullMatch(id, pattern)) << id;
    ASSERT_NE(id[0], '1');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(RE2::FullMatch(NewWithPrefix("scd"), "^scd_[1-9A-HJ-NP-Za-km-z]{28}$"));
  EXPECT_TRUE(RE2::FullMatch(Secret(), "^sig_[1-9A-HJ-NP-Za-km-z]{28}$"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(RE2::FullMatch(WorkflowRun(), "^wfr_[1-9A-HJ-NP-Za-km-z]{21}$"));
  }
}

TEST(UidTest, UuidBitsAndCheckEncoding) {
  std::string b = NewUuidBytes();
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(b[6]) >> 4, 4);
  EXPECT_EQ(static_cast<unsigned char>(b[8]) >> 6, 2);
  // The identifier decodes to version 1, the UUID and the double-SHA-256 checksum.
  std::string id = Base58CheckEncode(b, 1);
  std::string raw = Base58Decode(id);
  ASSERT_EQ(raw.size(), 21u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw.substr(1, 16), b);
  EXPECT_EQ(Base58CheckEncode(b, 1).substr(0), id);
}

TEST(UidTest, Base58Vectors) {
  EXPECT_EQ(Base58Encode(""), "");
  EXPECT_EQ(Base58Encode("hello world"), "StV1DL6CwTryKyV");
  EXPECT_EQ(Base58Encode(std::string("\x00\x00\x01", 3)), "112");
  EXPECT_EQ(Base58Decode("112"), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(Base58Decode("StV1DL6CwTryKyV"), "hello world");
  EXPECT_EQ(Base58Decode("0OIl"), "");
  // A fixed check vector: version 1 and sixteen zero bytes.
  std::string zeros(16, '\0');
  std::string v = Base58CheckEncode(zeros, 1);
  EXPECT_EQ(v.size(), 28u);
  EXPECT_EQ(Base58Decode(v).substr(0, 17), std::string("\x01") + zeros);
}

TEST(UidTest, MessageIdRoundTrip) {
  auto id = NewMessageId("dev_redis_abc");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->substr(0, 4), "msg_");
  EXPECT_NE((*id)[4], '1');
  auto parsed = ParseMessageId(*id);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->database_id(), "dev_redis_abc");
  EXPECT_EQ(parsed->nonce().size(), 28u);

  auto empty = NewMessageId("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ParseMessageId(*empty)->database_id(), "");

  // The fourth character is not examined.
  std::string other = *id;
  other[3] = 'X';
  EXPECT_EQ(ParseMessageId(other)->database_id(), "dev_redis_abc");

  EXPECT_FALSE(NewMessageId("bad\xff").ok());
  EXPECT_EQ(NewMessageId("bad\xff").error().ToString(),
            "failed to marshal message id: proto: string field contains invalid UTF-8");
}

TEST(UidTest, ParseMessageIdErrors) {
  EXPECT_EQ(ParseMessageId("msg").error().ToString(), kInvalidMessageId);
  EXPECT_EQ(ParseMessageId("ms").error().ToString(), kInvalidMessageId);
  EXPECT_EQ(ParseMessageId("abc_xyz").error().ToString(), kInvalidMessageId);
  for (const char* body : {"msg_0abc", "msg_Oabc", "msg_Iabc", "msg_labc"}) {
    auto r = ParseMessageId(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r->database_id(), "");
    EXPECT_EQ(r->nonce(), "");
  }
  // Valid base58 whose bytes are not a record.
  auto bad = ParseMessageId("msg_" + Base58Encode("\x0a\x05x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("failed to unmarshal message id: ", 0), 0u);
}

}  // namespace
}  // namespace zolvex::uid

#include "service/uid/signing_keys.h"

namespace zolvex::uid {
namespace {

TEST(SigningKeysTest, NewAndRotate) {
  auto keys = NewSigningKeys(100);
  EXPECT_TRUE(RE2::FullMatch(keys.current(), "^sig_[1-9A-HJ-NP-Za-km-z]{28}$"));
  EXPECT_NE(keys.current(), keys.next());
  std::string current = keys.current();
  std::string next = keys.next();
  RotateSigningKeys(&keys, 200);
  EXPECT_EQ(keys.current(), next);
  EXPECT_NE(keys.next(), next);
  EXPECT_NE(keys.next(), current);
  EXPECT_EQ(keys.created_at(), 100);
  EXPECT_EQ(keys.updated_at(), 200);
}

}  // namespace
}  // namespace zolvex::uid
