// Server: one embedded key-value server built from one options record: the engine that owns
// the keyspace, the users it knows, and the network server that serves RESP and inline requests
// on one port. The embedding program uses NewServerWithOptions, Start, TcpServer().Address() to
// learn the chosen port, and Stop; the rest (configuration snapshots, reconfiguration) is the
// control surface of a managing program.
//
// Thread safety: every method may be called from any thread; the configuration is replaced whole
// behind an atomic pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "kv/config.h"
#include "kv/engine/engine.h"
#include "kv/errors/errors.h"
#include "kv/store/published.h"
#include "kv/tcp/server.h"
#include "kv/util/configmap/configmap.h"

namespace spdlog {
class logger;
}

namespace kv {

// The network server's hooks (its Options other than Config and logging).
struct TcpHooks {
  clients::Dispatcher* Dispatcher = nullptr;  // default: the engine's LocalDispatch
  clients::WaitCommandSync WaitCmds;          // default: NoWait
  tcp::NewHistogramFunc NewHistogram;
  tcp::PublicKeyOf PublicKeyOf;
  clients::SimpleCommandReq IsSimpleCmd;
  bool PublicOnly = false;
};

// The engine's hooks (its EngineOptions other than Config, runtime info and notification flags).
struct EngineHooks {
  std::shared_ptr<record::UpdateHandler> UpdateHandler;  // default: does nothing
  std::shared_ptr<engine::AclManager> AclManager;        // default: built from the passwords
  engine::OnPublish OnPublish;
  engine::BroadcastNotifyFlagsFn BroadcastNotifyFlags;
  bool Paused = false;
};

struct ServerOptions {
  kv::Config Config;
  TcpHooks Tcp;
  EngineHooks Engine;
  std::shared_ptr<engine::ClusterRuntimeInfo> ClusterRuntime;  // default: no cluster
  std::shared_ptr<spdlog::logger> Logger;                      // default: stderr
};

class RuntimeInfo;

// One reading of the server's metrics: the engine's command counters, the connections, the
// in-memory store. The checkpoint form is what a host saves before a restart.
struct ServerMetrics {
  std::chrono::system_clock::time_point Timestamp;
  std::string Status;  // "Active", "Idle" (engine paused); empty in a checkpoint
  engine::CommandMetrics Commands;
  metrics::ClientMetrics Clients;
  store::StoreMetrics InMemory;
  uint64_t Logins = 0;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> NewServerWithOptions(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The engine, then the network server.
  void Start();
  // Marks the engine stopping, stops the network server, lets in-flight commands end.
  void Stop();

  kv::Config Config() const { return *config_.Load(); }
  int64_t ConfigFlag(const std::string& name, int64_t def) const;
  std::chrono::system_clock::time_point CreationTime() const { return creation_time_; }
  std::chrono::system_clock::time_point StartTime() const { return start_time_; }
  // The identity as 36-character hyphenated text ("0" for the all-zero UUID).
  const std::string& ID() const { return uid_; }
  std::string DataDir() const { return config_.Load()->EngineConfig.PersistenceCfg.Dir; }
  errors::PlatformCode PlatformCode() const { return tcp_->PlatformCode(); }
  bool RateLimit(int64_t n) { return tcp_->RateLimit(n); }
  engine::RedisEngine& Engine() { return *engine_; }
  tcp::Server& TcpServer() { return *tcp_; }

  // Applies a partial update; the UUID cannot change. Returns the configuration now in force.
  base::Result<kv::Config> Reconfigure(const util::configmap::Map& updates);
  ServerMetrics Metrics();
  ServerMetrics CheckpointMetrics();
  // Puts a checkpoint back (engine counters, store counters, connection counters).
  void RestoreMetrics(const ServerMetrics& m);
  // Engine, then network server.
  void ResetDailyMetrics();
  void ResetMonthlyMetrics();

 private:
  Server() = default;

  std::chrono::system_clock::time_point creation_time_;
  std::chrono::system_clock::time_point start_time_;
  store::Published<kv::Config> config_;
  std::string uid_;
  std::shared_ptr<RuntimeInfo> runtime_;
  std::unique_ptr<engine::RedisEngine> engine_;
  std::unique_ptr<clients::Dispatcher> dispatcher_;
  std::unique_ptr<tcp::Server> tcp_;
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> stopped_{false};
};

// The platform a configuration serves: the partner platform when a Metadata key begins with
// "quorvan".
errors::PlatformCode PlatformOf(const kv::Config& config);

}  // namespace kv
