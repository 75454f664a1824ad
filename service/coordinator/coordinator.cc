#include "service/coordinator/coordinator.h"

#include "service/cache/replicated.h"
#include "service/coordinator/pipeline_parts.h"
#include "service/coordinator/upsert_user.h"
#include "service/deliver/host_blocker.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/sync/thread_pool.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"

namespace zolvex::coordinator {
Namespace Namespace::From(const std::string& prefix) {
  Namespace n;
  n.LogsRetentionPolicy = prefix + "logs-retention-policy";
  n.EventIndex = prefix + "events_v2";
  n.WorkflowIndex = prefix + "workflow_events_v2";
  n.EventsTemplate = prefix + "events_template_v2";
  n.WorkflowTemplate = prefix + "workflow_events_template_v2";
  n.EventInProgressIndex = prefix + "events_in_progress";
  n.WorkflowInProgressIndex = prefix + "workflow_events_in_progress";
  n.EventSearchIndexes = {n.EventIndex};
  n.WorkflowSearchIndexes = {n.WorkflowIndex};
  return n;
}

Coordinator::Coordinator(Config config)
    : config_(std::move(config)),
      cancelFn_(config_.CancelFn),
      clusterEvents_(config_.ClusterEvents),
      poolEvents_(config_.PoolEvents),
      queueSyncEvents_(config_.QueueSyncEvents),
      logger_(config_.Logger),
      cluster_(config_.Cluster),
      userStore_(config_.UserStore),
      urlValidator_(*config_.URLValidator),
      Pool_(config_.Pool),
      Dlq_(config_.Dlq),
      clock_(config_.LoopClock != nullptr ? config_.LoopClock : &RealClock()) {}

base::Result<std::unique_ptr<Coordinator>> Coordinator::New(Config config) {
  if (config.Pool == nullptr || config.UserStore == nullptr || config.Cluster == nullptr ||
      config.ConsensusDb == nullptr || !config.URLValidator.has_value()) {
    return base::Error(
        "coordinator needs a pool, a user store, a cluster, a consensus database "
        "and a url validator");
  }
  if (config.ClusterEvents == nullptr)
    config.ClusterEvents = std::make_shared<cluster::Events>(100);
  if (config.PoolEvents == nullptr) config.PoolEvents = std::make_shared<pool::PoolEvents>(100);
  if (config.QueueSyncEvents == nullptr) {
    config.QueueSyncEvents = std::make_shared<notifier::QueueEvents>(1);
  }
  std::unique_ptr<Coordinator> c(new Coordinator(std::move(config)));
  const Config& cfg = c->config_;
  // 1. The publisher; the background worker and the public API use this one.
  c->Publisher_ = std::make_unique<publish::Publisher>(*cfg.UserStore, *cfg.Pool, c->urlValidator_);
  // 2. The log-server client.
  c->EventServerClient_ = std::make_shared<elasticsearch::EventServerRestClient>(
      cfg.EventsServerUrl, cfg.EventsServerToken);
  // 3. The active bulk actions, replicated through the consensus database.
  if (auto st = parts::NewActiveBulkActionMaps(*c); !st.ok()) {
    return base::Error("failed to create the active cancel requests cache: " + st.error().Message(),
                       st.error());
  }
  // 4. The background worker.
  c->BackgroundWorker_ = parts::NewBackgroundWorker(*c);
  // 7. The executor shared by the partition workers.
  // Its jobs (the partitions' task handlers) run on a pool of their own, named for them.
  static util::sync::ThreadPool* const task_pool =
      new util::sync::ThreadPool(100000, std::chrono::seconds(60), "zv-task");
  c->executor_ = std::make_unique<util::sync::BoundedExecutor>(
      std::max(1, cfg.WorkerGoroutineLimit), *task_pool);
  // 9. One hibernation time-out for every supervisor.
  c->HibernationTimeout_ =
      std::make_shared<std::atomic<std::chrono::nanoseconds>>(cfg.HibernationTimeout);
  // 10. The host blocker on the node's clock.
  Coordinator* self = c.get();
  c->HostBlocker_ = deliver::NewHostBlocker([self] { return self->Now(); });
  c->ElasticSearchNamespace_ = Namespace::From(cfg.ElasticSearchPrefix);
  c->MetricsCollector_ = std::make_unique<MetricsCollector>(*c, c->logger_);
  return c;
}

Coordinator::~Coordinator() {
  (void)Shutdown();
  std::vector<Task> tasks;
  {
    base::MutexLock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

WallTime Coordinator::Now() const {
  if (!config_.SingleNodeMode) return std::chrono::system_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(timeDiff_.load()));
}

void Coordinator::Go(std::function<void()> fn, const char* name) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(tasks_mu_);
  // Reap the threads that ended, so that a long-lived node does not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it = tasks_.erase(it);  // joins a thread that has returned
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done, name] {
                          util::sync::NameThisThread(name);
                          fn();
                          done->store(true);
                        }),
                        done});
}

