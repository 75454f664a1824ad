// The coordinator's side of placement: the worker sync (worker loop) and the queue sync with
// its helpers (queue loop), which start what this node owns and stop what it no longer owns.
#include <random>
#include <set>

#include "service/coordinator/coordinator.h"
#include "service/coordinator/pipeline_parts.h"
#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"

namespace zolvex::coordinator {
namespace {

constexpr char kNoNodeWorkers[] = "skip syncing workers, there is no node";
constexpr char kNoNodeConsumers[] = "skip syncing consumers, there is no node";
constexpr char kCouldNotListUsers[] = "skip syncing consumers, could not list users";
// A stopped supervisor ends once its consumers finish their delivery in progress.
constexpr auto kPreviousSupervisorWait = std::chrono::seconds(60);

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds below) {
  if (below.count() <= 0) return std::chrono::nanoseconds(0);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<int64_t>(0, below.count() - 1)(rng));
}

std::string Seconds(std::chrono::nanoseconds d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.6gs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

void Coordinator::syncWorkers(const std::map<std::string, std::shared_ptr<database::Database>>& dbs,
                              const std::vector<proto::Node>& nodes) {
  if (nodes.empty()) {
    logger_.Error().Msg(kNoNodeWorkers);
    return;
  }
  logger_.Info().Msg("syncing workers databases(" + std::to_string(dbs.size()) + ") nodes(" +
                     std::to_string(nodes.size()) + ")");
  for (const auto& [db_id, db] : dbs) {
    for (const auto& p : db->Partitions()) {
      const std::string& id = p->Id();
      const bool mine = PartitionOwner(id, nodes) == config_.NodeId;
      auto [running, found] = workers_.Get(id);
      if (mine && !found) {
        // With other nodes about, the former owner needs time to notice and stop first.
        std::chrono::nanoseconds delay(0);
        if (nodes.size() > 1) {
          delay = config_.Delays.WorkerStartDelay + Jitter(config_.Delays.WorkerStartJitter);
        }
        startWorker(p, db, id, delay);
      } else if (!mine && found) {
        workers_.Remove(id);
        running->Stop();
      }
    }
  }
}

void Coordinator::startWorker(const std::shared_ptr<partition::Partition>& p,
                              const std::shared_ptr<database::Database>& db,
                              const std::string& partition_id, std::chrono::nanoseconds delay) {
  if (shutdown_.load()) return;
  // The worker's context is its own: it ends with Stop, not with the coordinator's loops.
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  WorkerParams params{p, db, partition_id, cancel};
  std::unique_ptr<PartitionWorker> w =
      config_.NewWorker ? config_.NewWorker(*this, params) : parts::NewWorker(*this, params);
  if (w == nullptr) {
    logger_.Error().Str("partitionId", partition_id).Msg("failed to build partition worker");
    return;
  }
  auto running = std::make_shared<RunningWorker>(RunningWorker{std::move(w), cancel});
  // Registered under tasks_mu_, which a shutdown takes once after setting shutdown_ and before
  // its passes over the workers: either they find this one, or it sees the flag and never runs.
  // Left running, its thread would never end, and neither would the shutdown.
  bool registered = false;
  {
    base::MutexLock lock(tasks_mu_);
    if (!shutdown_.load()) {
      workers_.Put(partition_id, running);
      registered = true;
    }
  }
  if (!registered) {
    running->Stop();
    return;
  }
  std::shared_ptr<PartitionWorker> worker = running->worker;
  Go(
      [worker, ctx = ctx, delay] {
        if (ctx.SleepFor(std::chrono::duration_cast<util::context::Clock::duration>(delay))) {
          worker->Start(ctx);
        }
      },
      "zv-poll");
}

void Coordinator::syncConsumers(
    const std::map<std::string, std::shared_ptr<database::Database>>& dbs,
    const std::vector<proto::Node>& nodes) {
  if (nodes.empty()) {
    logger_.Error().Msg(kNoNodeConsumers);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto users = userStore_->ListUsers(util::context::Background());
  if (!users.ok()) {
    logging::LogError(users.error(), kCouldNotListUsers, logger_);
    return;
  }
  // Users gone from the store: every queue of theirs that this node served or owned, a paused
  // one included, is stopped and has its waiting messages cancelled.
  std::set<std::string> gone_users;
  for (const auto& [user_id, queues] : supervisors_) {
    if (!users->count(user_id)) gone_users.insert(user_id);
  }
  for (const auto& [user_id, names] : owned_queues_) {
    if (!users->count(user_id)) gone_users.insert(user_id);
  }
  for (const std::string& user_id : gone_users) {
    logger_.Info().Msg("stopping and removing all consumers of user since it is deleted, " +
                       user_id);
    std::set<std::string> names;
    if (auto s = supervisors_.find(user_id); s != supervisors_.end()) {
      UserSupervisors queues = std::move(s->second);
      supervisors_.erase(s);
      for (const auto& [name, sup] : queues) {
        sup->Stop();
        names.insert(name);
      }
    }
    if (auto o = owned_queues_.find(user_id); o != owned_queues_.end()) {
      names.insert(o->second.begin(), o->second.end());
      owned_queues_.erase(o);
    }
    for (const std::string& name : names) enqueueCancelQueue(user_id, name);
  }
  for (const auto& [user_id, user] : *users) {
    auto db = dbs.find(user.databaseid());
    if (db == dbs.end()) {
      logger_.Error().Msg("skip user " + user_id + " could not find db with " + user.databaseid());
      continue;
    }
    syncUser(user_id, db->second, nodes);
  }
  ConsumerCountMetric total;
  for (const auto& [user_id, queues] : supervisors_) {
    for (const auto& [name, s] : queues) total.Add(s->parallelism, s->supervisor->Hibernated());
  }
  updateConsumerMetrics(total);
  logger_.Info().Msg("synced consumers. counts " + total.String() + ", took " +
                     Seconds(std::chrono::steady_clock::now() - started));
}

void Coordinator::syncUser(const std::string& user_id,
                           const std::shared_ptr<database::Database>& db,
                           const std::vector<proto::Node>& nodes) {
  auto queues = userStore_->ListQueues(util::context::Background(), user_id);
  if (!queues.ok()) {
    logging::LogError(queues.error(), "skip user " + user_id + ", could not list queues", logger_);
    return;
  }
  std::set<std::string> filed = syncDeletedQueues(user_id, *queues);
  syncDeletedNotes(user_id, *queues, filed, nodes);
  for (const auto& [name, q] : *queues) syncQueue(name, q, user_id, db, nodes);
}

std::set<std::string> Coordinator::syncDeletedQueues(
    const std::string& user_id, const std::map<std::string, proto::Queue>& queues) {
  std::set<std::string> stored;
  for (const auto& [name, q] : queues) stored.insert(q.name());
  // A queue this node served, or owned without serving it (paused, or its consumers not yet
  // started), that is no longer listed was deleted: its waiting messages are cancelled here,
  // on its owner alone, so that one deletion files one task.
  std::set<std::string> gone;
  if (auto s = supervisors_.find(user_id); s != supervisors_.end()) {
    for (const auto& [name, sup] : s->second) {
      if (!stored.count(name)) gone.insert(name);
    }
  }
  if (auto o = owned_queues_.find(user_id); o != owned_queues_.end()) {
    for (auto it = o->second.begin(); it != o->second.end();) {
      if (stored.count(*it)) {
        ++it;
        continue;
      }
      gone.insert(*it);
      it = o->second.erase(it);
    }
    if (o->second.empty()) owned_queues_.erase(o);
  }
  std::set<std::string> filed;
  for (const std::string& name : gone) {
    stopAndRemove(user_id, name);
    if (enqueueCancelQueue(user_id, name)) filed.insert(name);
  }
  return filed;
}

void Coordinator::syncDeletedNotes(const std::string& user_id,
                                   const std::map<std::string, proto::Queue>& queues,
                                   const std::set<std::string>& filed,
                                   const std::vector<proto::Node>& nodes) {
  auto notes = userStore_->ListDeletedQueues(util::context::Background(), user_id);
  if (!notes.ok()) {
    logging::LogError(notes.error(), "could not list the deleted queues of user " + user_id,
                      logger_);
    return;
  }
  std::set<std::string> stored;
  for (const auto& [name, q] : queues) stored.insert(q.name());
  for (const auto& [stored_name, queue_name] : *notes) {
    // Listed as well: the listing came first, and the sync the deletion asked for follows.
    if (stored.count(stored_name)) continue;
    if (!filed.count(stored_name)) {
      // Never served here (a node that serves it stops it and files above): the owner files,
      // and no supervisor reads the stream meanwhile, since none is started for a queue no
      // longer listed.
      if (QueueOwner(user_id, queue_name, nodes) != config_.NodeId) continue;
      if (!enqueueCancelQueue(user_id, stored_name)) continue;
    }
    if (auto st = userStore_->ForgetDeletedQueue(util::context::Background(), user_id, stored_name);
        !st.ok()) {
      // Kept, the note files the cancellation again at the next sync, which finds nothing left.
      logging::LogError(st.error(), "could not drop the note of deleted queue " + stored_name,
                        logger_);
    }
  }
}

void Coordinator::syncQueue(const std::string& queue_name, const proto::Queue& queue,
                            const std::string& user_id,
                            const std::shared_ptr<database::Database>& db,
                            const std::vector<proto::Node>& nodes) {
  const bool mine = QueueOwner(user_id, queue_name, nodes) == config_.NodeId;
  const std::string& stored = queue.name();
  if (mine) {
    owned_queues_[user_id].insert(stored);
  } else if (auto o = owned_queues_.find(user_id); o != owned_queues_.end()) {
    // Its new owner takes care of it from now on, its deletion included.
    o->second.erase(stored);
    if (o->second.empty()) owned_queues_.erase(o);
  }
  if (queue.parallelism() <= 0) {
    logger_.Error().Msg("skip syncing queue " + queue_name + ", parallelism must be > 0");
    return;
  }
  const int live = liveConsumers(user_id, stored);
  switch (DecideQueueAction(mine, live, queue.paused(), queue.parallelism())) {
    case QueueAction::kNothing:
      return;
    case QueueAction::kStopAndRemove:
      stopAndRemove(user_id, stored);
      return;
    case QueueAction::kStart: {
      // A supervisor left registered has no live consumer; it is stopped before its
      // replacement starts, so that two never read the same stream.
      auto prev = stopAndRemove(user_id, stored);
      startConsumers(
          user_id, stored, queue.parallelism(), db,
          config_.SingleNodeMode ? std::chrono::nanoseconds(0) : config_.Delays.ConsumerStartDelay,
          prev);
      return;
    }
    case QueueAction::kRestart: {
      auto prev = stopAndRemove(user_id, stored);
      startConsumers(user_id, stored, queue.parallelism(), db,
                     config_.SingleNodeMode ? config_.Delays.ConsumerRestartDelaySingleNode
                                            : config_.Delays.ConsumerStartDelay,
                     prev);
      return;
    }
  }
}

int Coordinator::liveConsumers(const std::string& user_id, const std::string& queue_name) const {
  auto u = supervisors_.find(user_id);
  if (u == supervisors_.end()) return 0;
  auto q = u->second.find(queue_name);
  if (q == u->second.end()) return 0;
  // A supervisor still waiting out its start delay counts as fully live: replacing it at every
  // sync would restart the delay, and a node whose queues change more often than the delay
  // would never serve a new queue.
  if (!q->second->started->load()) return q->second->parallelism;
  return q->second->supervisor->LiveConsumersCount();
}

std::shared_future<void> Coordinator::stopAndRemove(const std::string& user_id,
                                                    const std::string& queue_name) {
  auto u = supervisors_.find(user_id);
  if (u == supervisors_.end()) return {};
  auto q = u->second.find(queue_name);
  if (q == u->second.end()) return {};
  std::shared_ptr<RunningSupervisor> s = q->second;
  u->second.erase(q);
  if (u->second.empty()) supervisors_.erase(u);
  s->Stop();
  return s->ended;
}

void Coordinator::startConsumers(const std::string& user_id, const std::string& queue_name,
                                 int32_t parallelism, const std::shared_ptr<database::Database>& db,
                                 std::chrono::nanoseconds delay, std::shared_future<void> after) {
  logging::Logger log =
      logger_.With({logging::Str("queueName", queue_name), logging::Str("userId", user_id)});
  auto [base_ctx, cancel] = util::context::WithCancel(util::context::Background());
  // Every command of the supervisor and its consumers is charged to the user.
  Context ctx = redistracker::ContextWithUserId(base_ctx, user_id);
  SupervisorParams params{
      user_id, queue_name, ns::OrderedQueueKey(user_id, queue_name), parallelism, db, cancel, log};
  std::unique_ptr<QueueSupervisor> made = config_.NewSupervisor
                                              ? config_.NewSupervisor(*this, params)
                                              : parts::NewSupervisor(*this, params);
  if (made == nullptr) {
    log.Error().Msg("failed to build queue supervisor");
    return;
  }
  auto running = std::make_shared<RunningSupervisor>();
  running->supervisor = std::move(made);
  running->cancel = cancel;
  running->parallelism = parallelism;
  std::weak_ptr<RunningSupervisor> asker = running;
  running->supervisor->SetRestartSupervisorFn([this, user_id, queue_name, parallelism, db, asker] {
    Context loop_ctx;
    {
      base::MutexLock lock(tasks_mu_);
      loop_ctx = startCtx_;
    }
    queueTasks_.Send(
        [this, user_id, queue_name, parallelism, db, asker] {
          auto u = supervisors_.find(user_id);
          if (u == supervisors_.end()) return;
          auto q = u->second.find(queue_name);
          if (q == u->second.end() || q->second->supervisor->LiveConsumersCount() == 0) return;
          // Only the registered supervisor restarts; one already replaced has been stopped.
          auto self = asker.lock();
          if (self == nullptr || q->second != self) return;
          self->Stop();
          startConsumers(user_id, queue_name, parallelism, db, std::chrono::nanoseconds(0),
                         self->ended);
          publishServed();
        },
        loop_ctx);
  });
  std::shared_ptr<QueueSupervisor> sup = running->supervisor;
  const bool single = config_.SingleNodeMode;
  auto done = std::make_shared<std::promise<void>>();
  running->ended = done->get_future().share();
  Go(
      [sup, ctx, delay, single, started = running->started, done, after] {
        if (after.valid()) after.wait_for(kPreviousSupervisorWait);
        if (ctx.SleepFor(std::chrono::duration_cast<util::context::Clock::duration>(delay))) {
          started->store(true);
          sup->Start(ctx, single);
        }
        done->set_value();
      },
      "zv-supervisor");
  supervisors_[user_id][queue_name] = std::move(running);
}

bool Coordinator::enqueueCancelQueue(const std::string& user_id, const std::string& queue_name) {
  if (BackgroundWorker_ == nullptr) return false;
  auto st = parts::EnqueueCancelQueue(*BackgroundWorker_, util::context::Background(), user_id,
                                      queue_name);
  if (!st.ok()) {
    logger_.Error()
        .Err(st.error())
        .Msg("failed to enqueue cancel_queue task for user " + user_id + " queue " + queue_name);
    return false;
  }
  return true;
}

void Coordinator::updateConsumerMetrics(const ConsumerCountMetric& total) {
  consumerCountMetrics_.totalCount.Store(std::make_shared<const ConsumerCountMetric>(total));
  for (const std::string& user_id : consumerCountMetrics_.userCounts.Keys()) {
    if (!supervisors_.count(user_id)) consumerCountMetrics_.userCounts.Remove(user_id);
  }
  for (const auto& [user_id, queues] : supervisors_) {
    ConsumerCountMetric c;
    for (const auto& [name, s] : queues) c.Add(s->parallelism, s->supervisor->Hibernated());
    consumerCountMetrics_.userCounts.Put(user_id, c);
  }
  publishServed();
}

void Coordinator::publishServed() {
  std::map<std::string, std::vector<std::string>> served;
  for (const auto& [user_id, queues] : supervisors_) {
    for (const auto& [name, s] : queues) served[user_id].push_back(name);
  }
  base::MutexLock lock(served_mu_);
  served_queues_ = std::move(served);
}

}  // namespace zolvex::coordinator
