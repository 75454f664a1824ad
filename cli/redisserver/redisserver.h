// The development server's embedded key-value servers: each a real server of this system run
// inside the process on 127.0.0.1 at a port the system chooses, reached by the service only over
// TCP through its Redis client. A handle is owned by one thread; Close stops what it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "service/redisclient/client.h"

namespace zolvex::cli::redisserver {

struct EmbeddedSettings {
  std::string Password;  // required: the servers listen on 127.0.0.1 with this password
};

// Starts one embedded server; its URL "redis://:<password>@127.0.0.1:<port>" and the function
// that stops it. Failure: "failed to start embedded nelvora redis: %w".
struct Started {
  std::string url;
  std::function<void()> stop;
};
base::Result<Started> Start(const EmbeddedSettings& settings);

class Redis {
 public:
  // A newly started embedded server with a client for its URL.
  static base::Result<std::unique_ptr<Redis>> NewStandalone(const EmbeddedSettings& settings);
  ~Redis();

  const std::string& URL() const { return url_; }
  redis::Client& Client() const { return *client_; }
  // Stops the server (once); the client is left open.
  void Close();

 private:
  Redis() = default;
  std::string url_;
  std::shared_ptr<redis::Client> client_;
  std::function<void()> stop_;
};

}  // namespace zolvex::cli::redisserver
