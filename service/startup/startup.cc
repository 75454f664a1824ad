/*
 * Builds a node's parts in dependency order and takes them down again. Run creates each part in
 * Parts, hands it to the parts that borrow it, and registers a closer for those that need
 * stopping; Shutdown runs the closers in reverse, so a part stops before what it uses. The admin
 * server starts early and receives the search client, the coordinator and the public API's figures
 * as they appear. StartPublicApi is a step of Run, or a later call by the owner when the
 * configuration defers it. When a step fails, the closers registered so far undo the start.
 */
#include "service/startup/startup.h"

#include "service/api/admin/admin.h"
#include "service/api/public/logs/logs.h"
#include "service/api/public/public.h"
#include "service/api/status/status.h"
#include "service/cluster/cluster.h"
#include "service/coordinator/coordinator.h"
#include "service/dlq/elasticsearch/elasticsearch_dlq.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/elasticsearch/client.h"
#include "service/janitor/janitor.h"
#include "service/memlimit/memlimit.h"
#include "service/notifier/notifier.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/publish/pipeline/pipeline.h"
#include "service/users/store.h"
#include "service/util/base64/base64.h"
#include "service/util/redisutil/redisutil.h"
#include "service/validation/url_validator.h"

namespace zolvex::startup {
namespace {

constexpr auto kCoordinatorDrain = std::chrono::seconds(10);
constexpr char kMetricsPath[] = "/metrics";
constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The admin API's searches of the in-progress index, sent through the node's Elasticsearch
// client (with its retry policy and credentials).
class ElasticsearchInProgressSearch : public api::admin::InProgressSearch {
 public:
  explicit ElasticsearchInProgressSearch(std::shared_ptr<elasticsearch::Client> c)
      : client_(std::move(c)) {}
  base::Result<api::admin::SearchResponse> Search(const util::context::Context& ctx,
                                                  const std::string& index,
                                                  const std::string& body) override {
    elasticsearch::Request req;
    req.method = "POST";
    req.segments = {index, "_search"};
    req.body = body;
    // Only a failed Perform becomes an error here. The HTTP status goes back unjudged beside the
    // body, so the caller has to look at it.
    auto r = client_->Perform(ctx, req);
    if (!r.ok()) return r.error();
    return api::admin::SearchResponse{r->status, std::move(r->body)};
  }

