#include "kv/engine/engine.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/scripting/registry.h"
#include "kv/shared/audit/audit.h"
#include "kv/store/encoding.h"

namespace kv::engine {

namespace {
// The audit log's directory under the data directory, and its record queue's capacity.
constexpr std::string_view kAuditDir = "audit-logs";
constexpr int64_t kAuditBacklog = 5000;

std::pair<int, Duration> nopOnPublish(Client*, std::string_view, std::string_view) {
  return {0, Duration(0)};
}
}  // namespace

void SessionLocker::WithWriteLock(std::string_view key, const std::function<void()>& fn) {
  s_.WithWriteLock(key, [&](shared::sync::locks::Locker&) { fn(); });
}

void SessionLocker::WithWriteLocks(const std::vector<std::string>& keys,
                                   const std::function<void()>& fn) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  s_.WithWriteLocks(views, [&](shared::sync::locks::Locker&) { fn(); });
}

RedisEngine::RedisEngine(std::string uid, EngineOptions options)
    : uid_(std::move(uid)),
      notifier_(options.NotifyFlags, std::move(options.PersistNotifyFlags),
                std::move(options.BroadcastNotifyFlags),
                [this](std::vector<util::notify::Notification>& n) { sendPurgeNotifications(n); }) {
}

RedisEngine::~RedisEngine() {
  Stop();
  if (periodic_.joinable()) {
    periodic_.request_stop();
    periodic_cv_.notify_all();
    periodic_.join();
  }
}

base::Result<std::unique_ptr<RedisEngine>> RedisEngine::New(std::string uid,
                                                            EngineOptions options) {
  // Options left unset get inert defaults, so the engine never checks for missing hooks on a
  // command's path; the configuration is validated before anything is opened.
  auto cfg = std::make_unique<engine::Config>(options.Config);
  cfg->SetDefaults();
  if (!options.OnPublish) options.OnPublish = nopOnPublish;
  if (!options.RuntimeInfo) options.RuntimeInfo = std::make_shared<NopRuntimeInfo>();
  if (!options.AclManager) {
    options.AclManager = acls::Manager::NewManager(
        acls::ManagerConfig::FromPassword("", cfg->Password, 0, "", false));
  }
  if (!options.PersistNotifyFlags) options.PersistNotifyFlags = [](uint32_t) { return base::Ok(); };
  if (!options.BroadcastNotifyFlags) options.BroadcastNotifyFlags = [](uint32_t) {};
  if (cfg->Readonly) spdlog::info("Redis engine will work in READONLY mode.");
  ZV_RETURN_IF_ERROR(cfg->validate());

  // The persistence service comes first: the keyspace writes through it and reads missing keys
  // from it (unless the configuration runs the keyspace without the write-behind queue).
  std::unique_ptr<RedisEngine> e(new RedisEngine(uid, options));
  // Until it is whole the engine counts as stopped: one dropped half-built (a store that does
  // not open) then has nothing to stop, and its destructor takes none of the locks set up below.
  e->run_state_.Store(RunState::kStopped);
  PersistenceOptions po;
  po.Config = cfg->PersistenceCfg;
  po.UpdateHandler = options.UpdateHandler;
  po.StartPaused = options.Paused;
  po.Logger = options.Logger ? options.Logger : spdlog::default_logger();
  po.HasFields = store::IsCollectionMetadata;
  if (cfg->PersistenceCfg.DBType != kDBTypeBTree) po.SizeEstimator = NewSmoothingSizeEstimator();
  auto persistence = PersistenceService::New(uid, std::move(po));
  if (!persistence.ok()) return persistence.error();
  e->persistence_ = std::move(*persistence);
  ResourceSizeInfo size = ResourceSizeOf(cfg->PersistenceCfg.ResourceSize);
  int parallelism = EffectiveParallelism(*cfg);
  cfg->StoreCfg.VectorWriteConcurrency = parallelism;
  store::PersistentStorage* storage = e->persistence_.get();
  store::PersistenceView* view = e->persistence_.get();
  if (cfg->WithoutPersistenceQueue) {
    storage = nullptr;
    view = nullptr;
  }
  e->store_ = std::make_unique<store::RedisDB>(storage, view, size.large, uid, cfg->StoreCfg);
  // Without a store behind it the keyspace is all there is: no key may leave memory, and a
  // stream keeps every entry in memory (its resident log), not only the recent ones.
  if (!storage) e->store_->SetResidentOnly(true);
  // Search index fills and rebuilds read the disk store.
  if (storage)
    e->store_->searchStore().SetDiskViewSource([raw = e.get()] { return raw->Database(); });
  e->keys_view_ = NewDiskKeys(*e);
  // Then the registries of the connections: subscriptions, MONITOR clients, pub/sub and the
  // MONITOR feed share one subscription registry and the command metrics.
  e->subscriptions_ = std::make_unique<clients::Subscriptions>();
  e->on_publish_ = std::move(options.OnPublish);
  e->acl_manager_ = std::move(options.AclManager);
  e->runtime_info_ = std::move(options.RuntimeInfo);
  e->locker_.Init(cfg->KeySlots > 0 ? cfg->KeySlots : size.slots, parallelism);
  e->config_.Store(std::move(cfg));
  e->monitor_manager_ =
      std::make_unique<clients::MonitorManager>(*e->subscriptions_, e->monitor_mode_);
  if (e->config_.Load()->Readonly) e->readonly_.Disable(ReadonlyMode::Configuration, "Config");
  e->metrics_ = std::make_unique<CmdMetrics>(commands::NumCommands() + 1);
  e->pubsub_ = std::make_unique<PubSubHub>(*e->subscriptions_, *e->metrics_, e->on_publish_);
  e->monitor_feed_ = std::make_unique<MonitorFeed>(*e->monitor_manager_, *e->metrics_,
                                                   e->on_publish_, e->monitor_mode_);
  e->lua_reg_ = std::make_unique<scripting::LuaRegistry>();
  e->lua_reg_->Init(e->config_.Load()->LuaConfig.MaxMemory,
                    e->config_.Load()->LuaConfig.CacheLimit);
  HandlerOf(0);  // builds the handler table before any client arrives
  // A paused engine opens its keyspace on its first command (Resume); a running one now.
  if (options.Paused) {
    e->run_state_.Store(RunState::kPaused);
  } else {
    e->run_state_.Store(RunState::kRunning);
    ZV_RETURN_IF_ERROR(e->store_->Init());
  }
  // The audit logger (and its directories) is made here, but it writes only once the engine
  // starts (Start): an engine that is built and never started records nothing.
  const engine::Config& c = *e->config_.Load();
  if (c.AuditLoggerCfg.Enabled) {
    shared::audit::Options ao;
    ao.Uid = e->uid_;
    ao.Dir = c.PersistenceCfg.Dir.empty() ? std::string(kAuditDir)
                                          : c.PersistenceCfg.Dir + "/" + std::string(kAuditDir);
    ao.Prefix = e->runtime_info_->Cluster().MemberId();
    ao.S3Bucket = c.AuditLoggerCfg.S3Bucket;
    ao.FileSize = c.AuditLoggerCfg.FileSize;
    ao.Backlog = kAuditBacklog;
    ao.Logger = (options.Logger ? options.Logger : spdlog::default_logger())->clone("Audit");
    e->audit_logger_ = std::make_unique<shared::audit::Logger>(std::move(ao));
  }
  return e;
}

