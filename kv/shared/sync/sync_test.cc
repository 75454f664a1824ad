#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv/shared/chans/receive.h"
#include "kv/shared/sync/interceptable_lock.h"
#include "kv/shared/sync/semaphore.h"
#include "kv/shared/sync/task_id.h"
#include "kv/shared/sync/with_lock.h"

namespace kv::shared::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SemaphoreTest, PermitsAndTimeouts) {
  Semaphore s;
  s.Init(3, 3);
  EXPECT_EQ(s.Available(), 3);
  EXPECT_EQ(s.Capacity(), 3);
  for (int i = 0; i < 3; ++i) s.Acquire();
  EXPECT_EQ(s.Available(), 0);
  const auto start = Clock::now();
  EXPECT_FALSE(s.TryAcquire(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_FALSE(s.TryAcquire(0ms));
  for (int i = 0; i < 5; ++i) s.Release();
  EXPECT_EQ(s.Available(), 3);  // extra releases are dropped
  EXPECT_TRUE(s.TryAcquire(0ms));
  std::stop_source stop;
  Semaphore empty;
  empty.Init(1, 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(empty.AcquireCancellable(stop.get_token()));
  canceller.join();
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    empty.Release();
  });
  EXPECT_TRUE(empty.AcquireCancellable(std::stop_token()));
  releaser.join();
}

TEST(SemaphoreTest, Misuse) {
  Semaphore s;
  EXPECT_THROW(s.Acquire(), std::logic_error);
  EXPECT_THROW(s.Init(1, 2), std::logic_error);
  EXPECT_THROW(s.Init(uint64_t{1} << 33, 0), std::logic_error);
  s.Init(2, 0);
  try {
    s.Init(2, 0);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "semaphore already initialized");
  }
}

TEST(ChannelTest, ReceiveHelpers) {
  chans::Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 1);
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 1);
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 0ms), 0);
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 5ms), 0);
  ch.Close();
  const auto start = Clock::now();
  EXPECT_EQ(chans::ReceiveTimeoutOrClosed(ch, 1s), -1);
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

TEST(TaskIdTest, UniquePerThread) {
  const int64_t mine = CurrentTaskId();
  EXPECT_EQ(CurrentTaskId(), mine);
  int64_t other = 0;
  std::thread([&] { other = CurrentTaskId(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace kv::shared::sync
