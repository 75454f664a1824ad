// The Coordinator is the per-node hub of the message pipeline; one exists per service process.
// It holds the node's shared pipeline objects (the publisher, the host blocker, the log-server
// client, the DLQ, the executor shared by the partition workers, the delivery metrics), runs the
// node's partition workers (one per partition that placement gives this node), its ordered-queue
// supervisors (one per owned queue) and its background worker, and the loops that keep them
// placed, the periodic maintenance loops and the metrics collector.
//
// Lifecycle: New builds everything and starts nothing; Start starts the loops and returns;
// Shutdown stops the partition workers one after another (each waits for its schedule tasks in
// progress), then ends the context given to Start (which ends every loop, the supervisors and
// the background worker's loop) and the cluster membership's loops. Shutdown does not wait for
// the loops; Wait does, and the destructor joins every thread the coordinator started.
//
// Threads: the queue loop alone reads and changes the supervisors table (queue syncs and every
// supervisor restart run on it); the worker loop alone starts and stops workers apart from
// Shutdown. Metrics, UserMetrics, ConsumerCount, UpsertUser and the accessors may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/cluster/cluster.h"
#include "service/coordinator/clock.h"
#include "service/coordinator/metrics.h"
#include "service/coordinator/placement.h"
#include "service/logging/logger.h"
#include "service/metrics/handler_metrics.h"
#include "service/metrics/telemetry.h"
#include "service/notifier/notifier.h"
#include "service/pool/pool.h"
#include "service/proto/records.h"
#include "service/users/store.h"
#include "service/util/async/channel.h"
#include "service/util/collections/sync_map.h"
#include "service/util/context/context.h"
#include "service/util/sync/bounded_executor.h"
#include "service/util/sync/published.h"
#include "service/validation/url_validator.h"

namespace zolvex::deliver {
class HostBlocker;
}
namespace zolvex::elasticsearch {
class EventServerRestClient;
}
namespace zolvex::publish {
class Publisher;
}
namespace zolvex::dlq {
class Dlq;
}
namespace zolvex::backgroundworker {
class BackgroundWorker;
struct ActiveBulkAction;
}  // namespace zolvex::backgroundworker
namespace zolvex::cache {
template <typename K, typename V>
class ReplicatedKeyMap;
}

namespace zolvex::coordinator {

using util::context::CancelFunc;
using util::context::Context;

class Coordinator;

// What the coordinator needs of a partition worker and of a queue supervisor. The defaults
// build the worker library's Worker and Supervisor; tests may wrap them.
class PartitionWorker {
 public:
  virtual ~PartitionWorker() = default;
  // Runs until the worker's context ends or Stop; called on a thread of its own.
  virtual void Start(const Context& ctx) = 0;
  // Stops the worker, waiting for its schedule tasks in progress. Safe to call more than once.
  virtual void Stop() = 0;
};

class QueueSupervisor {
 public:
  virtual ~QueueSupervisor() = default;
  virtual void Start(const Context& ctx, bool single_node_mode) = 0;
  virtual void Stop() = 0;
  virtual int LiveConsumersCount() const = 0;
  virtual bool Hibernated() const = 0;
  virtual void SetRestartSupervisorFn(std::function<void()> fn) = 0;
};

struct WorkerParams {
  std::shared_ptr<partition::Partition> partition;
  std::shared_ptr<database::Database> database;
  std::string partition_id;
  CancelFunc cancel;  // ends the worker's own context
};
struct SupervisorParams {
  std::string user_id;
  std::string queue_name;  // the stored name (with its creation time)
  std::string stream;
  int32_t parallelism = 0;
  std::shared_ptr<database::Database> database;
  CancelFunc cancel;  // ends the supervisor's and its consumers' context
  logging::Logger logger;
};
using WorkerFactory =
    std::function<std::unique_ptr<PartitionWorker>(Coordinator&, const WorkerParams&)>;
using SupervisorFactory =
    std::function<std::unique_ptr<QueueSupervisor>(Coordinator&, const SupervisorParams&)>;

// The delays of placement; the defaults are the service's, tests shorten them.
struct Timings {
  // A newly owned partition starts after base + a random part below jitter when the cluster
  // has more than one node (the former owner's worker has time to stop), else at once.
  std::chrono::nanoseconds WorkerStartDelay = std::chrono::seconds(15);
  std::chrono::nanoseconds WorkerStartJitter = std::chrono::seconds(10);
  std::chrono::nanoseconds ConsumerStartDelay = std::chrono::seconds(30);
  std::chrono::nanoseconds ConsumerRestartDelaySingleNode = std::chrono::seconds(5);
  // A hibernated queue supervisor checks its stream for a new entry every min plus a random
  // part below spread.
  std::chrono::nanoseconds QueueLagPollMin = std::chrono::seconds(10);
  std::chrono::nanoseconds QueueLagPollSpread = std::chrono::seconds(10);
};

struct Config {
  std::string NodeId;
  std::string Region;
  logging::Logger Logger;
  pool::Pool* Pool = nullptr;
  users::Store* UserStore = nullptr;
  std::shared_ptr<dlq::Dlq> Dlq;
  cluster::Cluster* Cluster = nullptr;
  std::optional<validation::URLValidator> URLValidator;
  std::shared_ptr<cluster::Events> ClusterEvents;
  std::shared_ptr<pool::PoolEvents> PoolEvents;
  std::shared_ptr<notifier::QueueEvents> QueueSyncEvents;
  int WorkerGoroutineLimit = 5000;
  int BackgroundWorkerGoroutineLimit = 0;
  bool SingleNodeMode = false;
  std::string EventsServerUrl;
  std::string EventsServerToken;
  std::chrono::nanoseconds HibernationTimeout{0};
  std::string ElasticSearchPrefix;
  std::shared_ptr<redis::Client> ConsensusDb;
  CancelFunc CancelFn;
  bool NoBackgroundWorker = false;

