/*
 * Pins down the brace rules of hash tags and holds the float formatter to printf's output on both
 * of its paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kv/shared/strutil/format_float.h"
#include "kv/shared/strutil/hash_tag.h"

namespace kv::shared::strutil {
namespace {

TEST(HashTagTest, Cases) {
  EXPECT_EQ(ExtractHashTag("{user1000}.following"), "user1000");
  EXPECT_EQ(ExtractHashTag("foo{}{bar}"), "foo{}{bar}");
  // The tag starts after the first "{" and stops at the first "}", so the second "{" belongs to
  // it.
  EXPECT_EQ(ExtractHashTag("foo{{bar}}zap"), "{bar");
  EXPECT_EQ(ExtractHashTag("foo{bar"), "foo{bar");
  EXPECT_EQ(ExtractHashTag("{"), "{");
  EXPECT_EQ(ExtractHashTag(""), "");
  EXPECT_EQ(ExtractHashTag("plain"), "plain");
}

// Whole numbers take a faster path than the others; every value prints as "%.17g" prints it.
TEST(FormatFloatTest, MatchesPrintf) {
  // The values crowd the limit of the fast path: 999999999999999 is the last whole number on it,
  // 1e15 is already past it, and the nextafter value is below the limit but not whole. Negative
  // zero compares equal to zero, so only its sign bit tells it apart.
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          42.0,
                          1766185200123.0,
                          -1766185200123.0,
                          999999999999999.0,
                          1e15,
                          -1e15,
                          9007199254740992.0,
                          1e17,
                          1e300,
                          0.5,
                          -2.5,
                          1.0 / 3.0,
                          1e-5,
                          123456789.125,
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::max(),
                          std::nextafter(1e15, 0.0)};
  for (double v : cases) {
    char want[40];
    std::snprintf(want, sizeof want, "%.17g", v);
    // The leading "x" shows that the text is appended, and that the returned size leaves out what
    // was there before.
    std::string got = "x";
    EXPECT_EQ(AppendFloat(got, v), std::string(want).size()) << want;
    EXPECT_EQ(got, "x" + std::string(want));
  }
  // Checked against fixed text, since printf may give a NaN a sign.
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "nan");
}

}  // namespace
}  // namespace kv::shared::strutil
