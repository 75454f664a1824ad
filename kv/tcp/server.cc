/*
 * Builds the server, accepts its connections and shuts it down. New binds the port and fills in
 * the limiters and histograms; Start then launches the accept loop and a periodic thread that
 * purges the blacklist and rotates the histograms. Connections run on detached threads, so a
 * worker count under wg_mu_, which also covers the accept loop, is what Stop waits on. stopping_
 * is set once and never cleared here, so a stopped server cannot be started again.
 */
#include "kv/tcp/server.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "kv/acls/manager.h"
#include "kv/shared/async/spawn.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

namespace {

// Loggers made here share one static stderr sink. At level info, LogDebug's messages are dropped
// unless the caller supplies its own logger.
std::shared_ptr<spdlog::logger> DefaultLogger() {
  static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto l = std::make_shared<spdlog::logger>("TcpServer", sink);
  l->set_level(spdlog::level::info);
  return l;
}

}  // namespace

// New assigns the logger, listener, limiters and histograms only after this returns, so InitRest
// runs before they are set.
Server::Server(std::string uid, Options options)
    : uid_(std::move(uid)),
      opts_(std::move(options)),
      blacklist_(std::make_unique<Blacklist>()),
      telemetry_(std::make_unique<Telemetry>()) {
  InitRest();
}

// After an explicit Stop this second call finds stopping_ set and only waits for the workers.
Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::New(std::string uid, Options options) {
  options.Config.SetDefaults();
  if (!options.WaitCmds) options.WaitCmds = clients::NoWait;
  if (!options.NewHistogram) options.NewHistogram = shared::histogram::NewNopWindowedHistogram;
  if (!options.IsSimpleCmd) {
    options.IsSimpleCmd = [](clients::Client&, commands::Command c) { return c.IsSimple(); };
  }
  if (!options.Logger) options.Logger = DefaultLogger();
  const Config& cfg = options.Config;
  // Each connection takes a descriptor: the whole hard limit is ours to use, once per process.
  static std::once_flag raise_limit;
  // A failure is logged and does not stop New. Since the callable returns normally either way,
  // call_once does not try again for later servers.
  std::call_once(raise_limit, [&] {
    auto lim = shared::netutil::RaiseOpenFileLimit();
    if (!lim.ok()) options.Logger->warn("{} pkg=TcpServer", lim.error().ToString());
  });

  // Built before the port is bound, so bad TLS settings fail without opening a listener.
  auto tls = BuildTlsSettings(cfg);
  if (!tls.ok()) return tls.error();

  std::unique_ptr<shared::netutil::Listener> listener;
  // A port above 65535, or PublicOnly without a positive Public, means no listener: Start then
  // runs no accept loop, Address() is empty and Port() is 0.
  if (!(cfg.Port > 65535 || (options.PublicOnly && cfg.Public <= 0))) {
    // Adding 500ms before the truncating cast rounds to the nearest second: 1.4s gives 1, 1.5s
    // gives 2, and 400ms gives 0.
    const int64_t defer =
        std::chrono::duration_cast<std::chrono::seconds>(cfg.ProtocolTimeout + 500ms).count();
    auto l = shared::netutil::Listen("tcp", cfg.Host, cfg.Port, defer);
    if (!l.ok()) return l.error().Wrap("failed to create TCP server");
    listener = std::move(*l);
  }

  std::unique_ptr<Server> s(new Server(std::move(uid), std::move(options)));
  s->logger_ = s->opts_.Logger;
  s->listener_ = std::move(listener);
  s->tls_.StorePtr(*tls);
  s->evict_timeout_ = cfg.ConnEvictTimeout;
  s->conn_max_idle_ = cfg.ConnIdleTimeout;
  s->proto_timeout_ = cfg.ProtocolTimeout;
  s->platform_ = s->opts_.Platform;
  shared::histogram::Opts hopts;
  hopts.MinDiscernibleLatency = std::chrono::nanoseconds(1000);
  s->r_hist_ = s->opts_.NewHistogram(hopts);
  s->w_hist_ = s->opts_.NewHistogram(hopts);
  s->s_hist_ = s->opts_.NewHistogram(hopts);
  s->rate_limiter_ = std::make_unique<shared::rate::TokenBucketLimiter>(cfg.MaxRequestsPerSec, 1s);
  s->console_rate_limiter_ = std::make_unique<shared::rate::FixedWindowLimiter>(10, 1s, 100ms);
  // MaxBandwidth is capped first because a value above INT64_MAX would turn negative in the cast.
  s->bandwidth_ = std::make_unique<shared::rate::TokenBucketLimiter>(
      static_cast<int64_t>(std::min<uint64_t>(cfg.MaxBandwidth, INT64_MAX)), 1s);
  s->conns_.maxConnections.store(cfg.MaxClients);
  s->max_request_size_.store(cfg.MaxRequestSize);
  return s;
}

