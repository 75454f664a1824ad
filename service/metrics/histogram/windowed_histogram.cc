#include "service/metrics/histogram/windowed_histogram.h"

#include <mutex>

namespace zolvex::metrics::histogram {

namespace {

int64_t Nanoseconds(Duration d) { return d.count(); }

HdrHistogram MakeHdr(const WindowOpts& o) {
  return HdrHistogram(o.opts.UnitConverter(o.opts.MinDiscernibleLatency),
                      o.opts.UnitConverter(o.opts.MaxTrackableLatency),
                      o.opts.SignificantValueDigits);
}

}  // namespace

WindowOpts WithDefaults(WindowOpts o) {
  if (o.opts.MinDiscernibleLatency <= Duration::zero()) o.opts.MinDiscernibleLatency = Duration(50);
  if (o.opts.MaxTrackableLatency <= Duration::zero()) {
    o.opts.MaxTrackableLatency = std::chrono::seconds(60);
  }
  if (!o.opts.UnitConverter) o.opts.UnitConverter = Nanoseconds;
  if (o.opts.SignificantValueDigits <= 0) o.opts.SignificantValueDigits = 2;
  if (o.WindowDuration <= Duration::zero()) o.WindowDuration = std::chrono::minutes(10);
  if (o.TotalDuration <= Duration::zero()) o.TotalDuration = std::chrono::hours(1);
  return o;
}

void HistogramSummary::Set(const HdrHistogram& h) {
  Count = h.TotalCount();
  Mean = static_cast<int64_t>(h.Mean());
  Min = h.Min();
  Max = h.Max();
  P25 = h.ValueAtPercentile(25);
  P50 = h.ValueAtPercentile(50);
  P75 = h.ValueAtPercentile(75);
  P90 = h.ValueAtPercentile(90);
  P99 = h.ValueAtPercentile(99);
  P99_9 = h.ValueAtPercentile(99.9);
  P99_99 = h.ValueAtPercentile(99.99);
}

void RecordValues(HdrHistogram& h, int64_t value, int64_t count) {
  if (h.RecordValues(value, count)) return;
  if (value < 0) {
    h.RecordValues(0, count);
  } else if (value >= h.HighestTrackableValue()) {
    h.RecordValues(h.HighestTrackableValue(), count);
  }
}

SafeWindowedHistogram::SafeWindowedHistogram(WindowOpts opts)
    : opts_(WithDefaults(std::move(opts))), scratch_(MakeHdr(opts_)) {
  // At least one window, even when the total is shorter than a window.
  int64_t n = opts_.TotalDuration / opts_.WindowDuration;
  if (n < 1) n = 1;
  ring_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) ring_.push_back(MakeHdr(opts_));
}

std::unique_ptr<HdrHistogram> SafeWindowedHistogram::Empty() const {
  return std::make_unique<HdrHistogram>(MakeHdr(opts_));
}

void SafeWindowedHistogram::RecordLocked(Duration d, int64_t count) {
  RecordValues(ring_[index_ % ring_.size()], Convert(d) / count, count);
}

void SafeWindowedHistogram::MergeAllLocked(HdrHistogram& into) {
  for (const HdrHistogram& h : ring_) into.Merge(h);
}

void SafeWindowedHistogram::RecordDuration(Duration d) {
  std::lock_guard g(lock_);
  RecordLocked(d, 1);
}

void SafeWindowedHistogram::RecordLatency(TimePoint t) {
  RecordDuration(std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - t));
}

bool SafeWindowedHistogram::TryRecordDuration(Duration d) {
  if (!lock_.TryLock()) return false;
  RecordLocked(d, 1);
  lock_.Unlock();
  return true;
}

bool SafeWindowedHistogram::TryRecordDurations(Duration d, int64_t count) {
  if (count < 1) return false;
  if (!lock_.TryLock()) return false;
  // Each of the `count` values is the converted duration divided by `count`.
  RecordValues(ring_[index_ % ring_.size()], Convert(d) / count, count);
  lock_.Unlock();
  return true;
}

bool SafeWindowedHistogram::TryRecordLatency(TimePoint t) {
  return TryRecordDuration(
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - t));
}

bool SafeWindowedHistogram::TryRecordLatencies(TimePoint t, int64_t count) {
  return TryRecordDurations(
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now() - t), count);
}

void SafeWindowedHistogram::Rotate() {
  std::lock_guard g(lock_);
  ++index_;
  ring_[index_ % ring_.size()].Reset();
}

void SafeWindowedHistogram::SummaryTo(HistogramSummary& s) {
  std::lock_guard g(lock_);
  scratch_.Reset();
  MergeAllLocked(scratch_);
  s.Set(scratch_);
}

HistogramSummary SafeWindowedHistogram::Summary() {
  HistogramSummary s;
  SummaryTo(s);
  return s;
}

HistogramSummary SafeWindowedHistogram::CurrentWindowSummary() {
  HistogramSummary s;
  std::lock_guard g(lock_);
  s.Set(ring_[index_ % ring_.size()]);
  return s;
}

void SafeWindowedHistogram::MergeTo(HdrHistogram& h) {
  std::lock_guard g(lock_);
  MergeAllLocked(h);
}

void SafeWindowedHistogram::MergeCurrentWindowTo(HdrHistogram& h) {
  std::lock_guard g(lock_);
  h.Merge(ring_[index_ % ring_.size()]);
}

std::unique_ptr<HdrHistogram> SafeWindowedHistogram::Copy() {
  auto h = Empty();
  MergeTo(*h);
  return h;
}

std::unique_ptr<HdrHistogram> SafeWindowedHistogram::CopyCurrentWindow() {
  auto h = Empty();
  MergeCurrentWindowTo(*h);
  return h;
}

std::unique_ptr<WindowedHistogram> NewSafeWindowedHistogram(WindowOpts opts) {
  return std::make_unique<SafeWindowedHistogram>(std::move(opts));
}

}  // namespace zolvex::metrics::histogram
