/*
 * Checks parsing, printing and generation against each other and against malformed text.
 */
#include "kv/shared/uuid/uuid.h"

#include <gtest/gtest.h>

namespace kv::shared::uuid {
namespace {

TEST(UuidTest, TextForms) {
  auto a = FromString("123e4567-e89b-12d3-a456-426614174000");
  auto b = FromString("123E4567-E89B-12D3-A456-426614174000");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->String(), "123e4567-e89b-12d3-a456-426614174000");
  // A wrong separator, a digit outside the hexadecimal range, a missing last group and an empty
  // text.
  for (const char* bad : {"123e4567_e89b-12d3-a456-426614174000",
                          "123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3-a456", ""}) {
    EXPECT_EQ(FromString(bad).error().ToString(), "invalid UUID format") << bad;
  }
  EXPECT_EQ(UUID().String(), "0");
  for (int i = 0; i < 50; ++i) {
    const std::string s = NewUuidString();
    ASSERT_EQ(s.size(), 36u);
    // Characters 14 and 19 are the first digits of bytes 6 and 8, which hold the version and the
    // variant.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_EQ(FromString(s)->String(), s);
  }
  EXPECT_NE(NewUuidString(), NewUuidString());
}

}  // namespace
}  // namespace kv::shared::uuid
