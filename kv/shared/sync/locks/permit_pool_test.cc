#include "kv/shared/sync/locks/permit_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"

namespace kv::shared::sync::locks {
namespace {

using base::testing::Eventually;

// Waiters that went to sleep are all woken by the permits given back: one at a time, and
// several at once.
TEST(PermitPoolTest, SleepingWaitersWakeForEveryPermitGivenBack) {
  for (int batch : {1, 4}) {
    SCOPED_TRACE(batch);
    PermitPool pool(8);
    constexpr int kWaiters = 4;
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; ++i) {
      ts.emplace_back([&] {
        pool.Acquire();
        got.fetch_add(1);
      });
    }
    ASSERT_TRUE(Eventually([&] { return pool.SleepersForTesting() == kWaiters; }));
    EXPECT_EQ(got.load(), 0);
    for (int given = 0; given < kWaiters; given += batch) {
      pool.Release(batch);
      ASSERT_TRUE(Eventually([&] { return got.load() == given + batch; }));
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(pool.Available(), 0);
  }
}

// Under contention the pool never hands out more permits than it holds, and every waiter gets
// one in the end (a lost wake-up would leave a thread asleep and the test hanging).
TEST(PermitPoolTest, ContendedPermitsBoundHoldersAndNobodyIsStranded) {
  constexpr int kPermits = 3, kThreads = 12, kRounds = 3000;
  PermitPool pool(kPermits);
  pool.Release(kPermits);
  std::atomic<int> holders{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        pool.Acquire();
        int h = holders.fetch_add(1) + 1;
        int m = most.load();
        while (h > m && !most.compare_exchange_weak(m, h)) {
        }
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        holders.fetch_sub(1);
        pool.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(pool.Available(), kPermits);
}

}  // namespace
}  // namespace kv::shared::sync::locks
