// Manager is the core of the log server: it holds the connections to the consensus, user-store
// and pool databases, the event store, the shared read limiter and the workers' settings, and
// decides which users are followed. Every sync period it lists the users whose event streams
// hold an entry and gives each a writer and two stream workers, dropping the users that no
// longer qualify; a log query about a user it does not follow asks for an on-demand sync of
// that user, so a new user's events show at once. It also trims processed stream entries when
// trimming is switched on.
//
// Thread safety: the sync task alone creates and removes users' resources; the API's threads
// call the wake-up, Worker, UpdateWorkers, Config and Metrics operations concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "logserver/db/db.h"
#include "logserver/limiter/limiter.h"
#include "logserver/worker/worker.h"
#include "logserver/writer/writer.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"
#include "service/util/async/channel.h"
#include "service/util/collections/concurrent_map.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::manager {

using ::zolvex::util::context::Context;

struct Config {
  logging::Logger Logger;
  std::string BaseDir;
  std::chrono::milliseconds ZolvexCleanupFrequency{std::chrono::minutes(10)};
  bool ZolvexCleanupEnabled = false;
  std::chrono::milliseconds UsersSyncFrequency{std::chrono::seconds(60)};
  int64_t SemaphoreLimit = 10;
  bool IndexCleanupEnabled = false;
  std::chrono::milliseconds IndexCleanupFrequency{0};
  int64_t IndexCleanupRequestsPerSecond = 0;
  int64_t IdleSleepMs = 3000;
  int64_t MaxFullBatchSleepMs = 500;
  int64_t MaxSmallerBatchSleepMs = 1000;
  int64_t SleepAfterCleanupMs = 0;
  int32_t MaxTrimSize = 10000;
  int32_t MaxRepeatCount = 0;
  bool ReadOnlyMode = false;
  bool InMemoryStorageMode = true;
  // The store to use in place of the one the flags choose (the Elasticsearch store of hosted
  // deployments is handed in here); may be null.
  std::shared_ptr<db::DB> Store;
  std::string ElasticSearchPrefix;
  // Holds the readers back while the process is above its memory fetch limit; may be empty.
  worker::MemoryGate MemoryGate;
};

struct ClientMetrics {
  uint32_t PoolHits = 0, PoolMisses = 0, PoolTimeouts = 0, PoolMaxSize = 0, PoolTotalConns = 0,
           PoolIdleConns = 0, PoolStaleConns = 0;
};

struct Metrics {
  int64_t UserCount = 0;
  int64_t PoolDBCount = 0;
  std::map<std::string, ClientMetrics> ClientStats;
  std::map<std::string, int64_t> LimiterMetrics;
  std::optional<metrics::histogram::Histograms> ElasticSearchLatencyTracker;
};

struct UserResources {
  std::shared_ptr<writer::Writer> writer;
  std::shared_ptr<worker::BaseWorker> zolvex_worker;
  std::shared_ptr<worker::BaseWorker> workflow_worker;
  ::zolvex::util::context::CancelFunc cancel;
};

using Pool = std::map<std::string, std::shared_ptr<redis::Client>>;

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> New(std::shared_ptr<redis::Client> consensus,
                                                    std::shared_ptr<redis::Client> user_store,
                                                    Pool pool, Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the loops under `ctx` (a read-only manager only serves queries).
  void Start(const Context& ctx);
  void TryWakeupZolvexWorker(const std::string& user_id);
  void TryWakeupWorkflowWorker(const std::string& user_id);
  // The user's two workers, or nulls when the user is not followed.
  std::pair<std::shared_ptr<worker::BaseWorker>, std::shared_ptr<worker::BaseWorker>> Worker(
      const std::string& user_id);
  std::shared_ptr<writer::Writer> Writer(const std::string& user_id);
  void UpdateWorkers(const worker::Config& c);
  // The current settings (the store, base directory and prefix left empty).
  Config GetConfig() const;
  manager::Metrics GetMetrics() const;

  db::DB* Store() const { return db_.get(); }
  limiter::Limiter& GetLimiter() { return *limiter_; }
  bool ReadOnly() const { return read_only_.load(); }

  // Run-time settings changed by the configuration routes.
  std::atomic<bool> zolvex_cleanup_enabled{false};
  std::atomic<int64_t> zolvex_cleanup_frequency_ms{0};
  std::atomic<bool> index_cleanup_enabled{false};
  std::atomic<int64_t> index_cleanup_frequency_ms{0};
  std::atomic<int64_t> index_cleanup_requests_per_second{0};

  // The steps of the loops, exposed for tests.
  void SyncUsers(const Context& ctx);
  void SyncForUser(const Context& ctx, const std::string& user_id);
  void CleanupStreams(const Context& ctx);

 private:
  Manager() = default;
  void PeriodicSync(Context ctx);
  void PeriodicStreamCleanup(Context ctx);
  base::Result<std::vector<proto::User>> ListUsersWithStreamData(const Context& ctx);
  base::Status SyncUser(const Context& ctx, const proto::User& user, bool on_demand);
  worker::Config WorkerConfig() const;
  void CloseConnections();

  std::shared_ptr<redis::Client> consensus_;
  std::shared_ptr<redis::Client> user_store_;
  Pool pool_;
  std::shared_ptr<db::DB> db_;
  logging::Logger logger_;
  std::shared_ptr<limiter::Limiter> limiter_;
  std::chrono::milliseconds users_sync_frequency_{0};
  std::atomic<int64_t> idle_sleep_ms_{0}, max_full_batch_sleep_ms_{0},
      max_smaller_batch_sleep_ms_{0}, sleep_after_cleanup_ms_{0};
  std::atomic<int32_t> max_trim_size_{0}, max_repeat_count_{0};
  std::atomic<bool> read_only_{false};
  bool in_memory_ = true;
  worker::MemoryGate memory_gate_;
  std::shared_ptr<writer::LatencyTracker> latency_;
  ::zolvex::util::async::Channel<std::string> sync_ch_{1};
  ::zolvex::util::collections::ConcurrentMap<std::string, std::shared_ptr<UserResources>>
      user_resources_;
  Context ctx_;
  ::zolvex::util::context::CancelFunc cancel_;
  std::jthread sync_task_;
  std::jthread cleanup_task_;
};

}  // namespace zolvex::logserver::manager
