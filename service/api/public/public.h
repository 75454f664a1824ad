// The public HTTP API: one server of the frame with the chain every authenticated request passes
// (UTF-8 header check, bearer authentication, request-rate and bandwidth limits, response
// redaction, request log) and the route table. The workflow webhook route sits ahead of the
// chain and needs no token.
//
// Usage:
//   auto api = publicapi::New({.Addr = "127.0.0.1:0", .UserStore = store, .Pipeline = p, ...});
//   std::thread t([&] { (void)(*api)->Server().Start("public"); });
//   ... (*api)->Shutdown(); t.join();
//
// A Public is built once and then used from every request thread; its parts are internally
// synchronised. Shutdown is called once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "service/api/public/auth.h"
#include "service/api/public/dlq_claims.h"
#include "service/api/public/limiter.h"
#include "service/api/public/pipeline.h"
#include "service/api/server/server.h"
#include "service/logging/logger.h"
#include "service/metrics/handler_metrics.h"
#include "service/metrics/histogram/windowed_histogram.h"
#include "service/metrics/telemetry.h"
#include "service/users/store.h"
#include "service/util/collections/sync_set.h"
#include "service/validation/url_validator.h"

namespace zolvex::dlq {
class Dlq;
}  // namespace zolvex::dlq
namespace zolvex::backgroundworker {
class BackgroundWorker;
}  // namespace zolvex::backgroundworker
namespace zolvex::elasticsearch {
class EventServerRestClient;
}  // namespace zolvex::elasticsearch

namespace zolvex::api::publicapi {

inline constexpr char kLivenessPath[] = "/v2/liveness";
inline constexpr char kLivenessBody[] = "OK";
inline constexpr char kWebhookRoute[] = "/v2/workflows/hooks/:userId/:workflowRunId/:eventId";

class Public;
// A route handler of the public API; it reaches the API's parts through Public.
using RouteHandler = std::function<base::Status(Public&, server::Ctx&)>;

struct Config {
  std::string Addr;
  int64_t BodyLimit = 0;
  int64_t HeaderLimit = 0;
  logging::Logger Logger;
  // Threads of the server (0: the number of cores).
  int Threads = 0;
  // A proxy stands in front: the caller address may come from X-Forwarded-For.
  bool TrustProxy = false;
  // Required: the user store and the pipeline the routes publish through.
  users::Store* UserStore = nullptr;
  Pipeline* Pipe = nullptr;
  // Destination checks for the publish routes; required.
  std::optional<validation::URLValidator> UrlValidator;
  // The admin-token checker; none: admin tokens are refused.
  std::shared_ptr<const RedactedTokenService> AdminTokens;
  std::string Region;
  // The cluster's live node count (at least 1); none: a single node.
  const std::atomic<int32_t>* NodeCount = nullptr;
  // SDK telemetry counters; none: not counted.
  metrics::Telemetry* Telemetry = nullptr;
  // Carried for the service's other parts; the public API does not read them.
  std::string Username, Password, EventServerToken;
  // Handlers of route-table rows served by other packages (the log lists of
  // service/api/public/logs, among others), by handler name; a row whose handler is known to
  // neither this package nor this map is not registered. A handler given here takes the place
  // of this package's own handler of that name.
  std::map<std::string, RouteHandler> ExtraHandlers;
  // Registers the log routes (RegisterLogRoutes of service/api/public/logs) on the server; it
  // is called once, behind the chain, where the route table's first log row stands, so that
  // every log route comes before the DLQ routes with a ":dlqId" parameter. None: the log rows
  // are not served.
  std::function<void(Public&, server::Server&)> LogRoutes;
  // The parts of the message pipeline behind the DLQ and bulk-action routes, borrowed: each
  // must outlive the API. None: the routes that need it answer 500.
  dlq::Dlq* Dlq = nullptr;
  // Files bulk cancellations and holds the map of running bulk actions.
  backgroundworker::BackgroundWorker* BackgroundWorker = nullptr;
  // Counts the in-progress items a bulk cancellation will act on.
  const elasticsearch::EventServerRestClient* EventServerClient = nullptr;
  // The coordinator's clock in Unix milliseconds; none: the system clock.
  std::function<int64_t()> NowMs;
};

struct PublicMetrics {
  server::Metrics Server;
  metrics::histogram::Histograms SimpleLogHistogram;
  metrics::histogram::Histograms LogHistogram;
};

class Public {
 public:
  ~Public();
  Public(const Public&) = delete;
  Public& operator=(const Public&) = delete;

  server::Server& Server() { return *server_; }
  // Ends the histogram rotation, then closes the server (60 s grace).
  base::Status Shutdown();
  PublicMetrics Metrics() const;

  // The users for which the request-rate limit also counts the publishing routes (the admin API
  // toggles them).
  util::collections::SyncSet<std::string>& RpsEnabledUsers() { return rps_enabled_; }
  Auth& AuthState() { return *auth_; }

  // The parts the handlers use.
  Pipeline& Pipe() { return *cfg_.Pipe; }
  users::Store& UserStore() { return *cfg_.UserStore; }
  const validation::URLValidator& UrlValidator() const { return *cfg_.UrlValidator; }
  const logging::Logger& Log() const { return log_; }
  // The API's logger with the user's id, kept per thread for the last user it served there:
  // the publishes of one user on a serving thread share it instead of each building its own.
  const logging::Logger& UserLog(const proto::User& user) const;
  metrics::Telemetry* Telemetry() { return cfg_.Telemetry; }
  // Log-query durations (with a filter, or "simple" ones), for the log list handlers.
  metrics::RequestMetrics& RequestMetrics() { return *request_metrics_; }
  dlq::Dlq* Dlq() { return cfg_.Dlq; }
  DlqClaims& DlqEntryClaims() { return dlq_claims_; }
  backgroundworker::BackgroundWorker* BackgroundWorker() { return cfg_.BackgroundWorker; }
  const elasticsearch::EventServerRestClient* EventServerClient() const {
    return cfg_.EventServerClient;
  }
  int64_t NowMs() const;

  // Answers the request later, from a thread of its own, for handlers that wait long (a
  // synchronous bulk cancellation) and must not hold a serving thread meanwhile. The job gets
  // the responder (its Context ends with the request). Shutdown waits for running jobs once
  // the server is closed.
  base::Status Deferred(server::Ctx& c, std::function<void(server::Responder&)> job);

 private:
  friend base::Result<std::unique_ptr<Public>> New(Config config);
  friend class Handlers;
  Public() = default;
  void RotateHistograms();

  Config cfg_;
  logging::Logger log_;
  // Tells this API's memos in thread-local storage from those of an API made before it.
  uint64_t id_ = 0;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Limiter> rate_limiter_, bandwidth_limiter_;
  util::collections::SyncSet<std::string> rps_enabled_;
  DlqClaims dlq_claims_;
  std::unique_ptr<metrics::RequestMetrics> request_metrics_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread rotation_;
  int jobs_ = 0;  // deferred jobs running, guarded by mu_
  std::condition_variable jobs_cv_;
  void WaitForJobs();
};

// Builds the API: the server (its error is returned unchanged), the chain and the routes.
base::Result<std::unique_ptr<Public>> New(Config config);

// The route table in registration order: {method ("" for any), path, handler name}.
struct RouteRow {
  const char* Method;
  const char* Path;
  const char* Handler;
};
const std::vector<RouteRow>& RouteTable();

}  // namespace zolvex::api::publicapi
