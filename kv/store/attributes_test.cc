#include "kv/store/attributes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

// Changes are stamped from the coarse clock, yet every change moves the modification time
// forward (a WATCH compares it), never ahead of the precise clock by more than a nanosecond a
// change, and an expiry stays where it was.
TEST(Attributes, ModificationStampsOfChanges) {
  const int64_t before = NowNanos();
  const int64_t first = NextModTime(0);  // not stamped yet: the precise clock
  EXPECT_GE(first, before);
  EXPECT_LE(first, NowNanos());
  Attributes a;
  a.modTime(first);
  a.setTTLFrom(first, 10s);
  const int64_t expiry = a.ExpirationNanos();
  int64_t last = first;
  for (int i = 0; i < 1000; ++i) {
    const int64_t next = NextModTime(last);
    ASSERT_GT(next, last);
    last = next;
    a.modTime(next);
  }
  EXPECT_LE(last, NowNanos() + 1000);
  EXPECT_LE(std::llabs(a.ExpirationNanos() - expiry), kExpiryUnitNanos / 2);
  // A stamp from a clock ahead of this one (a header written elsewhere) is still moved on.
  const int64_t ahead = NowNanos() + 3'600'000'000'000;
  EXPECT_EQ(NextModTime(ahead), ahead + 1);
}

}  // namespace
}  // namespace kv::store
