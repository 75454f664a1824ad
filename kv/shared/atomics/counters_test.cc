/*
 * Checks return values and wraparound of the counters on one thread, then compares Inc with TryInc
 * under contention.
 */
#include "kv/shared/atomics/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

namespace kv::shared::atomics {
namespace {

TEST(CountersTest, Operations) {
  Int64 i64(41);
  EXPECT_EQ(i64.Inc(), 42);
  static_assert(std::is_void_v<decltype(Int32().Inc())>);
  static_assert(std::is_void_v<decltype(Uint64().Inc())>);
  Uint32 u32;
  // Unsigned counters wrap below zero to the type's maximum.
  u32.Dec();
  EXPECT_EQ(u32.Load(), 4294967295u);
  Uint64 u64;
  u64.Dec();
  EXPECT_EQ(u64.Load(), 18446744073709551615ull);
  Uint64 seven(7);
  EXPECT_EQ(seven.Sub(5), 2u);
  Int32 minus(-1);
  EXPECT_EQ(minus.AsInt(), int64_t{-1});
  EXPECT_EQ(seven.Add(3), 5u);
  EXPECT_TRUE(seven.CompareAndSwap(5, 9));
  EXPECT_FALSE(seven.CompareAndSwap(5, 1));
  EXPECT_EQ(seven.Swap(1), 9u);
  // Or and And return the former value: 1 | 6 leaves 7, then 7 & 2 leaves 2.
  EXPECT_EQ(seven.Or(6), 1u);
  EXPECT_EQ(seven.And(2), 7u);
  EXPECT_EQ(seven.AsUint(), 2u);
}

TEST(CountersTest, ConcurrentIncrements) {
  constexpr int kThreads = 4, kEach = 50000;
  Uint64 exact, lossy;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        exact.Inc();
        lossy.TryInc();
      }
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 50,000 increments give exactly 200,000.
  EXPECT_EQ(exact.Load(), uint64_t{kThreads * kEach});
  // A lost update can only lower the total, because TryInc stores the loaded value plus one.
  EXPECT_LE(lossy.Load(), uint64_t{kThreads * kEach});
  EXPECT_GE(lossy.Load(), uint64_t{kEach});
}

}  // namespace
}  // namespace kv::shared::atomics