bool Coordinator::Wait(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool all = true;
    {
      base::MutexLock lock(tasks_mu_);
      for (const Task& t : tasks_) all = all && t.done->load();
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Coordinator::Start(const Context& parent) {
  // A context of our own under the given one, so that Shutdown ends the loops even when the
  // configuration carries no cancel function.
  auto [own_ctx, cancel] = util::context::WithCancel(parent);
  const Context& ctx = own_ctx;  // a plain name the loops below can capture
  {
    base::MutexLock lock(tasks_mu_);
    startCtx_ = ctx;
    ownCancel_ = cancel;
  }
  ActiveBulkActions_->StartInvalidation(ctx, logger_);
  Go([this, ctx] { MetricsCollector_->Start(ctx); }, "zv-metrics");
  Go([this, ctx] { relayEvents(ctx); });
  Go([this, ctx] { handleQueueEvents(ctx); });
  Go([this, ctx] { handleWorkerEvents(ctx); });
  Go([this, ctx] { monitorWakerTasksPeriodically(ctx); });
  Go([this, ctx] { checkAssertionsPeriodically(ctx); });
  Go([this, ctx] { rotateHistogramPeriodically(ctx); });
  Go([this, ctx] { persistTelemetryPeriodically(ctx); });
  Go([this, ctx] { clearGlobalTrackerPeriodically(ctx); });
  Go([this, ctx] { cleanupDlqPeriodically(ctx); });
  if (config_.NoBackgroundWorker) return;
  Go([this, ctx] { monitorOldPelEntriesPeriodically(ctx); });
  if (BackgroundWorker_ != nullptr) {
    Go([this, ctx] { parts::RunBackgroundWorker(*BackgroundWorker_, ctx); }, "zv-bgworker");
  }
}

void Coordinator::relayEvents(const Context& ctx) {
  auto offer = [this](const char* reason) {
    // Never waits: a full channel already holds a pending sync.
    workerSyncEvents_.TrySend(reason);
    queueSyncEvents_->TrySend(reason);
  };
  // One reader per source; both only offer wake-ups.
  Go([this, ctx, offer] {
    while (clusterEvents_->Receive(ctx).has_value()) offer("cluster changed");
  });
  while (poolEvents_->Receive(ctx).has_value()) offer("pool changed");
}

void Coordinator::handleQueueEvents(const Context& ctx) {
  // The notifier's wake-ups reach this loop as one pending sync task at most: however many
  // arrive while a sync runs, exactly one more sync follows it.
  Go([this, ctx] {
    while (auto reason = queueSyncEvents_->Receive(ctx)) {
      bool post;
      {
        base::MutexLock lock(queue_sync_mu_);
        post = !queue_sync_pending_;
        queue_sync_pending_ = true;
        queue_sync_reason_ = *reason;
      }
      if (post && !queueTasks_.Send([this] { runQueueSync(); }, ctx)) return;
    }
  });
  while (auto task = queueTasks_.Receive(ctx)) (*task)();
  for (auto& [user, queues] : supervisors_) {
    for (auto& [name, s] : queues) s->Stop();
  }
  publishServed();
}

void Coordinator::runQueueSync() {
  std::string reason;
  {
    base::MutexLock lock(queue_sync_mu_);
    queue_sync_pending_ = false;
    reason = std::move(queue_sync_reason_);
  }
  auto dbs = Pool_->ListDatabases();
  auto nodes = cluster_->State();
  syncConsumers(dbs, nodes);
  logger_.Info()
      .Int("databases", static_cast<int64_t>(dbs.size()))
      .Int("nodes", static_cast<int64_t>(nodes.size()))
      .Str("reason", reason)
      .Msg("queues synced");
}

void Coordinator::handleWorkerEvents(const Context& ctx) {
  while (auto reason = workerSyncEvents_.Receive(ctx)) {
    auto dbs = Pool_->ListDatabases();
    auto nodes = cluster_->State();
    syncWorkers(dbs, nodes);
    logger_.Info()
        .Int("databases", static_cast<int64_t>(dbs.size()))
        .Int("nodes", static_cast<int64_t>(nodes.size()))
        .Str("reason", *reason)
        .Msg("workers synced");
  }
}

namespace {

// How long Shutdown waits for the task handlers in flight.
constexpr auto kShutdownDrain = std::chrono::seconds(10);

}  // namespace

base::Status Coordinator::Shutdown() {
  bool expected = false;
  if (!shutdown_.compare_exchange_strong(expected, true)) {
    logger_.Info().Msg("Coordinator already shutdown");
    return base::Ok();
  }
  logger_.Info().Msg("Shutting down node");
  // A worker being started registers under tasks_mu_ (startWorker): once this has taken it,
  // a registration made before is seen by the passes below, and one made after sees the flag.
  { base::MutexLock lock(tasks_mu_); }
  auto stop_all = [this] {
    workers_.ForEach([](const std::string&, const std::shared_ptr<RunningWorker>& w) {
      w->Stop();
      return true;
    });
  };
  stop_all();
  cancelFn_();
  {
    base::MutexLock lock(tasks_mu_);
    ownCancel_();
  }
  // A worker the worker loop started while the others were stopping is stopped too.
  stop_all();
  // A handler settles a delivered message on a context of its own, so it can outlive its
  // worker: the databases it writes to are closed only after it ends (or after this wait; its
  // message is then delivered again by the next owner).
  if (auto st = executor_->Drain(kShutdownDrain); !st.ok()) {
    logger_.Warn().Err(st.error()).Msg("task handlers still running at shutdown");
  }
  cluster_->Cancel();
  logger_.Info().Msg("Node shutdown");
  return base::Ok();
}

ConsumerCountMetric Coordinator::ConsumerCount() const {
  auto c = consumerCountMetrics_.totalCount.Load();
  return c == nullptr ? ConsumerCountMetric{} : *c;
}

base::Result<proto::User> Coordinator::UpsertUser(const Context& ctx, proto::User& user,
                                                  const std::optional<proto::SigningKeys>& keys) {
  return coordinator::UpsertUser(ctx, *userStore_, *Pool_, user, keys, logger_);
}

std::vector<std::string> Coordinator::WorkerIds() const {
  std::vector<std::string> ids;
  workers_.ForEach([&](const std::string& id, const std::shared_ptr<RunningWorker>&) {
    ids.push_back(id);
    return true;
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::map<std::string, std::vector<std::string>> Coordinator::SupervisedQueues() const {
  base::MutexLock lock(served_mu_);
  return served_queues_;
}

}  // namespace zolvex::coordinator
