/*
 * Checks the token layout from both sides: round trips through Encode and Decode, and hand-built
 * bytes that pin the exact positions, so that an error made alike in both directions still shows.
 * Failing inputs are compared by their error text. The digest and the standard base64 alphabet are
 * held to fixed results.
 */
#include "kv/shared/token/token.h"

#include <gtest/gtest.h>

namespace kv::shared::token {
namespace {

std::string Raw(std::string_view bytes) { return Base64UrlEncode(bytes); }

TEST(TokenTest, RoundTripsEveryTypeAndPortWidth) {
  struct Case {
    uint8_t type;
    // 65535 is the last port stored in two bytes and 65536 the first stored in eight.
    uint64_t port;
    bool tls;
  } cases[] = {{1, 6379, true}, {2, 65535, false}, {3, 65536, true}, {3, 0, false}};
  for (const auto& c : cases) {
    auto t = Encode(c.type, "pool-1", "alice", "s3cret", c.port, c.tls);
    ASSERT_TRUE(t.ok());
    auto d = Decode(*t);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->Type, c.type);
    EXPECT_EQ(d->Port, c.port);
    EXPECT_EQ(d->Tls, c.tls);
    EXPECT_EQ(d->PoolId, "pool-1");
    EXPECT_EQ(d->Password, "s3cret");
    // Types 1 and 2 carry no user name even when given one.
    EXPECT_EQ(d->User, c.type == 3 ? "alice" : "");
    EXPECT_EQ(t->find('='), std::string::npos);
  }
}

TEST(TokenTest, PortWidthBit) {
  auto narrow = Base64UrlDecode(*Encode(1, "p", "", "x", 65535, false), false);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(uint8_t((*narrow)[0]), 1);
  // Type, two-byte port, TLS flag with two lengths, then one byte each of pool id and password: 8
  // in all.
  EXPECT_EQ(narrow->size(), 1u + 2 + 3 + 1 + 1);
  auto wide = Base64UrlDecode(*Encode(1, "p", "", "x", 65536, false), false);
  EXPECT_EQ(uint8_t((*wide)[0]), 0x81);
  EXPECT_EQ(wide->size(), 1u + 8 + 3 + 1 + 1);
  // 0x83: a type-3 token with an eight-byte port.
  std::string b("\x83\0\0\0\0\0\x01\0\0\x01\x01\x01\x01pua", 16);
  auto d = Decode(Raw(b));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->Type, 3);
  EXPECT_EQ(d->Port, 65536u);
  EXPECT_TRUE(d->Tls);
  EXPECT_EQ(d->User, "u");
}

TEST(TokenTest, PaddedTextDecodes) {
  std::string t = *Encode(3, "pool", "bob", "pw", 1234, false);
  std::string padded = t;
  while (padded.size() % 4 != 0) padded += '=';
  // Makes sure that padding was added: the token has 16 bytes, so 22 characters, and needs two
  // "=".
  ASSERT_NE(padded, t);
  auto d = Decode(padded);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->User, "bob");
}

TEST(TokenTest, DecodeErrors) {
  // Type 1, port 6379, no TLS, pool id "p" and password "x". The cases below cut or extend it; a
  // lone 0x04 gives the type error because the type is checked before the size.
  std::string good("\x01\x18\xeb\x00\x01\x01px", 8);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid token"},
      {Raw(std::string("\x01\x18\xeb\x00", 4)), "invalid token"},  // cut in the fixed fields
      {Raw(good + "y"), "corrupted token"},
      {Raw(good.substr(0, 7)), "corrupted token"},
      {Raw("\x04"), "invalid type"},
      {"ab$d", "illegal base64 data at input byte 2"},
  };
  // The unaltered token must decode, or the failures below would prove nothing.
  ASSERT_TRUE(Decode(Raw(good)).ok());
  for (const auto& c : cases) {
    auto d = Decode(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().ToString(), c.error) << c.text;
  }
}

TEST(TokenTest, LongFieldsAreRefused) {
  EXPECT_FALSE(Encode(3, "p", std::string(256, 'u'), "pw", 1, false).ok());
  // 255 is the largest length that fits in its byte.
  EXPECT_TRUE(Encode(3, "p", std::string(255, 'u'), "pw", 1, false).ok());
}

TEST(TokenTest, ReadonlyPassDigestsPortThenPassword) {
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  EXPECT_EQ(hex(ReadonlyPass("pw", 6379)),
            "9f9f197400cb06d6d17c8f28371700b3b95996b8279cda50ec0f072b1c648333");
  // From 65536 on the port enters the digest as eight bytes.
  EXPECT_EQ(hex(ReadonlyPass("pw", 65536)),
            "c9c6b87ea18458c97fb9ff4efc1ed6e801cf9caac5dd6f0510aebc938dcf1a13");
}

TEST(TokenTest, StandardBase64) {
  // These bytes split into the values 62, 63 and 60; the first two are where the alphabets differ.
  EXPECT_EQ(Base64StdEncode("\xfb\xff"), "+/8");
  EXPECT_EQ(*Base64StdDecode("+/8"), "\xfb\xff");
  EXPECT_FALSE(Base64StdDecode("+/8=").ok());
}

}  // namespace
}  // namespace kv::shared::token
