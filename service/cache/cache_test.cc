/*
 * Checks when an InMemoryCache entry counts as live, who removes it once it has expired, and that
 * concurrent callers agree on one value. The expiry cases run on a FakeClock moved by hand, mostly
 * with the sweeper off, so an expired entry stays in the map until the test's own call meets it
 * and Size can show which call removed it. The sweeper and threading cases use the real clock.
 */
#include "service/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace zolvex::cache {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{1000000000};
  // The function keeps a pointer to this object, so the clock must be declared before the cache
  // that uses it and outlive it.
  std::function<Clock::time_point()> Fn() {
    return [this] { return Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(Clock::duration d) { ns += std::chrono::nanoseconds(d).count(); }
};

using StringCache = InMemoryCache<std::string, std::string>;

TEST(CacheTest, ZeroTtlNeverExpires) {
  FakeClock clock;
  // A ttl of 0 gives entries no expiry and starts no sweeper, so even an explicit DeleteExpired
  // keeps the entry.
  StringCache c(0s, clock.Fn());
  c.Set("k", "v");
  clock.Advance(10000h);
  EXPECT_EQ(c.Get("k"), std::make_pair(std::string("v"), true));
  c.DeleteExpired();
  EXPECT_EQ(c.Size(), 1u);
}

TEST(CacheTest, GetRemovesExpiredEntry) {
  FakeClock clock;
  StringCache c(1s, clock.Fn(), /*sweep=*/false);
  c.Set("k", "v");
  c.Set("other", "w");
  clock.Advance(500ms);
  EXPECT_TRUE(c.Contains("k"));
  clock.Advance(1s);  // 1.5 s after Set
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Get("k"), std::make_pair(std::string(), false));
  EXPECT_EQ(c.Size(), 1u);
  // Contains goes through Get, so it removes the expired entry too.
  EXPECT_FALSE(c.Contains("other"));
  EXPECT_EQ(c.Size(), 0u);
}

TEST(CacheTest, TouchAndGetRenewsExpiredEntry) {
  FakeClock clock;
  StringCache c(1s, clock.Fn(), false);
  c.Set("k", "v");
  clock.Advance(1500ms);
  EXPECT_EQ(c.TouchAndGet("k"), std::make_pair(std::string("v"), true));
  EXPECT_EQ(c.Get("k"), std::make_pair(std::string("v"), true));
  // The touch at 1.5 s moved the expiry to 2.5 s after Set; it is now 2.4 s, so the entry is still
  // live.
  clock.Advance(900ms);
  EXPECT_TRUE(c.Contains("k"));
  EXPECT_EQ(c.TouchAndGet("absent"), std::make_pair(std::string(), false));
  EXPECT_EQ(c.Size(), 1u);
}

TEST(CacheTest, GetOrSetKeepsExpiredEntryWithoutRenewing) {
  FakeClock clock;
  StringCache c(1s, clock.Fn(), false);
  EXPECT_EQ(c.GetOrSet("k", "old"), std::make_pair(std::string("old"), false));
  clock.Advance(1500ms);
  EXPECT_EQ(c.GetOrSet("k", "new"), std::make_pair(std::string("old"), true));
  // Had GetOrSet renewed the entry, it would live until 2.5 s and this Get would find it.
  EXPECT_FALSE(c.Get("k").second);  // still expired
}

TEST(CacheTest, ConcurrentGetOrSetAgreesOnOneValue) {
  for (int round = 0; round < 50; ++round) {
    StringCache c(1h);
    std::pair<std::string, bool> a, b;
    std::thread ta([&] { a = c.GetOrSet("k", "a"); });
    std::thread tb([&] { b = c.GetOrSet("k", "b"); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.first, b.first);
    // The flag says whether a value was already there: false for the thread that stored, true for
    // the other.
    EXPECT_NE(a.second, b.second);
  }
}

TEST(CacheTest, GetOrComputeComputesOncePerLife) {
  FakeClock clock;
  InMemoryCache<std::string, int> c(1s, clock.Fn(), false);
  int calls = 0;
  auto compute = [&] { return ++calls * 10; };
  EXPECT_EQ(c.GetOrCompute("k", compute), std::make_pair(10, true));
  clock.Advance(500ms);
  EXPECT_EQ(c.GetOrCompute("k", compute), std::make_pair(10, false));
  EXPECT_EQ(calls, 1);
  // Now 1.1 s after the first compute, past the 1 s life, so the function runs again and returns 2
  // * 10.
  clock.Advance(600ms);
  EXPECT_EQ(c.GetOrCompute("k", compute), std::make_pair(20, true));
  EXPECT_EQ(calls, 2);
}

TEST(CacheTest, RemoveClearAndNegativeTtl) {
  FakeClock clock;
  StringCache c(1s, clock.Fn(), false);
  c.Set("k", "v");
  clock.Advance(2s);
  EXPECT_TRUE(c.Remove("k"));  // expired but present
  EXPECT_FALSE(c.Remove("k"));
  c.Set("a", "1");
  c.Set("b", "2");
  c.Clear();
  EXPECT_EQ(c.Size(), 0u);

  // A negative ttl starts no sweeper. The clock stands at 1 s, so the entry's expiry is 0 s,
  // already past when written; it stays until Get meets it.
  StringCache expired(-1s, clock.Fn());
  expired.Set("k", "v");
  EXPECT_EQ(expired.Size(), 1u);
  EXPECT_FALSE(expired.Get("k").second);
  EXPECT_EQ(expired.Size(), 0u);
}

TEST(CacheTest, DeleteExpiredDropsOnlyExpired) {
  FakeClock clock;
  StringCache c(1s, clock.Fn(), false);
  for (int i = 0; i < 100; ++i) c.Set("old" + std::to_string(i), "v");
  clock.Advance(1500ms);
  // These expire 2.5 s after the start and the clock stands at 1.5 s, so just the 100 old entries
  // go.
  for (int i = 0; i < 50; ++i) c.Set("new" + std::to_string(i), "v");
  c.DeleteExpired();
  EXPECT_EQ(c.Size(), 50u);
}

TEST(CacheTest, SweeperRemovesUntouchedEntries) {
  auto c = NewInMemoryCache<std::string, int>(100ms);
  c->Set("k", 1);
  EXPECT_EQ(c->Size(), 1u);
  // The first sweep, after about 100 ms, may come just before the entry expires; the next one, at
  // about 200 ms, then removes it.
  auto start = Clock::now();
  while (c->Size() != 0 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->Size(), 0u);
  EXPECT_LT(Clock::now() - start, 1s);  // about two periods
}

TEST(CacheTest, ConcurrentUseWithSweeper) {
  InMemoryCache<int, int> c(5ms);
  std::vector<std::thread> threads;
  std::atomic<int> computed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // 7 and 64 share no factor, so the keys of a thread run through all of 0 to 63 and the
        // threads collide on them. For t = 1 they start 1, 8, 15.
        int k = (i * 7 + t) % 64;
        switch (i % 5) {
          case 0:
            c.Set(k, i);
            break;
          case 1:
            (void)c.Get(k);
            break;
          case 2:
            (void)c.TouchAndGet(k);
            break;
          case 3:
            if (c.GetOrCompute(k, [&] { return i; }).second) ++computed;
            break;
          default:
            c.Remove(k);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.Size(), 64u);
  EXPECT_GT(computed, 0);
}

}  // namespace
}  // namespace zolvex::cache
