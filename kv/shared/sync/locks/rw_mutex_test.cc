// Exclusion and progress of the two reader-writer locks under many threads: writers alone in
// their section, readers never beside a writer, nobody left asleep, and a waiting writer keeping
// new readers out.
#include "kv/shared/sync/locks/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "kv/shared/sync/locks/distributed_rw_mutex.h"

namespace kv::shared::sync::locks {
namespace {

using base::testing::Eventually;

template <typename Mutex>
class RWMutexTest : public ::testing::Test {};

using Mutexes = ::testing::Types<RWMutex, DistributedRWMutex>;
TYPED_TEST_SUITE(RWMutexTest, Mutexes);

// More threads than cores, so that some waiters sleep and must be woken.
TYPED_TEST(RWMutexTest, ExcludesAndWakesEveryone) {
  TypeParam m;
  constexpr int kThreads = 24, kIters = 20000;
  int64_t guarded = 0;  // written only under the exclusive lock
  std::atomic<int> writers_inside{0}, readers_inside{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        if ((i + t) % 4 == 0) {
          m.Lock();
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) bad = true;
          ++guarded;
          writers_inside.fetch_sub(1);
          m.Unlock();
        } else {
          m.RLock();
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) bad = true;
          readers_inside.fetch_sub(1);
          m.RUnlock();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kIters; ++i) expected += (i + t) % 4 == 0;
  }
  EXPECT_EQ(guarded, expected);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

// Writers only, many more than cores, some holding long enough that the others sleep: each
// leaving holder wakes at most one sleeper, so a wake-up lost between the holders, the spinners
// and the sleepers would leave a thread asleep for good and the test would never end.
TYPED_TEST(RWMutexTest, WritersAloneAllGetThrough) {
  TypeParam m;
  constexpr int kThreads = 32, kIters = 5000;
  int64_t guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        const bool tried = (i + t) % 7 == 0 && m.TryLock();
        if (!tried) m.Lock();
        ++guarded;
        if ((i + t) % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        m.Unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(guarded, int64_t{kThreads} * kIters);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

TYPED_TEST(RWMutexTest, TryLockFailsWhileHeldInEitherMode) {
  TypeParam m;
  m.RLock();
  EXPECT_FALSE(m.TryLock());
  m.RUnlock();
  ASSERT_TRUE(m.TryLock());
  std::atomic<bool> got{false};
  std::thread other([&] { got = m.TryLock(); });
  other.join();
  EXPECT_FALSE(got.load());
  m.Unlock();
}

bool WriterWaiting(const RWMutex& m) { return m.WriterWaitingForTesting(); }
bool WriterWaiting(const DistributedRWMutex& m) { return m.WriterAnnouncedForTesting(); }
int64_t ReadersWaiting(const RWMutex& m) { return m.SleepingReadersForTesting(); }
int64_t ReadersWaiting(const DistributedRWMutex& m) { return m.WaitingReadersForTesting(); }

// Every step waits for the state it needs (no sleeps), so a loaded machine only slows it.
TYPED_TEST(RWMutexTest, WaitingWriterKeepsNewReadersOut) {
  TypeParam m;
  m.RLock();  // an old reader inside
  std::atomic<bool> writer_in{false}, late_reader_in{false}, release_writer{false};
  std::thread writer([&] {
    m.Lock();
    writer_in = true;
    while (!release_writer) std::this_thread::yield();
    m.Unlock();
  });
  ASSERT_TRUE(Eventually([&] { return WriterWaiting(m); }));  // waits for the old reader
  std::thread late_reader([&] {
    m.RLock();
    // A reader that arrived after the waiting writer gets in only after it.
    late_reader_in = true;
    EXPECT_TRUE(writer_in.load());
    m.RUnlock();
  });
  ASSERT_TRUE(Eventually([&] { return ReadersWaiting(m) == 1; }));  // kept out
  EXPECT_FALSE(late_reader_in.load());
  EXPECT_FALSE(writer_in.load());
  m.RUnlock();
  ASSERT_TRUE(Eventually([&] { return writer_in.load(); }));
  EXPECT_FALSE(late_reader_in.load());  // still out while the writer holds the lock
  release_writer = true;
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
}

// Writers that each hold the lock for half a millisecond queue for several milliseconds, long
// enough that some claim the hand-off: the claim must be seen, a claimed release must reach its
// writer (a lost one would leave it asleep and the test would not end), and readers beside them
// must still get in and never overlap a writer.
TEST(RWMutexHandOffTest, LongWaitingWritersClaimTheLockAndEveryoneGetsThrough) {
  RWMutex m;
  constexpr int kWriters = 12, kIters = 30, kReaders = 2;
  int64_t guarded = 0;
  std::atomic<int> writers_inside{0}, readers_inside{0}, writers_done{0};
  std::atomic<bool> bad{false}, claim_seen{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        m.Lock();
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) bad = true;
        ++guarded;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        writers_inside.fetch_sub(1);
        m.Unlock();
      }
      writers_done.fetch_add(1);
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      while (writers_done.load() < kWriters) {
        m.RLock();
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0) bad = true;
        readers_inside.fetch_sub(1);
        m.RUnlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  while (writers_done.load() < kWriters) {
    if (m.HandOffClaimedForTesting()) claim_seen = true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(guarded, int64_t{kWriters} * kIters);
  EXPECT_TRUE(claim_seen.load());
  EXPECT_FALSE(m.HandOffClaimedForTesting());
  EXPECT_EQ(m.SleepingWritersForTesting(), 0u);
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

// A shared hold given back by another thread than the one that took it still lets a writer in.
TEST(DistributedRWMutexTest, SharedHoldReleasedOnAnotherThread) {
  DistributedRWMutex m;
  std::thread taker([&] { m.RLock(); });
  taker.join();
  m.RUnlock();
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

}  // namespace
}  // namespace kv::shared::sync::locks
