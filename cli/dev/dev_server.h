// The development server: one workstation process that is a whole local installation of the
// service. It starts two embedded key-value servers (the first holds consensus, pool and user
// records, the second is the one message database), runs the service against them, creates
// the built-in users and the log server, and prints a banner with what an application needs to
// connect. New and Shutdown run on the command's thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/dev/options.h"
#include "cli/redisserver/redisserver.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"

namespace zolvex::startup {
class Zolvex;
}
namespace zolvex::logserver::eventserver {
class EventServer;
}

namespace zolvex::cli::dev {

// The ordered-queue timings of the development server (the service's are 30 s, and 10 s plus up
// to 10 s): a new queue's consumers start after kDevConsumerStartDelay, and a hibernated queue
// checks for a new entry every kDevQueueLagPollMin plus up to kDevQueueLagPollSpread.
inline constexpr std::chrono::milliseconds kDevConsumerStartDelay{1000};
inline constexpr std::chrono::milliseconds kDevQueueLagPollMin{250};
inline constexpr std::chrono::milliseconds kDevQueueLagPollSpread{250};

struct FixedSigningKeys {
  std::string current;
  std::string next;
};

// The secrets of the development configuration. The defaults are the published values an
// application's local configuration relies on; they only ever protect servers on 127.0.0.1.
struct DevSecrets {
  std::string TestUsersPassword = "mellowGarden";
  std::string DefaultUserPassword = "quietRiverStone";
  std::string EmbeddedServersPassword = "mirel-pondo";
  std::string AdminPassword = "pelto";
  std::map<std::string, FixedSigningKeys> SigningKeys = {
      {"testUser2", {"sig_Tc8kNw3dZb6yQh2Fm9Ps5Gv4Jx7A", "sig_Pe2rXm7hKd5tWc9Ly3Bn6Qf8Sg4U"}},
      {"testUser3", {"sig_Ga5vRt8wMe3kHz6Pc9Nd2Yq7Xs4B", "sig_Kf9sDn4bTw7gRc2Vm6Hx8Ep3Zu5C"}},
      {"testUser4", {"sig_Mb6yWq3eFz8rJk5Tn2Cv9Gd4Ph7D", "sig_Ys2hVc7mNe4bQt9Fk3Ra6Xw8Lz5E"}},
      {"defaultUser", {"sig_Wd3pQx8nTfR2bLz6VhC9mKs4Ee5J", "sig_Hn4tGy7cMq2wSa9XpD3fLk6Ru8Bv"}},
  };
};

// The quota every built-in user gets: "pro" exactly, else "payg".
proto::Quota QuotaFor(const std::string& name);

// Whether standard output is a colour terminal (decided once, at the first call).
bool StdoutIsColourTerminal();

// The banner text; colour escapes only when `colors`.
std::string Banner(const std::string& version, int64_t port, const std::string& token,
                   const FixedSigningKeys& keys, bool colors);

class DevelopmentServer {
 public:
  // `banner_out` receives the banner (standard output when null).
  static base::Result<std::unique_ptr<DevelopmentServer>> New(const DevelopmentServerOpts& opts,
                                                              const logging::Logger& logger,
                                                              DevSecrets secrets = {},
                                                              std::FILE* banner_out = nullptr);
  ~DevelopmentServer();
  // Stops the service, then both key-value servers. Once.
  void Shutdown();

  // The user's API token and its fixed signing keys (none when the table has no entry).
  base::Result<std::pair<std::string, std::optional<FixedSigningKeys>>> UpsertUser(
      const std::string& user_id, const std::string& password, const proto::Quota& quota);
  base::Status AddPoolDatabase(const redisserver::Redis& db);
  const std::string& PublicAddress() const;
  // Empty in development mode (no admin API).
  const std::string& AdminAddress() const;

  const redisserver::Redis& ConsensusDB() const { return *consensusDB_; }
  const redisserver::Redis& PoolDB() const { return *poolDB_; }

 private:
  DevelopmentServer() = default;
  std::unique_ptr<startup::Zolvex> node_;
  std::unique_ptr<logserver::eventserver::EventServer> log_server_;
  DevSecrets secrets_;
  logging::Logger logger_;
  std::unique_ptr<redisserver::Redis> consensusDB_;
  std::unique_ptr<redisserver::Redis> poolDB_;
  bool shut_down_ = false;
};

}  // namespace zolvex::cli::dev
