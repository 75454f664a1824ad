#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "service/logging/capture_sink.h"
#include "service/util/async/panic.h"
#include "service/util/sync/bounded_executor.h"
#include "service/util/sync/end_of_batch.h"
#include "service/util/sync/semaphore.h"
#include "service/util/sync/spin_lock.h"
#include "service/util/sync/thread_pool.h"
#include "service/util/sync/wait_group.h"
#include "service/util/sync/waker.h"

namespace zolvex::util::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The text of the panic `f` raises, or "" when it raises none.
template <typename F>
std::string PanicOf(F f) {
  try {
    f();
  } catch (const async::PanicError& p) {
    return p.value();
  }
  return "";
}

TEST(SemaphoreTest, PermitsTimeOutAndExtraReleases) {
  Semaphore s(2);
  s.Acquire();
  s.Acquire();
  EXPECT_EQ(s.Available(), 0);
  auto start = Clock::now();
  EXPECT_FALSE(s.TryAcquire(context::Background(), 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  s.Release();
  EXPECT_TRUE(s.TryAcquire(context::Background(), 50ms));
  s.Release();
  s.Release();
  s.Release();  // every permit already free: no growth
  EXPECT_EQ(s.Available(), 2);
  EXPECT_EQ(s.Capacity(), 2);
}

TEST(SemaphoreTest, EndedContextGivesFalseAtOnce) {
  Semaphore s(1);
  s.Acquire();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto start = Clock::now();
  EXPECT_FALSE(s.TryAcquire(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SemaphoreTest, CancelAndDeadlineEndTheWait) {
  Semaphore s(1);
  s.Acquire();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(s.TryAcquire(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  auto [dctx, dcancel] = context::WithTimeout(context::Background(), 20ms);
  start = Clock::now();
  EXPECT_FALSE(s.TryAcquire(dctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SemaphoreTest, ReleaseWakesWaiter) {
  Semaphore s(1);
  s.Acquire();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.Release();
  });
  EXPECT_TRUE(s.TryAcquire(context::Background(), 10s));
  t.join();
}

TEST(SemaphoreTest, UninitializedPanics) {
  Semaphore s;
  EXPECT_EQ(PanicOf([&] { s.Acquire(); }), kUninitializedSemaphore);
  EXPECT_EQ(PanicOf([&] { s.Release(); }), kUninitializedSemaphore);
  EXPECT_EQ(PanicOf([&] { (void)s.Available(); }), kUninitializedSemaphore);
  EXPECT_EQ(PanicOf([&] { (void)s.Capacity(); }), kUninitializedSemaphore);
  EXPECT_EQ(PanicOf([&] { (void)s.TryAcquire(context::Background(), 1ms); }),
            kUninitializedSemaphore);
}

TEST(WakerTest, NotifyEndsTheWaitEarlyAndIsKeptWhenNobodyWaits) {
  Waker w;
  // Without a notification the pause is waited in full.
  auto t0 = Clock::now();
  EXPECT_FALSE(w.WaitFor(context::Background(), 30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);

  // A notification from before the wait is not lost, and is consumed once.
  w.Notify();
  w.Notify();
  t0 = Clock::now();
  EXPECT_TRUE(w.WaitFor(context::Background(), 10s));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(w.WaitFor(context::Background(), 1ms));

  // A notification during the wait ends it.
  std::jthread notifier([&] {
    std::this_thread::sleep_for(20ms);
    w.Notify();
  });
  t0 = Clock::now();
  EXPECT_TRUE(w.WaitFor(context::Background(), 10s));
  EXPECT_LT(Clock::now() - t0, 5s);

  // The end of the context ends it too.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  t0 = Clock::now();
  EXPECT_FALSE(w.WaitFor(ctx, 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(BoundedExecutorTest, RunsAtMostCapacityAtOnceOnPooledThreads) {
  ThreadPool pool;
  BoundedExecutor ex(3, pool);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(ex.Offload(
        context::Background(), logging::Level::kError,
        [&] {
          int now = ++running;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          std::this_thread::sleep_for(2ms);
          --running;
          ++done;
        },
        logging::Logger()));
  }
  ASSERT_TRUE(ex.Drain(10s).ok());
  EXPECT_EQ(done, 30);
  EXPECT_LE(peak, 3);
  EXPECT_LT(pool.Threads(), 10u);  // reused, not one thread per task
  EXPECT_EQ(ex.Available(), 3);
}

TEST(BoundedExecutorTest, WaitingForPermitLogsEachRoundThenGivesUpWithContext) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::Logger log = logging::CaptureLogger(sink);
  BoundedExecutor ex(1, ThreadPool::Shared(), 100ms);
  std::atomic<bool> release{false};
  ASSERT_TRUE(ex.Offload(
      context::Background(), logging::Level::kError,
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      },
      log));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 250ms);
  bool ran = false;
  EXPECT_FALSE(ex.Offload(
      ctx, logging::Level::kWarn, [&] { ran = true; }, log));
  EXPECT_EQ(sink->Count(kNoPermitMessage), 2);
  EXPECT_EQ(sink->Count("\"level\":\"warn\""), 2);
  release = true;
  ASSERT_TRUE(ex.Drain(10s).ok());
  EXPECT_FALSE(ran);
}

TEST(BoundedExecutorTest, FailingTaskFreesPermitAndLogsOnce) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::Logger log = logging::CaptureLogger(sink);
  BoundedExecutor ex(2);
  ASSERT_TRUE(ex.Offload(
      context::Background(), logging::Level::kError, [] { async::Panic("boom"); }, log));
  ASSERT_TRUE(ex.Offload(
      context::Background(), logging::Level::kWarn, [] { throw std::runtime_error("bad"); }, log));
  ASSERT_TRUE(ex.Drain(10s).ok());
  EXPECT_EQ(ex.Available(), 2);
  // The permit goes back just before the entry is written.
  for (int i = 0; i < 1000 && sink->Lines().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sink->Count("\"message\":\"panic while doing task under permit: boom\\n"), 1);
  EXPECT_EQ(sink->Count("\"message\":\"panic while doing task under permit: bad\\n"), 1);
}

TEST(BoundedExecutorTest, HeldPermitOutlivesItsJobUntilTheLastCopyGoes) {
  BoundedExecutor ex(1);
  std::mutex mu;
  BoundedExecutor::Permit kept;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(ex.OffloadHeld(
      context::Background(), logging::Level::kError,
      [&](BoundedExecutor::Permit p) {
        std::lock_guard l(mu);
        kept = std::move(p);
        returned = true;
      },
      logging::Logger()));
  ASSERT_TRUE(base::testing::Eventually([&] { return returned.load(); }));
  // The job is over, its continuation still holds the permit: nothing else may start.
  EXPECT_FALSE(ex.Drain(100ms).ok());
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
  EXPECT_FALSE(ex.Offload(
      ctx, logging::Level::kError, [] {}, logging::Logger()));
  {
    std::lock_guard l(mu);
    kept.reset();
  }
  EXPECT_TRUE(ex.Drain(10s).ok());
  EXPECT_EQ(ex.Available(), 1);

  // A failing job that kept nothing gives its permit back.
  ASSERT_TRUE(ex.OffloadHeld(
      context::Background(), logging::Level::kError,
      [](BoundedExecutor::Permit) { async::Panic("boom"); }, logging::Logger()));
  EXPECT_TRUE(ex.Drain(10s).ok());
}

// A job whose continuation lets go of the permit before the job returns still holds its
// captures: the permit comes back only once they are gone, so a Drain that returned leaves
// nothing a job held alive (the owner frees what they refer to next).
TEST(BoundedExecutorTest, PermitComesBackOnlyAfterTheJobsCaptures) {
  for (bool many : {false, true}) {
    BoundedExecutor ex(2);
    std::atomic<int> free_at_capture_end{-1};
    struct Capture {
      Capture(BoundedExecutor* e, std::atomic<int>* s) : ex(e), seen(s) {}
      BoundedExecutor* ex;
      std::atomic<int>* seen;
      ~Capture() { *seen = ex->Available(); }
    };
    auto hand_on = [](std::vector<BoundedExecutor::Permit> permits) {
      // The continuation ends on another thread before the job returns.
      std::thread([p = std::move(permits)]() mutable { p.clear(); }).join();
    };
    if (many) {
      ASSERT_TRUE(ex.OffloadHeldMany(
          context::Background(), logging::Level::kError, 2,
          [c = std::make_shared<Capture>(&ex, &free_at_capture_end),
           hand_on](std::vector<BoundedExecutor::Permit> p) { hand_on(std::move(p)); },
          logging::Logger()));
    } else {
      ASSERT_TRUE(ex.OffloadHeld(
          context::Background(), logging::Level::kError,
          [c = std::make_shared<Capture>(&ex, &free_at_capture_end),
           hand_on](BoundedExecutor::Permit p) { hand_on({std::move(p)}); },
          logging::Logger()));
    }
    ASSERT_TRUE(ex.Drain(10s).ok());
    // Drained: the job's captures were already gone, and while they went the permits of the
    // job were still taken.
    EXPECT_EQ(free_at_capture_end.load(), many ? 0 : 1) << many;
  }
}

TEST(BoundedExecutorTest, AJobOfManyTasksTakesAPermitForEachOrNone) {
  BoundedExecutor ex(3);
  std::mutex mu;
  std::vector<BoundedExecutor::Permit> kept;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(ex.OffloadHeldMany(
      context::Background(), logging::Level::kError, 2,
      [&](std::vector<BoundedExecutor::Permit> permits) {
        std::lock_guard l(mu);
        kept = std::move(permits);
        returned = true;
      },
      logging::Logger()));
  ASSERT_TRUE(base::testing::Eventually([&] { return returned.load(); }));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(ex.Available(), 1);
  // Two more are not free: the job does not run, and the one permit it could take goes back.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(ex.OffloadHeldMany(
      ctx, logging::Level::kError, 2, [&](std::vector<BoundedExecutor::Permit>) { ran = true; },
      logging::Logger()));
  EXPECT_EQ(ex.Available(), 1);
  // Each permit goes back with its own last copy.
  {
    std::lock_guard l(mu);
    kept[0].reset();
  }
  EXPECT_EQ(ex.Available(), 2);
  {
    std::lock_guard l(mu);
    kept.clear();
  }
  EXPECT_TRUE(ex.Drain(10s).ok());
  // A failing job gives back the permits it did not hand on.
  ASSERT_TRUE(ex.OffloadHeldMany(
      context::Background(), logging::Level::kError, 3,
      [](std::vector<BoundedExecutor::Permit>) { async::Panic("boom"); }, logging::Logger()));
  EXPECT_TRUE(ex.Drain(10s).ok());
  EXPECT_FALSE(ran.load());
}

TEST(BoundedExecutorTest, DrainTimesOutWithDurationText) {
  BoundedExecutor ex(1);
  EXPECT_TRUE(ex.Drain(200ms).ok());  // idle: at once
  std::atomic<bool> release{false};
  ASSERT_TRUE(ex.Offload(
      context::Background(), logging::Level::kError,
      [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      },
      logging::Logger()));
  auto start = Clock::now();
  base::Status s = ex.Drain(200ms);
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "executor did not drain in 200ms, a task is still running");
  release = true;
  EXPECT_TRUE(ex.Drain(10s).ok());
}

// What is deferred runs once per key, in order, when the innermost scope ends; what that runs
// defers to the outer scope; without a scope nothing is kept.
TEST(EndOfBatchTest, DeferredWorkRunsOncePerKeyAtTheInnermostScopesEnd) {
  std::vector<std::string> ran;
  int a = 0, b = 0;
  EXPECT_FALSE(EndOfBatch::Defer(&a, [&] { ran.push_back("none"); }));
  {
    EndOfBatch outer;
    {
      EndOfBatch inner;
      EXPECT_TRUE(EndOfBatch::Active());
      EXPECT_TRUE(EndOfBatch::Defer(&a, [&] {
        ran.push_back("a");
        EndOfBatch::Defer(&b, [&] { ran.push_back("b from a"); });
      }));
      EXPECT_TRUE(EndOfBatch::Defer(&b, [&] { ran.push_back("b"); }));
      EXPECT_TRUE(EndOfBatch::Defer(&a, [&] { ran.push_back("a again"); }));
      EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "b from a"}));
  EXPECT_FALSE(EndOfBatch::Active());
}

TEST(ThreadPoolTest, IdleThreadsEndAndDestructorWaits) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(8, 30ms);
    for (int i = 0; i < 20; ++i) pool.Submit([&] { ++ran; });
    for (int i = 0; i < 2000 && (ran < 20 || pool.Threads() > 0); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.Threads(), 0u);
    pool.Submit([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
  }
  EXPECT_EQ(ran, 21);
}

// A job goes to the thread that went idle last, so a light load stays on one warm thread and
// the threads it does not need end by their time-out instead of taking turns.
TEST(ThreadPoolTest, AJobWakesTheThreadThatWentIdleLast) {
  ThreadPool pool(3, 300ms);
  auto wait_until = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  // Three threads, each held by a job of its own, let go one after another.
  std::vector<std::promise<void>> release(3);
  std::vector<std::thread::id> ids(3);
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&, i, go = release[i].get_future().share()] {
      ids[i] = std::this_thread::get_id();
      ++started;
      go.wait();
    });
  }
  ASSERT_TRUE(wait_until([&] { return started == 3; }));
  for (size_t i = 0; i < 3; ++i) {
    release[i].set_value();
    ASSERT_TRUE(wait_until([&] { return pool.IdleThreads() == i + 1; }));
  }
  auto run_one = [&] {
    std::promise<std::thread::id> on;
    pool.Submit([&] { on.set_value(std::this_thread::get_id()); });
    std::thread::id id = on.get_future().get();
    EXPECT_TRUE(wait_until([&] { return pool.IdleThreads() == pool.Threads(); }));
    return id;
  };
  EXPECT_EQ(run_one(), ids[2]);
  EXPECT_EQ(run_one(), ids[2]);
  // One job at a time, for longer than the time-out: the other two end, the warm one stays.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(run_one(), ids[2]);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

