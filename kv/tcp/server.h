// Server: the network server of one key-value server. One TCP listener on which RESP2, RESP3,
// inline commands and HTTP requests arrive, told apart by their first bytes; one thread per
// connection runs the pipelined RESP loop (limits on connections, request size, request rate and
// bandwidth; one write per batch; a second reading thread for subscribed or monitoring
// connections), with the connection map (client limit, eviction of idle clients, client-info
// lines) and the address blacklist that slows down clients sending commands unauthenticated.
// Connections that begin with an HTTP request line are served by the REST access path
// (kv/rest) on their own thread.
//
// Thread safety: every public method may be called from any thread. Start once; Stop ends every
// task and waits for them (a second Stop waits too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/clients/dispatch.h"
#include "kv/clients/push_queue.h"
#include "kv/errors/errors.h"
#include "kv/metrics/metrics.h"
#include "kv/shared/atomics/value.h"
#include "kv/shared/histogram/windowed.h"
#include "kv/shared/rate/fixed_window.h"
#include "kv/shared/rate/token_bucket.h"
#include "kv/tcp/config.h"
#include "kv/tcp/tls.h"

namespace spdlog {
class logger;
}
namespace kv::shared::netutil {
class Listener;
}
namespace kv::acls {
class Manager;
}
namespace kv::rest {
class Server;
}
namespace kv::shared::protocol {
class Reader;
struct Request;
}  // namespace kv::shared::protocol