base::Status RedisEngine::Reconfigure(const engine::Config& config) {
  auto cfg = std::make_unique<engine::Config>(config);
  ZV_RETURN_IF_ERROR(cfg->validate());
  if (cfg->Readonly) {
    readonly_.Disable(ReadonlyMode::Configuration, "Reconfiguration");
  } else {
    readonly_.Allow(ReadonlyMode::Configuration, "Reconfiguration");
  }
  auto old = config_.Load();
  if (old->PersistenceCfg.Dir != cfg->PersistenceCfg.Dir) {
    return base::Error("cannot change DB directory! Current: " + old->PersistenceCfg.Dir +
                       ", New: " + cfg->PersistenceCfg.Dir);
  }
  std::string old_type = old->PersistenceCfg.DBType;
  cfg->PersistenceCfg.SetDefaults();
  if (!old_type.empty() && cfg->PersistenceCfg.DBType != old_type) {
    return base::Error("cannot change DB type using reconfiguration! Current: " + old_type +
                       ", New: " + cfg->PersistenceCfg.DBType);
  }
  // The lock manager's slots are fixed when the engine is made.
  cfg->KeySlots = old->KeySlots;
  ZV_RETURN_IF_ERROR(persistence_->Reconfigure(cfg->PersistenceCfg));
  updateDiskPersistenceOptions(old->PersistenceCfg, cfg->PersistenceCfg);
  int parallelism = EffectiveParallelism(*cfg);
  if (parallelism != locker_.Parallelism()) {
    if (!locker_.SetParallelism({}, parallelism)) {
      spdlog::warn("Couldn't set parallelism to {}.", parallelism);
    }
  }
  cfg->StoreCfg.VectorWriteConcurrency = parallelism;
  store_->Reconfigure(cfg->StoreCfg);
  lua_reg_->SetMaxMemory(cfg->LuaConfig.MaxMemory);
  config_.Store(std::move(cfg));
  return base::Ok();
}

void RedisEngine::updateDiskPersistenceOptions(const PersistenceConfig& old_cfg,
                                               const PersistenceConfig& new_cfg) {
  bool size = old_cfg.ResourceSize != new_cfg.ResourceSize;
  bool compression = old_cfg.Compression != new_cfg.Compression;
  if (!size && !compression) return;
  std::string what = size && compression ? "disk resource size \"" + new_cfg.ResourceSize +
                                               "\" and compression \"" + new_cfg.Compression + "\""
                     : size ? "disk resource size \"" + new_cfg.ResourceSize + "\""
                            : "disk compression \"" + new_cfg.Compression + "\"";
  spdlog::info("Will pause engine to apply the new {}", what);
  auto begin = std::chrono::steady_clock::now();
  while (true) {
    bool paused = false;
    {
      auto& g = locker_.Global();
      g.Lock();
      for (int i = 0; i < 100 && !paused; ++i) {
        paused = pauseUnderLock();
        if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g.Unlock();
    }
    if (paused) {
      spdlog::info("Updated {}.", what);
      return;
    }
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(60)) {
      spdlog::warn("Couldn't update {}. Needs a pause or restart.", what);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    spdlog::info("Couldn't update {}. Will retry...", what);
  }
}

void RedisEngine::AddIdleResource(std::function<void()> release, std::function<void()> restore) {
  if (!release) release = [] {};
  if (!restore) restore = [] {};
  idle_resources_.emplace_back(std::move(release), std::move(restore));
}

store::Keys& RedisEngine::Keys() { return *keys_view_; }

}  // namespace kv::engine
