#include <gtest/gtest.h>

#include "kv/shared/strutil/hash_tag.h"

namespace kv::shared::strutil {
namespace {

TEST(HashTagTest, Cases) {
  EXPECT_EQ(ExtractHashTag("{user1000}.following"), "user1000");
  EXPECT_EQ(ExtractHashTag("foo{}{bar}"), "foo{}{bar}");
  EXPECT_EQ(ExtractHashTag("foo{{bar}}zap"), "{bar");
  EXPECT_EQ(ExtractHashTag("foo{bar"), "foo{bar");
  EXPECT_EQ(ExtractHashTag("{"), "{");
  EXPECT_EQ(ExtractHashTag(""), "");
  EXPECT_EQ(ExtractHashTag("plain"), "plain");
}

}  // namespace
}  // namespace kv::shared::strutil