void Server::Start() {
  if (started_.exchange(true)) return;
  if (listener_) {
    LogDebug("Starting Redis Tcp Server at " + Address());
    // Counted before the thread exists, so a Stop right after Start cannot see zero workers while
    // the loop is still starting. AcceptLoop gives this count back as it ends.
    AddWorker();
    accept_thread_ = shared::async::Spawn(uid_, [this] {
      pthread_setname_np(pthread_self(), "kv-accept");
      AcceptLoop();
    });
  }
  periodic_thread_ = shared::async::Spawn(uid_, [this](std::stop_token st) { PeriodicLoop(st); });
  if (opts_.Acls != nullptr) {
    // Stop takes an id of 0 to mean that no listener was registered.
    delete_listener_ = opts_.Acls->AddDeleteListener([this] { CloseDeletedUsersConnections(); });
  }
}

void Server::AcceptLoop() {
  // A shortage of descriptors or memory is transient: back off (5 ms doubling up to 1 s) and
  // keep accepting, so that a burst of connections never stops the listener for good.
  constexpr auto kMinBackoff = 5ms;
  constexpr auto kMaxBackoff = 1000ms;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto fd = listener_->Accept();
    if (!fd.ok() && fd.error().Is(shared::netutil::ErrAcceptResources()) && !stopping_.load()) {
      // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; a
      // successful accept resets the wait to zero.
      backoff = backoff == 0ms ? kMinBackoff : std::min(backoff * 2, kMaxBackoff);
      ErrLog("Accept failed: " + fd.error().ToString() + "; retrying in " +
             std::to_string(backoff.count()) + "ms");
      // Woken early by Stop; the next Accept then reports the closed listener.
      (void)listener_->WaitClosed(backoff);
      continue;
    }
    if (!fd.ok()) {
      const bool expected = stopping_.load() || fd.error().Is(shared::netutil::ErrListenerClosed());
      (expected ? (void)LogDebug("Stopping socket acceptor: " + fd.error().ToString())
                : LogWarn("Stopping socket acceptor: " + fd.error().ToString()));
      break;
    }
    backoff = 0ms;
    // Counted here and not in the new thread: the loop still holds its own count, so the total
    // cannot touch zero between the accept and the thread's first step.
    AddWorker();
    conns_.currentConnCount.fetch_add(1);
    shared::async::Spawn1(
        uid_,
        [this](int c) {
          pthread_setname_np(pthread_self(), "kv-conn");
          Handle(c);
        },
        *fd)
        .detach();
  }
  DoneWorker();
}

void Server::PeriodicLoop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_purge = Clock::now() + 60s;
  // A zero window would make the rotation due on every pass and the loop spin, so 600 s stands in.
  const auto window = w_hist_->Window() > 0ns ? w_hist_->Window() : std::chrono::nanoseconds(600s);
  auto next_rotate = Clock::now() + window;
  std::unique_lock<std::mutex> g(mu);
  while (!st.stop_requested()) {
    // Nothing notifies this local condition variable and the predicate stays false, so the wait
    // ends only at the earlier deadline or on a stop request.
    cv.wait_until(g, st, std::min(next_purge, next_rotate), [] { return false; });
    if (st.stop_requested()) break;
    auto now = Clock::now();
    if (now >= next_purge) {
      PurgeBlacklist();
      next_purge = now + 60s;
    }
    if (now >= next_rotate) {
      r_hist_->Rotate();
      w_hist_->Rotate();
      s_hist_->Rotate();
      // Counted from now, not from the missed deadline, so a late wake-up causes one rotation and
      // no burst of catch-up ones.
      next_rotate = now + window;
    }
  }
}

