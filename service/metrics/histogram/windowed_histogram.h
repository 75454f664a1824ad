// Windowed latency histograms: a ring of HDR histograms, one per time window (10 minutes over
// 1 hour by default), so that a report shows both the current window and all windows together.
// The owner calls Rotate() once per window period; nothing rotates on its own. Recording is a
// conversion and a count in the preallocated ring under a spin lock and allocates nothing; the
// Try variants never wait and return false (recording nothing) when the lock is held, which hot
// paths accept as a lost sample.
//
// SafeWindowedHistogram is internally synchronised: every operation but Window() takes its
// spin lock; share it by reference.
//
// HistogramSummary and Histograms are the reports the admin API, the public API's metrics and
// the log server return as JSON (histogram_json.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/metrics/histogram/hdr_histogram.h"
#include "service/util/sync/spin_lock.h"

namespace zolvex::metrics::histogram {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

struct Opts {
  Duration MinDiscernibleLatency{0};
  Duration MaxTrackableLatency{0};
  std::function<int64_t(Duration)> UnitConverter;
  int SignificantValueDigits = 0;
};

// Zero or missing options take their defaults: 50 ns, 60 s, nanoseconds, 2 digits, windows of
// 10 minutes over 1 hour.
struct WindowOpts {
  Opts opts;
  Duration WindowDuration{0};
  Duration TotalDuration{0};
};

// The defaults applied to `o`.
WindowOpts WithDefaults(WindowOpts o);

struct HistogramSummary {
  int64_t Count = 0;
  int64_t Mean = 0;
  int64_t Min = 0;
  int64_t P25 = 0;
  int64_t P50 = 0;
  int64_t P75 = 0;
  int64_t P90 = 0;
  int64_t P99 = 0;
  int64_t P99_9 = 0;
  int64_t P99_99 = 0;
  int64_t Max = 0;

  // Fills the summary from `h`.
  void Set(const HdrHistogram& h);
  friend bool operator==(const HistogramSummary&, const HistogramSummary&) = default;
};

struct Histograms {
  TimePoint Timestamp;
  int64_t UnixSeconds = 0;
  std::string PercentileUnit;
  HistogramSummary LastTenMinutes;
  HistogramSummary LastOneHour;
};

// Records `value` `count` times; a value the histogram refuses is recorded as 0 when negative,
// or as the highest trackable value when at or above it.
void RecordValues(HdrHistogram& h, int64_t value, int64_t count);

class WindowedHistogram {
 public:
  virtual ~WindowedHistogram() = default;
  // A new histogram with the same range holding all windows merged.
  virtual std::unique_ptr<HdrHistogram> Copy() = 0;
  virtual std::unique_ptr<HdrHistogram> CopyCurrentWindow() = 0;
  virtual void MergeCurrentWindowTo(HdrHistogram& h) = 0;
  virtual void MergeTo(HdrHistogram& h) = 0;
  virtual void RecordDuration(Duration d) = 0;
  // Records the time elapsed since `t`.
  virtual void RecordLatency(TimePoint t) = 0;
  virtual void Rotate() = 0;
  virtual HistogramSummary Summary() = 0;
  virtual void SummaryTo(HistogramSummary& s) = 0;
  virtual bool TryRecordDuration(Duration d) = 0;
  // Records `count` values of the converted duration divided by `count`. A count below 1
  // records nothing and returns false.
  virtual bool TryRecordDurations(Duration d, int64_t count) = 0;
  virtual bool TryRecordLatencies(TimePoint t, int64_t count) = 0;
  virtual bool TryRecordLatency(TimePoint t) = 0;
  virtual Duration Window() const = 0;
};

class SafeWindowedHistogram : public WindowedHistogram {
 public:
  explicit SafeWindowedHistogram(WindowOpts opts);

  std::unique_ptr<HdrHistogram> Copy() override;
  std::unique_ptr<HdrHistogram> CopyCurrentWindow() override;
  void MergeCurrentWindowTo(HdrHistogram& h) override;
  void MergeTo(HdrHistogram& h) override;
  void RecordDuration(Duration d) override;
  void RecordLatency(TimePoint t) override;
  void Rotate() override;
  HistogramSummary Summary() override;
  void SummaryTo(HistogramSummary& s) override;
  bool TryRecordDuration(Duration d) override;
  bool TryRecordDurations(Duration d, int64_t count) override;
  bool TryRecordLatencies(TimePoint t, int64_t count) override;
  bool TryRecordLatency(TimePoint t) override;
  Duration Window() const override { return opts_.WindowDuration; }

  HistogramSummary CurrentWindowSummary();
  size_t Windows() const { return ring_.size(); }
  // For tests of the Try operations: the lock every operation takes.
  util::sync::SpinLock& lock_for_testing() { return lock_; }

 private:
  std::unique_ptr<HdrHistogram> Empty() const;
  int64_t Convert(Duration d) const { return opts_.opts.UnitConverter(d); }
  void RecordLocked(Duration d, int64_t count);
  void MergeAllLocked(HdrHistogram& into);

  util::sync::SpinLock lock_;
  WindowOpts opts_;
  std::vector<HdrHistogram> ring_;
  size_t index_ = 0;
  HdrHistogram scratch_;
};

std::unique_ptr<WindowedHistogram> NewSafeWindowedHistogram(WindowOpts opts = {});

}  // namespace zolvex::metrics::histogram
