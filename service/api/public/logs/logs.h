// The public API's log routes: the log lists (forwarded to the log server after the checks
// and the additions only the service can make), and the log and dead-letter-queue top values
// and histograms (answered from the Elasticsearch store of hosted deployments; without one they
// answer 500 once the request has passed validation).
//
// The public API's route table calls RegisterLogRoutes once, behind its authentication, limits
// and redaction, and before the DLQ routes that take a ":dlqId" parameter (so "histogram" and
// "values" are never read as DLQ ids).
//
// Thread safety: handlers run concurrently; a forwarded list holds no server thread while it
// waits for a permit or for the log server.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/redisclient/client.h"
#include "service/util/context/context.h"
#include "service/util/sync/semaphore.h"

namespace zolvex::metrics {
class RequestMetrics;
}  // namespace zolvex::metrics

namespace zolvex::api::publicapi::logs {

using ::zolvex::util::context::Context;

// The request local that holds the authenticated user, and the one that asks for the admin
// view's redaction (a bool).
inline constexpr char kUserLocal[] = "zolvex_user";
inline constexpr char kShouldRedactLocal[] = "zolvex_should_redact";
inline constexpr char kResponseLocal[] = "zolvex_response";

// The log store's search (hosted deployments only).
struct HistogramOptions {
  std::vector<std::string> indexes;
  boost::json::object query;
  int64_t from = 0;
  int64_t to = 0;
  int64_t buckets = 0;
  std::string group_by;
  int64_t top_n = 0;
  boost::json::value missing;
  std::string metric;
  std::string metric_field;
};

struct Match {
  std::string key;
  int64_t count = 0;
};

class LogSearch {
 public:
  virtual ~LogSearch() = default;
  // The histogram result as its JSON text.
  virtual base::Result<std::string> Histogram(const Context& ctx, const HistogramOptions& o) = 0;
  virtual base::Result<std::vector<Match>> TopMatches(const Context& ctx,
                                                      const std::vector<std::string>& indexes,
                                                      int64_t size, const std::string& field,
                                                      const boost::json::object& query) = 0;
  virtual std::vector<std::string> EventSearchIndexes() const = 0;
  virtual std::vector<std::string> WorkflowSearchIndexes() const = 0;
  virtual std::string EventInProgressIndex() const = 0;
  virtual std::string WorkflowInProgressIndex() const = 0;
  // The DLQ's data streams for the user; empty when the DLQ is not on Elasticsearch.
  virtual std::vector<std::string> DlqDataStreams(const proto::User& user) const = 0;
  virtual bool HasElasticSearchDlq() const = 0;
};

struct Options {
  // The authenticated user; empty: the request local "zolvex_user". An error answers 500.
  std::function<base::Result<std::shared_ptr<const proto::User>>(server::Ctx&)> user;
  // The user's log-query permits (10 per user, from the user store).
  std::function<std::shared_ptr<::zolvex::util::sync::Semaphore>(const std::string& user_id)>
      permits;
  // The ids of the messages delivered from the user's queue and not yet acknowledged; an error
  // answers 500 with its text.
  std::function<base::Result<std::vector<std::string>>(const Context&, const proto::User&,
                                                       const std::string& queue)>
      pending_message_ids;
  // The log server the lists are forwarded to (the service's one client of it); none: 503.
  std::shared_ptr<const elasticsearch::EventServerRestClient> log_server;
  std::shared_ptr<LogSearch> search;  // null: no Elasticsearch (the development server)
  metrics::RequestMetrics* metrics = nullptr;
  logging::Logger logger;
  // Keeps a success reply (JSON text) where the public API's response redaction finds it for
  // admin tokens; empty: the text itself goes under "zolvex_response".
  std::function<void(server::Ctx&, const std::string& json)> set_redactable_response;
  // How long a list waits for one of the user's permits.
  std::chrono::milliseconds permit_wait = std::chrono::seconds(10);
  // The clock of the date defaults (Unix milliseconds); empty: the system clock.
  std::function<int64_t()> now_ms;
};

void RegisterLogRoutes(server::Server& app, Options options);

// The pending message ids of a queue: the user's queue record (none: no ids), then the entries
// of the queue's ordered stream delivered to its consumer and not acknowledged (at most 2000;
// a missing stream or group: no ids), each entry's "message" a serialised Task.
base::Result<std::vector<std::string>> FetchPendingMessageIds(const Context& ctx,
                                                              redis::Client& user_store,
                                                              redis::Client& database,
                                                              const std::string& user_id,
                                                              const std::string& queue);

}  // namespace zolvex::api::publicapi::logs
