// The log server: copies every user's event streams out of the key-value servers into its
// event store and answers log queries over HTTP. NewEventServer connects the consensus,
// user-store and pool databases (the pool as listed in the consensus database's "redis:pool"),
// builds and starts the manager and the HTTP API, and returns the running server.
//
// Thread safety: Address may be called from any thread; Shutdown once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "logserver/api/api.h"
#include "logserver/manager/manager.h"
#include "service/elasticsearch/settings.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"

namespace zolvex::logserver::eventserver {

struct Config {
  // Directory of the memory watcher's and the profiler's files; empty: neither runs.
  std::string BaseDataDir;
  std::string ConsensusRedisUrl;
  std::string UserStoreRedisUrl;
  // Listen address; a leading "http://" is cut. The development server listens on 127.0.0.1.
  std::string Addr = "127.0.0.1:0";
  std::string Username = api::kDefaultUsername;
  std::string Password = api::kDefaultPassword;
  logging::Logger Logger;
  int PoolSize = 2000;
  int64_t SemaphoreLimit = 10;
  int64_t IdleSleepMs = 3000;
  int64_t MaxSmallerBatchSleepMs = 1000;
  int64_t MaxFullBatchSleepMs = 500;
  int32_t MaxTrimSize = 10000;
  int64_t SleepAfterCleanupMs = 0;
  bool ReadOnlyMode = false;
  bool InMemoryStorageMode = true;
  bool WithAdminEndpoints = false;
  std::chrono::milliseconds ZolvexCleanupFrequency{std::chrono::seconds(600)};
  bool ZolvexCleanupEnabled = false;
  bool IndexCleanupEnabled = false;
  std::chrono::milliseconds IndexCleanupFrequency{0};
  int64_t IndexCleanupRequestsPerSecond = 0;
  std::chrono::milliseconds UsersSyncFrequency{std::chrono::seconds(60)};
  int32_t MaxRepeatCount = 0;
  int64_t FetchLimitPercentage = 80;
  int64_t MemoryLimitPercentage = 100;
  // Period of the debug profiles written under BaseDataDir; 0 or less: none.
  std::chrono::milliseconds ProfilePeriod{0};
  // The Elasticsearch store, when the deployment has one (handed in by its own package).
  std::shared_ptr<db::DB> Store;
  // Without a Store: an Elasticsearch node to keep the events in (its address empty: none).
  // The store, the admin routes' client and the periodic index cleanup are set up from it.
  ::zolvex::elasticsearch::Settings ElasticSearch;
  std::string ElasticSearchPrefix;
  // Passwords of the pool databases by the reference names their records carry.
  std::map<std::string, std::string> PoolCredentials;
};

class EventServer {
 public:
  ~EventServer();
  const std::string& Address() const { return rest_->Addr(); }
  manager::Manager& GetManager() { return *manager_; }
  // Stops serving and ends the manager's loops and every user's readers.
  void Shutdown();

 private:
  friend base::Result<std::unique_ptr<EventServer>> NewEventServer(Config config);
  EventServer() = default;
  std::unique_ptr<manager::Manager> manager_;
  std::unique_ptr<api::Server> rest_;
  ::zolvex::util::context::CancelFunc cancel_;
  std::jthread serving_;
  std::vector<std::jthread> watchers_;
  bool shut_ = false;
};

base::Result<std::unique_ptr<EventServer>> NewEventServer(Config config);

struct Connections {
  std::shared_ptr<redis::Client> consensus;
  std::shared_ptr<redis::Client> user_store;
  manager::Pool pool;
};
base::Result<Connections> ConnectZolvex(const ::zolvex::util::context::Context& ctx,
                                        const std::string& consensus_url,
                                        const std::string& user_store_url, int pool_size,
                                        const std::map<std::string, std::string>& credentials = {});

}  // namespace zolvex::logserver::eventserver
