/*
 * Creates the probe's server from the address and logger, hands a creation error back as it is,
 * and otherwise registers one GET route answering 200 with a constant body.
 */
#include "service/api/status/status.h"

namespace zolvex::api::status {

base::Result<std::unique_ptr<Status>> Status::New(const std::string& addr,
                                                  const logging::Logger& log) {
  auto srv = server::New(server::Config{.Addr = addr, .Logger = log});
  if (!srv) return srv.error();
  std::unique_ptr<Status> s(new Status());
  s->server_ = std::move(*srv);
  s->server_->Get(kLivenessPath, [](server::Ctx& c) { return c.SendString(200, kLivenessBody); });
  return s;
}

}  // namespace zolvex::api::status
