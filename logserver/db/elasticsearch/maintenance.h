// The operator tools behind the log server's Elasticsearch admin routes, as functions that
// take the bound request and give the reply (status and JSON body), so that the HTTP layer only
// binds parameters and writes the answer:
//   - the count check: the documents of one data stream in the same window on each of up to 30
//     consecutive days, counted in parallel;
//   - the raw query: an operator's search body over one data stream, each hit masked (links to
//     "*", bodies to their size, headers emptied but for the "Nelvora-" ones);
//   - the count chart: a date histogram of the matching documents and their total.
// A null client answers 500 "Elasticsearch client not configured" after the request's own
// checks. Stateless: call from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "logserver/db/elasticsearch/cleanup.h"
#include "service/elasticsearch/client.h"

namespace zolvex::logserver::db::elasticsearch {

inline constexpr char kClientNotConfigured[] = "Elasticsearch client not configured";
inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kMaxCountCheckDays = 30;

struct ToolReply {
  int status = 200;
  boost::json::value body;  // {"error": text} for a refusal
};

struct CountCheckRequest {
  std::string DataStream;
  std::string Query;  // optional JSON object {"query": clause}
  int64_t WindowStart = 0;
  int64_t WindowEnd = 0;  // exclusive
  int64_t Days = 0;
};

// The request's checks, in order; `now_ms` is the current time in Unix ms.
base::Status ValidateCountCheck(const CountCheckRequest& r, int64_t now_ms);
// "" and {} and {"query": null} give no clause; only the member "query" is allowed.
base::Result<std::optional<boost::json::object>> ParseCountCheckQuery(const std::string& text);
// The UTC calendar date of a Unix ms time, "YYYY-MM-DD".
std::string UtcDate(int64_t unix_ms);
ToolReply CountCheck(const ::zolvex::elasticsearch::Context& ctx,
                     const ::zolvex::elasticsearch::Client* client, const CountCheckRequest& r,
                     int64_t now_ms);

struct RawQueryRequest {
  std::string DataStream;
  std::string Query;  // the search body
  int64_t Size = 0;
  int64_t From = 0;
};

// Masking of one hit ({"_id", "_index", "_source"}) in place; a non-object _source is left.
void RedactHit(boost::json::object& hit);
// A non-empty text member becomes the size text of its length ("2.000KB").
void RedactBodyField(boost::json::object& o, const char* name);
void RedactStepInfo(boost::json::object& step);
// The hit objects of a search answer; `index_missing` is set when the cluster answered that
// the index does not exist.
base::Result<std::vector<boost::json::object>> ParseRawResponse(
    const ::zolvex::elasticsearch::Response& r, bool* index_missing);
ToolReply RawQuery(const ::zolvex::elasticsearch::Context& ctx,
                   const ::zolvex::elasticsearch::Client* client, const RawQueryRequest& r);

struct CountChartRequest {
  std::string DataStream;
  std::string Query;          // JSON object with an optional member "query"
  std::string TimeRangeFrom;  // decimal Unix ms; empty: 15 days before the end
  std::string TimeRangeTo;    // decimal Unix ms; empty: now
};

ToolReply CountChart(const ::zolvex::elasticsearch::Context& ctx,
                     const ::zolvex::elasticsearch::Client* client, const CountChartRequest& r,
                     int64_t now_ms);

// What the log server's admin routes act on: the Elasticsearch client and the index cleanup,
// installed once at start-up by whoever sets the Elasticsearch store up (a process without
// that store installs nothing, and the routes answer that Elasticsearch is not configured).
struct AdminTools {
  std::shared_ptr<const ::zolvex::elasticsearch::Client> Client;
  std::shared_ptr<IndexCleanup> Cleanup;
};
void InstallAdminTools(AdminTools tools);
AdminTools CurrentAdminTools();

}  // namespace zolvex::logserver::db::elasticsearch
