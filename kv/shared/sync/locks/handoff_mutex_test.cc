// Exclusion and progress of the handoff mutex: more threads than cores, short holds (the
// spinner takes the lock over) mixed with holds longer than the spin bound (the spinner gives
// up and sleeps, and the holder must wake someone), and nobody left asleep at the end.
#include "kv/shared/sync/locks/handoff_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kv::shared::sync::locks {
namespace {

// try_lock on a free mutex, then on the held one: checks the analysis does not follow.
void ExpectFreeThenHeld(HandoffMutex& m) ZV_NO_THREAD_SAFETY_ANALYSIS {
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

TEST(HandoffMutexTest, ExcludesAndWakesEveryoneWithShortAndLongHolds) {
  HandoffMutex m;
  constexpr int kThreads = 24, kIters = 4000;
  int64_t guarded = 0;  // written only under the lock
  bool inside = false;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        m.lock();
        if (inside) overlaps.fetch_add(1);
        inside = true;
        ++guarded;
        // Now and then a hold well past the spin bound.
        if ((i + t) % 997 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside = false;
        m.unlock();
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(guarded, int64_t{kThreads} * kIters);
  EXPECT_EQ(overlaps.load(), 0);
  ExpectFreeThenHeld(m);
}

}  // namespace
}  // namespace kv::shared::sync::locks
