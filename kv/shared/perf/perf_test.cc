#include "kv/shared/perf/perf.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv::shared::perf {
namespace {

TEST(PerfTest, MonotonicNanoseconds) {
  const int64_t t = Nanotime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(SinceNano(t), 2'000'000);
  EXPECT_GE(Nanotime(), t);
}

}  // namespace
}  // namespace kv::shared::perf
