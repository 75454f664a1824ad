/*
 * Checks Eventually with a condition that another thread makes true and with one that never holds.
 */
#include "base/testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base::testing {
namespace {

using namespace std::chrono_literals;

TEST(EventuallyTest, WaitsForAStateSetByAnotherThread) {
  std::atomic<bool> set{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    set = true;
  });
  // EXPECT_TRUE carries on after a failure, so the join is still reached; destroying a joinable
  // thread would terminate the process.
  EXPECT_TRUE(Eventually([&] { return set.load(); }, 10s));
  t.join();
}

TEST(EventuallyTest, GivesUpAndTriesOnceMoreAtTheDeadline) {
  int calls = 0;
  EXPECT_FALSE(Eventually([&] { return ++calls, false; }, 5ms, 1ms));
  // One call inside the loop plus the last at the deadline.
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace base::testing
