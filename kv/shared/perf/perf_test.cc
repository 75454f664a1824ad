#include "kv/shared/perf/perf.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "kv/shared/perf/thread_cpu.h"

namespace kv::shared::perf {
namespace {

TEST(PerfTest, MonotonicNanoseconds) {
  const int64_t t = Nanotime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(SinceNano(t), 2'000'000);
  EXPECT_GE(Nanotime(), t);
}

// A named thread that has spun for 30 ms of its own CPU is counted by its name's prefix, and by
// no other name.
TEST(PerfTest, ThreadsCpuByName) {
  std::atomic<bool> spun{false}, done{false};
  std::thread spinner([&] {
    pthread_setname_np(pthread_self(), "zvperf-spin");
    timespec t{};
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (t.tv_sec == 0 && t.tv_nsec < 30'000'000);
    spun = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!spun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ThreadsCpuSeconds("zvperf-"), 0.029);
  EXPECT_GE(ThreadsCpuSeconds("zvperf-spin"), 0.029);
  EXPECT_EQ(ThreadsCpuSeconds("zvperf-none"), 0);
  done = true;
  spinner.join();
}

}  // namespace
}  // namespace kv::shared::perf
