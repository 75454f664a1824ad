// JSON forms of the histogram reports: HistogramSummary as {"count", "mean", "min", "p25",
// "p50", "p75", "p90", "p99", "p99_9", "p99_99", "max"} and Histograms as {"timestamp" (RFC 3339
// in UTC with nanoseconds), "unixSeconds", "percentileUnit", "lastTenMinutes", "lastOneHour"}.
#pragma once

#include <boost/json/object.hpp>
#include <string>

#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::metrics::histogram {

boost::json::object ToJson(const HistogramSummary& s);
boost::json::object ToJson(const Histograms& h);
std::string ToJsonString(const Histograms& h);
// RFC 3339 in UTC with the fraction's trailing zeros removed: 2024-03-05T14:07:09.123Z.
std::string FormatRfc3339(TimePoint t);

}  // namespace zolvex::metrics::histogram
