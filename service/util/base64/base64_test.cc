/*
 * Checks encoding and decoding against fixed pairs, then the refusal of malformed text.
 */
#include "service/util/base64/base64.h"

#include <gtest/gtest.h>

namespace zolvex::util::base64 {
namespace {

TEST(Base64Test, RoundTripsAndVectors) {
  // The pairs cover one, two and no padding characters. The last has an explicit length because
  // its zero byte would otherwise end the string early.
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.raw), c.text);
    auto d = Decode(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.raw);
  }
  EXPECT_EQ(*Decode("Zm9v\r\nYg=="), "foob");
}

TEST(Base64Test, StrictErrors) {
  // In turn: missing or short padding, padding after one sextet, a foreign character, data after
  // padding, the URL-safe alphabet, and padding alone.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm-_", "="}) {
    auto d = Decode(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().ToString().rfind("illegal base64 data at input byte ", 0), 0u);
  }
  // Positions count from 0, so the '!' is at byte 2.
  EXPECT_EQ(Decode("ab!d").error().ToString(), "illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace zolvex::util::base64
