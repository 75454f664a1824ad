/*
 * Tests the no-op windowed histogram, and HdrHistogram together with Summary. The no-op one keeps
 * no durations, yet Copy still hands out a usable buffer and a function to release it. Buffers
 * come from pools counted by BufferPoolCount, so the pool test depends on the order of its copies
 * and releases.
 */
#include <gtest/gtest.h>

#include "kv/shared/histogram/hdr.h"
#include "kv/shared/histogram/windowed.h"

namespace kv::shared::histogram {
namespace {

using namespace std::chrono_literals;

TEST(NopWindowedHistogramTest, WindowsAndSummaries) {
  EXPECT_EQ(NewNopWindowedHistogram({})->Window(), 10min);
  Opts o;
  o.WindowDuration = 30s;
  // 150 s is five windows of 30 s; a count of -1 must give the same as an unset one.
  EXPECT_EQ(NewNopWindowedHistogram(o)->Window(), 150s);
  o.WindowCount = -1;
  EXPECT_EQ(NewNopWindowedHistogram(o)->Window(), 150s);
  auto h = NewNopWindowedHistogram({});
  h->RecordDuration(5ms);
  EXPECT_FALSE(h->TryRecordDuration(5ms));
  EXPECT_EQ(h->Summary(), Summary{});
  Summary filled;
  filled.Count = 7;
  filled.P99 = 3;
  Summary copy = filled;
  // SummaryTo must leave its argument as it was, while Summary returns an empty one.
  h->SummaryTo(filled);
  EXPECT_EQ(filled, copy);
}

TEST(NopWindowedHistogramTest, CopiesComeFromOnePoolAndComeBackEmpty) {
  auto a = NewNopWindowedHistogram({});
  auto b = NewNopWindowedHistogram({});
  auto [h1, release1] = a->Copy();
  // Counted after the first copy, in case that copy creates the pool.
  const size_t pools = BufferPoolCount();
  // Leaves a count behind, so that the zero total after reuse shows the buffer was emptied.
  h1->RecordValue(1234);
  HdrHistogram* first = h1;
  release1();
  auto [h2, release2] = b->Copy();
  EXPECT_EQ(BufferPoolCount(), pools);
  EXPECT_EQ(h2, first);  // the released buffer, reused
  EXPECT_EQ(h2->TotalCount(), 0);
  EXPECT_EQ(h2->Lowest(), 100);
  EXPECT_EQ(h2->Highest(), 60'000'000'000);
  release2();
  Opts other;
  other.SignificantValueDigits = 3;
  auto [h3, release3] = NewNopWindowedHistogram(other)->Copy();
  EXPECT_EQ(BufferPoolCount(), pools + 1);
  release3();
}

TEST(HdrHistogramTest, SummaryOfRecordedValues) {
  HdrHistogram h(100, 60'000'000'000, 2);
  Summary s;
  s.Set(h);
  EXPECT_EQ(s, Summary{});
  h.RecordValue(1'000'000);
  s.Set(h);
  EXPECT_EQ(s.Count, 1);
  for (int64_t v : {s.Min, s.P50, s.P75, s.P90, s.P99, s.P99_9, s.P99_99, s.Max}) {
    EXPECT_NEAR(static_cast<double>(v), 1e6, 1e6 * 0.01);
  }
  for (int i = 1; i <= 1000; ++i) h.RecordValue(i * 1000);
  s.Set(h);
  EXPECT_EQ(s.Count, 1001);
  EXPECT_NEAR(static_cast<double>(s.P50), 500'000, 500'000 * 0.01);
  EXPECT_NEAR(static_cast<double>(s.P99), 990'000, 990'000 * 0.01);
  // 1000 lies in the 64-wide slot 960 to 1023, and both ends are further off than 1%, so the bound
  // is absolute.
  EXPECT_NEAR(static_cast<double>(s.Min), 1000, 64);  // 100 ns resolution
  HdrHistogram other(100, 60'000'000'000, 2);
  EXPECT_EQ(other.Merge(h), 0);
  EXPECT_EQ(other.TotalCount(), 1001);
  EXPECT_FALSE(h.RecordValue(-1));
  // 2^62 would need index 6400, and there are 3072 counters.
  EXPECT_FALSE(h.RecordValue(int64_t{1} << 62));
  h.Reset();
  EXPECT_EQ(h.TotalCount(), 0);
  EXPECT_EQ(h.Max(), 0);
}

}  // namespace
}  // namespace kv::shared::histogram