void Server::Stop() {
  // Only the first caller does the shutdown; later or concurrent callers just wait for the
  // workers.
  if (stopping_.exchange(true)) {
    WaitWorkers();
    return;
  }
  LogDebug("Stopping Redis Tcp Server");
  // Removed before the teardown below. A nonzero id implies Acls is not null, since Start
  // registers only then.
  if (delete_listener_ != 0) opts_.Acls->RemoveDeleteListener(delete_listener_);
  if (periodic_thread_.joinable()) {
    periodic_thread_.request_stop();
    periodic_thread_.join();
  }
  // A listener that fails to close is gone for this server either way; Stop goes on.
  if (listener_) (void)shared::netutil::CloseListener(*listener_);
  CloseConnections(0ns);
  rest_->Stop(60s);
  WaitWorkers();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void Server::AddWorker() {
  base::MutexLock g(wg_mu_);
  ++wg_;
}

void Server::DoneWorker() {
  base::MutexLock g(wg_mu_);
  // Notifying under the lock keeps the waiter from returning, and the server from being destroyed,
  // before notify_all is done.
  if (--wg_ == 0) wg_cv_.notify_all();
}

void Server::WaitWorkers() {
  wg_mu_.lock();
  while (wg_ != 0) wg_cv_.wait(wg_mu_);
  wg_mu_.unlock();
}

// Leaves the listener open, so the count returned can include clients accepted in the meantime.
int64_t Server::DrainClients(std::chrono::nanoseconds grace) {
  CloseConnections(grace);
  return CurrentClients();
}

// Applies just these four limits to the running server; timeouts, address and TLS keep their
// values. The config is not merged with the current one, so callers pass the complete settings.
base::Status Server::Reconfigure(Config config) {
  config.SetDefaults();
  max_request_size_.store(config.MaxRequestSize);
  conns_.maxConnections.store(config.MaxClients);
  bandwidth_->Reset(static_cast<int64_t>(std::min<uint64_t>(config.MaxBandwidth, INT64_MAX)));
  rate_limiter_->Reset(config.MaxRequestsPerSec);
  return base::Ok();
}

// The new settings replace the old only once they are built; on an error the current certificate
// stays in use.
base::Status Server::ReloadTlsCert(const Config& config) {
  auto tls = BuildTlsSettings(config);
  if (!tls.ok()) return tls.error();
  tls_.StorePtr(*tls);
  return base::Ok();
}

std::string Server::Address() const { return listener_ ? listener_->Address() : ""; }
int Server::Port() const { return listener_ ? listener_->Port() : 0; }

std::chrono::system_clock::time_point Server::LastClientCloseTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(conns_.lastConnCloseTimeSeconds.load()));
}

void Server::DisableHistograms() {
  s_hist_->Enable(false);
  w_hist_->Enable(false);
  r_hist_->Enable(false);
}

void Server::EnableHistograms() {
  s_hist_->Enable(true);
  w_hist_->Enable(true);
  r_hist_->Enable(true);
}

// ---- Logging ----

void Server::LogDebug(const std::string& msg) const { logger_->debug("{} pkg=TcpServer", msg); }
void Server::LogInfo(const std::string& msg) const { logger_->info("{} pkg=TcpServer", msg); }
void Server::LogWarn(const std::string& msg) const { logger_->warn("{} pkg=TcpServer", msg); }
void Server::LogError(const std::string& msg) const { logger_->error("{} pkg=TcpServer", msg); }

void Server::ErrLog(const std::string& msg) const {
  // The first event in each second passes; of the others one in 1000 at random.
  const int64_t sec = UnixSeconds();
  int64_t seen = err_log_second_.load();
  // When several threads see a new second, one wins the exchange and logs; the losers fall through
  // to the random draw. With 5001 events in a second, about 6 are logged.
  if (seen != sec && err_log_second_.compare_exchange_strong(seen, sec)) {
    LogWarn(msg);
    return;
  }
  thread_local std::minstd_rand rng(std::random_device{}());
  if (rng() % 1000 == 0) LogWarn(msg);
}
}  // namespace kv::tcp