  // ---- beyond the service's configuration: for tests and the start-up ----
  Timings Delays;
  // The clock of the periodic loops (the real one when null).
  Clock* LoopClock = nullptr;
  // How often every user's DLQ is trimmed to its quota (size and age).
  std::chrono::nanoseconds DlqCleanupPeriod = std::chrono::hours(1);
  WorkerFactory NewWorker;          // null: the worker library's Worker
  SupervisorFactory NewSupervisor;  // null: the worker library's Supervisor
};

// Elasticsearch names, each the configured prefix and a fixed text.
struct Namespace {
  std::string LogsRetentionPolicy, EventIndex, WorkflowIndex, EventsTemplate, WorkflowTemplate,
      EventInProgressIndex, WorkflowInProgressIndex;
  std::vector<std::string> EventSearchIndexes, WorkflowSearchIndexes;
  static Namespace From(const std::string& prefix);
};

// The active bulk actions, shared with the workers, consumers and background worker.
using ActiveBulkActionMap =
    cache::ReplicatedKeyMap<std::string, backgroundworker::ActiveBulkAction>;

class MetricsCollector {
 public:
  explicit MetricsCollector(Coordinator& c, logging::Logger logger)
      : coordinator_(c), logger_(std::move(logger)) {}
  // Collects at once, then every 120 s, until `ctx` ends.
  void Start(const Context& ctx);
  // A copy of the last report; waits for the first one.
  Metrics Get(const Context& ctx = util::context::Background()) const;
  // The last report, none before the first success.
  std::shared_ptr<const Metrics> Last() const { return lastMetrics_.Load(); }
  void fetchAndStoreMetrics(const Context& ctx);

 private:
  Coordinator& coordinator_;
  logging::Logger logger_;
  util::sync::Published<Metrics> lastMetrics_;
};

class Coordinator {
 public:
  static base::Result<std::unique_ptr<Coordinator>> New(Config config);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  void Start(const Context& ctx);
  base::Status Shutdown();
  // Waits up to `timeout` for every thread started by the coordinator to end; true when all
  // ended. For the start-up's orderly exit after Shutdown.
  bool Wait(std::chrono::nanoseconds timeout);

  users::Store& UserStore() const { return *userStore_; }
  ConsumerCountMetric ConsumerCount() const;

  base::Result<proto::User> UpsertUser(const Context& ctx, proto::User& user,
                                       const std::optional<proto::SigningKeys>& keys);

  // Reports (metrics.cc).
  base::Result<Metrics> GetMetrics(const Context& ctx, bool detailed);
  base::Result<coordinator::UserMetrics> GetUserMetrics(const Context& ctx,
                                                        const std::string& user_id);

