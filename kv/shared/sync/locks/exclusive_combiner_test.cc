#include "kv/shared/sync/locks/exclusive_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kv/shared/sync/locks/lock_manager.h"

namespace kv::shared::sync::locks {
namespace {

using namespace std::chrono_literals;

// An exclusive lock that notes how many holders it has at once and on which threads it is
// taken and released.
class CountingLock final : public Locker {
 public:
  void Lock() override {
    mu_.lock();
    ++holders;
    ++locks;
  }
  void Unlock() override {
    --holders;
    mu_.unlock();
  }
  int holders = 0;  // read under the lock only
  int locks = 0;

 private:
  std::mutex mu_;
};

TEST(ExclusiveCombinerTest, EveryFunctionRunsOnceUnderTheLockAndCallersQueuedMeanwhileShare) {
  CountingLock lock;
  ExclusiveCombiner c(lock);
  constexpr int kThreads = 8, kCalls = 2000;
  int64_t counter = 0;  // plain: the lock is what keeps the increments apart
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int64_t seen = -1;
        c.Run([&] {
          if (lock.holders != 1) bad = true;
          seen = ++counter;
        });
        // The function's effects are visible to its caller once Run returns.
        if (seen <= 0) bad = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(counter, int64_t{kThreads} * kCalls);
  EXPECT_LE(c.BatchesForTesting(), static_cast<uint64_t>(lock.locks));

  // Callers that arrive while a function runs are run by its thread in the same batch (or the
  // next, once a batch is full), not each after a lock of its own.
  const uint64_t batches0 = c.BatchesForTesting();
  std::atomic<int> entered{0};
  std::thread first([&] {
    c.Run([&] {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (entered.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(20ms);  // let the last ones reach the queue
    });
  });
  while (c.BatchesForTesting() == batches0) std::this_thread::yield();
  std::vector<std::thread> late;
  for (int t = 0; t < kThreads; ++t) {
    late.emplace_back([&] {
      entered.fetch_add(1);
      c.Run([&] { ++counter; });
    });
  }
  first.join();
  for (auto& t : late) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kCalls + kThreads);
  EXPECT_LT(c.BatchesForTesting() - batches0, static_cast<uint64_t>(kThreads));
}

TEST(ExclusiveCombinerTest, AThrowingFunctionFailsOnlyItsOwnCaller) {
  CountingLock lock;
  ExclusiveCombiner c(lock);
  std::atomic<int> thrown{0}, ran{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        try {
          c.Run([&] {
            ran.fetch_add(1);
            if ((i + t) % 3 == 0) throw std::runtime_error("boom");
          });
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          thrown.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran.load(), 3000);
  EXPECT_EQ(thrown.load(), 1000);
  // The lock was given back every time: it can be taken again.
  lock.Lock();
  EXPECT_EQ(lock.holders, 1);
  lock.Unlock();
}

// A Run inside a combined function runs inline, in the same hold: several threads each running
// a group of nested functions never see another holder, and a nested throw reaches the
// function that made the nested call. A Run on another combiner is not inline.
TEST(ExclusiveCombinerTest, RunInsideACombinedFunctionRunsInTheSameHold) {
  CountingLock lock, other_lock;
  ExclusiveCombiner c(lock), other(other_lock);
  std::atomic<int> bad{0}, nested{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        c.Run([&] {
          const int locks = lock.locks;
          for (int k = 0; k < 4; ++k) {
            c.Run([&] {
              if (lock.holders != 1 || lock.locks != locks) bad.fetch_add(1);
              nested.fetch_add(1);
            });
          }
          try {
            c.Run([] { throw std::runtime_error("nested"); });
            bad.fetch_add(1);
          } catch (const std::runtime_error&) {
          }
          other.Run([&] {
            if (other_lock.holders != 1 || lock.holders != 1) bad.fetch_add(1);
          });
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(nested.load(), 4 * 200 * 4);
}

TEST(ExclusiveCombinerTest, GlobalRunsExcludeSharedHoldersAndWaitForThem) {
  LockManager m;
  m.Init(64, 8);
  int64_t value = 0;  // written under the exclusive lock, read under the shared one
  std::atomic<bool> stop{false}, bad{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SlotLock l = m.ReadLock({"k"});
        l.Lock();
        // A global run writes two steps; a shared holder never sees the odd one between them.
        if (value % 2 != 0) bad = true;
        l.Unlock();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        m.RunGlobal([&] {
          ++value;
          std::atomic_signal_fence(std::memory_order_seq_cst);
          ++value;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(value, 4000);
  EXPECT_EQ(m.Available(), 8);
}

}  // namespace
}  // namespace kv::shared::sync::locks
