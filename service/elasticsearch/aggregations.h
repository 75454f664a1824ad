// Chart data from Elasticsearch aggregations: Histogram counts matching documents per fixed
// time bucket (optionally with one metric per bucket, optionally split by the most frequent
// values of a field), TopMatches lists a field's most frequent values. Each sends one search
// request through the shared client and keeps no state: call from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"

namespace zolvex::elasticsearch {

struct HistogramOptions {
  std::vector<std::string> Index;
  std::optional<boost::json::object> Query;  // default {"match_all": {}}
  std::optional<std::chrono::nanoseconds> Interval;
  std::optional<std::chrono::system_clock::time_point> From;  // default: To less 24 hours
  std::optional<std::chrono::system_clock::time_point> To;    // default: now
  std::string TimeField;                                      // default "@timestamp"
  int Buckets = 0;                                            // default 90
  std::string GroupBy;
  int TopN = 0;                // default 10
  boost::json::value Missing;  // null when unset
  std::string Metric;          // default "count"
  std::string MetricField;
};

struct HistogramBucket {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Count = 0;
  double Value = 0;
};

struct HistogramGroup {
  std::string Key;
  int64_t Count = 0;
  std::vector<HistogramBucket> Buckets;
};

struct HistogramResult {
  int64_t Total = 0;
  int64_t Interval = 0;  // whole seconds
  std::string Metric;
  std::string MetricField;
  std::vector<HistogramBucket> Buckets;
  bool Partial = false;
  int64_t UncategorizedCount = 0;
  std::vector<HistogramGroup> Groups;
};

// The JSON of a result, empty members left out as the public API returns it.
boost::json::object ToJson(const HistogramResult& r);

base::Result<HistogramResult> Histogram(const Context& ctx, const Client& c, HistogramOptions o);

struct TopMatchesOptions {
  std::vector<std::string> Index;
  int TopN = 0;  // 0: 100
  std::string Field;
  boost::json::object Query;
};

struct Match {
  std::string Key;
  int64_t Count = 0;
};

base::Result<std::vector<Match>> TopMatches(const Context& ctx, const Client& c,
                                            const TopMatchesOptions& o);

// A terms bucket's key as text: "key_as_string" when present, a number in plain decimal.
std::string BucketKey(const boost::json::object& bucket);

}  // namespace zolvex::elasticsearch
