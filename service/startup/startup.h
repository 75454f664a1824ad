// The start-up of one service node: Run connects to the key-value servers the configuration
// names, builds the data layer, the pipeline's parts and the HTTP APIs in a fixed order, starts
// their loops and registers a named closer for every part that holds a loop or a connection.
// Shutdown runs the closers in reverse order.
//
// Run and Shutdown run on the caller's thread; the parts run their own threads. A handle is
// shut down at most once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"

namespace zolvex::pool {
class Pool;
}
namespace zolvex::users {
class Store;
}
namespace zolvex::coordinator {
class Coordinator;
}

namespace zolvex::startup {

struct Config {
  logging::Logger Logger;
  std::string NodeId;
  std::string NodeRunId;
  std::string Version = "test";
  std::string Build;
  std::string Region;
  bool DevMode = true;
  std::string AdminAddr;
  std::string AdminUsername = "admin";
  std::string AdminPassword;
  std::string PublicAddr;
  int64_t BodyLimit = 104857600;
  int64_t HeaderLimit = 204800;
  // Loops of the public API's server (0: one per core).
  int PublicThreads = 0;
  std::string StatusAddr;
  bool AllowLocalEndpoints = true;
  std::vector<std::string> HostBlacklist;
  std::vector<std::string> CidrBlacklist;
  std::map<std::string, int64_t> Queues;
  std::string ConsensusRedisUrl;
  std::string UserStoreRedisUrl;
  int64_t PartitionsPerDatabase = 1;
  std::shared_ptr<redis::Hook> ClientHook;
  int64_t WorkerTaskLimit = 5000;
  int64_t BackgroundWorkerTaskLimit = 0;
  bool SingleNodeMode = false;
  std::string EventsServerUrl;
  std::chrono::nanoseconds HibernationTimeout{0};
  std::chrono::nanoseconds HearbeatInterval{std::chrono::hours(24)};
  std::chrono::nanoseconds ProfilePeriod{0};
  int64_t MemoryLimitPercentage = 100;
  int64_t FetchLimitPercentage = 80;
  std::string BaseDataDir;
  std::string DlqMode = "redis";
  std::string ElasticSearchAddr;
  std::string ElasticSearchUsername;
  std::string ElasticSearchPassword;
  std::string ElasticSearchCAPath;
  std::string ElasticSearchCertFingerprint;
  std::string ElasticSearchPrefix;
  bool NoBackgroundWorker = false;
  // Passwords of the pool databases by reference name (kept out of the shared pool records).
  std::map<std::string, std::string> PoolCredentials;
  // The public API accepts requests only once StartPublicApi() is called, so a caller can
  // register its pool databases first (the development server does).
  bool DeferPublicApi = false;
  // How long a newly owned ordered queue waits before its consumers start (outside single-node
  // mode), and how often a hibernated queue checks for a new entry (min plus a random part below
  // spread). The service's figures leave room for a hand-over between nodes and keep idle
  // queues cheap; the development server, alone on its machine, shortens them.
  std::chrono::nanoseconds ConsumerStartDelay{std::chrono::seconds(30)};
  std::chrono::nanoseconds QueueLagPollMin{std::chrono::seconds(10)};
  std::chrono::nanoseconds QueueLagPollSpread{std::chrono::seconds(10)};
};

class Zolvex {
 public:
  ~Zolvex();
  const std::string& NodeId() const { return NodeId_; }
  const std::string& AdminAddress() const { return AdminAddress_; }
  const std::string& PublicAddress() const { return PublicAddress_; }
  const std::string& StatusAddress() const { return StatusAddress_; }
  const logging::Logger& Logger() const { return logger_; }
  // The names of the registered closers, in registration order.
  std::vector<std::string> CloserNames() const;

  pool::Pool& Pool() const;
  users::Store& UserStore() const;
  coordinator::Coordinator& Coordinator() const;

  // Starts serving the public API when Run deferred it. Once.
  base::Status StartPublicApi();
  // Runs the closers from the last to the first; one error joining the failures
  // ("name -> text", separated by ","), or none. Once.
  base::Status Shutdown();

  struct Parts;

 private:
  friend base::Result<std::unique_ptr<Zolvex>> Run(Config config, std::unique_ptr<Zolvex>* partial);
  Zolvex();
  void addCloser(std::string name, std::function<base::Status()> closer);

  std::string NodeId_;
  logging::Logger logger_;
  struct Closer {
    std::string name;
    std::function<base::Status()> close;
  };
  std::vector<Closer> shutdown_;
  std::string AdminAddress_, PublicAddress_, StatusAddress_;
  std::unique_ptr<Parts> parts_;
  bool shut_down_ = false;
};

// Builds and starts a node. On failure the error is returned and, when `partial` is given, it
// receives a handle holding the logger and the closers registered before the failure.
base::Result<std::unique_ptr<Zolvex>> Run(Config config,
                                          std::unique_ptr<Zolvex>* partial = nullptr);

}  // namespace zolvex::startup
