#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kv/shared/rate/fixed_window.h"
#include "kv/shared/rate/token_bucket.h"

namespace kv::shared::rate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(TokenBucketTest, BurstThenWaitsOnePeriod) {
  TokenBucketLimiter l(1000, 1s);
  auto t0 = Clock::now();
  EXPECT_TRUE(l.TakeN(1000));  // a full burst from idle does not wait
  EXPECT_LT(MsSince(t0), 50);
  EXPECT_EQ(l.Available(), 0);
  EXPECT_EQ(l.TotalDebt(), 0);
  auto t1 = Clock::now();
  EXPECT_TRUE(l.Take());
  EXPECT_GE(MsSince(t1), 0.2);
  EXPECT_LT(MsSince(t1), 200);
  EXPECT_EQ(l.UsageRate(), 1001);
  EXPECT_EQ(l.Max(), 1000);
}

TEST(TokenBucketTest, DebtDelaysLaterTakers) {
  TokenBucketLimiter l(100, 100ms);  // 1 ms per token, burst 100
  EXPECT_TRUE(l.TakeOrDebt(300));
  EXPECT_EQ(l.Available(), 0);
  EXPECT_NEAR(l.TotalDebt(), 200, 2);
  auto t0 = Clock::now();
  EXPECT_TRUE(l.Take());
  EXPECT_GE(MsSince(t0), 150);
  EXPECT_LT(MsSince(t0), 1000);
  l.Reset(100);  // debt forgiven, usage restarted
  EXPECT_EQ(l.TotalDebt(), 0);
  EXPECT_EQ(l.Available(), 100);
  EXPECT_EQ(l.UsageRate(), 0);
}

TEST(TokenBucketTest, ZeroAndNonPositiveLimits) {
  TokenBucketLimiter l(10, 1s);
  EXPECT_TRUE(l.TakeN(0));
  EXPECT_TRUE(l.TakeOrDebt(0));
  EXPECT_EQ(l.Available(), 10);
  TokenBucketLimiter none(0, 1s);
  EXPECT_FALSE(none.TakeN(1));
  EXPECT_FALSE(none.TakeOrDebt(1));
  EXPECT_FALSE(none.WaitUntilAvailable(nullptr));
  EXPECT_EQ(none.Available(), 0);
  EXPECT_EQ(none.TotalDebt(), 0);
  // Huge requests saturate instead of overflowing.
  TokenBucketLimiter big(1, 1s);
  EXPECT_TRUE(big.TakeOrDebt(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(big.Available(), 0);
  EXPECT_FALSE(big.WaitUntilAvailable([] { return true; }));
}

TEST(TokenBucketTest, ConcurrentTakersShareTheRate) {
  TokenBucketLimiter l(1'000'000, 1s);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) l.TakeOrDebt(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.UsageRate(), 20000);
}

TEST(FixedWindowTest, BucketsShareTheLimit) {
  struct Case {
    int64_t max;
    std::vector<int64_t> want;
  };
  for (const auto& c :
       {Case{25, {3, 2, 3, 2, 3, 2, 3, 2, 3, 2}}, Case{26, {3, 3, 3, 2, 3, 2, 3, 2, 3, 2}},
        Case{11, {2, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, Case{10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}}) {
    FixedWindowLimiter l(c.max, 1s, 100ms);
    ASSERT_EQ(l.BucketCount(), 10);
    for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(l.BucketMax(i), c.want[i]) << c.max << " " << i;
  }
  FixedWindowLimiter whole(5, 1s, 0ns);
  EXPECT_EQ(whole.BucketCount(), 1);
  EXPECT_EQ(whole.Window(), 1s);
  EXPECT_DEATH(FixedWindowLimiter(5, 1s, 2s),
               "interval: 1s must be equal to or greater than window: 2s");
}

TEST(FixedWindowTest, SecondTakeWaitsForNextWindow) {
  // One token per 100 ms window, the windows counted from the limiter's construction.
  const auto t0 = Clock::now();
  FixedWindowLimiter l(10, 1s, 100ms);
  EXPECT_TRUE(l.Take());
  const double first = MsSince(t0);
  EXPECT_EQ(l.Available(), 9);
  EXPECT_TRUE(l.Take());
  const double second = MsSince(t0);
  // The first window's token is gone: the second take returns once the next window began,
  // which is at least 100 ms after t0 (the first window starts after t0).
  EXPECT_GE(second, 99.0) << "first take at " << first << " ms";
  EXPECT_LT(second - first, 300);
  EXPECT_GE(l.UsageRate(), 2);
  // Reset with the current limit changes nothing, not even the buckets.
  int64_t before = l.Available();
  l.Reset(10);
  EXPECT_EQ(l.Available(), before);
  l.Reset(0);
  EXPECT_FALSE(l.TakeOrDebt(1));
  EXPECT_FALSE(l.WaitUntilAvailable(nullptr));
}

TEST(FixedWindowTest, DebtIsPaidFromLaterRefills) {
  FixedWindowLimiter l(10, 1s, 100ms);
  EXPECT_TRUE(l.TakeOrDebt(5));
  EXPECT_EQ(l.TotalDebt(), 4);
  EXPECT_EQ(l.Available(), 5);  // 9 tokens left in the buckets, less the debt
  // The next four windows pay the debt, then a token is offered again: a blocking take lands
  // about half a second after the debt was made.
  auto t0 = Clock::now();
  EXPECT_TRUE(l.Take());
  EXPECT_GE(MsSince(t0), 290);
  EXPECT_LT(MsSince(t0), 900);
  EXPECT_EQ(l.TotalDebt(), 0);
}

}  // namespace
}  // namespace kv::shared::rate
