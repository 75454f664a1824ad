/*
 * Brings the log server up in stages and takes it down again. One cancelable context is shared by
 * the watcher threads, the connecting code, the manager and the periodic index cleanup, so a
 * single cancel reaches them all. NewEventServer gathers the connections, store, manager and HTTP
 * API in locals and hands them to the EventServer once the last step that can fail has passed.
 * From then on the EventServer owns them, and Shutdown, which the destructor also runs, ends the
 * serving before it cancels the context.
 */
#include "logserver/eventserver/eventserver.h"

#include <optional>

#include "logserver/db/elasticsearch/setup.h"
#include "service/memlimit/memlimit.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/profiler/profiler.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/workflow.pb.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::eventserver {

// The first record that fails to parse, resolve or connect fails the whole call, so a caller never
// gets a partly filled pool. pool_size applies to the pool clients alone; the other two are
// created with 0.
base::Result<Connections> ConnectZolvex(const ::zolvex::util::context::Context& ctx,
                                        const std::string& consensus_url,
                                        const std::string& user_store_url, int pool_size,
                                        const std::map<std::string, std::string>& credentials) {
  Connections c;
  ZV_ASSIGN_OR_RETURN(c.user_store, redisutil::NewRedisClient(user_store_url, 0));
  ZV_ASSIGN_OR_RETURN(c.consensus, redisutil::NewRedisClient(consensus_url, 0));
  redis::Cmd cmd = c.consensus->Do(ctx, {"HGETALL", std::string(ns::kPoolKey)});
  // A nil reply is let through and leaves the pool empty; any other error ends the call.
  if (cmd.Err() && !cmd.Err()->Is(redis::Nil())) return *cmd.Err();
  const auto& r = cmd.Value();
  // The reply is flat, field then value, and only the values are read: with 4 elements, i is 0 and
  // 2 and elements 1 and 3 are parsed. Comparing i + 1 with the size skips an empty reply and an
  // unpaired last element.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    proto::RedisConfig rc;
    ZV_RETURN_IF_ERROR(proto::Unmarshal(r.elements[i + 1].str, &rc));
    ZV_ASSIGN_OR_RETURN(std::string url, pool::ConnectURL(rc, credentials));
    ZV_ASSIGN_OR_RETURN(auto client, redisutil::NewRedisClient(url, pool_size));
    // Keyed by the id inside the record, not by the hash field; if two records carry the same id,
    // the later one replaces the earlier.
    c.pool[rc.id()] = std::move(client);
  }
  return c;
}

