/*
 * Pins down how an atomically replaceable value behaves while empty and once set, above all that
 * compare-and-swap can fill an empty one only for a nullable type.
 */
#include "service/util/atomics/value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zolvex::util::atomics {
namespace {

TEST(ValueTest, TextValue) {
  Value<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_FALSE(v.Exists());
  EXPECT_FALSE(v.CompareAndSwap("", "x"));  // not nullable: fails while empty
  v.Store("0");
  EXPECT_EQ(v.Load(), "0");
  EXPECT_TRUE(v.Exists());
  EXPECT_EQ(v.Swap("5"), "0");
  EXPECT_FALSE(v.CompareAndSwap("0", "6"));
  EXPECT_TRUE(v.CompareAndSwap("5", "6"));
  EXPECT_EQ(v.Load(), "6");
}

TEST(ValueTest, NullableValueSwapsFromEmpty) {
  Value<std::optional<int>> v;
  // An empty value does not match 1; it matches only the absent value used next.
  EXPECT_FALSE(v.CompareAndSwap(1, 2));
  EXPECT_TRUE(v.CompareAndSwap(std::nullopt, 3));
  EXPECT_EQ(v.Load(), 3);
  Value<int> n;
  // Swapping into an empty Value reports int's default, 0, as the former value.
  EXPECT_EQ(n.Swap(4), 0);
}

}  // namespace
}  // namespace zolvex::util::atomics
