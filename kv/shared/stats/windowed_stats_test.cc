/*
 * Checks the sliding-window statistics by hand-worked values, then the overflow, digest and
 * mapping helpers in one combined test.
 */
#include "kv/shared/stats/windowed_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kv/shared/digest/digest.h"
#include "kv/shared/math/safe_int.h"
#include "kv/shared/slices/slices.h"

namespace kv::shared {
namespace {

TEST(WindowedStatsTest, SlidingWindow) {
  stats::WindowedStats s(3);
  EXPECT_EQ(s.Mean(), 0);
  EXPECT_EQ(s.StdDeviation(), 0);
  for (double x : {1, 2, 3}) s.Update(x);
  EXPECT_DOUBLE_EQ(s.Mean(), 2);
  EXPECT_NEAR(s.StdDeviation(), std::sqrt(2.0 / 3), 1e-12);
  // The fourth sample pushes out the 1 and leaves 2, 3, 4: the mean rises to 3, while the squared
  // distances still sum to 2 over 3 samples.
  s.Update(4);
  EXPECT_DOUBLE_EQ(s.Mean(), 3);
  EXPECT_NEAR(s.StdDeviation(), std::sqrt(2.0 / 3), 1e-12);
  // Equal samples have deviation 0, where ZScore answers 0 instead of dividing by it.
  stats::WindowedStats flat(4);
  for (int i = 0; i < 10; ++i) flat.Update(5);
  EXPECT_EQ(flat.ZScore(9), 0);
}

TEST(SmallHelpersTest, SafeIntDigestMapValues) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(math::SafeAddInt(max, 1).second);
  EXPECT_EQ(math::SafeAddInt(-5, 3), std::make_pair(int64_t{-2}, true));
  EXPECT_EQ(math::SafeMultInt(5, 1), std::make_pair(int64_t{5}, true));
  EXPECT_EQ(math::SafeMultInt(0, 7), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(math::SafeMultInt(-2, 3), std::make_pair(int64_t{-6}, true));
  // The range is lopsided: 2^62 times 2 is one past the maximum, but its negative is exactly the
  // minimum and must be accepted.
  EXPECT_FALSE(math::SafeMultInt(int64_t{1} << 62, 2).second);
  EXPECT_EQ(math::SafeMultInt(-(int64_t{1} << 62), 2),
            std::make_pair(std::numeric_limits<int64_t>::min(), true));
  for (const char* s : {"", "a", "hello world"}) {
    std::string h = digest::Hex(s);
    // The length is fixed, so leading zeros must be kept.
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(digest::Hex(""), "2d06800538d394c2");  // XXH3-64 of no bytes
  std::vector<int> in = {1, 2, 3};
  EXPECT_EQ(slices::MapValues(in, [](int x) { return std::to_string(x * 2); }),
            (std::vector<std::string>{"2", "4", "6"}));
  EXPECT_TRUE(slices::MapValues(std::vector<int>{}, [](int x) { return x; }).empty());
}

}  // namespace
}  // namespace kv::shared