base::Result<std::unique_ptr<EventServer>> NewEventServer(Config config) {
  // Plain names, not a structured binding: the lambdas below capture them.
  auto with_cancel = ::zolvex::util::context::WithCancel(::zolvex::util::context::Background());
  auto ctx = with_cancel.first;
  auto cancel = with_cancel.second;
  logging::Logger log = config.Logger;
  log.Info().Msg("Starting Events Server");
  // Read-only mode overrides the configured percentage: with the default of 80 the watcher is
  // given 100 instead.
  int64_t fetch = config.ReadOnlyMode ? 100 : config.FetchLimitPercentage;
  std::vector<std::jthread> watchers;
  if (!config.BaseDataDir.empty()) {
    // The thread captures its own copy of config, so setting config.Store further down does not
    // touch what it reads.
    watchers.emplace_back([ctx, config, fetch, log] {
      memlimit::WatchUsage(ctx, config.MemoryLimitPercentage, fetch, config.BaseDataDir, log);
    });
    if (config.ProfilePeriod.count() > 0) {
      watchers.emplace_back([ctx, config, log] {
        profiler::WriteDebugProfilesPeriodically(ctx, config.BaseDataDir, config.ProfilePeriod,
                                                 log);
      });
    }
  }
  // Every failure from here on ends the watchers with the context.
  auto fail = [&cancel, &watchers](base::Error e) -> base::Result<std::unique_ptr<EventServer>> {
    // Must come before clear(), which joins the threads: their functions take no stop token, so
    // the context is what tells them to end.
    cancel();
    watchers.clear();
    return e;
  };
  auto conns = ConnectZolvex(ctx, config.ConsensusRedisUrl, config.UserStoreRedisUrl,
                             config.PoolSize, config.PoolCredentials);
  if (!conns.ok()) return fail(conns.error().Wrap("failed to connect Redis databases"));
  log.Info().Msg("connected to consensus db, user store db and " +
                 std::to_string(conns->pool.size()) + " pool database");
  std::optional<db::elasticsearch::Setup> es_setup;
  // A store handed in by the caller wins; the address is then ignored and es_setup stays empty,
  // which also skips the admin tools below.
  if (!config.Store && !config.ElasticSearch.address.empty()) {
    auto setup = db::elasticsearch::NewElasticsearchStore(ctx, config.ElasticSearch,
                                                          config.ElasticSearchPrefix, log);
    if (!setup.ok()) return fail(setup.error().Wrap("failed to set up elasticsearch store"));
    // Stored in config so that the check below and the manager's settings see it, and read before
    // *setup is moved from.
    config.Store = setup->store;
    es_setup = std::move(*setup);
  }
  if (!config.InMemoryStorageMode && !config.Store) {
    return fail(base::Error("failed to initialize server: elastic search connection is missing"));
  }
  manager::Config mc;
  mc.Logger = log;
  mc.BaseDir = config.BaseDataDir;
  mc.ZolvexCleanupFrequency = config.ZolvexCleanupFrequency;
  mc.ZolvexCleanupEnabled = config.ZolvexCleanupEnabled;
  mc.UsersSyncFrequency = config.UsersSyncFrequency;
  mc.SemaphoreLimit = config.SemaphoreLimit;
  mc.IndexCleanupEnabled = config.IndexCleanupEnabled;
  mc.IndexCleanupFrequency = config.IndexCleanupFrequency;
  mc.IndexCleanupRequestsPerSecond = config.IndexCleanupRequestsPerSecond;
  mc.IdleSleepMs = config.IdleSleepMs;
  mc.MaxFullBatchSleepMs = config.MaxFullBatchSleepMs;
  mc.MaxSmallerBatchSleepMs = config.MaxSmallerBatchSleepMs;
  mc.SleepAfterCleanupMs = config.SleepAfterCleanupMs;
  mc.MaxTrimSize = config.MaxTrimSize;
  mc.MaxRepeatCount = config.MaxRepeatCount;
  mc.ReadOnlyMode = config.ReadOnlyMode;
  mc.InMemoryStorageMode = config.InMemoryStorageMode;
  mc.Store = config.Store;
  mc.MemoryGate = memlimit::WaitForMemoryBelowFetchLimit;
  std::shared_ptr<redis::Client> consensus = conns->consensus;
  auto m = manager::Manager::New(conns->consensus, conns->user_store, std::move(conns->pool),
                                 std::move(mc));
  if (!m.ok()) return fail(m.error());
  if (es_setup) {
    // The admin routes act on this node's cleanup; the periodic pass runs on the writing side
    // only, switched and paced by the manager's settings.
    manager::Manager& mgr = **m;
    // These pointers aim at the manager's own fields, so the cleanup sees changes made there while
    // running. Moving the unique_ptr later does not change the manager's address.
    auto cleanup = db::elasticsearch::InstallAdminToolsFor(
        *es_setup, consensus, config.ElasticSearchPrefix,
        {&mgr.index_cleanup_enabled, &mgr.index_cleanup_frequency_ms,
         &mgr.index_cleanup_requests_per_second},
        log);
    if (!config.ReadOnlyMode) {
      watchers.emplace_back([ctx, cleanup] { cleanup->PeriodicIndexCleanup(ctx); });
    }
  }
  api::Config ac;
  ac.Addr = config.Addr;
  ac.Logger = log;
  ac.Username = config.Username;
  ac.Password = config.Password;
  ac.WithAdminEndpoints = config.WithAdminEndpoints;
  ac.DataDir = config.BaseDataDir;
  auto rest = api::Server::New(ac);
  if (!rest.ok()) return fail(rest.error());
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use.
  std::unique_ptr<EventServer> es(new EventServer());
  es->manager_ = std::move(*m);
  es->rest_ = std::move(*rest);
  es->cancel_ = cancel;
  es->watchers_ = std::move(watchers);
  // Started only after every step that can fail, so fail() never has to stop a running manager.
  es->manager_->Start(ctx);
  api::Server* rest_ptr = es->rest_.get();
  manager::Manager* mgr = es->manager_.get();
  // Captures plain pointers because es itself is returned to the caller. An error from Start is
  // only logged here, since NewEventServer may have returned by then.
  es->serving_ = std::jthread([rest_ptr, mgr, log] {
    if (auto st = rest_ptr->Start(mgr); !st.ok()) {
      log.Error().Err(st.error()).Msg("failed to event server server");
    }
  });
  return es;
}

void EventServer::Shutdown() {
  // Makes a second call harmless, such as the destructor's after an explicit Shutdown.
  if (shut_) return;
  shut_ = true;
  (void)rest_->Close();  // waits for the sessions and never fails
  // The serving thread holds a plain pointer to the manager, so it has to finish before manager_
  // is reset. Close comes first so that this join can return.
  if (serving_.joinable()) serving_.join();
  cancel_();
  manager_.reset();
  watchers_.clear();
}

EventServer::~EventServer() { Shutdown(); }

}  // namespace zolvex::logserver::eventserver
