#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "service/metrics/histogram/hdr_histogram.h"
#include "service/metrics/histogram/histogram_json.h"
#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::metrics::histogram {
namespace {

using namespace std::chrono_literals;

// The exact value at `p` percent of sorted `v`, by the same rank rule as the histogram.
int64_t Exact(const std::vector<int64_t>& v, double p) {
  int64_t rank = static_cast<int64_t>(p / 100.0 * static_cast<double>(v.size()) + 0.5);
  rank = std::max<int64_t>(rank, 1);
  return v[static_cast<size_t>(rank - 1)];
}

void ExpectPercentilesClose(const HdrHistogram& h, std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  for (double p : {1.0, 25.0, 50.0, 75.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
    int64_t want = Exact(values, p);
    int64_t got = h.ValueAtPercentile(p);
    // Two significant digits: the reported value is the top of the bucket holding the exact
    // one, never below it and within 1% above.
    EXPECT_TRUE(h.ValuesAreEquivalent(got, want)) << p << ": " << got << " vs " << want;
    EXPECT_GE(got, want) << p;
    EXPECT_LE(static_cast<double>(got - want), 0.01 * static_cast<double>(want) + 32) << p;
  }
}

TEST(HdrHistogramTest, UniformDistribution) {
  HdrHistogram h(50, 60000000000, 2);
  std::vector<int64_t> values;
  for (int64_t v = 1; v <= 100000; ++v) {
    ASSERT_TRUE(h.RecordValue(v * 1000));
    values.push_back(v * 1000);
  }
  EXPECT_EQ(h.TotalCount(), 100000);
  ExpectPercentilesClose(h, values);
  EXPECT_NEAR(h.Mean(), 50000500.0, 50000500.0 * 0.01);
  EXPECT_TRUE(h.ValuesAreEquivalent(h.Min(), 1000));
  EXPECT_LE(h.Min(), 1000);
  EXPECT_TRUE(h.ValuesAreEquivalent(h.Max(), 100000000));
  EXPECT_GE(h.Max(), 100000000);
}

TEST(HdrHistogramTest, ExponentialDistribution) {
  HdrHistogram h(50, 60000000000, 2);
  std::mt19937_64 gen(7);
  std::exponential_distribution<double> dist(1.0 / 2e6);  // mean 2 ms in ns
  std::vector<int64_t> values;
  for (int i = 0; i < 200000; ++i) {
    int64_t v = static_cast<int64_t>(dist(gen)) + 50;
    values.push_back(v);
    ASSERT_TRUE(h.RecordValue(v));
  }
  ExpectPercentilesClose(h, values);
}

TEST(HdrHistogramTest, OutlierAndSmallValues) {
  HdrHistogram h(1, 3600000000, 3);
  for (int i = 0; i < 10000; ++i) h.RecordValue(1000);
  h.RecordValue(100000000);
  EXPECT_EQ(h.ValueAtPercentile(50), 1000);  // exact below 2000 with 3 digits
  EXPECT_EQ(h.ValueAtPercentile(99.99), 1000);
  EXPECT_TRUE(h.ValuesAreEquivalent(h.ValueAtPercentile(100), 100000000));
  EXPECT_NEAR(h.Mean(), (10000.0 * 1000 + 1e8) / 10001, 1e8 * 0.001 / 10001 + 1);
  HdrHistogram small(1, 1000, 2);
  for (int64_t v = 0; v < 256; ++v) small.RecordValue(v);  // counted one by one
  EXPECT_EQ(small.CountAtValue(17), 1);
  EXPECT_EQ(small.ValueAtPercentile(50), 127);
  EXPECT_EQ(small.Min(), 0);
  EXPECT_EQ(small.Max(), 255);
}

TEST(HdrHistogramTest, RangeMergeAndReset) {
  HdrHistogram h(50, 60000000000, 2);
  EXPECT_FALSE(h.RecordValue(-1));
  EXPECT_FALSE(h.RecordValue(120000000000));
  EXPECT_EQ(h.TotalCount(), 0);
  EXPECT_EQ(h.ValueAtPercentile(50), 0);
  EXPECT_EQ(h.Min(), 0);
  EXPECT_EQ(h.Max(), 0);
  h.RecordValues(5000, 3);
  HdrHistogram other(50, 60000000000, 2);
  other.RecordValue(20000);
  EXPECT_EQ(h.Merge(other), 0);
  EXPECT_EQ(h.TotalCount(), 4);
  HdrHistogram narrow(1, 6000, 2);
  EXPECT_EQ(narrow.Merge(h), 1);  // 20000 does not fit
  EXPECT_EQ(narrow.TotalCount(), 3);
  h.Reset();
  EXPECT_EQ(h.TotalCount(), 0);
  EXPECT_EQ(h.CountAtValue(5000), 0);
}

std::unique_ptr<SafeWindowedHistogram> Make() {
  return std::make_unique<SafeWindowedHistogram>(WindowOpts{});
}

TEST(WindowedHistogramTest, DefaultsAndClamping) {
  auto h = Make();
  EXPECT_EQ(h->Window(), 10min);
  EXPECT_EQ(h->Windows(), 6u);
  h->RecordDuration(2min);
  h->RecordDuration(-5s);
  auto copy = h->Copy();
  EXPECT_EQ(copy->TotalCount(), 2);
  EXPECT_EQ(copy->CountAtValue(60000000000), 1);
  EXPECT_EQ(copy->CountAtValue(0), 1);
  EXPECT_EQ(copy->LowestEquivalentValue(60000000000),
            copy->LowestEquivalentValue(h->Summary().Max));
  EXPECT_EQ(h->Summary().Min, 0);
}

TEST(WindowedHistogramTest, TryRecordDurationsSplitsTheDuration) {
  auto h = Make();
  EXPECT_TRUE(h->TryRecordDurations(300ms, 3));
  auto c = h->CopyCurrentWindow();
  EXPECT_EQ(c->TotalCount(), 3);
  EXPECT_EQ(c->CountAtValue(100000000), 3);
  EXPECT_FALSE(h->TryRecordDurations(300ms, 0));
  EXPECT_FALSE(h->TryRecordLatencies(std::chrono::system_clock::now(), -1));
  EXPECT_EQ(h->Summary().Count, 3);
}

TEST(WindowedHistogramTest, RotationDropsOldWindows) {
  auto h = Make();
  h->RecordDuration(1ms);
  for (int i = 0; i < 5; ++i) {
    h->Rotate();
    EXPECT_EQ(h->Summary().Count, 1) << "after " << i + 1 << " rotations";
    EXPECT_EQ(h->CurrentWindowSummary().Count, 0);
  }
  h->RecordDuration(2ms);
  h->Rotate();  // the sixth: the first window comes round again
  HistogramSummary s = h->Summary();
  EXPECT_EQ(s.Count, 1);
  EXPECT_TRUE(h->Copy()->ValuesAreEquivalent(s.Max, 2000000));
}

TEST(WindowedHistogramTest, TryFailsWhileLockedAndChangesNothing) {
  auto h = Make();
  h->lock_for_testing().Lock();
  std::thread other([&] {
    EXPECT_FALSE(h->TryRecordDuration(1ms));
    EXPECT_FALSE(h->TryRecordLatency(std::chrono::system_clock::now()));
    EXPECT_FALSE(h->TryRecordDurations(1ms, 2));
  });
  other.join();
  h->lock_for_testing().Unlock();
  EXPECT_EQ(h->Summary().Count, 0);
  EXPECT_TRUE(h->TryRecordLatency(std::chrono::system_clock::now() - 5ms));
  EXPECT_GE(h->Summary().Min, 4900000);
}

TEST(WindowedHistogramTest, EmptySummaryIsZero) {
  auto h = Make();
  EXPECT_EQ(h->Summary(), HistogramSummary{});
  EXPECT_EQ(h->CurrentWindowSummary(), HistogramSummary{});
}

TEST(WindowedHistogramTest, ShortTotalStillHasOneWindow) {
  SafeWindowedHistogram h(WindowOpts{Opts{}, 10min, 1min});
  EXPECT_EQ(h.Windows(), 1u);
  h.RecordDuration(1ms);
  h.Rotate();
  EXPECT_EQ(h.Summary().Count, 0);
}

TEST(WindowedHistogramTest, CustomUnitConverter) {
  Opts o;
  o.UnitConverter = [](Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  o.MinDiscernibleLatency = 1us;
  o.MaxTrackableLatency = 10s;
  SafeWindowedHistogram h(WindowOpts{o, 1min, 5min});
  EXPECT_EQ(h.Windows(), 5u);
  h.RecordDuration(1500us);
  EXPECT_TRUE(h.Copy()->ValuesAreEquivalent(h.Summary().Max, 1500));
  h.RecordDuration(1h);
  EXPECT_EQ(h.Copy()->CountAtValue(10000000), 1);
}

TEST(WindowedHistogramTest, ConcurrentRecordersAndRotator) {
  auto h = Make();
  std::atomic<int64_t> recorded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (h->TryRecordDuration(Duration(1000 + i))) ++recorded;
        if (i % 1000 == 0) h->RecordDuration(1ms), ++recorded;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)h->Summary();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(h->Summary().Count, recorded.load());
}

TEST(HistogramJsonTest, Keys) {
  Histograms r;
  r.Timestamp = std::chrono::system_clock::time_point(1709647629123ms);
  r.UnixSeconds = 1709647629;
  r.PercentileUnit = "nanoseconds";
  r.LastOneHour.Count = 3;
  r.LastOneHour.P99_9 = 7;
  auto v = boost::json::parse(ToJsonString(r)).as_object();
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v["timestamp"].as_string(), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(v["unixSeconds"].as_int64(), 1709647629);
  EXPECT_EQ(v["percentileUnit"].as_string(), "nanoseconds");
  EXPECT_EQ(v["lastTenMinutes"].as_object().size(), 11u);
  auto hour = v["lastOneHour"].as_object();
  for (const char* k :
       {"count", "mean", "min", "p25", "p50", "p75", "p90", "p99", "p99_9", "p99_99", "max"}) {
    EXPECT_TRUE(hour.contains(k)) << k;
  }
  EXPECT_EQ(hour["count"].as_int64(), 3);
  EXPECT_EQ(hour["p99_9"].as_int64(), 7);
}

}  // namespace
}  // namespace zolvex::metrics::histogram
