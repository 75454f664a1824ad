/*
 * Pins down which JSON shapes the decoders accept or refuse, and when a comma list is split.
 */
#include "service/util/paramutil/param.h"

#include <gtest/gtest.h>

namespace zolvex::util::paramutil {
namespace {

using Strings = std::vector<std::string>;

TEST(ParamTest, StringSlice) {
  EXPECT_EQ(*DecodeStringSlice("\"x\""), Strings{"x"});
  EXPECT_EQ(*DecodeStringSlice("\"\""), Strings{});
  EXPECT_EQ(*DecodeStringSlice("null"), Strings{});
  EXPECT_EQ(*DecodeStringSlice("[\"a\",\"b\"]"), (Strings{"a", "b"}));
  EXPECT_FALSE(DecodeStringSlice("5").ok());
  // An array does not relax the element type: the number 1 is refused, not turned into text.
  EXPECT_FALSE(DecodeStringSlice("[1]").ok());
  EXPECT_FALSE(DecodeStringSlice("[").ok());
}

TEST(ParamTest, Int32Slice) {
  EXPECT_EQ(*DecodeInt32Slice("5"), std::vector<int32_t>{5});
  EXPECT_EQ(*DecodeInt32Slice("[1,-2]"), (std::vector<int32_t>{1, -2}));
  EXPECT_TRUE(DecodeInt32Slice("null")->empty());
  EXPECT_FALSE(DecodeInt32Slice("\"5\"").ok());
  // 4294967296 is 2^32, which a plain cast to 32 bits would turn into 0.
  EXPECT_FALSE(DecodeInt32Slice("4294967296").ok());
  EXPECT_FALSE(DecodeInt32Slice("1.5").ok());
}

TEST(ParamTest, SplitCommaList) {
  EXPECT_EQ(SplitCommaList({"a, b,,c"}), (Strings{"a", "b", "", "c"}));
  // With two elements, the comma in the first stays as it is.
  EXPECT_EQ(SplitCommaList({"a,b", "c"}), (Strings{"a,b", "c"}));
  EXPECT_EQ(SplitCommaList({"abc"}), Strings{"abc"});
  EXPECT_EQ(SplitCommaList({}), Strings{});
}

}  // namespace
}  // namespace zolvex::util::paramutil
