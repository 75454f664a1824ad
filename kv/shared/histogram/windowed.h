// How the server measures latencies: the WindowedHistogram interface (record into windows
// that rotate, read summaries), its settings Opts, the nine-field Summary, the no-op
// implementation the embedded servers use, and a process-wide pool of HDR histogram buffers per
// distinct setting for temporary copies. The no-op holds no state; the pool table and the pools
// are safe for concurrent use; a buffer belongs to its taker until released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/hash/hash.h"
#include "kv/shared/histogram/hdr.h"

namespace kv::shared::histogram {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

struct Opts {
  Duration MinDiscernibleLatency{0};               // default 100 ns
  Duration MaxTrackableLatency{0};                 // default 60 s
  std::function<int64_t(Duration)> UnitConverter;  // default: nanoseconds
  int SignificantValueDigits = 0;                  // default 2
  Duration WindowDuration{0};                      // default 120 s
  int WindowCount = 0;                             // default 5 (also for negative values)

  void setDefaults();
  Duration totalDuration() const { return WindowDuration * WindowCount; }
};

struct Summary {
  int64_t Count = 0;
  int64_t Min = 0;
  int64_t P50 = 0;
  int64_t P75 = 0;
  int64_t P90 = 0;
  int64_t P99 = 0;
  int64_t P99_9 = 0;
  int64_t P99_99 = 0;
  int64_t Max = 0;

  // Fills every field from the histogram (Max is the value at percentile 100).
  void Set(const HdrHistogram& h);
  friend bool operator==(const Summary&, const Summary&) = default;
};

// A histogram and the function that gives it back to its pool.
using Buffer = std::pair<HdrHistogram*, std::function<void()>>;

class WindowedHistogram {
 public:
  virtual ~WindowedHistogram() = default;
  virtual Buffer Copy() = 0;
  virtual void Enable(bool on) = 0;
  virtual void MergeTo(HdrHistogram& target) = 0;
  virtual void RecordDuration(Duration d) = 0;
  virtual void RecordLatency(TimePoint start) = 0;
  virtual void RecordNumber(int64_t n) = 0;
  virtual void Rotate() = 0;
  virtual histogram::Summary Summary() = 0;
  virtual void SummaryTo(histogram::Summary& target) = 0;
  virtual bool TryRecordDuration(Duration d) = 0;
  virtual bool TryRecordDurations(Duration d, int64_t count) = 0;
  virtual bool TryRecordLatencies(TimePoint start, int64_t count) = 0;
  virtual bool TryRecordLatency(TimePoint start) = 0;
  virtual bool TryRecordNumber(int64_t n) = 0;
  // The period at which the owner calls Rotate.
  virtual Duration Window() = 0;
};

// Applies the defaults, makes WindowDuration the total duration, and records nothing.
std::unique_ptr<WindowedHistogram> NewNopWindowedHistogram(Opts opts);

// The key of the buffer pools.
struct windowOpts {
  int64_t lowest = 0;
  int64_t highest = 0;
  int sigFigure = 0;

  static windowOpts Of(const Opts& opts);
  std::unique_ptr<HdrHistogram> newHistogram() const;
  // An emptied histogram of these settings from the process-wide pool, and its release.
  Buffer buffer() const;

  friend bool operator==(const windowOpts&, const windowOpts&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const windowOpts& o) {
    return H::combine(std::move(h), o.lowest, o.highest, o.sigFigure);
  }
};

// How many distinct settings have a pool (for tests and diagnostics).
size_t BufferPoolCount();

}  // namespace kv::shared::histogram
