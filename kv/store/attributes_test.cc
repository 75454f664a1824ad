#include "kv/store/attributes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kv::store {
namespace {

using namespace std::chrono_literals;

// An expiry past the clock's range keeps the furthest expiry the units can hold.
TEST(Attributes, ExpiriesBeyondTheClockAreClamped) {
  const int64_t now = NowNanos();
  for (std::chrono::nanoseconds ttl :
       {std::chrono::nanoseconds(8'000'000'000LL * 1'000'000'000LL), kMaxDuration - 1ns}) {
    Attributes a;
    a.modTime(now);
    a.setTTLFrom(now, ttl);
    EXPECT_EQ(a.ExpireUnits(), 4294967295u) << ttl.count();
    EXPECT_FALSE(a.isExpired(now));
  }
  Attributes a;
  a.setTTLFrom(now, kMaxDuration);  // the largest duration means none
  EXPECT_EQ(a.ExpireUnits(), 0u);
}

// Keyspace walks read an entry's times without its key lock while a writer holding the lock
// changes them: the reads are well defined and see either time.
TEST(Attributes, UnlockedReadersWhileTheTimesChange) {
  Attributes a;
  const int64_t start = NowNanos();
  a.modTime(start);
  a.setTTLFrom(start, 3600s);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t i = 1; !stop.load(); ++i) {
      a.modTime(start + i * 1000);
      if (i % 3 == 0) a.setTTLFrom(start + i * 1000, 3600s);
    }
  });
  int64_t expired = 0;
  for (int i = 0; i < 200000; ++i) expired += a.isExpired(start) ? 1 : 0;
  stop = true;
  writer.join();
  EXPECT_EQ(expired, 0);
  EXPECT_GT(a.RemainingTTL(), 3500s);
}

}  // namespace
}  // namespace kv::store
