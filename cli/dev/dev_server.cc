#include "cli/dev/dev_server.h"

#include <unistd.h>

#include <cstdlib>

namespace zolvex::cli::dev {
bool StdoutIsColourTerminal() {
  static const bool on = [] {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string(term) != "dumb" && std::getenv("NO_COLOR") == nullptr;
  }();
  return on;
}

std::string Banner(const std::string& version, int64_t port, const std::string& token,
                   const FixedSigningKeys& keys, bool colors) {
  auto title = [&](const std::string& s) {
    return colors ? "\x1b[38;2;110;231;183m" + s + "\x1b[0m" : s;
  };
  auto heading = [&](const std::string& s) { return colors ? "\x1b[3;1m" + s + "\x1b[0m" : s; };
  std::string p = std::to_string(port);
  std::string out;
  out += title("Nelvora Zolvex");
  out += " (" + version + ") development server is running.\n\n";
  out += heading("Use the following credentials to connect to your local instance:");
  out += "\n";
  out += "ZOLVEX_URL=http://127.0.0.1:" + p + "\n";
  out += "ZOLVEX_TOKEN=" + token + "\n";
  out += "ZOLVEX_CURRENT_SIGNING_KEY=" + keys.current + "\n";
  out += "ZOLVEX_NEXT_SIGNING_KEY=" + keys.next + "\n\n";
  out += heading("Test the connection:");
  out += "\ncurl -X POST http://127.0.0.1:" + p +
         "/v2/publish/https://example.com -H \"Authorization: Bearer " + token + "\"\n\n";
  out += heading("Check out documentation for more details:");
  out += "\nhttps://nelvora.com/docs/zolvex/howto/local-development\n\n";
  out += heading("Console:");
  out += "\nhttps://console.nelvora.com/zolvex?mode=local&port=" + p + "\n";
  return out;
}

base::Result<std::unique_ptr<DevelopmentServer>> DevelopmentServer::New(
    const DevelopmentServerOpts& opts, const logging::Logger& logger, DevSecrets secrets) {
  (void)opts;
  (void)logger;
  redisserver::EmbeddedSettings es{secrets.EmbeddedServersPassword};
  std::unique_ptr<DevelopmentServer> d(new DevelopmentServer());
  ZV_ASSIGN_OR_RETURN(d->consensusDB_, redisserver::Redis::NewStandalone(es));
  ZV_ASSIGN_OR_RETURN(d->poolDB_, redisserver::Redis::NewStandalone(es));
  // The service's start-up (APIs, pool, users, log server) is assembled here as its parts land.
  return base::Error("the service start-up is not assembled yet");
}

DevelopmentServer::~DevelopmentServer() { Shutdown(); }

void DevelopmentServer::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (consensusDB_) consensusDB_->Close();
  if (poolDB_) poolDB_->Close();
}

}  // namespace zolvex::cli::dev
