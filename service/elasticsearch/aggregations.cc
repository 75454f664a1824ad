/*
 * Each query here is an aggregation-only search: a request body is built from an options struct,
 * sent with a hit size of 0, and the JSON answer is walked one level at a time into typed results.
 * A level that is absent or has the wrong shape ends the call with an error naming it, while a
 * list entry that is not an object is skipped. The aggregation names written into the request are
 * the same strings the parsing looks up afterwards, so both sides must change together. Histograms
 * come either flat or once per group, and both forms go through the same bucket parser.
 */
#include "service/elasticsearch/aggregations.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "service/elasticsearch/json_number.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"

namespace zolvex::elasticsearch {
namespace json = boost::json;

namespace {

constexpr char kBadFormat[] = "unexpected response format: ";

base::Error Format(const std::string& what) { return base::Error(kBadFormat + what); }

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Builds the sub-aggregation computed inside each time bucket. A name outside the two sets gives
// nullopt, and Histogram then sends the request without a metric.
std::optional<json::object> MetricAgg(const std::string& metric, const std::string& field) {
  if (metric == "avg" || metric == "sum" || metric == "min" || metric == "max")
    return json::object{{metric, json::object{{"field", field}}}};
  // Zero marks an unknown name, so a 0th percentile could not be added without another marker. For
  // p95 the request carries "percents": [95].
  int pct = 0;
  if (metric == "p50") pct = 50;
  if (metric == "p90") pct = 90;
  if (metric == "p95") pct = 95;
  if (metric == "p99") pct = 99;
  if (pct == 0) return std::nullopt;
  return json::object{
      {"percentiles", json::object{{"field", field}, {"percents", json::array{pct}}}}};
}

// Reads back what MetricAgg asked for; the two must accept the same metric names. Single-value
// metrics answer under "value", percentiles under "values" keyed by the percentile.
double ExtractMetricValue(const json::object& bucket, const std::string& metric) {
  const auto* mv = bucket.if_contains("metric_value");
  if (mv == nullptr || !mv->is_object()) return 0;
  const auto& o = mv->get_object();
  if (metric == "avg" || metric == "sum" || metric == "min" || metric == "max") {
    const auto* v = o.if_contains("value");
    // Elasticsearch reports a null average, minimum or maximum for a bucket without documents,
    // which becomes 0 here rather than an error.
    return v != nullptr && v->is_number() ? v->to_number<double>() : 0;
  }
  // Elasticsearch writes percentile keys with a decimal, so the 95 sent in the request comes back
  // as "95.0"; a lookup of "95" would find nothing.
  const char* key = metric == "p50"   ? "50.0"
                    : metric == "p90" ? "90.0"
                    : metric == "p95" ? "95.0"
                    : metric == "p99" ? "99.0"
                                      : nullptr;
  if (key == nullptr) return 0;
  const auto* values = o.if_contains("values");
  if (values == nullptr || !values->is_object()) return 0;
  const auto* v = values->get_object().if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<double>() : 0;
}

// A missing or non-numeric member reads as 0; a number that is not a whole 64-bit integer
// fails the decoding of the answer.
base::Result<int64_t> IntOf(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  if (v == nullptr || !v->is_number()) return int64_t{0};
  auto n = JsonInt64(*v);
  if (!n.ok()) return WrapError("failed to decode response", n.error().Wrap(k));
  return n;
}

// The object passed in must directly hold events_over_time: the top-level aggregations for a flat
// histogram, or a single group's bucket for a grouped one. One undecodable count or start fails
// the whole list.
base::Result<std::vector<HistogramBucket>> ParseEventsOverTime(const json::object& aggs,
                                                               int64_t interval_ms,
                                                               const std::string& metric) {
  const auto* eot = aggs.if_contains("events_over_time");
  if (eot == nullptr || !eot->is_object()) return Format("missing events_over_time aggregation");
  const auto* buckets = eot->get_object().if_contains("buckets");
  if (buckets == nullptr || !buckets->is_array()) return Format("invalid buckets");
  std::vector<HistogramBucket> out;
  for (const auto& e : buckets->get_array()) {
    if (!e.is_object()) continue;
    const auto& b = e.get_object();
    const auto* key = b.if_contains("key");
    // A bucket without a numeric start never comes from Elasticsearch; skip it.
    if (key == nullptr || !key->is_number()) continue;
    HistogramBucket hb;
    auto count = IntOf(b, "doc_count");
    if (!count.ok()) return count.error();
    hb.Count = *count;
    // For plain counts no metric_value was requested, so Value keeps its initial value.
    if (metric != "count") hb.Value = ExtractMetricValue(b, metric);
    auto start = IntOf(b, "key");
    if (!start.ok()) return start.error();
    hb.Start = *start;
    // Bucket keys are epoch milliseconds, hence an interval in the same unit. With 60000, a bucket
    // starting at 120000 ends at 180000, where the next one starts.
    hb.End = hb.Start + interval_ms;
    out.push_back(hb);
  }
  return out;
}

// The default text of a JSON scalar: a number in its shortest form, with an exponent below
// 1e-4 and from one million up (404 gives 404, 1000000 gives 1e+06).
std::string DefaultText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (!v.is_number()) return json::serialize(v);
  double d = v.to_number<double>();
  char buf[64];
  // Finds the fewest significant digits that read back as the same double; 17 are enough for any
  // finite one, so the loop stops there without a test.
  int p = 1;
  for (; p < 17; ++p) {
    std::snprintf(buf, sizeof(buf), "%.*e", p - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::snprintf(buf, sizeof(buf), "%.*e", p - 1, d);
  int exp = std::atoi(std::strchr(buf, 'e') + 1);
  if (exp < -4 || exp >= 6) return buf;
  // Digits after the point are the significant ones left once the integer part is covered. 0.25
  // has p = 2 and exponent -1, giving 2 decimals; 404 has p = 3 and exponent 2, giving none.
  std::snprintf(buf, sizeof(buf), "%.*f", std::max(0, p - 1 - exp), d);
  return buf;
}

}  // namespace

// Gives the text of a terms bucket's key, preferring Elasticsearch's own formatted form, which for
// a boolean field is "true" where the raw key is 1. Whole numbers are written out in full, so
// 1000000 stays "1000000" here but is "1e+06" from DefaultText.
std::string BucketKey(const json::object& b) {
  if (const auto* s = b.if_contains("key_as_string"); s != nullptr && s->is_string())
    return std::string(s->get_string());
  const auto* k = b.if_contains("key");
  if (k == nullptr) return "null";
  if (k->is_string()) return std::string(k->get_string());
  if (k->is_int64()) return std::to_string(k->get_int64());
  if (k->is_uint64()) return std::to_string(k->get_uint64());
  if (k->is_double()) {
    double d = k->get_double();
    // The 1e18 limit keeps the cast inside the int64_t range, since converting a larger double
    // could be undefined.
    if (d == std::floor(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<int64_t>(d));
    char buf[64];
    for (int p = 1; p <= 17; ++p) {
      std::snprintf(buf, sizeof(buf), "%.*f", p, d);
      std::string s = buf;
      if (std::strtod(buf, nullptr) == d) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        // Stripping zeros stops at the point, so zeros of the integer part survive: 1e18 prints as
        // "1000000000000000000.0" and ends as "1000000000000000000".
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
      }
    }
    return buf;
  }
  if (k->is_bool()) return k->get_bool() ? "true" : "false";
  return DefaultText(*k);
}

// Options are taken by value because defaults are filled into the local copy. Their order matters:
// From is derived from To, and Interval from both and the bucket count.
base::Result<HistogramResult> Histogram(const Context& ctx, const Client& c, HistogramOptions o) {
  if (o.Index.empty()) return base::Error("index name is not provided");
  if (o.TimeField.empty()) o.TimeField = "@timestamp";
  if (!o.To) o.To = std::chrono::system_clock::now();
  if (!o.From) o.From = *o.To - std::chrono::hours(24);  // one clock reading: whole buckets
  if (o.Buckets == 0) o.Buckets = 90;
  if (!o.Interval) {
    // The default day split into 90 buckets gives 960 seconds each. Very short spans are held at
    // one second, so they yield fewer buckets than asked for.
    auto iv = std::chrono::duration_cast<std::chrono::nanoseconds>(*o.To - *o.From) / o.Buckets;
    if (iv < std::chrono::seconds(1)) iv = std::chrono::seconds(1);
    o.Interval = iv;
  }
  if (!o.Query) o.Query = json::object{{"match_all", json::object{}}};
  if (o.TopN == 0) o.TopN = 10;
  if (o.Metric.empty()) o.Metric = "count";
  if (o.Metric != "count" && o.MetricField.empty())
    return base::Error("metric field is required when using metric type " + o.Metric);

  // The fraction of a second is dropped, so the bucket count is only approximate: 1000 seconds
  // over 90 buckets gives 11.1, sent as "11s", which needs about 91 buckets.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(*o.Interval).count();
  // With min_doc_count 0, the bounds make Elasticsearch return empty buckets out to both ends of
  // the range. They filter no documents; restricting the search to that range is up to the query.
  json::object dh{
      {"field", o.TimeField},
      {"fixed_interval", std::to_string(seconds) + "s"},
      {"min_doc_count", 0},
      {"extended_bounds", json::object{{"min", UnixMs(*o.From)}, {"max", UnixMs(*o.To)}}}};
  json::object eot{{"date_histogram", std::move(dh)}};
  if (o.Metric != "count") {
    if (auto m = MetricAgg(o.Metric, o.MetricField))
      eot["aggs"] = json::object{{"metric_value", *m}};
  }
  json::object aggs;
  if (o.GroupBy.empty()) {
    aggs["events_over_time"] = std::move(eot);
  } else {
    // The histogram is nested under the terms aggregation, so each group carries its own
    // events_over_time. Documents lacking the field are counted under the Missing key. Each shard
    // offers half as many candidates again as are kept, 15 for a TopN of 10, which makes the
    // merged top counts more accurate.
    aggs["top_groups"] =
        json::object{{"terms", json::object{{"field", o.GroupBy},
                                            {"size", o.TopN},
                                            {"missing", o.Missing},
                                            {"shard_size", static_cast<int64_t>(o.TopN * 1.5)},
                                            {"order", json::object{{"_count", "desc"}}}}},
                     {"aggs", json::object{{"events_over_time", std::move(eot)}}}};
  }
  json::object body{{"size", 0}, {"aggs", std::move(aggs)}, {"query", *o.Query}};
  // Encoding here surfaces an unencodable body under its own message before any request is made;
  // SendSearch is given the object, not this text.
  auto text = EncodeBody(body);
  if (!text.ok()) return WrapError("failed to encode query", text.error());
  json::object parsed_body = body;  // kept for SendSearch's check
  auto resp = SendSearch(ctx, c, true, o.Index, &parsed_body);
  if (!resp.ok()) return resp.error();
  if (resp->status > 299) return base::Error(resp->TextForm());
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  if (ec || !v.is_object())
    return WrapError("failed to decode response", base::Error(ec ? ec.message() : "not an object"));
  const auto& root = v.get_object();
  const auto* hits = root.if_contains("hits");
  if (hits == nullptr || !hits->is_object()) return Format("missing hits");
  const auto* total = hits->get_object().if_contains("total");
  if (total == nullptr || !total->is_object()) return Format("missing hits.total");
  // Presence and type are checked first because IntOf would turn a missing total into 0 instead of
  // an error.
  const auto* tv = total->get_object().if_contains("value");
  if (tv == nullptr || !tv->is_number()) return Format("invalid total count");
  const auto* ag = root.if_contains("aggregations");
  if (ag == nullptr || !ag->is_object()) return Format("missing aggregations");

  HistogramResult r;
  auto total_value = IntOf(total->get_object(), "value");
  if (!total_value.ok()) return total_value.error();
  r.Total = *total_value;
  r.Interval = seconds;
  r.Metric = o.Metric;
  r.MetricField = o.MetricField;
  // Bucket ends follow the interval that was sent, so that buckets never overlap.
  int64_t interval_ms = seconds * 1000;
  if (o.GroupBy.empty()) {
    auto b = ParseEventsOverTime(ag->get_object(), interval_ms, o.Metric);
    if (!b.ok()) return b.error();
    r.Buckets = std::move(*b);
    return r;
  }
  const auto* tg = ag->get_object().if_contains("top_groups");
  if (tg == nullptr || !tg->is_object()) return Format("missing top_groups aggregation");
  const auto* gb = tg->get_object().if_contains("buckets");
  if (gb == nullptr || !gb->is_array()) return Format("invalid top_groups buckets");
  // Elasticsearch puts here the number of documents that fell into groups beyond the returned
  // ones. Anything above zero means the groups do not add up to the total.
  if (const auto* other = tg->get_object().if_contains("sum_other_doc_count");
      other != nullptr && other->is_number() && other->to_number<double>() > 0) {
    r.Partial = true;
    auto uncategorized = IntOf(tg->get_object(), "sum_other_doc_count");
    if (!uncategorized.ok()) return uncategorized.error();
    r.UncategorizedCount = *uncategorized;
  }
  for (const auto& e : gb->get_array()) {
    if (!e.is_object()) continue;
    const auto& g = e.get_object();
    HistogramGroup hg;
    auto count = IntOf(g, "doc_count");
    if (!count.ok()) return count.error();
    hg.Count = *count;
    auto b = ParseEventsOverTime(g, interval_ms, o.Metric);
    if (!b.ok()) return b.error();
    hg.Buckets = std::move(*b);
    const auto* key = g.if_contains("key");
    // A missing key becomes "<nil>", while a JSON null key is serialized as "null".
    hg.Key = key == nullptr ? "<nil>" : DefaultText(*key);
    r.Groups.push_back(std::move(hg));
  }
  return r;
}

// Total and interval are written in every case; other top-level members appear only when set, so
// readers must treat absence as empty or zero. The interval is in seconds, while bucket start and
// end are in milliseconds.
boost::json::object ToJson(const HistogramResult& r) {
  auto buckets = [](const std::vector<HistogramBucket>& bs) {
    json::array arr;
    for (const auto& b : bs) {
      json::object o{{"start", b.Start}, {"end", b.End}, {"count", b.Count}};
      // A metric that is exactly 0 is left out as well, so it looks the same as a bucket with no
      // metric.
      if (b.Value != 0) o["value"] = b.Value;
      arr.push_back(std::move(o));
    }
    return arr;
  };
  json::object o{{"total", r.Total}, {"interval", r.Interval}};
  if (!r.Metric.empty()) o["metric"] = r.Metric;
  if (!r.MetricField.empty()) o["metricField"] = r.MetricField;
  if (!r.Buckets.empty()) o["buckets"] = buckets(r.Buckets);
  if (r.Partial) o["partial"] = true;
  if (r.UncategorizedCount != 0) o["uncategorizedCount"] = r.UncategorizedCount;
  if (!r.Groups.empty()) {
    json::array gs;
    for (const auto& g : r.Groups)
      gs.push_back(
          json::object{{"key", g.Key}, {"count", g.Count}, {"buckets", buckets(g.Buckets)}});
    o["groups"] = std::move(gs);
  }
  return o;
}

// Lists the distinct values of a field with their document counts, in the order Elasticsearch
// returns them, which by default is highest count first. The query is sent as given, with no
// match_all default as in Histogram.
base::Result<std::vector<Match>> TopMatches(const Context& ctx, const Client& c,
                                            const TopMatchesOptions& o) {
  if (o.Index.empty()) return base::Error("index name is not provided");
  if (o.Field.empty()) return base::Error("field name is not provided");
  int top = o.TopN == 0 ? 100 : o.TopN;
  json::object body{
      {"size", 0},
      {"query", o.Query},
      {"aggs",
       json::object{{"distinct_values",
                     json::object{{"terms", json::object{{"field", o.Field}, {"size", top}}}}}}}};
  auto text = EncodeBody(body);
  if (!text.ok()) return WrapError("failed to encode query", text.error());
  auto resp = SendSearch(ctx, c, true, o.Index, &body);
  if (!resp.ok()) return resp.error();
  if (resp->status > 299) return base::Error("elasticsearch error: " + resp->TextForm());
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  // Parsing with an error code reports malformed JSON through ec instead of throwing; valid JSON
  // that is not an object is refused with its own text.
  if (ec || !v.is_object())
    return WrapError("failed to decode response", base::Error(ec ? ec.message() : "not an object"));
  const auto* ag = v.get_object().if_contains("aggregations");
  if (ag == nullptr || !ag->is_object()) return Format("missing aggregations");
  const auto* dv = ag->get_object().if_contains("distinct_values");
  if (dv == nullptr || !dv->is_object()) return Format("missing distinct_values aggregation");
  const auto* buckets = dv->get_object().if_contains("buckets");
  if (buckets == nullptr || !buckets->is_array()) return Format("invalid buckets");
  std::vector<Match> out;
  for (const auto& e : buckets->get_array()) {
    if (!e.is_object()) continue;
    auto count = IntOf(e.get_object(), "doc_count");
    if (!count.ok()) return count.error();
    out.push_back({BucketKey(e.get_object()), *count});
  }
  return out;
}

}  // namespace zolvex::elasticsearch
