/*
 * Builds a server from one options record, then starts, reconfigures, measures and stops it.
 * NewServerWithOptions settles data directory, identity, users, engine and network server in that
 * order, since each step needs results of earlier ones, and a failing step returns its error. The
 * engine asks about its surroundings through an adapter that is created before the server exists
 * and is attached to it at the very end. Configuration is read as a whole snapshot, which
 * Reconfigure replaces; the metrics calls gather from, or pass on to, the engine, its store and
 * the network server.
 */
#include "kv/server.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kv/server_info.h"

namespace kv {

namespace {

const std::string& PoolId() {
  // The environment is read once, on the first call; a later change of the variable is not seen.
  // An unset variable gives the empty string.
  static const std::string id = [] {
    const char* v = std::getenv("REDIS_POOL_ID");
    return std::string(v ? v : "");
  }();
  return id;
}

// Checks the form only: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. The all-zero UUID passes, which is why the caller refuses it separately.
bool ValidUuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The engine's view of the server around it.
class RuntimeInfo final : public engine::ServerRuntimeInfo, public engine::ClusterRuntimeInfo {
 public:
  // The engine takes this object in its options, before there is a Server to ask, so it starts
  // with the cluster source alone and answers 0 or empty for the rest until Attach.
  explicit RuntimeInfo(std::shared_ptr<engine::ClusterRuntimeInfo> cluster)
      : cluster_(std::move(cluster)) {}
  // The pointer is not owned and does not keep the server alive.
  void Attach(Server* s) { server_.store(s); }

  std::string ClientInfo(int64_t id) override {
    // Loaded once into a local, so the null test and the use see the same pointer even if Attach
    // runs in between.
    Server* s = server_.load();
    return s ? s->TcpServer().ClientInfo(id) : "";
  }
  std::vector<std::string> ClientInfos() override {
    Server* s = server_.load();
    return s ? s->TcpServer().ClientInfos() : std::vector<std::string>{};
  }
  // One object implements both interfaces; the cluster questions are passed on to cluster_ below.
  engine::ClusterRuntimeInfo& Cluster() override { return *this; }
  int CommandsPerSec() override {
    Server* s = server_.load();
    return s ? static_cast<int>(s->TcpServer().RequestsPerSec()) : 0;
  }
  int CurrentClients() override {
    Server* s = server_.load();
    return s ? static_cast<int>(s->TcpServer().CurrentClients()) : 0;
  }
  int EvictedClients() override {
    Server* s = server_.load();
    return s ? static_cast<int>(s->TcpServer().EvictedClients()) : 0;
  }
  int TotalClients() override {
    Server* s = server_.load();
    return s ? static_cast<int>(s->TcpServer().TotalClients()) : 0;
  }
  int MaxClients() override {
    return Cfg([](const Config& c) { return c.TcpConfig.MaxClients; });
  }
  int MaxCommandsPerSec() override {
    return Cfg([](const Config& c) { return c.TcpConfig.MaxRequestsPerSec; });
  }
  int64_t MaxDataSize() override {
    return Bytes([](const Config& c) {
      return static_cast<int64_t>(c.EngineConfig.PersistenceCfg.DiskThreshold);
    });
  }
  int64_t MemoryThreshold() override {
    return Bytes([](const Config& c) {
      return static_cast<int64_t>(c.EngineConfig.StoreCfg.MemoryThreshold);
    });
  }
  std::vector<std::string> ClusterInfo() override { return cluster_->ClusterInfo(); }
  std::string MemberId() override { return cluster_->MemberId(); }
  std::vector<uint64_t> ReplicaSequences() override { return cluster_->ReplicaSequences(); }

