// The status API: an unauthenticated liveness probe on its own port, for load balancers and the
// orchestrator. Only the frame's crash recovery and CORS run in front of it.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/logging/logger.h"

namespace zolvex::api::status {

inline constexpr char kLivenessPath[] = "/v2/liveness";
inline constexpr char kLivenessBody[] = "OK";

class Status {
 public:
  // Builds the server on `addr` (empty: 127.0.0.1 with a free port) and registers the routes.
  // Errors: the server frame's, unchanged.
  static base::Result<std::unique_ptr<Status>> New(const std::string& addr,
                                                   const logging::Logger& log);
  server::Server& Server() { return *server_; }
  // Serves until Shutdown.
  base::Status Start() { return server_->Start("status"); }
  base::Status Shutdown() { return server_->Close(); }

 private:
  std::unique_ptr<server::Server> server_;
};

}  // namespace zolvex::api::status
