// The limits and their report, the fetch-limit flag crossing both ways with one log entry
// each, the watcher's thresholds, the wait on the flag, and the size of the allocator's thread
// caches.
#include "service/memlimit/memlimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#ifdef ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "service/logging/capture_sink.h"

namespace zolvex::memlimit {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

// The limits, the flag and the heap reader belong to the process, not to the fixture, so each test
// starts by setting them and ends by undoing the reader and the flag.
class MemlimitTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before SetPercentage, which computes the byte limit from the total in force at that
    // moment.
    SetTotalMemoryForTesting(16 * kGiB);
    ASSERT_TRUE(SetPercentage(100).ok());
    ASSERT_TRUE(SetFetchLimit(80).ok());
    SetHeapReaderForTesting([this] { return heap_.load(); });
  }
  void TearDown() override {
    // The reader captures this fixture, so it has to go before the fixture is destroyed. The check
    // below then reads the real heap.
    SetHeapReaderForTesting(nullptr);
    heap_ = 0;
    TrackFetchLimitOnce(logging::Logger());  // leave the flag clear
  }
  std::atomic<uint64_t> heap_{0};
};

TEST_F(MemlimitTest, LimitsAndTheirReport) {
  MemoryLimits m = MemoryLimit();
  EXPECT_EQ(m.ToString(),
            "{TotalMemory:16.000GB MemoryLimitPercentage:100 MemoryLimit:16.000GB "
            "FetchLimitPercentage:80 FetchLimit:12.800GB}");
  EXPECT_EQ(m.ToJson(),
            "{\"total_memory\":\"16.000GB\",\"memory_limit_percentage\":100,\"memory_limit\":"
            "\"16.000GB\",\"fetch_limit_percentage\":80,\"fetch_limit\":\"12.800GB\"}");
  for (int64_t bad : {0, 101, -1}) {
    EXPECT_EQ(SetPercentage(bad).error().Message(),
              "illegal memory limit percentage: " + std::to_string(bad));
    EXPECT_EQ(SetFetchLimit(bad).error().Message(),
              "illegal fetch limit percentage: " + std::to_string(bad));
  }
  // The last accepted value is still the 100 from SetUp.
  EXPECT_EQ(MemoryLimit().MemoryLimitPercentage, 100) << "a refused value changes nothing";
  // 16 GiB is no multiple of 100: the limit in bytes is rounded down, the percentage is not.
  for (int64_t pct = 1; pct <= 100; ++pct) {
    ASSERT_TRUE(SetPercentage(pct).ok());
    // Recomputing from bytes would fail here: 1 % of 17179869184 is 171798691 after rounding down,
    // which is slightly less than 1 % and would read back as 0.
    EXPECT_EQ(MemoryLimit().MemoryLimitPercentage, pct);
  }
  ASSERT_TRUE(SetPercentage(50).ok());
  EXPECT_EQ(MemoryLimit().MemoryLimit, "8.000GB");
  SetTotalMemoryForTesting(0);  // unreadable: no division by zero
  // The stored percentage is still 50; only the report turns it into 0 while the total is unknown.
  EXPECT_EQ(MemoryLimit().MemoryLimitPercentage, 0);
  SetTotalMemoryForTesting(16 * kGiB);
}

TEST_F(MemlimitTest, TheFlagIsRaisedAndClearedOncePerCrossing) {
  auto sink = std::make_shared<logging::CaptureSink>();
  // The info level lets through both entries: the crossing upwards is logged as an error, the
  // return as info.
  logging::Logger log = logging::Logger::Make(logging::JsonOutput(sink), logging::Level::kInfo);
  heap_ = 13 * kGiB;  // above 12.8 GB
  TrackFetchLimitOnce(log);
  // The repeated check finds the flag already up and must add no entry.
  TrackFetchLimitOnce(log);
  EXPECT_TRUE(AboveFetchLimit());
  heap_ = 1 * kGiB;
  TrackFetchLimitOnce(log);
  TrackFetchLimitOnce(log);
  EXPECT_FALSE(AboveFetchLimit());
  auto lines = sink->Lines();
  // Four checks but two crossings, hence two entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("High heap memory usage! Used-Heap: 13.000GB, Fetch-Limit: 12.800GB, "
                          "Memory-Limit: 16.000GB,"),
            std::string::npos);
  EXPECT_NE(lines[1].find("Memory usage back to normal!"), std::string::npos);
}

