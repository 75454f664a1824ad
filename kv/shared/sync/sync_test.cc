/*
 * Checks a channel, the lock-scoping helpers and a lock with hooks by what they leave behind:
 * status codes, a set of received values, a held flag and a string of logged events. The channel
 * tests go through a full, an empty and a closed queue, then through real contention. The lock
 * tests run on small fakes declared here, on a single thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv/shared/chans/receive.h"
#include "kv/shared/sync/interceptable_lock.h"
#include "kv/shared/sync/with_lock.h"

namespace kv::shared::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelTest, ReceiveHelpers) {
  chans::Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 1);
  // The result is a status, not the item: the second item is 2, yet this gives 1 again. 0 means
  // that nothing came in time, -1 that the channel is closed.
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 1);
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 0);
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 5ms), 0);
  ch.Close();
  const auto start = Clock::now();
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 1s), -1);
  // A closed channel must end the wait early, well before the one-second time-out.
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  chans::Channel<int> ch(16);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(t * kEach + i));
    });
  }
  // The 8000 values are distinct (producer 1 starts at 2000), so one delivered twice would leave
  // the set short.
  std::set<int> seen;
  for (int i = 0; i < kThreads * kEach; ++i) seen.insert(*ch.Receive());
  for (auto& p : producers) p.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

struct CountingLock {
  int locks = 0, unlocks = 0;
  bool held = false;
  void Lock() {
    ++locks;
    held = true;
  }
  void Unlock() {
    ++unlocks;
    held = false;
  }
};

TEST(WithLockTest, RestoresOnException) {
  CountingLock l;
  EXPECT_EQ(WithLock(l, [&] { return l.held ? 1 : 0; }), 1);
  EXPECT_FALSE(l.held);
  l.Lock();
  EXPECT_THROW(WithoutLock(l,
                           [&] {
                             EXPECT_FALSE(l.held);
                             throw std::runtime_error("x");
                           }),
               std::runtime_error);
  // Held again although the function threw, because the lock is retaken during unwinding.
  EXPECT_TRUE(l.held);
  EXPECT_THROW(WithLock(l, [] { throw std::runtime_error("y"); }), std::runtime_error);
  EXPECT_FALSE(l.held);
}

TEST(InterceptableLockTest, HooksRunInOrder) {
  struct Rec : locks::Locker {
    std::string* log;
    void Lock() override { *log += "L"; }
    void Unlock() override { *log += "U"; }
  } inner;
  std::string log;
  inner.log = &log;
  InterceptableLock l(inner);
  l.beforeLock = [&] { log += "b"; };
  l.afterLock = [&] { log += "a"; };
  l.afterUnlock = [&] { log += "w"; };
  l.Lock();
  l.Unlock();
  EXPECT_EQ(log, "bLaUw");
}

}  // namespace
}  // namespace kv::shared::sync
