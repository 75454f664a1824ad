/*
 * Follows users by giving each one with stream data a writer and two workers, all living under one
 * cancellable context per user. Start launches two loops: one finds users to follow or drop, the
 * other trims the streams of those followed. Wake-ups look in user_resources_ first and pass
 * unknown ids through sync_ch_ to the sync loop, which checks the user and its streams before
 * creating anything. Settings sit in atomics, so they can change while the loops run; new workers
 * read them at creation and running ones are told through UpdateWorkers.
 */
#include "logserver/manager/manager.h"

#include <set>

#include "logserver/db/memory/memory.h"
#include "logserver/util/util.h"
#include "service/logging/duration.h"
#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"
#include "service/users/store.h"
#include "service/util/redisutil/pipeline.h"

namespace zolvex::logserver::manager {

namespace {

using ::zolvex::util::context::Clock;

constexpr char kNoDatabase[] = "user has no database assigned, database id ";

// Queues the check of the user's two streams; `found` runs when either holds an entry.
void AddStreamDataCheck(const std::string& user_id, redisutil::Pipeline& p,
                        std::function<void()> found) {
  for (const std::string& key :
       {ns::EventsStreamKey(user_id), ns::WorkflowEventsStreamKey(user_id)}) {
    // From the lowest id to the highest, stopping at one entry, so the check costs the same
    // however long the stream is. A missing stream gives an empty array and counts as no data.
    redis::Cmd* c = p.Do({"XRANGE", key, "-", "+", "COUNT", "1"});
    // `found` is copied into the handler because the handler runs when the pipeline is executed,
    // after this function has returned. With entries in both streams it runs twice, so callers
    // must tolerate that.
    p.Add(c, [found](redis::Cmd& cmd) -> base::Status {
      if (cmd.Err() && !cmd.Err()->Is(redis::Nil())) return *cmd.Err();
      const auto& r = cmd.Value();
      if (r.type == redis::Reply::Type::kArray && !r.elements.empty()) found();
      return base::Ok();
    });
  }
}

}  // namespace

base::Result<std::unique_ptr<Manager>> Manager::New(std::shared_ptr<redis::Client> consensus,
                                                    std::shared_ptr<redis::Client> user_store,
                                                    Pool pool, Config config) {
  std::unique_ptr<Manager> m(new Manager());
  m->consensus_ = std::move(consensus);
  m->user_store_ = std::move(user_store);
  m->pool_ = std::move(pool);
  m->logger_ = config.Logger;
  m->limiter_ = std::make_shared<limiter::Limiter>(config.SemaphoreLimit);
  // A store handed in wins over the in-memory flag. With neither, db_ stays null and SyncUser
  // refuses every user, while the rest of the manager still works.
  if (config.Store) {
    m->db_ = config.Store;
  } else if (config.InMemoryStorageMode) {
    m->db_ = std::make_shared<db::memory::DB>();
  }
  // True only for the memory store made above. A config with a Store and InMemoryStorageMode left
  // at its default of true gives false here, so writers still get the latency tracker.
  m->in_memory_ = config.InMemoryStorageMode && !config.Store;
  m->users_sync_frequency_ = config.UsersSyncFrequency;
  m->zolvex_cleanup_enabled.store(config.ZolvexCleanupEnabled);
  m->zolvex_cleanup_frequency_ms.store(config.ZolvexCleanupFrequency.count());
  m->index_cleanup_enabled.store(config.IndexCleanupEnabled);
  m->index_cleanup_frequency_ms.store(config.IndexCleanupFrequency.count());
  m->index_cleanup_requests_per_second.store(config.IndexCleanupRequestsPerSecond);
  m->idle_sleep_ms_.store(config.IdleSleepMs);
  m->max_full_batch_sleep_ms_.store(config.MaxFullBatchSleepMs);
  m->max_smaller_batch_sleep_ms_.store(config.MaxSmallerBatchSleepMs);
  m->sleep_after_cleanup_ms_.store(config.SleepAfterCleanupMs);
  m->max_trim_size_.store(config.MaxTrimSize);
  m->max_repeat_count_.store(config.MaxRepeatCount);
  m->read_only_.store(config.ReadOnlyMode);
  m->memory_gate_ = std::move(config.MemoryGate);
  m->latency_ = std::make_shared<writer::LatencyTracker>();
  return m;
}

// Ends the loops first and joins them, so that neither is still adding or using users' resources
// when the remaining users are cancelled. The joins also keep the loops from touching members that
// are being destroyed.
Manager::~Manager() {
  cancel_();
  if (sync_task_.joinable()) sync_task_.join();
  if (cleanup_task_.joinable()) cleanup_task_.join();
  std::vector<std::shared_ptr<UserResources>> all;
  user_resources_.Range([&](const std::string&, const std::shared_ptr<UserResources>& r) {
    all.push_back(r);
    return true;
  });
  for (auto& r : all) r->cancel();
}

void Manager::Start(const Context& ctx) {
  logger_.Info().Msg("starting manager");
  auto [c, cancel] = ::zolvex::util::context::WithCancel(ctx);
  // Set before the tasks are created, since both lambdas read ctx_ from their own threads.
  ctx_ = c;
  cancel_ = cancel;
  latency_->Start(ctx_);
  // Without the sync task no user is ever picked up from the loops, which is why the wake-up
  // methods don't queue ids in this mode.
  if (read_only_.load()) return;
  sync_task_ = std::jthread([this] { PeriodicSync(ctx_); });
  cleanup_task_ = std::jthread([this] { PeriodicStreamCleanup(ctx_); });
}

worker::Config Manager::WorkerConfig() const {
  return worker::Config{idle_sleep_ms_.load(),
                        max_full_batch_sleep_ms_.load(),
                        max_smaller_batch_sleep_ms_.load(),
                        sleep_after_cleanup_ms_.load(),
                        max_trim_size_.load(),
                        max_repeat_count_.load()};
}

// Serves on-demand requests between full syncs. The wait ends in one of three ways: the context is
// done, an id arrived, or the deadline passed and a full sync is due.
void Manager::PeriodicSync(Context ctx) {
  logger_.Info().Msg("manager sync task started");
  SyncUsers(ctx);
  auto next = Clock::now() + users_sync_frequency_;
  while (true) {
    auto [timed, cancel] = ::zolvex::util::context::WithDeadline(ctx, next);
    auto user = sync_ch_.Receive(timed);
    cancel();
    // Tested before the result is used: an empty result means a due sync only if the parent
    // context is still alive.
    if (ctx.Done()) break;
    if (user) {
      SyncForUser(ctx, *user);
      // `next` is left alone, so requests can't push the full sync back. With a 60 s period and a
      // request 20 s in, the following wait is for the remaining 40 s.
      continue;
    }
    SyncUsers(ctx);
    // Counted from the end of the sync: one that takes 5 s with a 60 s period starts again 65 s
    // after its last start.
    next = Clock::now() + users_sync_frequency_;
  }
  CloseConnections();
  logger_.Info().Msg("manager sync task exited");
}

void Manager::CloseConnections() {
  logger_.Info().Msg("Stopping manager");
  std::vector<std::shared_ptr<UserResources>> all;
  user_resources_.Range([&](const std::string&, const std::shared_ptr<UserResources>& r) {
    all.push_back(r);
    return true;
  });
  // The readers end with their contexts before their connections go.
  for (auto& r : all) r->cancel();
  for (auto& [id, c] : pool_) c->Close();
  if (consensus_) consensus_->Close();
  if (user_store_) user_store_->Close();
  logger_.Info().Msg("stopped manager");
}

// Batches the stream checks into one pipeline per database instead of a round trip per user. A
// user whose database is not in the pool is logged and left out, so SyncUsers treats it as gone
// and stops its workers if it had any.
base::Result<std::vector<proto::User>> Manager::ListUsersWithStreamData(const Context& ctx) {
  auto users = users::ListUsers(ctx, *user_store_);
  if (!users.ok()) return users.error();
  std::map<std::string, redisutil::Pipeline> pipes;
  std::vector<proto::User> out;
  auto found = std::make_shared<std::vector<const proto::User*>>();
  for (const auto& [id, user] : *users) {
    auto c = pool_.find(user.databaseid());
    if (c == pool_.end()) {
      logger_.Error().Str("userId", id).Msg(kNoDatabase + user.databaseid());
      continue;
    }
    auto p = pipes.find(user.databaseid());
    if (p == pipes.end()) {
      p = pipes.emplace(user.databaseid(), redisutil::Pipeline(c->second->Pipeline())).first;
    }
    // Points into `users`, which must stay alive and unchanged until the copies are made at the
    // end.
    const proto::User* u = &user;
    // One flag per user, shared by the handlers of both streams, so a user with entries in both is
    // listed once.
    auto guard = std::make_shared<bool>(false);
    AddStreamDataCheck(id, p->second, [found, u, guard] {
      if (!*guard) {
        *guard = true;
        found->push_back(u);
      }
    });
  }
  // The first failing pipeline fails the whole listing. A partial list would make SyncUsers drop
  // users whose database merely didn't answer.
  for (auto& [id, p] : pipes) ZV_RETURN_IF_ERROR(p.Exec(ctx));
  for (const proto::User* u : *found) out.push_back(*u);
  return out;
}

void Manager::SyncUsers(const Context& ctx) {
  logger_.Info().Msg("syncing users");
  auto start = Clock::now();
  auto listed = ListUsersWithStreamData(ctx);
  if (!listed.ok()) {
    logger_.Error().Err(listed.error()).Msg("failed to fetch users to sync");
    // Returning here keeps the current users running; going on with an empty list would delete
    // them all.
    return;
  }
  std::set<std::string> ids;
  for (const auto& u : *listed) {
    // Added before the attempt to sync, so the set holds everyone who qualifies. A user whose
    // SyncUser fails gets no resources and is tried again in the next full sync.
    ids.insert(u.id());
    if (user_resources_.Contains(u.id())) continue;
    if (auto st = SyncUser(ctx, u, false); !st.ok()) {
      logger_.Error().Err(st.error()).Str("userId", u.id()).Msg("failed to sync user");
    }
  }
  // Ids are gathered first and removed afterwards, so the map isn't modified from within its own
  // walk.
  std::vector<std::string> gone;
  user_resources_.Range([&](const std::string& id, const std::shared_ptr<UserResources>&) {
    if (!ids.contains(id)) gone.push_back(id);
    return true;
  });
  for (const auto& id : gone) {
    logger_.Info().Msg("deleting user " + id);
    // Cancelling ends the context that the user's writer and both workers were started with.
    // Holders of a shared pointer to them can still use the objects.
    if (auto r = user_resources_.LoadAndDelete(id)) (*r)->cancel();
  }
  logger_.Info().Msg("finished sync users in " + logging::FormatDuration(Clock::now() - start));
}

// Repeats for one user the checks the full sync makes, because the id comes from a query and may
// be unknown or have no entries.
void Manager::SyncForUser(const Context& ctx, const std::string& user_id) {
  logger_.Info().Str("userId", user_id).Msg("syncing for user");
  // Several queries can ask for the same user before the first request is handled; the later ones
  // stop here, so no second set of workers is started.
  if (user_resources_.Contains(user_id)) {
    logger_.Info().Str("userId", user_id).Msg("user already exists");
    return;
  }
  auto user = users::GetUser(ctx, *user_store_, user_id);
  if (!user.ok()) {
    logger_.Error().Err(user.error()).Str("userId", user_id).Msg("failed to fetch users to sync");
    return;
  }
  // A successful lookup can still carry a null user, which means there is no such user.
  if (*user == nullptr) {
    logger_.Info().Str("userId", user_id).Msg("user not found");
    return;
  }
  const proto::User& u = **user;
  auto c = pool_.find(u.databaseid());
  if (c == pool_.end()) {
    logger_.Error()
        .Err(base::Error(kNoDatabase + u.databaseid()))
        .Str("userId", user_id)
        .Msg("failed to check user streams");
    return;
  }
  bool has_data = false;
  redisutil::Pipeline p(c->second->Pipeline());
  // Capturing the local by reference works because the handlers run inside Exec below, and setting
  // the flag twice does no harm.
  AddStreamDataCheck(user_id, p, [&has_data] { has_data = true; });
  if (auto st = p.Exec(ctx); !st.ok()) {
    logger_.Error().Err(st.error()).Str("userId", user_id).Msg("failed to check user streams");
    return;
  }
  if (!has_data) {
    logger_.Info().Str("userId", user_id).Msg("user has no stream data");
    return;
  }
  logger_.Info().Str("userId", user_id).Msg("user found");
  if (auto st = SyncUser(ctx, u, true); !st.ok()) {
    logger_.Error().Err(st.error()).Str("userId", user_id).Msg("failed to sync user");
  }
}

// Builds and starts everything for one user. Both preconditions, a known database and a store, are
// checked before anything is created, so a failure leaves nothing behind.
base::Status Manager::SyncUser(const Context& ctx, const proto::User& user, bool on_demand) {
  auto c = pool_.find(user.databaseid());
  if (c == pool_.end()) return base::Error("couldn't find database assigned to user");
  if (!db_) {
    return base::Error(
        "elasticsearch client not initialized, elasticsearch writer will not be created");
  }
  if (auto e = logger_.Debug(); e.Enabled()) {
    e.Str("userId", user.id()).Msg("user resources not found, creating a new one");
  }
  // A child of the loop's context: stopping the manager ends every user, while `cancel` ends just
  // this one.
  auto [uctx, cancel] = ::zolvex::util::context::WithCancel(ctx);
  auto res = std::make_shared<UserResources>();
  res->cancel = cancel;
  res->writer =
      std::make_shared<writer::Writer>(user.id(), db_, in_memory_ ? nullptr : latency_, logger_);
  worker::Deps deps;
  deps.user_id = user.id();
  deps.database_id = user.databaseid();
  deps.redis = c->second;
  deps.writer = res->writer;
  // The same limiter goes to all workers, which makes its limit count per database and not per
  // user.
  deps.limiter = limiter_;
  deps.logger = logger_;
  deps.config = WorkerConfig();
  deps.memory_gate = memory_gate_;
  // Users found by the periodic sync ask for a delayed start; a user someone is querying right now
  // does not.
  deps.start_delay = !on_demand;
  res->zolvex_worker = worker::NewZolvexWorker(deps);
  res->workflow_worker = worker::NewWorkflowWorker(deps);
  res->writer->Start(uctx);
  res->zolvex_worker->Start(uctx);
  res->workflow_worker->Start(uctx);
  // Stored last, so other threads find only resources whose writer and workers have been started.
  user_resources_.Store(user.id(), res);
  return base::Ok();
}

void Manager::TryWakeupZolvexWorker(const std::string& user_id) {
  if (auto r = user_resources_.Load(user_id)) {
    (*r)->zolvex_worker->Wakeup();
    return;
  }
  // The result is ignored, so the caller never learns whether the request was taken. A lost one is
  // made up for by the next query or full sync.
  if (!read_only_.load()) sync_ch_.TrySend(user_id);
}

void Manager::TryWakeupWorkflowWorker(const std::string& user_id) {
  if (auto r = user_resources_.Load(user_id)) {
    (*r)->workflow_worker->Wakeup();
    return;
  }
  if (!read_only_.load()) sync_ch_.TrySend(user_id);
}

std::pair<std::shared_ptr<worker::BaseWorker>, std::shared_ptr<worker::BaseWorker>> Manager::Worker(
    const std::string& user_id) {
  if (auto r = user_resources_.Load(user_id)) return {(*r)->zolvex_worker, (*r)->workflow_worker};
  return {nullptr, nullptr};
}

std::shared_ptr<writer::Writer> Manager::Writer(const std::string& user_id) {
  if (auto r = user_resources_.Load(user_id)) return (*r)->writer;
  return nullptr;
}

// Saves the settings before walking the users, so workers created later start with them too; the
// walk then reaches those already running.
void Manager::UpdateWorkers(const worker::Config& c) {
  idle_sleep_ms_.store(c.IdleSleepMs);
  max_full_batch_sleep_ms_.store(c.MaxFullBatchSleepMs);
  max_smaller_batch_sleep_ms_.store(c.MaxSmallerBatchSleepMs);
  sleep_after_cleanup_ms_.store(c.SleepAfterCleanupMs);
  max_trim_size_.store(c.MaxTrimSize);
  max_repeat_count_.store(c.MaxRepeatCount);
  user_resources_.Range([&](const std::string&, const std::shared_ptr<UserResources>& r) {
    r->zolvex_worker->Update(c);
    r->workflow_worker->Update(c);
    return true;
  });
}

Config Manager::GetConfig() const {
  Config c;
  c.ZolvexCleanupFrequency = std::chrono::milliseconds(zolvex_cleanup_frequency_ms.load());
  c.ZolvexCleanupEnabled = zolvex_cleanup_enabled.load();
  c.UsersSyncFrequency = users_sync_frequency_;
  // Read from the limiter, so it shows later updates and the minimum: a configured 0 is reported
  // as 1.
  c.SemaphoreLimit = limiter_->Permits();
  c.IndexCleanupEnabled = index_cleanup_enabled.load();
  c.IndexCleanupFrequency = std::chrono::milliseconds(index_cleanup_frequency_ms.load());
  c.IndexCleanupRequestsPerSecond = index_cleanup_requests_per_second.load();
  c.IdleSleepMs = idle_sleep_ms_.load();
  c.MaxFullBatchSleepMs = max_full_batch_sleep_ms_.load();
  c.MaxSmallerBatchSleepMs = max_smaller_batch_sleep_ms_.load();
  c.SleepAfterCleanupMs = sleep_after_cleanup_ms_.load();
  c.MaxTrimSize = max_trim_size_.load();
  c.MaxRepeatCount = max_repeat_count_.load();
  c.ReadOnlyMode = read_only_.load();
  c.InMemoryStorageMode = false;
  return c;
}

manager::Metrics Manager::GetMetrics() const {
  manager::Metrics m;
  int64_t users = 0;
  user_resources_.Range([&](const std::string&, const std::shared_ptr<UserResources>&) {
    ++users;
    return true;
  });
  m.UserCount = users;
  m.PoolDBCount = static_cast<int64_t>(pool_.size());
  auto stats = [](const redis::Client& c) {
    auto s = c.Stats();
    ClientMetrics cm;
    cm.PoolHits = static_cast<uint32_t>(s.Hits);
    cm.PoolMisses = static_cast<uint32_t>(s.Misses);
    cm.PoolTimeouts = static_cast<uint32_t>(s.Timeouts);
    cm.PoolMaxSize = static_cast<uint32_t>(c.Opts().PoolSize);
    cm.PoolTotalConns = s.TotalConns;
    cm.PoolIdleConns = s.IdleConns;
    cm.PoolStaleConns = s.StaleConns;
    return cm;
  };
  // The two fixed names share one map with the pool's database ids.
  if (user_store_) m.ClientStats["userStoreDatabase"] = stats(*user_store_);
  if (consensus_) m.ClientStats["consensusDatabase"] = stats(*consensus_);
  for (const auto& [id, c] : pool_) m.ClientStats[id] = stats(*c);
  m.LimiterMetrics = limiter_->Metrics();
  m.ElasticSearchLatencyTracker = latency_->Metrics();
  return m;
}

void Manager::PeriodicStreamCleanup(Context ctx) {
  logger_.Info().Msg("stream cleanup thread started");
  // The period is loaded anew each round, so a change applies from the next sleep, not the current
  // one. The first pass comes after a full period, and SleepFor returning false ends the loop.
  while (ctx.SleepFor(std::chrono::milliseconds(zolvex_cleanup_frequency_ms.load()))) {
    if (zolvex_cleanup_enabled.load()) {
      CleanupStreams(ctx);
    } else {
      logger_.Info().Msg("skipped stream cleanup in read-only mode");
    }
  }
  logger_.Info().Msg("stream cleanup thread exited");
}

void Manager::CleanupStreams(const Context& ctx) {
  int64_t leak = 0, workflow_leak = 0;
  // The copied pointers keep each user's workers alive through this slow pass, even if the sync
  // task drops the user meanwhile.
  std::vector<std::shared_ptr<UserResources>> all;
  user_resources_.Range([&](const std::string&, const std::shared_ptr<UserResources>& r) {
    all.push_back(r);
    return true;
  });
  for (auto& r : all) {
    for (auto* w : {r->zolvex_worker.get(), r->workflow_worker.get()}) {
      if (ctx.Done()) return;
      // Streams with nothing removed skip both the size query and the pause, so the logged totals
      // cover only streams trimmed in this pass.
      if (w->Cleanup(ctx) < 1) continue;
      if (auto size = w->Size(ctx); size.ok()) {
        (w == r->zolvex_worker.get() ? leak : workflow_leak) += *size;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(util::WithJitter(sleep_after_cleanup_ms_.load(), 0.5)));
    }
  }
  logger_.Info().Msg("stream cleanup thread finished, leak size " + std::to_string(leak) +
                     ", workflow leak size " + std::to_string(workflow_leak));
}

}  // namespace zolvex::logserver::manager
