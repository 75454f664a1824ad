// Aggregations of the full-text library: a request (named aggregations with nested
// sub-aggregations) run over the live documents matching a query, reading fast columns only,
// giving a result tree of buckets and metrics. Work is metered through an AggregationBudget,
// which may refuse memory or buckets by throwing. Requests and results are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kv/search/engine/fts/collector.h"

namespace fts {

enum class AggKind : uint8_t {
  kTerms,
  kRange,
  kHistogram,
  kDateHistogram,
  kComposite,
  kAvg,
  kMin,
  kMax,
  kSum,
  kStats,
  kCount,
  kExtendedStats,
  kPercentiles,
  kCardinality,
};

// A key given by a request for documents without a value.
using MissingKey = std::variant<std::string, uint64_t, int64_t, double>;

struct TermFilter {
  std::optional<std::string> regex;  // the whole term must match
  std::vector<std::string> exact;    // used when regex is absent
};

struct RangeSpec {
  std::optional<std::string> key;
  std::optional<double> from, to;
};

struct Bounds {
  double min = 0, max = 0;
};

struct CompositeSource {
  enum class Kind : uint8_t { kTerms, kHistogram, kDateHistogram };
  std::string name;
  Kind kind = Kind::kTerms;
  std::string field;
  bool descending = false;
  bool missing_bucket = false;
  enum class MissingOrder : uint8_t {
    kDefault,
    kFirst,
    kLast
  } missing_order = MissingOrder::kDefault;
  double interval = 0;                           // histogram
  std::optional<std::string> fixed_interval;     // date histogram
  std::optional<std::string> calendar_interval;  // date histogram: year, month or week
};

// A composite key value: null, bool, text, signed, unsigned, float.
using CompositeValue = std::variant<std::monostate, bool, std::string, int64_t, uint64_t, double>;

struct Aggregation;
using AggregationMap = std::map<std::string, Aggregation>;

struct Aggregation {
  AggKind kind = AggKind::kTerms;
  std::string field;
  // Terms.
  std::optional<uint32_t> size, segment_size;
  std::optional<bool> show_term_doc_count_error;
  std::optional<uint64_t> min_doc_count;
  std::optional<std::pair<std::string, bool>> order;  // target ("key", "count", or a metric), desc
  std::optional<MissingKey> missing_key;              // terms, cardinality
  std::optional<TermFilter> include, exclude;
  // Range.
  std::vector<RangeSpec> ranges;
  bool keyed = false;
  // Histograms.
  double interval = 0;
  std::optional<std::string> fixed_interval;
  std::optional<double> offset;
  std::optional<std::string> offset_text;
  std::optional<Bounds> hard_bounds, extended_bounds;
  // Composite.
  std::vector<CompositeSource> sources;
  uint32_t composite_size = 10;
  std::vector<std::pair<std::string, CompositeValue>> after;
  // Metrics.
  std::optional<double> missing;
  std::optional<bool> null_if_no_match;
  std::optional<double> sigma;
  std::optional<std::vector<double>> percents;

  AggregationMap subs;
};

// Results.
using BucketKey = std::variant<std::string, int64_t, uint64_t, double>;
struct AggResult;
struct NamedAggResult;
// The results of a request's aggregations, in request order. Named structs, not pairs: a pair's
// traits need their members complete, and a result holds buckets that hold results.
using AggResults = std::vector<NamedAggResult>;

struct Bucket {
  BucketKey key;
  uint64_t doc_count = 0;
  std::optional<std::string> key_as_string;
  AggResults subs;
};

struct RangeBucket {
  BucketKey key;
  uint64_t doc_count = 0;
  std::optional<double> from, to;
  std::optional<std::string> from_as_string, to_as_string;
  AggResults subs;
};

struct CompositeBucket {
  std::vector<std::pair<std::string, CompositeValue>> key;
  uint64_t doc_count = 0;
  AggResults subs;
};

// A range bucket of a keyed range aggregation, under its key.
struct KeyedRangeBucket {
  std::string key;
  RangeBucket bucket;
};

// A bucket of a keyed histogram, under its key.
struct KeyedBucket {
  std::string key;
  Bucket bucket;
};

struct StatsResult {
  uint64_t count = 0;
  double sum = 0;
  std::optional<double> min, max, avg;
};

struct ExtendedStatsResult {
  StatsResult base;
  std::optional<double> sum_of_squares, variance, variance_population, variance_sampling,
      std_deviation, std_deviation_population, std_deviation_sampling;
  // upper, lower, upper sampling, lower sampling, upper population, lower population.
  std::optional<std::array<double, 6>> bounds;
};

struct AggResult {
  AggKind kind = AggKind::kAvg;
  std::optional<double> value;  // single-value metrics
  StatsResult stats;
  ExtendedStatsResult extended;
  bool keyed = false;
  std::vector<std::pair<std::string, double>> keyed_percentiles;
  std::vector<std::pair<double, double>> percentiles;
  std::vector<KeyedRangeBucket> keyed_ranges;
  std::vector<RangeBucket> ranges;
  std::vector<KeyedBucket> keyed_buckets;
  std::vector<Bucket> buckets;  // histogram and terms
  uint64_t sum_other_doc_count = 0;
  std::optional<uint64_t> doc_count_error_upper_bound;
  std::vector<CompositeBucket> composite;
  std::vector<std::pair<std::string, CompositeValue>> after_key;
};

struct NamedAggResult {
  std::string name;
  AggResult result;
};

// Meters an aggregation: each call may throw to stop it.
class AggregationBudget {
 public:
  virtual ~AggregationBudget() = default;
  virtual void AddMemory(uint64_t bytes) = 0;
  virtual void AddBuckets(uint64_t count) = 0;
};

// Runs the request over the live documents matching the query. Throws FtsError for requests
// the library refuses when they run (overlapping ranges, bad intervals, bad percents, ...).
AggResults RunAggregations(const Searcher& searcher, const Query& query,
                           const AggregationMap& request, AggregationBudget& budget);

// Milliseconds of a fixed interval text ("30s", "1h", "2d", "500ms"; units ms, s, m, h, d).
std::optional<double> FixedIntervalMillis(std::string_view text);

}  // namespace fts