 private:
  std::shared_ptr<elasticsearch::Client> client_;
};

}  // namespace

// Members are destroyed from the last to the first, so a new member belongs below everything it
// points into. The std::thread members must have been joined by then, since destroying a joinable
// one ends the process; the closers do that.
struct Zolvex::Parts {
  util::context::Context memory_ctx, node_ctx;
  util::context::CancelFunc cancel_memory, cancel_node;
  std::jthread watcher;
  std::shared_ptr<redis::Client> consensus, user_store_client;
  std::shared_ptr<pool::PoolEvents> pool_events;
  std::unique_ptr<pool::Pool> pool;
  std::shared_ptr<notifier::ClusterNotifier> notifier;
  std::shared_ptr<cluster::Events> cluster_events;
  std::unique_ptr<cluster::Cluster> cluster;
  std::unique_ptr<users::Store> store;
  std::unique_ptr<janitor::Janitor> janitor;
  std::shared_ptr<elasticsearch::Client> es_client;
  std::shared_ptr<dlq::Dlq> dlq;
  // After everything it borrows, so that it is destroyed (and its threads joined) first.
  std::unique_ptr<coordinator::Coordinator> coordinator;
  std::optional<validation::URLValidator> validator;
  std::shared_ptr<api::publicapi::RedactedTokenService> admin_tokens;
  std::string log_server_token;
  std::unique_ptr<api::publicapi::Pipeline> pipeline;
  std::unique_ptr<api::publicapi::Public> public_api;
  std::thread public_thread;
  std::unique_ptr<api::status::Status> status;
  std::thread status_thread;
  // Destroyed first: its handlers borrow the coordinator and the public API.
  std::unique_ptr<api::admin::Admin> admin;
  std::thread admin_thread;
  Config cfg;
  bool public_started = false;
};

Zolvex::Zolvex() : parts_(std::make_unique<Parts>()) {}

Zolvex::~Zolvex() {
  // Covers a node dropped without a Shutdown call, including one whose start failed with no
  // partial to receive it: its threads must be joined before parts_ goes. A destructor cannot
  // return the error, so it is discarded.
  if (!shut_down_) (void)Shutdown();
}

// The order of calls is the shutdown order reversed: register a closer after those of the parts it
// relies on. The name appears in the log and in Shutdown's error.
void Zolvex::addCloser(std::string name, std::function<base::Status()> closer) {
  shutdown_.push_back(Closer{std::move(name), std::move(closer)});
}

std::vector<std::string> Zolvex::CloserNames() const {
  std::vector<std::string> out;
  for (const Closer& c : shutdown_) out.push_back(c.name);
  return out;
}

// These accessors dereference without a check, so they may be used only once Run has created the
// part; a node handed out after a failed start may lack it.
pool::Pool& Zolvex::Pool() const { return *parts_->pool; }
users::Store& Zolvex::UserStore() const { return *parts_->store; }
coordinator::Coordinator& Zolvex::Coordinator() const { return *parts_->coordinator; }

// Needs the pool, store, validator and coordinator in place. A call that fails leaves
// public_started false, so the owner can repeat it, for example after creating the user that
// brings the first database.
base::Status Zolvex::StartPublicApi() {
  Parts& p = *parts_;
  // A repeated call must stop here: assigning to public_thread while it is joinable would end the
  // process.
  if (p.public_started) return base::Ok();
  // The public API publishes through the pipeline's publisher over the whole pool; the pool
  // must hold a database by now (a user is given one when created).
  if (p.pool->Size() == 0) {
    return base::Error("failed to create public server: the pool has no database");
  }
  p.pipeline =
      std::make_unique<publish::pipeline::PublisherPipeline>(*p.store, *p.pool, *p.validator);
  api::publicapi::Config pc;
  pc.Addr = p.cfg.PublicAddr;
  pc.BodyLimit = p.cfg.BodyLimit;
  pc.HeaderLimit = p.cfg.HeaderLimit;
  pc.Threads = p.cfg.PublicThreads;
  pc.Logger = logger_;
  pc.UserStore = p.store.get();
  pc.Pipe = p.pipeline.get();
  pc.UrlValidator = *p.validator;
  pc.AdminTokens = p.admin_tokens;
  pc.Region = p.cfg.Region;
  // The DLQ, bulk-action and telemetry routes reach the coordinator's parts.
  coordinator::Coordinator& co = *p.coordinator;
  pc.Telemetry = &co.GetTelemetry();
  pc.Dlq = co.GetDlq().get();
  pc.BackgroundWorker = &co.GetBackgroundWorker();
  pc.EventServerClient = &co.EventServerClient();
  pc.NowMs = [&co] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(co.Now().time_since_epoch())
        .count();
  };
  // The log lists are answered by the log server; the public API forwards them through the
  // coordinator's client of it, within the user's log-query permits.
  std::shared_ptr<const elasticsearch::EventServerRestClient> log_client =
      co.SharedEventServerClient();
  users::Store* store = p.store.get();
  pool::Pool* pl = p.pool.get();
  redis::Client* user_client = p.user_store_client.get();
  // The handlers keep raw pointers to the store, pool and user client. That works because the
  // publicApi closer runs before those of the pool and the user store database, and Parts keeps
  // the objects until after Shutdown.
  pc.LogRoutes = [log_client, store, pl, user_client](api::publicapi::Public& pub,
                                                      api::server::Server& app) {
    api::publicapi::logs::Options o;
    o.permits = [store](const std::string& user_id) { return store->SemaphoreForEvents(user_id); };
    // Two databases are involved: the one the pool gives for this user, looked up on each call,
    // and the user store's. A failed lookup is returned as the error.
    o.pending_message_ids =
        [pl, user_client](const util::context::Context& ctx, const proto::User& user,
                          const std::string& queue) -> base::Result<std::vector<std::string>> {
      ZV_ASSIGN_OR_RETURN(auto db, pl->GetUserDatabase(user));
      return api::publicapi::logs::FetchPendingMessageIds(ctx, *user_client, db->RedisClient(),
                                                          user.id(), queue);
    };
    o.log_server = log_client;
    o.metrics = &pub.RequestMetrics();
    o.logger = pub.Log();
    api::publicapi::logs::RegisterLogRoutes(app, std::move(o));
  };
  auto api = api::publicapi::New(std::move(pc));
  if (!api.ok()) return api.error().Wrap("failed to create public server");
  p.public_api = std::move(*api);
  PublicAddress_ = p.public_api->Server().Addr();
  // The admin server is closed after the public API, so its callbacks may still use pub once that
  // has shut down. The publicApi closer therefore leaves the object allocated, and Parts destroys
  // admin first.
  if (p.admin) {
    api::publicapi::Public* pub = p.public_api.get();
    p.admin->SetRpsEnabledUsers(&pub->RpsEnabledUsers());
    p.admin->SetPublicApiMetrics([pub] {
      api::publicapi::PublicMetrics m = pub->Metrics();
      return api::admin::PublicApiMetrics{m.Server.open, m.Server.busy, m.SimpleLogHistogram,
                                          m.LogHistogram};
    });
  }
  logger_ = logger_.With({logging::Str("address", PublicAddress_)});
  p.public_thread = std::thread([this, &p] {
    if (auto st = p.public_api->Server().Start("public"); !st.ok()) {
      logger_.Error().Err(st.error()).Msg("failed to start public server");
    }
  });
  p.public_started = true;
  return base::Ok();
}

