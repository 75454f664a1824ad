/*
 * Turns a bound operator request into a reply: the request is checked first, then the client, and
 * only then is Elasticsearch asked and its answer shaped into JSON. A failure on the way ends in
 * Refuse, so a caller finds either the result or an "error" member. Hits of a raw search go
 * through ParseRawResponse and then RedactHit before they enter the reply. The tools get their
 * client as a parameter; the pair kept behind the mutex is only stored and handed out here.
 */
#include "logserver/db/elasticsearch/maintenance.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "service/elasticsearch/aggregations.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"
#include "service/util/bytes/size.h"

namespace zolvex::logserver::db::elasticsearch {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;

namespace {

// Guards installed_tools, which is written and copied only while this is held.
std::mutex tools_mu;
AdminTools installed_tools;

ToolReply Refuse(int status, const std::string& text) {
  return ToolReply{status, json::object{{"error", text}}};
}

// The error code is looked at before the kind: a failed parse leaves a null value, which would
// otherwise be reported as "not a JSON object" without the parser's message. Empty text is a parse
// error.
base::Result<json::object> DecodeObject(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Error(ec.message());
  if (!v.is_object()) return base::Error("not a JSON object");
  return std::move(v.get_object());
}

// Link members: a value that is neither null nor "" becomes "*".
void MaskLink(json::object& o, const char* name) {
  // An absent member stays absent, so a masked hit still shows whether a link was there. Values of
  // other kinds, such as numbers, are replaced as well.
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return;
  if (it->value().is_string() && it->value().get_string().empty()) return;
  it->value() = "*";
}

// Only the members named "Nelvora-..." but "Nelvora-Signature" stay; always an object after.
void KeepNelvoraHeaders(json::object& o, const char* name) {
  // Collected apart and assigned at the end, so a member that is absent or not an object also ends
  // up as {}.
  json::object kept;
  if (auto* old = o.if_contains(name); old != nullptr && old->is_object()) {
    for (const auto& kv : old->get_object()) {
      std::string_view k = kv.key();
      if (k.starts_with("Nelvora-") && k != "Nelvora-Signature") kept[k] = kv.value();
    }
  }
  o[name] = std::move(kept);
}

// True only if the whole text is a decimal number: "12x" stops before the end and "" has no
// digits, so both give false. On false *out may already hold the leading digits (12 for "12x"), so
// the caller has to set it.
bool ParseInt(const std::string& s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Status ValidateCountCheck(const CountCheckRequest& r, int64_t now_ms) {
  if (r.DataStream.empty()) return base::Error("dataStream is required");
  if (r.WindowStart >= r.WindowEnd)
    return base::Error("windowEnd must be greater than windowStart");
  // The end is exclusive, so a window that ends exactly now has elapsed.
  if (r.WindowEnd > now_ms) return base::Error("anchor window has not elapsed yet");
  // Exactly 24 hours pass. With longer windows, those of neighbouring days would overlap and count
  // the same document twice.
  if (r.WindowEnd - r.WindowStart > kDayMs)
    return base::Error("window duration exceeds maximum of 24h0m0s");
  // This range also bounds the number of threads that CountCheck starts, one per day.
  if (r.Days < 1 || r.Days > kMaxCountCheckDays)
    return base::Error(fmt::format("days must be between 1 and {}", kMaxCountCheckDays));
  return base::Ok();
}

// The outer result tells bad input from good; the inner optional tells whether there is a clause
// to filter by.
base::Result<std::optional<json::object>> ParseCountCheckQuery(const std::string& text) {
  if (text.empty()) return std::optional<json::object>{};
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Error("invalid JSON: " + ec.message());
  if (!v.is_object()) return base::Error("invalid JSON: not an object");
  std::optional<json::object> clause;
  for (auto& kv : v.get_object()) {
    if (kv.key() != "query") {
      return base::Error("unsupported field " + base::Quote(kv.key()) +
                         ": only \"query\" is allowed");
    }
    if (kv.value().is_object()) {
      clause = kv.value().get_object();
    } else if (!kv.value().is_null()) {
      return base::Error("invalid query: \"query\" field must be an object");
    }
  }
  return clause;
}

std::string UtcDate(int64_t unix_ms) {
  // Rounds down before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1 s and so 1969-12-31, where
  // plain division would give 0 and 1970-01-01.
  std::time_t secs =
      static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

ToolReply CountCheck(const es::Context& ctx, const es::Client* client, const CountCheckRequest& r,
                     int64_t now_ms) {
  if (auto st = ValidateCountCheck(r, now_ms); !st.ok())
    return Refuse(400, "invalid request: " + st.error().ToString());
  auto clause = ParseCountCheckQuery(r.Query);
  if (!clause.ok()) return Refuse(400, clause.error().ToString());
  if (client == nullptr) return Refuse(500, kClientNotConfigured);

  // One slot per day, filled by index, so the reply runs from the newest day to the oldest
  // whichever count finishes first.
  std::vector<json::value> buckets(static_cast<size_t>(r.Days), json::object{});
  std::mutex mu;
  std::optional<base::Error> first;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, before the
    // buckets and the error are read without the lock.
    std::vector<std::jthread> tasks;
    for (int64_t i = 0; i < r.Days; ++i) {
      // The day number is captured by value because the loop goes on changing it; the other
      // captures are references to locals that outlive the threads.
      tasks.emplace_back([&, i] {
        int64_t from = r.WindowStart - i * kDayMs;
        int64_t to = r.WindowEnd - i * kDayMs;
        // Lower bound included, upper bound excluded, so a document on the border of two 24-hour
        // windows is counted once.
        json::array filter{json::object{
            {"range",
             json::object{{"@timestamp",
                           json::object{{"gte", from}, {"lt", to}, {"format", "epoch_millis"}}}}}}};
        // The first star opens the result, the second the optional. Each task puts its own copy of
        // the clause into its body.
        if (*clause) filter.push_back(**clause);
        json::object body{{"query", json::object{{"bool", json::object{{"filter", filter}}}}}};
        auto n = es::Count(ctx, *client, {r.DataStream}, body);
        // Taken only after the count has come back, so that the requests themselves run side by
        // side.
        std::lock_guard lock(mu);
        if (!n.ok()) {
          if (!first) first = n.error();
          return;
        }
        buckets[static_cast<size_t>(i)] =
            json::object{{"date", UtcDate(from)}, {"from", from}, {"to", to}, {"count", *n}};
      });
    }
  }  // the tasks are joined here
  // One failed day refuses the whole check; otherwise its slot would go out as an empty object.
  if (first) return Refuse(500, first->ToString());
  return ToolReply{200, json::object{{"windowStart", r.WindowStart},
                                     {"windowEnd", r.WindowEnd},
                                     {"days", r.Days},
                                     {"buckets", json::array(buckets.begin(), buckets.end())}}};
}

// The length is in bytes. Run it once per hit: a second pass would measure the size text itself,
// turning "2.000KB" into "7.000B".
void RedactBodyField(json::object& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string() || it->value().get_string().empty()) return;
  it->value() = util::bytes::Size(it->value().get_string().size()).String();
}

void RedactStepInfo(json::object& step) {
  for (const char* f :
       {"out", "callResponseBody", "callBody", "responseBody", "invokedWorkflowRunBody"}) {
    RedactBodyField(step, f);
  }
  MaskLink(step, "callUrl");
  MaskLink(step, "invokedWorkflowUrl");
  // Response headers are dropped whole, while the request headers below keep their "Nelvora-"
  // members. Both are set even where the step had none.
  step["callResponseHeaders"] = json::object{};
  step["responseHeaders"] = json::object{};
  for (const char* f : {"headers", "callHeaders", "invokedWorkflowRunHeaders"})
    KeepNelvoraHeaders(step, f);
}

// Masking goes by member name, and a member not listed here passes unchanged. A new document field
// that holds a link, a body or headers has to be added to the matching list.
void RedactHit(json::object& hit) {
  auto* src = hit.if_contains("_source");
  if (src == nullptr || !src->is_object()) return;
  auto& o = src->get_object();
  for (const char* f : {"url", "workflowUrl", "callback", "failureCallback", "invokerWorkflowUrl"})
    MaskLink(o, f);
  for (const char* f : {"body", "workflowRunResponse", "responseBody"}) RedactBodyField(o, f);
  for (const char* f : {"header", "callbackHeaders", "failureCallbackHeaders", "requestHeaders",
                        "responseHeaders"}) {
    o[f] = json::object{};
  }
  // "headers" is filtered, unlike "header" above, which is emptied.
  KeepNelvoraHeaders(o, "headers");
  if (auto* step = o.if_contains("stepInfo"); step != nullptr && step->is_object())
    RedactStepInfo(step->get_object());
}

base::Result<std::vector<json::object>> ParseRawResponse(const es::Response& r,
                                                         bool* index_missing) {
  if (r.status >= 300) {
    // The flag is only ever set to true, so the caller must start it at false. A null pointer
    // means the caller does not want to know.
    if (index_missing != nullptr && r.body.find(es::kIndexNotFound) != std::string::npos)
      *index_missing = true;
    return base::Error("search error: " + r.TextForm());
  }
  auto v = DecodeObject(r.body);
  if (!v.ok()) return v.error().Wrap("failed to decode search answer");
  const auto* hits = v->if_contains("hits");
  const json::value* list =
      hits != nullptr && hits->is_object() ? hits->get_object().if_contains("hits") : nullptr;
  if (list == nullptr || !list->is_array()) return base::Error("unexpected response structure");
  std::vector<json::object> out;
  for (const auto& h : list->get_array()) {
    if (!h.is_object()) continue;
    const auto& ho = h.get_object();
    // A member the hit lacks becomes null, so the objects returned have the same three members;
    // anything else in the hit is left out.
    auto get = [&](const char* k) -> json::value {
      const auto* x = ho.if_contains(k);
      return x ? *x : json::value(nullptr);
    };
    out.push_back(
        json::object{{"_id", get("_id")}, {"_index", get("_index")}, {"_source", get("_source")}});
  }
  return out;
}

ToolReply RawQuery(const es::Context& ctx, const es::Client* client, const RawQueryRequest& r) {
  auto body = DecodeObject(r.Query);
  // The request's size and from are then written over those in the operator's body, so paging
  // follows the parameters.
  if (!body.ok()) return Refuse(400, "invalid JSON: " + body.error().ToString());
  (*body)["size"] = r.Size;
  (*body)["from"] = r.From;
  if (client == nullptr) return Refuse(500, kClientNotConfigured);
  auto resp = es::SendSearch(ctx, *client, true, {r.DataStream}, &*body);
  if (!resp.ok()) return Refuse(500, resp.error().ToString());
  bool missing = false;
  auto hits = ParseRawResponse(*resp, &missing);
  if (!hits.ok()) {
    // A missing index is an empty answer, not an error; "hits" is null here but [] when the index
    // exists and nothing matched.
    if (missing) return ToolReply{200, json::object{{"hits", nullptr}, {"total", 0}}};
    return Refuse(500, hits.error().ToString());
  }
  json::array list;
  for (auto& h : *hits) {
    RedactHit(h);
    list.push_back(std::move(h));
  }
  // The number of hits in this reply, not of all matches in the stream. It is read before the list
  // is moved away.
  int64_t total = static_cast<int64_t>(list.size());
  return ToolReply{200, json::object{{"hits", std::move(list)}, {"total", total}}};
}

ToolReply CountChart(const es::Context& ctx, const es::Client* client, const CountChartRequest& r,
                     int64_t now_ms) {
  auto q = DecodeObject(r.Query);
  std::optional<json::object> clause;
  if (!q.ok()) {
    // The exact text "null" is let through as a request without a clause. Members other than
    // "query" are ignored here, whereas ParseCountCheckQuery refuses them.
    if (r.Query != "null") return Refuse(400, "invalid JSON: " + q.error().ToString());
  } else if (auto* c = q->if_contains("query"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) return Refuse(400, "invalid query: \"query\" field must be an object");
    clause = c->get_object();
  }
  int64_t to = now_ms, from = 0;
  // Text that is not a whole number counts as 0 and is not refused. The end is settled first
  // because the default start is derived from it.
  if (!r.TimeRangeTo.empty() && !ParseInt(r.TimeRangeTo, &to)) to = 0;
  if (r.TimeRangeFrom.empty()) {
    from = to - 15 * kDayMs;
  } else if (!ParseInt(r.TimeRangeFrom, &from)) {
    from = 0;
  }
  if (to < from) return Refuse(400, "timeRangeFrom must be before timeRangeTo");
  // Aims at about 50 bars: 15 days are 1,296,000,000 ms, which gives 25,920 s a bar. A range under
  // 50 s gives 0, and the interval option is then left at its default.
  int64_t interval_s = (to - from) / 50 / 1000;
  if (client == nullptr) return Refuse(500, kClientNotConfigured);

  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  es::HistogramOptions o;
  o.Index = {r.DataStream};
  o.Query = clause;
  if (interval_s > 0) o.Interval = std::chrono::seconds(interval_s);
  o.From = system_clock::time_point(milliseconds(from));
  o.To = system_clock::time_point(milliseconds(to));
  auto h = es::Histogram(ctx, *client, o);
  if (!h.ok()) return Refuse(500, "count aggregation failed: " + h.error().ToString());
  json::object count_body;
  if (clause) count_body["query"] = *clause;
  // This body carries the clause but no time range, so the total can be larger than the sum of the
  // chart's bars.
  auto n = es::Count(ctx, *client, {r.DataStream}, count_body);
  if (!n.ok()) return Refuse(500, n.error().ToString());
  json::array chart;
  for (const auto& b : h->Buckets) {
    json::object o2{{"start", b.Start}, {"end", b.End}, {"count", b.Count}};
    // A value of 0 is left out of the bar.
    if (b.Value != 0) o2["value"] = b.Value;
    chart.push_back(std::move(o2));
  }
  return ToolReply{200, json::object{{"total", *n},
                                     {"chart_data", std::move(chart)},
                                     {"interval", ""},
                                     {"time_from", from},
                                     {"time_to", to}}};
}

void InstallAdminTools(AdminTools tools) {
  // A later install replaces the earlier pair as a whole, so a reader cannot see the client of one
  // with the cleanup of another.
  std::lock_guard lock(tools_mu);
  installed_tools = std::move(tools);
}

// Gives a copy, whose shared pointers keep the client and the cleanup alive for the caller even if
// another install follows. Before the first install both are null.
AdminTools CurrentAdminTools() {
  std::lock_guard lock(tools_mu);
  return installed_tools;
}

}  // namespace zolvex::logserver::db::elasticsearch