namespace kv::tcp {

class NetClient;
class Conn;

// Makes one latency histogram; the server makes three (read, write and simple commands).
using NewHistogramFunc =
    std::function<std::unique_ptr<shared::histogram::WindowedHistogram>(shared::histogram::Opts)>;

struct Options {
  tcp::Config Config;
  clients::Dispatcher* Dispatcher = nullptr;  // not owned; must outlive the server
  clients::WaitCommandSync WaitCmds;          // default: NoWait
  NewHistogramFunc NewHistogram;              // default: the no-op histogram
  tcp::PublicKeyOf PublicKeyOf;               // default: knows no source
  errors::PlatformCode Platform = errors::kDefaultPlatform;
  clients::SimpleCommandReq IsSimpleCmd;  // default: the command word's IsSimple
  bool PublicOnly = false;
  // The users that REST tokens are checked against (not owned); none refuses every token.
  acls::Manager* Acls = nullptr;
  std::shared_ptr<spdlog::logger> Logger;  // default: a "TcpServer" logger on stderr
};

// The connection counters of the server (all atomic; read without locks).
struct ConnCounters {
  std::atomic<int64_t> maxConnections{0};
  std::atomic<int64_t> totalConnCount{0};
  std::atomic<int64_t> idleConnCount{0};
  std::atomic<int64_t> evictedConnCount{0};
  std::atomic<int64_t> dailyFailedConnCount{0};
  std::atomic<int64_t> lastConnCloseTimeSeconds{0};
  std::atomic<int64_t> tlsErrorCount{0};
  std::atomic<int64_t> proxyTlsCount{0};
  std::atomic<int64_t> currentConnCount{0};
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the server and opens its listener (none for a port above 65535, or when publicOnly
  // is set and the configuration is not public). Failures: "failed to create TCP server: %w".
  static base::Result<std::unique_ptr<Server>> New(std::string uid, Options options);

  void Start();
  void Stop();
  // Closes every connection now (grace <= 0) or lets idle ones end within the grace; returns
  // the connections left.
  int64_t DrainClients(std::chrono::nanoseconds grace);
  // New request size, client, bandwidth and request-rate limits; never fails.
  base::Status Reconfigure(Config config);
  // New TLS settings for connections accepted from now on; the old ones stay on failure.
  base::Status ReloadTlsCert(const Config& config);

  std::string Address() const;
  int Port() const;
  int64_t CurrentClients() const { return conns_.currentConnCount.load(); }
  int64_t TotalClients() const { return conns_.totalConnCount.load(); }
  int64_t EvictedClients() const {
    return conns_.evictedConnCount.load() + conns_.idleConnCount.load();
  }
  std::chrono::system_clock::time_point LastClientCloseTime() const;
  int64_t RequestsPerSec() { return rate_limiter_->UsageRate(); }
  bool RateLimit(int64_t n) { return rate_limiter_->TakeN(n); }
  // 10 requests per second in windows of 100 ms, for console clients of the REST path.
  shared::rate::FixedWindowLimiter& ConsoleRateLimiter() { return *console_rate_limiter_; }
  errors::PlatformCode PlatformCode() const { return platform_; }
  bool TlsEnabled() const { return tls_.Exists(); }
  // CLIENT LIST / CLIENT INFO lines.
  std::vector<std::string> ClientInfos() const;
  std::string ClientInfo(int64_t id) const;
  void DisableHistograms();
  void EnableHistograms();

  // The metrics record of the connections (checkpoint: without the live figures).
  metrics::ClientMetrics ClientMetrics();
  metrics::ClientMetrics ClientCheckpointMetrics() const;
  // Puts saved counters back after a restart: daily figures when saved today, monthly ones
  // when saved this month, totals always.
  void RestoreMetrics(std::chrono::system_clock::time_point saved, const metrics::ClientMetrics& m);
  metrics::LatencyHistograms LatencyHistograms();
  // Counts the library a client announced (CLIENT SETINFO), under "Nelvora-Telemetry-Sdk".
  void TrackClient(const std::string& lib, const std::string& ver);
  void ResetDailyMetrics();
  void ResetMonthlyMetrics();
  const ConnCounters& Counters() const { return conns_; }
  uint64_t PipelineRequests() const { return pipeline_requests_.load(); }
  uint64_t OverSizeRequests() const { return over_size_requests_.load(); }
  // Blacklist count of an address (for tests and INFO).
  uint32_t BlacklistCount(const std::string& ip) const;
  void PurgeBlacklist();

  // Serves a connection the caller accepted (takes the descriptor), in the calling thread, as
  // RESP only (no TLS, no detection).
  void HandleTCP(int fd);

 private:
  friend class NetClient;
  struct Blacklist;
  struct Telemetry;
  struct RestHost;

  Server(std::string uid, Options options);

  // Connection handling.
  void AcceptLoop();
  void PeriodicLoop(std::stop_token st);
  void Handle(int fd);
  void ReleaseConnection(Conn& conn, bool close);
  void HandleRedisConn(Conn& conn, shared::protocol::Reader& reader);
  // The RESP loop of one connection, and its steps.
  void HandleLoop(NetClient& c, shared::protocol::Reader& reader);
  // What one turn of the loop served, for its latency record.
  struct Turn {
    int64_t count = 1;
    std::chrono::nanoseconds excluded{0};  // time not spent serving (blocked, reading)
    bool readonly = true;
    bool simple = true;
    std::chrono::steady_clock::time_point start;
  };
  // The next request (from the reader, or handed over by the async reading thread while the
  // loop delivers pushes); an error ends the connection.
  std::optional<base::Error> ReadNextRequest(NetClient& c, shared::protocol::Reader& reader,
                                             shared::protocol::Request& req);
  std::optional<base::Error> TakeAsyncRequest(NetClient& c, shared::protocol::Request& req);
  // Delivers the pushes queued for the client by now, then its own overflow (SendPush).
  std::optional<base::Error> DeliverQueuedPushes(NetClient& c);
  // Writes one queued push to the client; the write's error, or EOF when the push closed it.
  std::optional<base::Error> DeliverPush(NetClient& c, clients::PushFunc& fn);
  void ServeOne(NetClient& c, shared::protocol::Request& req, Turn& turn);
  // Serves the request and every one already buffered behind it; false when a read failed
  // (answered and the connection to end). `ahead` holds the request read behind the one being
  // served, `run` the requests read ahead behind it that repeat its command on its key (see
  // clients::Dispatcher::RunsSameKeyFollowers), or its command alone where that is read ahead
  // for its keys (ReadsAhead); all are the connection's, kept across batches with their
  // strings' storage.
  bool ServeBatch(NetClient& c, shared::protocol::Reader& reader, shared::protocol::Request& req,
                  shared::protocol::Request& ahead, std::vector<shared::protocol::Request>& run,
                  Turn& turn);
  // Enters or leaves async read mode as the connection's push mode changed; false to end.
  bool SwitchReadMode(NetClient& c, shared::protocol::Reader& reader);
  void RecordLatency(NetClient& c, Turn& turn);
  void InitRest();
  void ServeHttp(Conn& conn);
  commands::Command ProcessRequest(NetClient& c, std::string_view name, clients::Args args,
                                   int64_t size);
  bool WriteResponse(NetClient& c, int64_t count);
  std::chrono::nanoseconds WriteResponseFunc(NetClient& c, int64_t count, bool* ok);
  bool RateLimitClient(NetClient& c);
  void EnsureHasBandwidth(NetClient& c);
  bool SuspendTask(std::chrono::nanoseconds d);

  // Async read mode.
  void EnableAsyncReadMode(NetClient& c, shared::protocol::Reader& reader);
  bool DisableAsyncReadMode(NetClient& c);
  void TerminateAsyncRequestReader(NetClient& c);

  // Read-error hooks.
  bool OnProtocolError(NetClient& c, int64_t size, const base::Error& err);
  bool OnConnReadError(Conn& conn, const base::Error& err);
  void OnClientReadError(NetClient& c, int64_t size, const base::Error& err);

  // Connection map.
  bool RegisterClient(NetClient* c) ZV_EXCLUDES(map_mu_);
  void EvictConnections() ZV_REQUIRES(map_mu_);
  void EvictAt(size_t i) ZV_REQUIRES(map_mu_);
  void DeregisterClient(NetClient* c) ZV_EXCLUDES(map_mu_);
  std::string PrepareInfo(const NetClient& c) const;
  int64_t CloseConnections(std::chrono::nanoseconds grace);
  // Closes every connection (RESP and REST) logged in as a user that was deleted.
  void CloseDeletedUsersConnections() ZV_EXCLUDES(map_mu_);

  // Blacklist. Every refused request counts; the pause it calls for is served once per batch
  // (PauseIfBlacklisted), ends early when the peer goes, and leaves the client evictable.
  void HandleBlacklist(NetClient& c);
  std::chrono::nanoseconds AddBlacklist(const std::string& ip);
  void PauseIfBlacklisted(NetClient& c);

  // Logging helpers (fields appended to the message as key=value).
  void LogDebug(const std::string& msg) const;
  void LogInfo(const std::string& msg) const;
  void LogWarn(const std::string& msg) const;
  void LogError(const std::string& msg) const;
  void ErrLog(const std::string& msg) const;  // sampled warnings

  void AddWorker() ZV_EXCLUDES(wg_mu_);
  void DoneWorker() ZV_EXCLUDES(wg_mu_);
  void WaitWorkers() ZV_EXCLUDES(wg_mu_);

  std::string uid_;
  Options opts_;
  ConnCounters conns_;
  std::chrono::nanoseconds evict_timeout_;
  std::unique_ptr<shared::netutil::Listener> listener_;
  shared::atomics::Value<TlsSettings> tls_;  // empty without TLS
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::atomic<int64_t> err_log_second_{0};

  std::atomic<uint64_t> daily_in_{0}, daily_out_{0}, monthly_in_{0}, monthly_out_{0};
  std::unique_ptr<shared::rate::TokenBucketLimiter> bandwidth_;
  std::unique_ptr<shared::rate::TokenBucketLimiter> rate_limiter_;
  std::unique_ptr<shared::rate::FixedWindowLimiter> console_rate_limiter_;
  std::unique_ptr<shared::histogram::WindowedHistogram> r_hist_, w_hist_, s_hist_;
  std::atomic<uint64_t> max_response_latency_{0};
  std::atomic<int64_t> max_response_hour_{-1};
  std::atomic<uint64_t> max_request_size_{0};
  std::chrono::nanoseconds conn_max_idle_;
  std::chrono::nanoseconds proto_timeout_;
  std::atomic<uint64_t> pipeline_requests_{0};
  std::atomic<uint64_t> over_size_requests_{0};
  std::atomic<bool> stopping_{false};
  errors::PlatformCode platform_;

  // Connection map.
  mutable base::Mutex map_mu_;
  std::vector<NetClient*> clients_ ZV_GUARDED_BY(map_mu_);
  int64_t next_eviction_ns_ ZV_GUARDED_BY(map_mu_) = 0;

  std::unique_ptr<Blacklist> blacklist_;
  std::unique_ptr<Telemetry> telemetry_;
  std::unique_ptr<RestHost> rest_host_;
  std::unique_ptr<rest::Server> rest_;

  // Wait group of the accept loop and the connection handlers.
  base::Mutex wg_mu_;
  std::condition_variable_any wg_cv_;
  int64_t wg_ ZV_GUARDED_BY(wg_mu_) = 0;

  std::jthread accept_thread_;
  std::jthread periodic_thread_;
  std::atomic<bool> started_{false};
  // The users' delete listener (0: none), registered while the server runs.
  uint64_t delete_listener_ = 0;
};

// True when `line` begins with an HTTP request line (method, target, "HTTP/" version).
bool IsHttpRequest(std::string_view line);

}  // namespace kv::tcp
