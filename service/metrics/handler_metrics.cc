/*
 * Pairs of windowed histograms behind small recording and reporting methods. Samples go in through
 * the Record methods, the owner calls RotateHistogram to move both histograms of a pair to their
 * next window, and the getters build a fresh report from copies.
 */
#include "service/metrics/handler_metrics.h"

namespace zolvex::metrics {

histogram::Histograms Report(histogram::WindowedHistogram& h) {
  histogram::Histograms r;
  r.Timestamp = std::chrono::system_clock::now();
  r.UnixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(r.Timestamp.time_since_epoch()).count();
  r.PercentileUnit = kPercentileUnit;
  // The two copies are taken one after the other, so a sample or rotation that falls between them
  // may show in only one.
  r.LastOneHour.Set(*h.Copy());
  r.LastTenMinutes.Set(*h.CopyCurrentWindow());
  return r;
}

HandlerMetrics::HandlerMetrics()
    : latency_(histogram::NewSafeWindowedHistogram()),
      sleep_(histogram::NewSafeWindowedHistogram()) {}

void HandlerMetrics::RecordLatency(histogram::TimePoint since) {
  latency_->TryRecordLatency(since);
}

void HandlerMetrics::RecordSleep(std::chrono::nanoseconds d) { sleep_->TryRecordDuration(d); }

void HandlerMetrics::RotateHistogram() {
  latency_->Rotate();
  sleep_->Rotate();
}

histogram::Histograms HandlerMetrics::GetLatencyHistogram() { return Report(*latency_); }
histogram::Histograms HandlerMetrics::GetSleepHistogram() { return Report(*sleep_); }

RequestMetrics::RequestMetrics()
    : simple_log_duration_(histogram::NewSafeWindowedHistogram()),
      log_duration_(histogram::NewSafeWindowedHistogram()) {}

// Filtered queries go to log_duration_, unfiltered ones to simple_log_duration_.
void RequestMetrics::RecordLogDuration(bool with_filter, std::chrono::nanoseconds d) {
  (with_filter ? log_duration_ : simple_log_duration_)->TryRecordDuration(d);
}

void RequestMetrics::RotateHistogram() {
  simple_log_duration_->Rotate();
  log_duration_->Rotate();
}

histogram::Histograms RequestMetrics::LogHistogram() { return Report(*log_duration_); }
histogram::Histograms RequestMetrics::SimpleLogHistogram() { return Report(*simple_log_duration_); }

}  // namespace zolvex::metrics