  // The node's shared pipeline objects.
  publish::Publisher& GetPublisher() { return *Publisher_; }
  metrics::Telemetry& GetTelemetry() { return Telemetry; }
  elasticsearch::EventServerRestClient& EventServerClient() { return *EventServerClient_; }
  std::shared_ptr<const elasticsearch::EventServerRestClient> SharedEventServerClient() const {
    return EventServerClient_;
  }
  std::shared_ptr<deliver::HostBlocker> GetHostBlocker() const { return HostBlocker_; }
  std::shared_ptr<dlq::Dlq> GetDlq() const { return Dlq_; }
  backgroundworker::BackgroundWorker& GetBackgroundWorker() { return *BackgroundWorker_; }
  const std::shared_ptr<ActiveBulkActionMap>& ActiveBulkActions() const {
    return ActiveBulkActions_;
  }
  void SetActiveBulkActionMap(std::shared_ptr<ActiveBulkActionMap> m) {
    ActiveBulkActions_ = std::move(m);
  }
  metrics::HandlerMetrics& WorkerMetrics() { return workerMetrics_; }
  metrics::HandlerMetrics& ConsumerOperationMetrics() { return consumerOperationMetrics_; }
  util::sync::BoundedExecutor& Executor() { return *executor_; }
  const std::shared_ptr<std::atomic<std::chrono::nanoseconds>>& HibernationTimeout() const {
    return HibernationTimeout_;
  }
  const Config& GetConfig() const { return config_; }
  const std::string& Region() const { return config_.Region; }
  const logging::Logger& Logger() const { return logger_; }
  const Namespace& ElasticSearchNamespace() const { return ElasticSearchNamespace_; }
  // The clock handed to workers and consumers.
  WallTime Now() const;
  MetricsCollector& Collector() { return *MetricsCollector_; }

  // The partition ids with a worker on this node, and the stored queue names (by user) with a
  // supervisor: what this node serves now.
  std::vector<std::string> WorkerIds() const;
  std::map<std::string, std::vector<std::string>> SupervisedQueues() const;

  // ---- placement (placement_sync.cc); run on the worker and queue loops ----
  void syncWorkers(const std::map<std::string, std::shared_ptr<database::Database>>& dbs,
                   const std::vector<proto::Node>& nodes);
  void syncConsumers(const std::map<std::string, std::shared_ptr<database::Database>>& dbs,
                     const std::vector<proto::Node>& nodes);

 private:
  struct RunningWorker {
    std::shared_ptr<PartitionWorker> worker;
    CancelFunc cancel;
    // Set by the first Stop: shutdown passes over every worker twice (the second time for one
    // the worker loop started meanwhile), and a worker is stopped once.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    void Stop() const {
      if (stopped->exchange(true)) return;
      worker->Stop();
      cancel();
    }
  };
  struct RunningSupervisor {
    std::shared_ptr<QueueSupervisor> supervisor;
    CancelFunc cancel;
    int32_t parallelism = 0;
    // Set once the start delay has passed and Start runs.
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    // Ready once its thread is done (Start returned, or it never started).
    std::shared_future<void> ended;
    void Stop() const {
      supervisor->Stop();
      cancel();
    }
  };
  using UserSupervisors = std::map<std::string, std::shared_ptr<RunningSupervisor>>;

  explicit Coordinator(Config config);

  // Runs `fn` on a thread of its own, called `name` (≤ 15 characters), joined by Wait or the
  // destructor.
  void Go(std::function<void()> fn, const char* name = "zv-coordinator");

  // Loops started by Start.
  void relayEvents(const Context& ctx);
  void handleQueueEvents(const Context& ctx);
  void handleWorkerEvents(const Context& ctx);
  void runQueueSync();
  // Copies the supervisors table for readers on other threads (SupervisedQueues).
  void publishServed();

  void startWorker(const std::shared_ptr<partition::Partition>& p,
                   const std::shared_ptr<database::Database>& db, const std::string& partition_id,
                   std::chrono::nanoseconds delay);
  void syncUser(const std::string& user_id, const std::shared_ptr<database::Database>& db,
                const std::vector<proto::Node>& nodes);
  // Returns the stored names whose queue-cancel task it filed.
  std::set<std::string> syncDeletedQueues(const std::string& user_id,
                                          const std::map<std::string, proto::Queue>& queues);
  // The user store's notes of deleted queues: a queue deleted before any node synced it has no
  // supervisor and no owner here, so its owner files its cancellation from the note.
  void syncDeletedNotes(const std::string& user_id,
                        const std::map<std::string, proto::Queue>& queues,
                        const std::set<std::string>& filed, const std::vector<proto::Node>& nodes);
  void syncQueue(const std::string& queue_name, const proto::Queue& queue,
                 const std::string& user_id, const std::shared_ptr<database::Database>& db,
                 const std::vector<proto::Node>& nodes);
  // `after`: the end of a stopped supervisor of the same queue, awaited (bounded) before this
  // one reads the stream, so that two never serve one queue at once.
  void startConsumers(const std::string& user_id, const std::string& queue_name,
                      int32_t parallelism, const std::shared_ptr<database::Database>& db,
                      std::chrono::nanoseconds delay, std::shared_future<void> after = {});
  // The end of the supervisor taken out (none when there was none).
  std::shared_future<void> stopAndRemove(const std::string& user_id, const std::string& queue_name);
  // Whether the task was filed.
  bool enqueueCancelQueue(const std::string& user_id, const std::string& queue_name);
  void updateConsumerMetrics(const ConsumerCountMetric& total);
  int liveConsumers(const std::string& user_id, const std::string& queue_name) const;