// With total and limit both 16 GiB, fatal starts at 14.4 GiB and high at 12.8 GiB. Critical would
// start at 15.2 GiB, where fatal has already been chosen, so it needs the lower limit set further
// down.
TEST_F(MemlimitTest, WatcherThresholds) {
  struct Case {
    uint64_t heap;
    std::string suffix;  // empty: no profiles
  } cases[] = {{15 * kGiB, "_fatal"},
               {14 * kGiB, "_high"},  // below 90 % of the machine, above 80 % of the limit
               {13 * kGiB, "_high"},
               {12 * kGiB, ""}};
  ASSERT_TRUE(SetPercentage(100).ok());
  for (const Case& c : cases) {
    heap_ = c.heap;
    std::string got;
    bool wrote = CheckUsageOnce(logging::Logger(), [&](const std::string& s) { got = s; });
    EXPECT_EQ(got, c.suffix) << c.heap;
    EXPECT_EQ(wrote, !c.suffix.empty());
  }
  ASSERT_TRUE(SetPercentage(50).ok());  // limit 8 GB: 7.7 GB is critical, not fatal
  // About 7.68 GiB: just over 95 % of the 8 GiB limit (7.6 GiB) and far below 90 % of the machine
  // (14.4 GiB).
  heap_ = 7 * kGiB + 700 * (1ull << 20);
  std::string got;
  CheckUsageOnce(logging::Logger(), [&](const std::string& s) { got = s; });
  EXPECT_EQ(got, "_critical");
}

TEST_F(MemlimitTest, WaitingOnTheFlag) {
  auto start = std::chrono::steady_clock::now();
  WaitForMemoryBelowFetchLimit(util::context::Background());
  // Far less than the one-second sleep, so passing shows that a clear flag causes no sleep at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  heap_ = 13 * kGiB;
  TrackFetchLimitOnce(logging::Logger());
  ASSERT_TRUE(AboveFetchLimit());
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  // Cancelled before the wait starts. The flag stays up throughout, so only the ended context can
  // make the wait return.
  cancel();
  start = std::chrono::steady_clock::now();
  WaitForMemoryBelowFetchLimit(ctx);
  // Leaves room for one full one-second sleep, but not for two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace zolvex::memlimit

namespace zolvex::memlimit {
namespace {

TEST(ThreadCacheTest, BudgetFollowsMemoryWithinItsBounds) {
  constexpr uint64_t kMiB = 1ull << 20;
  struct Case {
    uint64_t total, want;
  };
  // 4 GiB and 32 GiB divide to exactly 32 MiB and 256 MiB, the two bounds; 8 GiB and 24 GiB fall
  // between them, and the rest are clamped.
  for (const Case& c : {Case{0, 32 * kMiB}, Case{2 * kGiB, 32 * kMiB}, Case{4 * kGiB, 32 * kMiB},
                        Case{8 * kGiB, 64 * kMiB}, Case{24 * kGiB, 192 * kMiB},
                        Case{32 * kGiB, 256 * kMiB}, Case{1024 * kGiB, 256 * kMiB}}) {
    EXPECT_EQ(ThreadCacheBudget(c.total), c.want) << c.total;
  }
}

#ifdef ZV_HAVE_TCMALLOC
TEST(ThreadCacheTest, RaisesTheAllocatorsLimitButNeverLowersIt) {
  // With the variable set, SizeThreadCaches returns early without changing the limit, so the raise
  // expected below would not happen.
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) {
    GTEST_SKIP() << "the limit is the environment's";
  }
  constexpr char kProperty[] = "tcmalloc.max_total_thread_cache_bytes";
  size_t before = 0;
  ASSERT_TRUE(MallocExtension::instance()->GetNumericProperty(kProperty, &before));
  SetTotalMemoryForTesting(16 * kGiB);
  const uint64_t want = ThreadCacheBudget(16 * kGiB);
  // 16 MiB is below the 128 MiB budget of a 16 GiB machine, so the call has to raise it.
  ASSERT_TRUE(MallocExtension::instance()->SetNumericProperty(kProperty, 16 << 20));
  EXPECT_EQ(SizeThreadCaches(), want);
  size_t now = 0;
  ASSERT_TRUE(MallocExtension::instance()->GetNumericProperty(kProperty, &now));
  EXPECT_EQ(now, want);
  // A larger limit set by someone else stays.
  ASSERT_TRUE(MallocExtension::instance()->SetNumericProperty(kProperty, 2 * want));
  EXPECT_EQ(SizeThreadCaches(), 2 * want);
  // The limit applies to the whole process; the earlier value is put back for whatever runs next.
  MallocExtension::instance()->SetNumericProperty(kProperty, before);
}
#endif

}  // namespace
}  // namespace zolvex::memlimit