 private:
  // A setting of the running server's configuration (0 before it runs). Byte counts are
  // reported whole: limits of several GiB do not fit an int.
  template <typename F>
  int64_t Bytes(F&& f) {
    // Config() returns a copy of the current snapshot, which lives until the end of this
    // expression, so f may read from it. A reconfigured limit therefore shows on the next call.
    Server* s = server_.load();
    return s ? static_cast<int64_t>(f(s->Config())) : 0;
  }
  // The same, as an int: a count, capped at the largest int.
  template <typename F>
  int Cfg(F&& f) {
    // The cap is applied before the narrowing cast: a setting of 3000000000 is reported as
    // 2147483647 instead of wrapping to a negative number.
    return static_cast<int>(std::min<int64_t>(Bytes(std::forward<F>(f)), INT32_MAX));
  }
  // Not null: NewServerWithOptions puts a NopRuntimeInfo here when the options bring no cluster.
  std::shared_ptr<engine::ClusterRuntimeInfo> cluster_;
  std::atomic<Server*> server_{nullptr};
};

errors::PlatformCode PlatformOf(const kv::Config& config) {
  for (const auto& [k, v] : config.Metadata) {
    // rfind with position 0 can match only at the start of the key, so a key holding the word
    // further along does not count. The value is ignored and case matters.
    if (k.rfind("quorvan", 0) == 0) return errors::kQuorvanPlatform;
  }
  return errors::kDefaultPlatform;
}

base::Result<std::unique_ptr<Server>> Server::NewServerWithOptions(ServerOptions options) {
  kv::Config cfg = options.Config;
  // Defaults are filled in first, so the engine, the network server and the stored snapshot all
  // start from the same completed settings.
  cfg.SetDefaults();
  std::shared_ptr<spdlog::logger> logger = options.Logger;
  if (!logger) {
    // The sink is shared by the default loggers of all servers in the process, so their lines go
    // through one lock.
    static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    logger = std::make_shared<spdlog::logger>("RedisServer", sink);
  }

  const std::string dir = cfg.EngineConfig.PersistenceCfg.Dir;
  if (!dir.empty()) {
    std::error_code ec;
    // A directory that already exists is no error; its mode is then set to owner-only just like
    // that of a new one.
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Error("mkdir " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }

  // A record already in the directory wins over cfg.UUID, so the checks below look at info->Uid,
  // which may come from the configuration, the file or the random generator.
  auto info = ReadServerInfo(cfg.UUID, dir);
  if (!info.ok()) {
    return base::Error("failed to read or persist server info file. error", info.error());
  }
  if (!ValidUuidText(info->Uid)) {
    return base::Error("failed to parse server uid. error", base::Error("invalid UUID format"));
  }
  if (info->Uid == "00000000-0000-0000-0000-000000000000") {
    return base::Error("invalid server uid: " + info->Uid);
  }
  std::string uid = info->Uid;
  // Lowercased so that ID() has one spelling; the record in `info` keeps the spelling it was read
  // with.
  for (char& c : uid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto cluster = options.ClusterRuntime;
  if (!cluster) cluster = std::make_shared<engine::NopRuntimeInfo>();
  auto runtime = std::make_shared<RuntimeInfo>(cluster);

  // The engine's hooks.
  engine::EngineOptions eo;
  eo.Config = cfg.EngineConfig;
  eo.Logger = logger;
  eo.UpdateHandler = options.Engine.UpdateHandler;
  if (!eo.UpdateHandler) eo.UpdateHandler = std::make_shared<record::NopUpdateHandler>();
  eo.AclManager = options.Engine.AclManager;
  // A manager given in the options makes the passwords here irrelevant. Otherwise a plain password
  // wins over hashes, and having neither is an error, so no server is built without credentials or
  // a manager.
  if (!eo.AclManager) {
    const std::string& dir = cfg.EngineConfig.PersistenceCfg.Dir;
    const int64_t port = cfg.TcpConfig.Port;
    const bool tls = cfg.TcpConfig.TLS;
    if (!cfg.EngineConfig.Password.empty()) {
      eo.AclManager = acls::Manager::NewManager(
          acls::ManagerConfig::FromPassword(dir, cfg.EngineConfig.Password, port, "", tls));
    } else if (!cfg.EngineConfig.PasswordsHash.empty()) {
      auto mc = acls::ManagerConfig::FromPasswordHashes(dir, cfg.EngineConfig.PasswordsHash, port,
                                                        "", tls);
      if (!mc.ok()) return mc.error().Wrap("invalid config");
      eo.AclManager = acls::Manager::NewManager(std::move(*mc));
    } else {
      return base::Error("invalid config: missing password or password-hash");
    }
  }
  eo.OnPublish = options.Engine.OnPublish;
  eo.RuntimeInfo = runtime;
  eo.NotifyFlags = info->NotifyFlags;
  if (!dir.empty()) {
    ServerInfo stored = *info;
    // The hook owns copies of the record, path and logger, so it can run long after this function
    // returns. Only the flags differ from the stored record: UUID and creation time are written
    // back unchanged.
    eo.PersistNotifyFlags = [stored, dir, logger](uint32_t flags) -> base::Status {
      ServerInfo next = stored;
      next.NotifyFlags = flags;
      logger->debug("Updating server info file with {}", next.String());
      return WriteServerInfo(next, dir);
    };
  }
  eo.BroadcastNotifyFlags = options.Engine.BroadcastNotifyFlags;
  eo.Paused = options.Engine.Paused;
  (void)PoolId();

  auto eng = engine::RedisEngine::New(cfg.UUID, std::move(eo));
  if (!eng.ok()) return eng.error();

  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Server> s(new Server());
  s->engine_ = std::move(*eng);

  tcp::Options to;
  to.Config = cfg.TcpConfig;
  to.Platform = PlatformOf(cfg);
  to.Dispatcher = options.Tcp.Dispatcher;
  if (to.Dispatcher == nullptr) {
    // The network server gets a plain pointer, so the Server must own the dispatcher. In the
    // class, tcp_ is declared after dispatcher_ and engine_ and is thus destroyed before both;
    // keep that order.
    s->dispatcher_ = s->engine_->NewDispatcher();
    to.Dispatcher = s->dispatcher_.get();
  }
  to.WaitCmds =
      options.Tcp.WaitCmds ? options.Tcp.WaitCmds : clients::WaitCommandSync(clients::NoWait);
  to.NewHistogram = options.Tcp.NewHistogram;
  to.PublicKeyOf = options.Tcp.PublicKeyOf;
  to.IsSimpleCmd = options.Tcp.IsSimpleCmd;
  to.PublicOnly = options.Tcp.PublicOnly;
  to.Acls = &s->engine_->AclManager();
  to.Logger = logger;
  auto net = tcp::Server::New(cfg.UUID, std::move(to));
  if (!net.ok()) {
    // Stopped here, once: the server has no network side to stop on its way out.
    s->stopped_ = true;
    // With the flag set, the Stop called by the destructor returns at once, so the engine is not
    // stopped a second time.
    s->engine_->Lifecycle().StopRun([] {});
    return net.error();
  }
  s->tcp_ = std::move(*net);
  // The callbacks capture the network server itself, whose address does not change when `s` is
  // moved to the caller.
  tcp::Server* t = s->tcp_.get();
  s->engine_->Lifecycle().AddIdleResource([t] { t->DisableHistograms(); },
                                          [t] { t->EnableHistograms(); });

  // Creation time comes from the record and so survives restarts when there is a directory; start
  // time is new for each build.
  s->creation_time_ = info->Timestamp;
  s->start_time_ = std::chrono::system_clock::now();
  s->uid_ = uid == "00000000-0000-0000-0000-000000000000" ? "0" : uid;
  s->runtime_ = runtime;
  s->logger_ = logger;
  // cfg is moved from here and must not be read below this line.
  s->config_.Store(std::make_unique<const kv::Config>(std::move(cfg)));
  // Attached last, because from here on the engine's questions reach tcp_ and config_, and both
  // must be set by then.
  runtime->Attach(s.get());
  return s;
}

Server::~Server() { Stop(); }

// A port already in use is not discovered here but earlier, as an error of NewServerWithOptions.
void Server::Start() {
  engine_->Start();
  tcp_->Start();
}

void Server::Stop() {
  // The exchange lets one caller through, so an explicit Stop followed by the destructor is fine.
  // A second caller returns immediately and may do so before the first has finished.
  if (stopped_.exchange(true)) return;
  engine_->Lifecycle().StopRun([this] {
    if (tcp_) tcp_->Stop();
  });
}

int64_t Server::ConfigFlag(const std::string& name, int64_t def) const {
  auto c = config_.Load();
  // The iterator points into the snapshot, so `c` has to stay in scope until the value is read.
  auto it = c->Flags.find(name);
  return it == c->Flags.end() ? def : it->second;
}

base::Result<kv::Config> Server::Reconfigure(const util::configmap::Map& updates) {
  // Every key naming a secret is masked before the update reaches the log.
  logger_->info("Reconfiguring server with: {}", updates.MaskPassword().String());
  // The update is merged into a copy: a merge error or a changed UUID returns before the engine or
  // the network server is touched.
  kv::Config current = *config_.Load();
  if (updates.empty()) return current;
  auto merged = current.Merge(updates);
  if (!merged.ok()) return merged.error();
  // An update may name the UUID as long as its value equals the current one.
  if (merged->UUID != current.UUID) return base::Error("cannot change database uid");
  merged->SetDefaults();
  if (auto st = tcp_->Reconfigure(merged->TcpConfig); !st.ok()) return st.error();
  if (auto st = engine_->Reconfigure(merged->EngineConfig); !st.ok()) return st.error();
  config_.Store(std::make_unique<const kv::Config>(*merged));
  return *merged;
}

ServerMetrics Server::Metrics() {
  ServerMetrics m;
  // Read once at the start, so Status describes the engine as it was before the counters were
  // gathered.
  const bool idle = engine_->RunState().Paused();
  m.Timestamp = std::chrono::system_clock::now();
  m.Status = idle ? "Idle" : "Active";
  m.Commands = engine_->CommandMetricsReading();
  m.Logins = engine_->AclManager().Logins();
  m.Clients = tcp_->ClientMetrics();
  m.InMemory = engine_->Store().Metrics();
  return m;
}

// Takes the checkpoint forms of the command, client and store counters, which RestoreMetrics
// accepts back; Status is left empty.
ServerMetrics Server::CheckpointMetrics() {
  ServerMetrics m;
  m.Timestamp = std::chrono::system_clock::now();
  m.Commands = engine_->Metrics().Checkpoint();
  m.Logins = engine_->AclManager().Logins();
  m.Clients = tcp_->ClientCheckpointMetrics();
  m.InMemory = engine_->Store().CheckpointMetrics();
  return m;
}

// The record's Timestamp goes to the engine and the network server along with their counters;
// Status and Logins are not used.
void Server::RestoreMetrics(const ServerMetrics& m) {
  engine_->Metrics().Restore(m.Timestamp, m.Commands);
  engine_->Store().RestoreMetrics(m.InMemory);
  tcp_->RestoreMetrics(m.Timestamp, m.Clients);
}

void Server::ResetDailyMetrics() {
  engine_->ResetDailyMetrics();
  tcp_->ResetDailyMetrics();
}

void Server::ResetMonthlyMetrics() {
  engine_->Metrics().ResetMonthly();
  tcp_->ResetMonthlyMetrics();
}

}  // namespace kv
