// The admin API: the operator's HTTP interface to one node of the service, on a listener of its
// own next to the public and status APIs. JSON routes and HTML pages manage users, quotas and
// signing keys, show node, user and HTTP metrics, control the host blocker, the request-rate
// limit set, the database pool, flow-control repairs, missing schedule tasks, stuck queue
// messages, the background worker and active bulk actions, and offer the debug pages. The index
// page at "/" lists every operation, grouped in nine sections.
//
// Access: every route but GET "/v2/liveness" requires the configured basic-authentication
// credentials (realm "forbidden"). A request that changes state is refused (403) when its Origin
// or Referer names another site, so that a foreign page cannot make the operator's browser act;
// no CORS header grants another origin anything.
//
// Lifecycle: New registers the routes; the owner serves with Server().Start("admin") on a thread
// of its own and closes with Shutdown. The coordinator, the log-store search, the public API's
// metrics and its request-rate set are attached later, once they exist; until the coordinator is
// attached the routes that need it answer an error.
//
// Thread safety: requests are served concurrently; the attachments are atomic, everything else is
// fixed by New.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/logging/logger.h"
#include "service/metrics/histogram/windowed_histogram.h"
#include "service/util/collections/sync_set.h"
#include "service/util/context/context.h"

namespace zolvex::coordinator {
class Coordinator;
}
namespace zolvex::api::publicapi {
class RedactedTokenService;
}

namespace zolvex::api::admin {

inline constexpr char kRealm[] = "forbidden";
// The hosted web console, target of the admin-token redirect.
inline constexpr char kDefaultConsoleUrl[] = "https://console.nelvora.com/zolvex";

struct Config {
  // Listen address; empty: "127.0.0.1:0".
  std::string Addr;
  int64_t BodyLimit = 0;
  int64_t HeaderLimit = 0;
  logging::Logger Logger;
  // Shown by the debug page.
  std::string Version;
  std::string Build;
  std::string Username;
  std::string Password;
  // The debug file browser lists BaseDataDir + "/.pprof".
  std::string BaseDataDir;
  std::shared_ptr<publicapi::RedactedTokenService> RedactedTokenService;
  std::string Region;
  std::string ConsoleUrl = kDefaultConsoleUrl;
};

// What the public API reports of its server.
struct PublicApiMetrics {
  int32_t OpenConnections = 0;
  uint32_t CurrentConcurrency = 0;
  metrics::histogram::Histograms RequestDurations;
  metrics::histogram::Histograms LogQueryDurations;
};

// A search of the log store's index of in-progress messages: the raw answer of one request.
struct SearchResponse {
  int Status = 0;
  std::string Body;
};
class InProgressSearch {
 public:
  virtual ~InProgressSearch() = default;
  // `body` is the JSON search request; a transport failure is an error.
  virtual base::Result<SearchResponse> Search(const util::context::Context& ctx,
                                              const std::string& index,
                                              const std::string& body) = 0;
};

// One entry of an index section.
struct RestEndpoint {
  std::string Name;
  std::string Href;
  std::string Desc;
};
struct EndpointSection {
  std::string Title;
  std::vector<RestEndpoint> Endpoints;
};

class Admin {
 public:
  // Builds the server frame (its error is returned unchanged) and registers every route.
  static base::Result<std::unique_ptr<Admin>> New(Config config);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  server::Server& Server() { return *server_; }
  // Closes the server with the frame's grace period.
  base::Status Shutdown();

  // ---- attachments (any thread, any time) ----
  void SetCoordinator(coordinator::Coordinator* c) { coordinator_.store(c); }
  void SetElasticSearchClient(std::shared_ptr<InProgressSearch> s) { search_.store(std::move(s)); }
  void SetPublicApiMetrics(std::function<PublicApiMetrics()> fn);
  void SetRpsEnabledUsers(util::collections::SyncSet<std::string>* set) { rps_.store(set); }

  coordinator::Coordinator* GetCoordinator() const { return coordinator_.load(); }
  std::shared_ptr<InProgressSearch> ElasticSearchClient() const { return search_.load(); }
  std::shared_ptr<const std::function<PublicApiMetrics()>> PublicApiMetricsFn() const {
    return public_metrics_.load();
  }
  util::collections::SyncSet<std::string>* RpsEnabledUsers() const { return rps_.load(); }

  const Config& GetConfig() const { return config_; }
  const logging::Logger& Logger() const { return logger_; }
  const std::vector<EndpointSection>& Sections() const { return sections_; }

  struct Runs;  // the stuck-message run slots
  Runs& StuckMessageRuns() { return *runs_; }
  // The stored metrics collection rendered once (the reply around its "httpServer" member).
  struct RenderedMetrics;
  std::shared_ptr<const RenderedMetrics> LoadRenderedMetrics() const {
    return rendered_metrics_.load();
  }
  void StoreRenderedMetrics(std::shared_ptr<const RenderedMetrics> r) {
    rendered_metrics_.store(std::move(r));
  }
  // The public API's figures as the metrics replies show them, taken at most once a second.
  struct PublicFigures;
  std::shared_ptr<const PublicFigures> LoadPublicFigures() const { return public_figures_.load(); }
  void StorePublicFigures(std::shared_ptr<const PublicFigures> f) {
    public_figures_.store(std::move(f));
  }

 private:
  Admin() = default;
  Config config_;
  logging::Logger logger_;
  std::unique_ptr<server::Server> server_;
  std::atomic<coordinator::Coordinator*> coordinator_{nullptr};
  std::atomic<std::shared_ptr<InProgressSearch>> search_;
  std::atomic<std::shared_ptr<const std::function<PublicApiMetrics()>>> public_metrics_;
  std::atomic<util::collections::SyncSet<std::string>*> rps_{nullptr};
  std::vector<EndpointSection> sections_;
  std::unique_ptr<Runs> runs_;
  std::atomic<std::shared_ptr<const RenderedMetrics>> rendered_metrics_;
  std::atomic<std::shared_ptr<const PublicFigures>> public_figures_;
};

// The JSON reply of the admin handlers: `compact` indented by two blanks, "Content-Type"
// "text/javascript; charset=utf-8", status 200, no line break at the end.
base::Status prettyJson(server::Ctx& c, std::string_view compact);

}  // namespace zolvex::api::admin
