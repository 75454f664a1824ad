// The figures a DLQ implementation reports for the node metrics. A plain value.
#pragma once

#include <optional>

#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::dlq::dlqshared {

struct Metrics {
  // The append-latency report; absent when the implementation measures none.
  std::optional<metrics::histogram::Histograms> LatencyHistogram;
};

}  // namespace zolvex::dlq::dlqshared
