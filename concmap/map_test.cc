#include "concmap/map.h"

#include <gtest/gtest.h>

#include <string>

namespace concmap {
namespace {

TEST(MapTest, StoreLoadDelete) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  EXPECT_EQ(m.Size(), 1);
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(1, true));
  EXPECT_EQ(m.Size(), 0);
}

}  // namespace
}  // namespace concmap
