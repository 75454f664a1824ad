// The service's own in-process measurements, read as JSON reports by the admin API and the log
// routes (not exported in a metrics exposition format):
//
//   HandlerMetrics  delivery latency and worker idle time of a node (owned by the coordinator,
//                   which rotates both histograms every HistogramWindow());
//   RequestMetrics  durations of log queries answered through the public API, with and without
//                   a filter.
//
// Recording never waits: a busy histogram loses the sample. Reports copy the histograms under
// their locks. Both types are internally synchronised and shared by reference.
#pragma once

#include <chrono>
#include <memory>

#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::metrics {

inline constexpr char kPercentileUnit[] = "nanoseconds";

// The report of one histogram: all windows (LastOneHour) and the current one (LastTenMinutes).
histogram::Histograms Report(histogram::WindowedHistogram& h);

class HandlerMetrics {
 public:
  HandlerMetrics();

  // Records the time elapsed since `since` (a message's not-before time).
  void RecordLatency(histogram::TimePoint since);
  void RecordSleep(std::chrono::nanoseconds d);
  std::chrono::nanoseconds HistogramWindow() const { return latency_->Window(); }
  void RotateHistogram();
  histogram::Histograms GetLatencyHistogram();
  histogram::Histograms GetSleepHistogram();

 private:
  std::unique_ptr<histogram::WindowedHistogram> latency_;
  std::unique_ptr<histogram::WindowedHistogram> sleep_;
};

class RequestMetrics {
 public:
  RequestMetrics();

  void RecordLogDuration(bool with_filter, std::chrono::nanoseconds d);
  void RotateHistogram();
  histogram::Histograms LogHistogram();
  histogram::Histograms SimpleLogHistogram();

 private:
  std::unique_ptr<histogram::WindowedHistogram> simple_log_duration_;
  std::unique_ptr<histogram::WindowedHistogram> log_duration_;
};

inline std::unique_ptr<HandlerMetrics> NewHandlerMetrics() {
  return std::make_unique<HandlerMetrics>();
}
inline std::unique_ptr<RequestMetrics> NewRequestMetrics() {
  return std::make_unique<RequestMetrics>();
}

}  // namespace zolvex::metrics