base::Status Zolvex::Shutdown() {
  // The flag is set before the closers run, so a later call does nothing and returns Ok even if
  // the first one reported errors.
  if (shut_down_) return base::Ok();
  shut_down_ = true;
  std::string notes;
  // A closer that fails does not stop the rest. If janitor fails with a and then pool with b, the
  // error reads janitor -> a,pool -> b.
  for (auto it = shutdown_.rbegin(); it != shutdown_.rend(); ++it) {
    logger_.Info().Msg("Shutting down service " + it->name);
    base::Status st = it->close();
    if (!st.ok()) notes += (notes.empty() ? "" : ",") + it->name + " -> " + st.error().Message();
  }
  if (notes.empty()) return base::Ok();
  return base::Error(notes);
}

// On success the caller owns the running node. On failure the error is returned and the half-built
// node goes to partial, with its started parts still running, for the caller to shut down; with a
// null partial it is shut down before Run returns.
base::Result<std::unique_ptr<Zolvex>> Run(Config cfg, std::unique_ptr<Zolvex>* partial) {
  std::unique_ptr<Zolvex> z(new Zolvex());
  // Threads and closers below keep this reference. It stays valid when z is moved to the caller,
  // since Parts is a separate heap object that the move does not relocate.
  Zolvex::Parts& p = *z->parts_;
  p.cfg = cfg;
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Zolvex>> {
    // The id is cleared before z is given away, and z must not be touched after a call of fail.
    // NodeId_ is otherwise set only as the last step, so a non-empty id means a complete start.
    z->NodeId_.clear();
    if (partial != nullptr) *partial = std::move(z);
    return e;
  };

  logging::Logger log = cfg.Logger.With(
      {logging::Str("nodeId", cfg.NodeId), logging::Str("nodeRunId", cfg.NodeRunId)});
  if (!cfg.PublicAddr.empty()) log = log.With({logging::Str("address", cfg.PublicAddr)});
  z->logger_ = log;
  log.Info().Msg("Starting Zolvex Server");

  // The allocator's default thread caches are sized for a few threads: with a node's hundred
  // and more, each would pass much of what it frees through the shared lists.
  memlimit::SizeThreadCaches();
  std::tie(p.memory_ctx, p.cancel_memory) = util::context::WithCancel(util::context::Background());
  log.Info().Msg("BaseDataDir: " + cfg.BaseDataDir);
  // Started after memory_ctx is set, because the thread reads it. The thread outlives Run, so cfg
  // and log are copied.
  p.watcher = std::jthread([&p, cfg, log] {
    memlimit::WatchUsage(p.memory_ctx, cfg.MemoryLimitPercentage, cfg.FetchLimitPercentage,
                         cfg.BaseDataDir, log);
  });
  // Registered first and so closed last: memory_ctx, which the Elasticsearch DLQ also receives,
  // stays live while the other closers run. The cancel has to precede the join, or the join would
  // wait for a loop that nobody has told to end.
  z->addCloser("watchUsage", [&p]() -> base::Status {
    p.cancel_memory();
    if (p.watcher.joinable()) p.watcher.join();
    return base::Ok();
  });

  p.admin_tokens =
      std::make_shared<api::publicapi::RedactedTokenService>(cfg.AdminUsername, cfg.AdminPassword);
  // In DevMode p.admin stays null, so each later use tests it. The token service above is built in
  // both cases because the public API takes it too.
  if (!cfg.DevMode) {
    api::admin::Config ac;
    ac.Addr = cfg.AdminAddr;
    ac.BodyLimit = cfg.BodyLimit;
    ac.HeaderLimit = cfg.HeaderLimit;
    ac.Logger = log;
    ac.Username = cfg.AdminUsername;
    ac.Password = cfg.AdminPassword;
    ac.BaseDataDir = cfg.BaseDataDir;
    ac.RedactedTokenService = p.admin_tokens;
    ac.Region = cfg.Region;
    ac.Version = cfg.Version;
    ac.Build = cfg.Build;
    auto admin = api::admin::Admin::New(std::move(ac));
    if (!admin.ok()) return fail(admin.error().Wrap("failed to create admin server"));
    p.admin = std::move(*admin);
    z->AdminAddress_ = p.admin->Server().Addr();
    p.admin_thread = std::thread([&p, log] {
      if (auto st = p.admin->Server().Start("admin"); !st.ok()) {
        log.Error().Err(st.error()).Msg("failed to start admin server");
      }
    });
    z->addCloser("adminApi", [&p]() -> base::Status {
      base::Status st = p.admin->Shutdown();
      if (p.admin_thread.joinable()) p.admin_thread.join();
      return st;
    });
  }

  log.Info()
      .Str("redisUrl", pool::RedactURL(cfg.ConsensusRedisUrl))
      .Msg("connecting to consensus db");
  auto consensus = redisutil::NewRedisClient(cfg.ConsensusRedisUrl, 0, cfg.ClientHook);
  if (!consensus.ok()) return fail(consensus.error());
  p.consensus = *consensus;
  // Closed after the pool and the notifier, which are registered later and use this client.
  z->addCloser("consensusDb", [&p]() -> base::Status {
    p.consensus->Close();
    return base::Ok();
  });

  p.pool_events = std::make_shared<pool::PoolEvents>(100);
  pool::Pool::Options po;
  po.consensus = p.consensus;
  po.events = p.pool_events;
  po.partitions_per_db = cfg.PartitionsPerDatabase;
  po.client_hook = cfg.ClientHook;
  po.logger = log;
  po.credentials = cfg.PoolCredentials;
  auto pool = pool::Pool::New(std::move(po));
  if (!pool.ok()) return fail(pool.error().Wrap("failed to create pool"));
  p.pool = std::move(*pool);
  z->addCloser("pool", [&p] { return p.pool->Shutdown(); });

  auto notifier = notifier::ClusterNotifier::New(
      p.consensus, cfg.SingleNodeMode ? std::chrono::seconds(1) : std::chrono::seconds(300), log);
  if (!notifier.ok()) return fail(notifier.error().Wrap("failed to create notifier"));
  p.notifier = std::move(*notifier);
  z->addCloser("notifier", [&p] { return p.notifier->Shutdown(); });

  log.Info()
      .Str("redisUrl", pool::RedactURL(cfg.UserStoreRedisUrl))
      .Msg("connecting to user store db");
  auto user_client = redisutil::NewRedisClient(cfg.UserStoreRedisUrl, 0, cfg.ClientHook);
  if (!user_client.ok()) return fail(user_client.error());
  p.user_store_client = *user_client;
  z->addCloser("userStoreDb", [&p]() -> base::Status {
    p.user_store_client->Close();
    return base::Ok();
  });

  auto validator =
      validation::URLValidator::New(cfg.AllowLocalEndpoints, cfg.HostBlacklist, cfg.CidrBlacklist);
  if (!validator.ok()) return fail(validator.error().Wrap("failed to create url validator"));
  p.validator = std::move(*validator);

  p.cluster_events = std::make_shared<cluster::Events>(100);
  auto cl = cluster::Cluster::New(p.consensus, log, cfg.NodeId, p.cluster_events,
                                  cfg.HearbeatInterval, std::chrono::nanoseconds(0));
  if (!cl.ok()) return fail(cl.error().Wrap("failed to create cluster"));
  p.cluster = std::move(*cl);

  auto store = users::Store::New(p.user_store_client, p.notifier, cfg.NodeId, log);
  if (!store.ok()) return fail(store.error().Wrap("failed to create user store"));
  p.store = std::move(*store);

  p.janitor = std::make_unique<janitor::Janitor>(*p.store, *p.pool, *p.notifier, log);
  if (!cfg.ElasticSearchAddr.empty()) {
    auto es = elasticsearch::Client::New({cfg.ElasticSearchAddr, cfg.ElasticSearchUsername,
                                          cfg.ElasticSearchPassword, cfg.ElasticSearchCAPath,
                                          cfg.ElasticSearchCertFingerprint});
    if (!es.ok()) return fail(es.error().Wrap("failed to create elastic search client"));
    p.es_client = std::move(*es);
    if (p.admin) {
      p.admin->SetElasticSearchClient(std::make_shared<ElasticsearchInProgressSearch>(p.es_client));
    }
  }
  // No step that can fail lies between the start and the closer, so a later failure still stops
  // the janitor while its store, pool and notifier are open.
  p.janitor->Start();
  z->addCloser("janitor", [&p] { return p.janitor->Shutdown(); });

  // The mode and the client must match: elasticsearch needs ElasticSearchAddr set, redis needs it
  // empty. Redis with an address fails the start, as does an empty or unknown mode.
  if (cfg.DlqMode == "elasticsearch") {
    if (!p.es_client) {
      return fail(
          base::Error("either provide elastic search credentials or enable redis mode for DLQ"));
    }
    auto d = dlq::elasticsearch::ElasticSearchDlq::New(p.memory_ctx, p.es_client,
                                                       cfg.ElasticSearchPrefix, log);
    if (!d.ok()) return fail(d.error().Wrap("failed to create elasticsearch dlq"));
    p.dlq = std::move(*d);
  } else if (cfg.DlqMode != "redis") {
    return fail(base::Error("dlq mode must be provided"));
  } else if (p.es_client) {
    return fail(base::Error("dlq mode cannot be redis when elasticsearch is connected"));
  } else {
    p.dlq = dlq::redis::NewRedis(*p.pool, log);
  }

  // A context apart from memory_ctx: the coordinator can end this one, since it receives
  // cancel_node as CancelFn, while memory_ctx lasts until the final closer.
  std::tie(p.node_ctx, p.cancel_node) = util::context::WithCancel(util::context::Background());
  p.store->StartInvalidation(p.node_ctx);
  // The user:password pair in base64, the form of HTTP Basic credentials. Base64 is reversible, so
  // the token must be kept out of logs like the password itself.
  p.log_server_token = util::base64::Encode(cfg.AdminUsername + ":" + cfg.AdminPassword);

  coordinator::Config cc;
  cc.NodeId = cfg.NodeId;
  cc.Region = cfg.Region;
  cc.Logger = log;
  cc.Pool = p.pool.get();
  cc.UserStore = p.store.get();
  cc.Dlq = p.dlq;
  cc.Cluster = p.cluster.get();
  cc.URLValidator = *p.validator;
  cc.ClusterEvents = p.cluster_events;
  cc.PoolEvents = p.pool_events;
  cc.QueueSyncEvents = p.notifier->SharedQueueEventsCh();
  cc.WorkerGoroutineLimit = static_cast<int>(cfg.WorkerTaskLimit);
  cc.BackgroundWorkerGoroutineLimit = static_cast<int>(cfg.BackgroundWorkerTaskLimit);
  cc.SingleNodeMode = cfg.SingleNodeMode;
  cc.EventsServerUrl = cfg.EventsServerUrl;
  cc.EventsServerToken = p.log_server_token;
  cc.HibernationTimeout = cfg.HibernationTimeout;
  cc.ElasticSearchPrefix = cfg.ElasticSearchPrefix;
  cc.ConsensusDb = p.consensus;
  cc.CancelFn = p.cancel_node;
  cc.NoBackgroundWorker = cfg.NoBackgroundWorker;
  cc.Delays.ConsumerStartDelay = cfg.ConsumerStartDelay;
  cc.Delays.QueueLagPollMin = cfg.QueueLagPollMin;
  cc.Delays.QueueLagPollSpread = cfg.QueueLagPollSpread;
  auto coord = coordinator::Coordinator::New(std::move(cc));
  if (!coord.ok()) return fail(coord.error().Wrap("failed to create coordinator"));
  p.coordinator = std::move(*coord);
  p.coordinator->Start(p.node_ctx);
  if (p.admin) p.admin->SetCoordinator(p.coordinator.get());
  // Shutdown stops the workers and ends the node's loops; the supervisors and the background
  // worker end on their own shortly after, and are given a moment so that the databases are
  // still open while they do.
  z->addCloser("coordinator", [&p, log]() -> base::Status {
    base::Status st = p.coordinator->Shutdown();
    if (!p.coordinator->Wait(kCoordinatorDrain)) {
      log.Warn().Msg("coordinator loops still running after the shutdown");
    }
    return st;
  });

  // Closed in its place among the closers even when the caller starts it later.
  z->addCloser("publicApi", [&p]() -> base::Status {
    // Null when the start was deferred and never made, or failed. This closer runs before the
    // coordinator's, because the routes borrow the coordinator.
    if (!p.public_api) return base::Ok();
    base::Status st = p.public_api->Shutdown();
    if (p.public_thread.joinable()) p.public_thread.join();
    return st;
  });
  // Without deferral an empty pool fails the whole start. With it, the owner must call
  // StartPublicApi once the first database exists.
  if (!cfg.DeferPublicApi) {
    if (auto st = z->StartPublicApi(); !st.ok()) return fail(st.error());
  }

  auto status = api::status::Status::New(cfg.StatusAddr, log);
  if (!status.ok()) return fail(status.error().Wrap("failed to create status server"));
  p.status = std::move(*status);
  z->StatusAddress_ = p.status->Server().Addr();
  // The node's own figures for scrapers, on the status port; users' figures are the admin
  // API's, which checks who asks.
  p.status->Server().Get(kMetricsPath, [&p, node = cfg.NodeId](api::server::Ctx& c) {
    auto m = p.coordinator->GetMetrics(util::context::Background(), false);
    if (!m.ok()) return c.SendString(500, m.error().Message());
    return c.SendString(200, coordinator::ToPrometheus(*m, node), kPrometheusContentType);
  });
  z->addCloser("statusApi", [&p]() -> base::Status {
    base::Status st = p.status->Shutdown();
    if (p.status_thread.joinable()) p.status_thread.join();
    return st;
  });
  p.status_thread = std::thread([&p, log] {
    if (auto st = p.status->Start(); !st.ok()) {
      log.Error().Err(st.error()).Msg("failed to start status server");
    }
  });

  z->NodeId_ = cfg.NodeId;
  return z;
}

}  // namespace zolvex::startup
