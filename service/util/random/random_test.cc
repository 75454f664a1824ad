/*
 * Checks the random map draw on an empty, a one-entry and a four-entry map.
 */
#include "service/util/random/random.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace zolvex::util::random {
namespace {

TEST(RandFromMapTest, EmptyOneAndMany) {
  std::map<std::string, int> empty;
  EXPECT_EQ(RandFromMap(empty), std::make_pair(0, false));
  std::map<std::string, int> one = {{"a", 7}};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandFromMap(one), std::make_pair(7, true));
  std::unordered_map<int, int> many;
  // Key and value are equal, so the drawn value can index seen.
  for (int i = 0; i < 4; ++i) many[i] = i;
  int seen[4] = {};
  for (int i = 0; i < 4000; ++i) {
    auto [v, ok] = RandFromMap(many);
    ASSERT_TRUE(ok);
    ++seen[v];
  }
  // The standard deviation is about 27, so 800 lies some seven of them below the mean.
  for (int c : seen) EXPECT_GT(c, 800);  // each about 1000
}

}  // namespace
}  // namespace zolvex::util::random
