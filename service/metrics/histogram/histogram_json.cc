#include "service/metrics/histogram/histogram_json.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <ctime>

namespace zolvex::metrics::histogram {

boost::json::object ToJson(const HistogramSummary& s) {
  boost::json::object o;
  o["count"] = s.Count;
  o["mean"] = s.Mean;
  o["min"] = s.Min;
  o["p25"] = s.P25;
  o["p50"] = s.P50;
  o["p75"] = s.P75;
  o["p90"] = s.P90;
  o["p99"] = s.P99;
  o["p99_9"] = s.P99_9;
  o["p99_99"] = s.P99_99;
  o["max"] = s.Max;
  return o;
}

std::string FormatRfc3339(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  int64_t frac = ns - sec * 1000000000;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    std::string f = fmt::format(".{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

boost::json::object ToJson(const Histograms& h) {
  boost::json::object o;
  o["timestamp"] = FormatRfc3339(h.Timestamp);
  o["unixSeconds"] = h.UnixSeconds;
  o["percentileUnit"] = h.PercentileUnit;
  o["lastTenMinutes"] = ToJson(h.LastTenMinutes);
  o["lastOneHour"] = ToJson(h.LastOneHour);
  return o;
}

std::string ToJsonString(const Histograms& h) { return boost::json::serialize(ToJson(h)); }

}  // namespace zolvex::metrics::histogram