// Threads are told apart by name in profiles and in the per-thread CPU split; a long name is
// cut to what the kernel keeps instead of leaving the thread unnamed.
TEST(ThreadPoolTest, ThreadsCarryThePoolsName) {
  auto name_in = [](ThreadPool& pool) {
    std::promise<std::string> got;
    pool.Submit([&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got.set_value(buf);
    });
    return got.get_future().get();
  };
  ThreadPool named(2, 1s, "zv-test-pool");
  EXPECT_EQ(name_in(named), "zv-test-pool");
  ThreadPool long_name(2, 1s, "a-name-longer-than-fifteen");
  EXPECT_EQ(name_in(long_name), "a-name-longer-t");
  EXPECT_EQ(name_in(ThreadPool::Shared()), "zv-pool");
  EXPECT_EQ(name_in(ThreadPool::HttpAnswers()), "zv-http-answer");
}

TEST(SpinLockTest, MutualExclusion) {
  SpinLock lock;
  EXPECT_TRUE(lock.TryLock());
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard g(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(WaitGroupTest, WaitWithTimeout) {
  WaitGroup wg;
  EXPECT_TRUE(WaitWithTimeout(wg, 1ms));
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] {
    std::this_thread::sleep_for(150ms);
    wg.Done();
  });
  EXPECT_FALSE(WaitWithTimeout(wg, 20ms));
  EXPECT_TRUE(WaitWithTimeout(wg, 10s));
  a.join();
  b.join();
  EXPECT_EQ(PanicOf([&] { wg.Done(); }), kNegativeWaitGroup);
}

}  // namespace
}  // namespace zolvex::util::sync