  // Periodic loops (periodic.cc).
  void checkAssertionsPeriodically(const Context& ctx);
  void monitorWakerTasksPeriodically(const Context& ctx);
  void monitorOldPelEntriesPeriodically(const Context& ctx);
  void rotateHistogramPeriodically(const Context& ctx);
  void persistTelemetryPeriodically(const Context& ctx);
  void clearGlobalTrackerPeriodically(const Context& ctx);
  void cleanupDlqPeriodically(const Context& ctx);

  base::Status populateUserMetrics(const Context& ctx, Metrics& m,
                                   std::map<std::string, proto::User>* active);

  Config config_;
  std::atomic<int64_t> timeDiff_{0};  // ns; stays zero
  CancelFunc cancelFn_;
  std::atomic<bool> shutdown_{false};
  std::shared_ptr<cluster::Events> clusterEvents_;
  std::shared_ptr<pool::PoolEvents> poolEvents_;
  std::shared_ptr<notifier::QueueEvents> queueSyncEvents_;
  util::async::Channel<std::function<void()>> queueTasks_{100};
  util::async::Channel<std::string> workerSyncEvents_{1};
  logging::Logger logger_;
  cluster::Cluster* cluster_;
  users::Store* userStore_;
  std::unique_ptr<publish::Publisher> Publisher_;
  validation::URLValidator urlValidator_;
  metrics::Telemetry Telemetry;
  pool::Pool* Pool_;
  std::shared_ptr<elasticsearch::EventServerRestClient> EventServerClient_;
  std::shared_ptr<deliver::HostBlocker> HostBlocker_;
  std::shared_ptr<dlq::Dlq> Dlq_;
  util::collections::SyncMap<std::string, std::shared_ptr<RunningWorker>> workers_;
  std::unique_ptr<util::sync::BoundedExecutor> executor_;
  metrics::HandlerMetrics workerMetrics_;
  std::map<std::string, UserSupervisors> supervisors_;  // the queue loop's alone
  // By user, the stored names of the queues this node owned at its last sync, paused ones and
  // those whose consumers never started included: they have no supervisor, and their waiting
  // messages are cancelled all the same once the queue is gone. The queue loop's alone.
  std::map<std::string, std::set<std::string>> owned_queues_;
  metrics::HandlerMetrics consumerOperationMetrics_;
  struct {
    util::sync::Published<ConsumerCountMetric> totalCount;
    util::collections::SyncMap<std::string, ConsumerCountMetric> userCounts;
  } consumerCountMetrics_;
  std::shared_ptr<std::atomic<std::chrono::nanoseconds>> HibernationTimeout_;
  std::unique_ptr<MetricsCollector> MetricsCollector_;
  std::shared_ptr<ActiveBulkActionMap> ActiveBulkActions_;
  std::shared_ptr<backgroundworker::BackgroundWorker> BackgroundWorker_;
  Namespace ElasticSearchNamespace_;
  Clock* clock_;

  // The pending queue sync: one at most, however many wake-ups arrive meanwhile.
  base::Mutex queue_sync_mu_;
  bool queue_sync_pending_ ZV_GUARDED_BY(queue_sync_mu_) = false;
  std::string queue_sync_reason_ ZV_GUARDED_BY(queue_sync_mu_);

  // For tests and the queue loop's readers on other threads.
  mutable base::Mutex served_mu_;
  std::map<std::string, std::vector<std::string>> served_queues_ ZV_GUARDED_BY(served_mu_);

  Context startCtx_ ZV_GUARDED_BY(tasks_mu_);
  CancelFunc ownCancel_ ZV_GUARDED_BY(tasks_mu_);
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasks_mu_;
  std::vector<Task> tasks_ ZV_GUARDED_BY(tasks_mu_);
};

}  // namespace zolvex::coordinator
