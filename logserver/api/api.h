// The log server's HTTP API on the log port: the log query routes (message events, workflow
// events, workflow runs, in-progress counts), the debug block, the memory-limit routes and,
// with the admin switch, the operator routes (configuration, metrics, admin views).
//
// Every route but GET "/liveness" answers only requests with the configured basic
// authentication; routes that change state answer POST only. Answers are JSON; errors are
// {"error": message}.
//
// Thread safety: requests are served concurrently; the Server is read-only once started.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "logserver/manager/manager.h"
#include "service/api/debugpages/debug.h"
#include "service/api/server/server.h"
#include "service/logging/logger.h"
#include "service/util/auth/basic_auth.h"

namespace zolvex::logserver::api {

namespace server = ::zolvex::api::server;

// The default credentials of the log routes; deployments configure their own (the development
// server gives the log server and its client one random password per start).
inline constexpr char kDefaultUsername[] = "admin";
inline constexpr char kDefaultPassword[] = "pelto";
inline constexpr char kRealm[] = "forbidden";
// The summed body bytes after which a page of listed events ends.
inline constexpr int64_t kPageBudget = 10485760;
// Bound of a request's line and headers. The service names the messages and runs it asks about
// in the query, up to 100 of them beside the filters its own API accepted (at most 200 KiB of
// request header there), so the frame's default of 4 KiB is far too small.
inline constexpr int64_t kHeaderLimit = 512 * 1024;

struct Config {
  std::string Addr;
  logging::Logger Logger;
  std::string Username = kDefaultUsername;
  std::string Password = kDefaultPassword;
  bool WithAdminEndpoints = false;
  std::string DataDir;
};

// One row of the operator's index page.
struct RestEndpoint {
  std::string Name;
  std::string Href;
  std::string Desc;
  std::string Type;
};

class Server {
 public:
  // Opens the listener at once; the routes wait for Start to get the manager.
  static base::Result<std::unique_ptr<Server>> New(Config config);
  ~Server();

  // Serves with `manager` until Close.
  base::Status Start(manager::Manager* manager);
  base::Status Close();
  const std::string& Addr() const { return server_->Addr(); }

  struct Routes;

 private:
  Server() = default;
  Config config_;
  std::unique_ptr<server::Server> server_;
  std::atomic<manager::Manager*> manager_{nullptr};
  std::unique_ptr<Routes> routes_;
};

// The basic-authentication check and the indented JSON of the operator APIs, shared with the
// admin API.
using ::zolvex::api::debugpages::IndentJson;
using ::zolvex::util::auth::WithBasicAuth;

}  // namespace zolvex::logserver::api
