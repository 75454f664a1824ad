#include "kv/tcp/server.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <random>

#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/shared/async/spawn.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/shared/protocol/reader.h"
#include "kv/shared/sync/typed_pool.h"
#include "kv/tcp/net_client.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using shared::protocol::Reader;

namespace {

constexpr auto kWriteTimeout = 60s;
constexpr auto kRefuseWriteTimeout = 30s;
constexpr auto kPushWriteTimeout = 30s;
constexpr auto kBlacklistTtl = 60s;
constexpr int64_t kHttpFirstLineLimit = 1048576;

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t UnixSeconds() { return UnixNanos() / 1'000'000'000; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

shared::sync::TypedPool<Reader>& ReaderPool() {
  static auto* pool = new shared::sync::TypedPool<Reader>(
      [] { return std::make_unique<Reader>(nullptr, Reader::kNetworkBufferSize); });
  return *pool;
}

std::unique_ptr<Reader> AcquireProtocolBuffer(shared::protocol::ByteSource* source) {
  auto r = ReaderPool().Get();
  r->Reset(source);
  r->ResetLimit(Reader::kDefaultLimit);
  return r;
}

void ReleaseProtocolBuffer(std::unique_ptr<Reader> r) {
  if (!r) return;
  r->Reset(nullptr);
  r->ResetLimit(Reader::kDefaultLimit);
  ReaderPool().Put(std::move(r));
}

std::shared_ptr<spdlog::logger> DefaultLogger() {
  static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto l = std::make_shared<spdlog::logger>("TcpServer", sink);
  l->set_level(spdlog::level::info);
  return l;
}

// The host part of "host:port"; empty when it cannot be split.
std::string HostOf(std::string_view addr) {
  std::string host, port;
  if (!shared::netutil::SplitHostPort(addr, &host, &port)) return "";
  return host;
}

}  // namespace

bool IsHttpRequest(std::string_view line) {
  static constexpr std::string_view kMethods[] = {"GET",   "PRI",   "PUT",    "HEAD",    "POST",
                                                  "PATCH", "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp);
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    return false;
  }
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return false;
  return rest.substr(sp2 + 1).substr(0, 5) == "HTTP/";
}

// ---- Blacklist and telemetry ----

struct Server::Blacklist {
  struct Meta {
    int64_t timeout = 0;  // Unix seconds until which the entry lives
    uint32_t count = 0;
  };
  mutable std::mutex mu;
  std::map<std::string, Meta> entries;

  uint32_t Add(const std::string& ip) {
    std::lock_guard<std::mutex> g(mu);
    Meta& m = entries[ip];
    m.timeout =
        UnixSeconds() + std::chrono::duration_cast<std::chrono::seconds>(kBlacklistTtl).count();
    return ++m.count;
  }
  std::vector<std::string> Purge() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> removed;
    const int64_t now = UnixSeconds();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.timeout < now) {
        removed.push_back(it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }
};

struct Server::Telemetry {
  static constexpr std::string_view kSdkHeader = "Nelvora-Telemetry-Sdk";
  static constexpr size_t kMaxValues = 50;
  static constexpr size_t kMaxValueLen = 100;
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, uint64_t>> names;

  void TrackClient(const std::string& lib, const std::string& ver) {
    std::string value = ver.empty() ? lib : lib + "@" + ver;
    std::lock_guard<std::mutex> g(mu);
    auto& values = names[std::string(kSdkHeader)];
    auto it = values.find(value);
    if (it != values.end()) {
      ++it->second;
    } else if (values.size() < kMaxValues && value.size() <= kMaxValueLen) {
      values[value] = 1;
    }
  }
};

// ---- Construction and lifecycle ----

Server::Server(std::string uid, Options options)
    : uid_(std::move(uid)),
      opts_(std::move(options)),
      blacklist_(std::make_unique<Blacklist>()),
      telemetry_(std::make_unique<Telemetry>()) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::New(std::string uid, Options options) {
  options.config.SetDefaults();
  if (!options.waitCmds) options.waitCmds = clients::NoWait;
  if (!options.newHistogram) options.newHistogram = shared::histogram::NewNopWindowedHistogram;
  if (!options.isSimpleCmd) {
    options.isSimpleCmd = [](clients::Client&, commands::Command c) { return c.IsSimple(); };
  }
  if (!options.logger) options.logger = DefaultLogger();
  const Config& cfg = options.config;
  // Each connection takes a descriptor: the whole hard limit is ours to use, once per process.
  static std::once_flag raise_limit;
  std::call_once(raise_limit, [&] {
    auto lim = shared::netutil::RaiseOpenFileLimit();
    if (!lim.ok()) options.logger->warn("{} pkg=TcpServer", lim.error().ToString());
  });

  auto tls = BuildTlsSettings(cfg);
  if (!tls.ok()) return tls.error();

  std::unique_ptr<shared::netutil::Listener> listener;
  if (!(cfg.Port > 65535 || (options.publicOnly && cfg.Public <= 0))) {
    const int64_t defer =
        std::chrono::duration_cast<std::chrono::seconds>(cfg.ProtocolTimeout + 500ms).count();
    auto l = shared::netutil::Listen("tcp", cfg.Host, cfg.Port, defer);
    if (!l.ok()) return l.error().Wrap("failed to create TCP server");
    listener = std::move(*l);
  }

  std::unique_ptr<Server> s(new Server(std::move(uid), std::move(options)));
  s->logger_ = s->opts_.logger;
  s->listener_ = std::move(listener);
  std::atomic_store(&s->tls_, *tls);
  s->evict_timeout_ = cfg.ConnEvictTimeout;
  s->conn_max_idle_ = cfg.ConnIdleTimeout;
  s->proto_timeout_ = cfg.ProtocolTimeout;
  s->platform_ = s->opts_.platform;
  shared::histogram::Opts hopts;
  hopts.MinDiscernibleLatency = std::chrono::nanoseconds(1000);
  s->r_hist_ = s->opts_.newHistogram(hopts);
  s->w_hist_ = s->opts_.newHistogram(hopts);
  s->s_hist_ = s->opts_.newHistogram(hopts);
  s->rate_limiter_ = std::make_unique<shared::rate::TokenBucketLimiter>(cfg.MaxRequestsPerSec, 1s);
  s->console_rate_limiter_ = std::make_unique<shared::rate::FixedWindowLimiter>(10, 1s, 100ms);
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
    AddWorker();
    accept_thread_ = shared::async::Spawn(uid_, [this] { AcceptLoop(); });
  }
  periodic_thread_ = shared::async::Spawn(uid_, [this](std::stop_token st) { PeriodicLoop(st); });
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
    AddWorker();
    conns_.currentConnCount.fetch_add(1);
    shared::async::Spawn1(
        uid_, [this](int c) { Handle(c); }, *fd)
        .detach();
  }
  DoneWorker();
}

void Server::PeriodicLoop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next_purge = Clock::now() + 60s;
  const auto window = w_hist_->Window() > 0ns ? w_hist_->Window() : std::chrono::nanoseconds(600s);
  auto next_rotate = Clock::now() + window;
  std::unique_lock<std::mutex> g(mu);
  while (!st.stop_requested()) {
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
      next_rotate = now + window;
    }
  }
}

void Server::Stop() {
  if (stopping_.exchange(true)) {
    std::unique_lock<std::mutex> g(wg_mu_);
    wg_cv_.wait(g, [&] { return wg_ == 0; });
    return;
  }
  LogDebug("Stopping Redis Tcp Server");
  if (periodic_thread_.joinable()) {
    periodic_thread_.request_stop();
    periodic_thread_.join();
  }
  if (listener_) (void)shared::netutil::CloseListener(*listener_);
  CloseConnections(0ns);
  {
    std::unique_lock<std::mutex> g(wg_mu_);
    wg_cv_.wait(g, [&] { return wg_ == 0; });
  }
  if (accept_thread_.joinable()) accept_thread_.join();
}

void Server::AddWorker() {
  std::lock_guard<std::mutex> g(wg_mu_);
  ++wg_;
}

void Server::DoneWorker() {
  std::lock_guard<std::mutex> g(wg_mu_);
  if (--wg_ == 0) wg_cv_.notify_all();
}

int64_t Server::DrainClients(std::chrono::nanoseconds grace) {
  CloseConnections(grace);
  return CurrentClients();
}

base::Status Server::Reconfigure(Config config) {
  config.SetDefaults();
  max_request_size_.store(config.MaxRequestSize);
  conns_.maxConnections.store(config.MaxClients);
  bandwidth_->Reset(static_cast<int64_t>(std::min<uint64_t>(config.MaxBandwidth, INT64_MAX)));
  rate_limiter_->Reset(config.MaxRequestsPerSec);
  return base::Ok();
}

base::Status Server::ReloadTlsCert(const Config& config) {
  auto tls = BuildTlsSettings(config);
  if (!tls.ok()) return tls.error();
  std::atomic_store(&tls_, *tls);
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
  if (seen != sec && err_log_second_.compare_exchange_strong(seen, sec)) {
    LogWarn(msg);
    return;
  }
  thread_local std::minstd_rand rng(std::random_device{}());
  if (rng() % 1000 == 0) LogWarn(msg);
}

// ---- Connection handling ----

void Server::Handle(int fd) {
  auto tcp = std::make_unique<TcpConn>(fd);
  const std::string remote = tcp->RemoteAddr();
  std::unique_ptr<Conn> tls_conn;
  std::unique_ptr<ReplayConn> replay;
  std::unique_ptr<Reader> reader;
  Conn* conn = tcp.get();
  int kind = 0;
  shared::async::RecoverPanic(
      [&](const std::string& value, const std::string& trace) {
        LogError("panic while serving " + remote + ": " + value + "\n" + trace);
      },
      [&] {
        LogDebug("client connected client=" + remote);
        if (auto settings = std::atomic_load(&tls_)) {
          TlsCounters counters{&conns_.tlsErrorCount, &conns_.proxyTlsCount};
          auto r = InitTLS(*tcp, settings, opts_.config.HasPoxy(), opts_.publicKeyOf,
                           proto_timeout_, counters);
          if (!r.ok()) {
            if (!OnConnReadError(*tcp, r.error())) {
              ErrLog("Failed to detect TLS? conn=" + remote + " error=" + r.error().ToString());
            }
            return;
          }
          if (r->preamble_error) {
            ErrLog("Failed to verify TLS signature from TCP proxy error=" +
                   r->preamble_error->ToString() + " connection=" + remote);
          }
          if (r->conn) {
            tls_conn = std::move(r->conn);
            conn = tls_conn.get();
          }
        }
        reader = AcquireProtocolBuffer(conn);

        // Protocol detection under the protocol time-out.
        conn->SetReadDeadline(Clock::now() + proto_timeout_);
        auto first = reader->ReadByte();
        if (!first.ok()) {
          conn->SetReadDeadline(kNoDeadline);
          if (!OnConnReadError(*conn, first.error())) {
            ErrLog("Failed to parse protocol conn=" + remote +
                   " error=" + first.error().ToString());
          }
          return;
        }
        (void)reader->UnreadByte();
        if (*first == '*') {
          kind = 1;
        } else {
          const int64_t budget = reader->Remaining();
          reader->ResetLimit(kHttpFirstLineLimit);
          std::string line;
          auto st = reader->ReadBytes('\n', &line);
          reader->ResetLimit(budget - static_cast<int64_t>(line.size()));
          if (!st.ok() && !st.error().Is(shared::protocol::ErrTooLargeRequest())) {
            conn->SetReadDeadline(kNoDeadline);
            if (!OnConnReadError(*conn, st.error())) {
              ErrLog("Failed to parse protocol conn=" + remote + " error=" + st.error().ToString());
            }
            return;
          }
          auto drained = reader->Drain();
          if (!drained.ok()) {
            conn->SetReadDeadline(kNoDeadline);
            ErrLog("Failed to drain from connection buffer conn=" + remote +
                   " error=" + drained.error().ToString());
            return;
          }
          kind = IsHttpRequest(line) ? 3 : 2;
          replay = std::make_unique<ReplayConn>(line + *drained, conn);
          if (kind == 2) {
            reader->Reset(replay.get());
            reader->ResetLimit(Reader::kDefaultLimit);
          }
        }
        conn->SetReadDeadline(kNoDeadline);

        errors::ScopedPlatformMark mark(platform_);
        if (kind == 1 || kind == 2) {
          HandleRedisConn(*conn, *reader);
        } else {
          ServeHttpStandIn(*conn);
        }
      });
  ReleaseProtocolBuffer(std::move(reader));
  ReleaseConnection(*conn, true);
  tls_conn.reset();
  replay.reset();
  tcp.reset();
  conns_.currentConnCount.fetch_sub(1);
  DoneWorker();
}

void Server::ReleaseConnection(Conn& conn, bool close) {
  if (!close) return;
  conn.Close();
  LogDebug("client disconnected client=" + conn.RemoteAddr());
}

void Server::HandleTCP(int fd) {
  shared::async::ScopedTask task(uid_);
  AddWorker();
  conns_.currentConnCount.fetch_add(1);
  auto tcp = std::make_unique<TcpConn>(fd);
  std::unique_ptr<Reader> reader;
  shared::async::RecoverPanic(
      [&](const std::string& value, const std::string& trace) {
        LogError("panic while serving " + tcp->RemoteAddr() + ": " + value + "\n" + trace);
      },
      [&] {
        LogDebug("client connected client=" + tcp->RemoteAddr());
        reader = AcquireProtocolBuffer(tcp.get());
        errors::ScopedPlatformMark mark(platform_);
        HandleRedisConn(*tcp, *reader);
      });
  ReleaseProtocolBuffer(std::move(reader));
  ReleaseConnection(*tcp, true);
  tcp.reset();
  conns_.currentConnCount.fetch_sub(1);
  DoneWorker();
}

void Server::ServeHttpStandIn(Conn& conn) {
  // The REST routes are not served by this server: say so plainly and close.
  static constexpr std::string_view kBody = "REST access is not available on this server\n";
  std::string resp =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  conn.SetWriteDeadline(Clock::now() + kRefuseWriteTimeout);
  (void)conn.Write(resp);
}

void Server::HandleRedisConn(Conn& conn, Reader& reader) {
  NetClient c(&conn, static_cast<int64_t>(max_request_size_.load()));
  if (RegisterClient(&c)) {
    HandleLoop(c, reader);
    DeregisterClient(&c);
  } else {
    conns_.dailyFailedConnCount.fetch_add(1);
    c.WriteError(errors::MaxConcurrentConn(conns_.maxConnections.load()));
    c.MarkReplyEnd();
    conn.SetWriteDeadline(Clock::now() + kRefuseWriteTimeout);
    (void)conn.Write(c.Buffer());
    c.Reset();
  }
  if (!c.LibName().empty()) {
    telemetry_->TrackClient(std::string(c.LibName()), std::string(c.LibVer()));
  }
}

void Server::HandleLoop(NetClient& c, Reader& reader) {
  struct Exit {
    Server* s;
    NetClient& c;
    ~Exit() {
      s->TerminateAsyncRequestReader(c);
      c.RunCloseHooks();
    }
  } exit{this, c};

  if (stopping_.load()) return;
  shared::protocol::Request req;
  for (;;) {
    // 2. The next request.
    std::optional<base::Error> err;
    if (c.async.load()) {
      AsyncRequest ar;
      {
        // Runs pushes until a request arrives.
        for (;;) {
          AsyncRequest got;
          auto t = c.mailbox->TryTake(&got);
          if (t == AsyncMailbox::Take::kRequest) {
            ar = std::move(got);
            break;
          }
          if (t == AsyncMailbox::Take::kClosed) {
            ar.err = shared::protocol::ErrEOF();
            break;
          }
          auto& ctx = clients::GetContext(c);
          std::shared_ptr<clients::PushQueue> q = ctx.Async.RespCh;
          if (!q) {
            if (c.mailbox->WaitTake(&got) == AsyncMailbox::Take::kRequest) {
              ar = std::move(got);
            } else {
              ar.err = shared::protocol::ErrEOF();
            }
            break;
          }
          clients::PushFunc fn;
          auto st = q->ReceiveUntil(&fn, clients::kNoDeadline, c.mailbox->WakeToken());
          if (st != shared::chans::RecvStatus::kOk) {
            if (st == shared::chans::RecvStatus::kClosed) {
              if (c.mailbox->WaitTake(&got) == AsyncMailbox::Take::kRequest) {
                ar = std::move(got);
              } else {
                ar.err = shared::protocol::ErrEOF();
              }
              break;
            }
            continue;  // woken: a request is waiting
          }
          fn(c);
          c.MarkReplyEnd();
          c.conn().SetWriteDeadline(Clock::now() + kPushWriteTimeout);
          const size_t n = c.ResponseSize();
          auto w = c.conn().Write(c.Buffer());
          c.Reset();
          c.ReplyEnds().clear();
          if (!w.ok()) {
            ar.err = w.error();
            ar.size = 0;
            break;
          }
          daily_out_.fetch_add(n);
          bandwidth_->TakeOrDebt(static_cast<int64_t>(n));
        }
      }
      req.args = std::move(ar.args);
      req.size = ar.size;
      err = ar.err;
    } else {
      EnsureHasBandwidth(c);
      c.readStart.store(UnixNanos());
      c.conn().SetReadDeadline(conn_max_idle_ == std::chrono::nanoseconds::max()
                                   ? kNoDeadline
                                   : Clock::now() + conn_max_idle_);
      const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
      auto st = shared::protocol::ReadRequest(reader, c.MaxRequestSize(), authed,
                                              &commands::Canonical, &req);
      c.conn().SetReadDeadline(kNoDeadline);
      if (!st.ok()) err = st.error();
    }
    // 3. Errors end the connection.
    if (err) {
      OnClientReadError(c, req.size, *err);
      return;
    }
    // 4-5.
    c.processStart.store(UnixNanos());
    const auto process_start = Clock::now();
    if (!RateLimitClient(c)) {
      c.MarkReplyEnd();
      WriteResponse(c, 1);
      return;
    }
    // 6.
    std::string name = Upper(req.args[0]);
    clients::Context& ctx = clients::GetContext(c);
    int64_t count = 1;
    std::chrono::nanoseconds excluded{0};
    bool readonly = true, simple = true;
    // 7. One request alone.
    // In async mode the reading thread owns the reader: requests are taken one at a time.
    if (c.async.load() || ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled ||
        reader.Buffered() == 0) {
      auto cmd = ProcessRequest(c, name, clients::Args(req.args).subspan(1), req.size);
      c.MarkReplyEnd();
      readonly = cmd.Readonly();
      simple = opts_.isSimpleCmd(c, cmd);
    } else {
      // 8. Pipeline.
      auto p = opts_.dispatcher->Pipeliner(c);
      int64_t so_far = 0;
      clients::OnResponse on_response = [&] {
        ++so_far;
        c.MarkReplyEnd();
        rate_limiter_->TakeN(ctx.Script.ResetCount());
        if (static_cast<int64_t>(c.ResponseSize()) >= c.MaxRequestSize()) {
          bool ok;
          excluded += WriteResponseFunc(c, so_far, &ok);
          so_far = 0;
        }
      };
      // The batch's bytes, requests and tokens (the first request took its token above) are
      // charged to the shared counters and limiters together, every kChargeEvery requests and
      // at the end of the batch, instead of once per request.
      constexpr int64_t kChargeEvery = 64;
      int64_t pending_bytes = 0, pending_requests = 0, pending_tokens = 0;
      auto charge = [&] {
        if (pending_requests == 0) return;
        daily_in_.fetch_add(static_cast<uint64_t>(pending_bytes));
        pipeline_requests_.fetch_add(static_cast<uint64_t>(pending_requests));
        bandwidth_->TakeN(pending_bytes);
        rate_limiter_->TakeN(pending_tokens);
        pending_bytes = pending_requests = pending_tokens = 0;
      };
      // Time spent waiting for the rest of a request is not service time.
      int64_t read_wait_ns = 0;
      reader.SetWaitClock(&read_wait_ns);
      struct StopWaitClock {
        Reader& r;
        ~StopWaitClock() { r.SetWaitClock(nullptr); }
      } stop_wait_clock{reader};
      for (;;) {
        auto cmd = p->Pipeline(name, clients::Args(req.args).subspan(1), on_response);
        readonly = readonly && cmd.Readonly();
        simple = simple && opts_.isSimpleCmd(c, cmd);
        pending_bytes += req.size;
        ++pending_requests;
        // Every refused authentication counts, pipelined or not.
        HandleBlacklist(c);
        if (reader.Buffered() == 0 || ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled ||
            c.Closed()) {
          break;
        }
        if (pending_requests >= kChargeEvery) charge();
        const bool authed = ctx.Auth.Authenticated;
        auto st = shared::protocol::ReadRequest(reader, c.MaxRequestSize(), authed,
                                                &commands::Canonical, &req);
        if (!st.ok()) {
          // Answer what ran, then the failed request.
          p->Flush();
          charge();
          PauseIfBlacklisted(c);
          if (c.ResponseSize() > 0) WriteResponse(c, so_far > 0 ? so_far : 1);
          OnClientReadError(c, req.size, st.error());
          return;
        }
        name = Upper(req.args[0]);
        ++pending_tokens;
        ++count;
      }
      p->Flush();
      charge();
      excluded += std::chrono::nanoseconds(read_wait_ns);
    }
    // 9. Read mode.
    const bool push_mode = ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled;
    if (!c.async.load() && push_mode) {
      c.conn().SetReadDeadline(kNoDeadline);
      EnableAsyncReadMode(c, reader);
    } else if (c.async.load() && !push_mode) {
      if (!DisableAsyncReadMode(c)) return;
      if (ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled) {
        c.conn().SetReadDeadline(kNoDeadline);
        EnableAsyncReadMode(c, reader);
      }
    }
    // 10-12.
    PauseIfBlacklisted(c);
    rate_limiter_->TakeN(ctx.Script.ResetCount());
    opts_.waitCmds(ctx);
    if (ctx.Auth.Authenticated) {
      excluded += ctx.Blocking.ResetDuration();
      auto latency = Clock::now() - process_start - excluded;
      if (latency < 0ns) latency = 0ns;
      (readonly ? r_hist_ : w_hist_)->TryRecordDurations(latency, count);
      if (simple) s_hist_->TryRecordDurations(latency, count);
    }
    // 13.
    bool ok = true;
    if (c.ResponseSize() > 0 || !c.ReplyEnds().empty()) {
      WriteResponseFunc(c, static_cast<int64_t>(std::max<size_t>(c.ReplyEnds().size(), 1)), &ok);
    }
    if (!ok || c.Closed()) return;
  }
}

commands::Command Server::ProcessRequest(NetClient& c, std::string_view name, clients::Args args,
                                         int64_t size) {
  daily_in_.fetch_add(static_cast<uint64_t>(size));
  bandwidth_->TakeN(size);
  auto cmd = opts_.dispatcher->Dispatch(c, name, args);
  HandleBlacklist(c);
  return cmd;
}

bool Server::WriteResponse(NetClient& c, int64_t count) {
  (void)count;
  c.conn().SetWriteDeadline(Clock::now() + kWriteTimeout);
  // Each reply of the batch is answered: one whose size is above the client's request-size
  // limit is replaced by the limit error, unless the batch carries an error reply, so a
  // pipelining client always reads one reply per request.
  std::string_view buf = c.Buffer();
  auto& ends = c.ReplyEnds();
  if (ends.empty() || ends.back() != buf.size()) ends.push_back(buf.size());
  const int64_t limit = c.MaxRequestSize();
  const bool pass_all =
      c.LastErr.has_value() || static_cast<int64_t>(buf.size() / ends.size()) <= limit;
  base::Result<size_t> w = size_t{0};
  size_t written = 0;
  if (pass_all) {
    w = c.conn().Write(buf);
    if (w.ok()) written = *w;
  } else {
    std::string out;
    size_t start = 0;
    for (size_t end : ends) {
      const size_t n = end - start;
      if (static_cast<int64_t>(n) > limit) {
        out += "-" + errors::MaxRequestSize(limit, static_cast<int64_t>(n)).ToString() + "\r\n";
        over_size_requests_.fetch_add(1);
      } else {
        out.append(buf.substr(start, n));
      }
      start = end;
      if (out.size() >= 1 << 20) {
        w = c.conn().Write(out);
        if (!w.ok()) break;
        written += *w;
        out.clear();
      }
    }
    if (w.ok() && !out.empty()) {
      w = c.conn().Write(out);
      if (w.ok()) written += *w;
    }
  }
  c.Reset();
  ends.clear();
  if (w.ok()) {
    daily_out_.fetch_add(written);
    bandwidth_->TakeOrDebt(static_cast<int64_t>(written));
    return true;
  }
  const auto& e = w.error();
  if (e.Is(ErrBrokenPipe())) {
    LogDebug("client broken pipe client=" + c.conn().RemoteAddr());
  } else if (c.Closed()) {
    LogDebug("client is closed client=" + c.conn().RemoteAddr());
  } else {
    ErrLog("client flush error client=" + c.conn().RemoteAddr() + " error=" + e.ToString());
  }
  return false;
}

std::chrono::nanoseconds Server::WriteResponseFunc(NetClient& c, int64_t count, bool* ok) {
  const auto start = Clock::now();
  *ok = WriteResponse(c, count);
  const auto elapsed = Clock::now() - start;
  if (!*ok) return elapsed;
  // The slowest write of the current hour is logged when above 10 ms.
  const int64_t hour = UnixSeconds() / 3600;
  const auto ns = static_cast<uint64_t>(elapsed.count());
  if (max_response_hour_.exchange(hour) != hour) max_response_latency_.store(0);
  uint64_t cur = max_response_latency_.load();
  while (ns > cur && !max_response_latency_.compare_exchange_weak(cur, ns)) {
  }
  if (ns > cur && elapsed > 10ms) {
    LogInfo("Max write response latency within the last hour " +
            std::to_string(elapsed.count() / 1000) + "us");
  }
  return elapsed;
}

bool Server::RateLimitClient(NetClient& c) {
  if (rate_limiter_->Take()) return true;
  SuspendTask(1s);
  c.WriteError(errors::Suspended(rate_limiter_->Max()));
  return false;
}

void Server::EnsureHasBandwidth(NetClient& c) {
  bandwidth_->WaitUntilAvailable([&] { return stopping_.load() || !c.CheckAlive(); });
}

bool Server::SuspendTask(std::chrono::nanoseconds d) {
  if (d <= 500ms) {
    std::this_thread::sleep_for(d);
    return true;
  }
  const int64_t slices = d / 500ms;
  for (int64_t i = 0; i < slices; ++i) {
    if (stopping_.load()) return false;
    std::this_thread::sleep_for(500ms);
  }
  return true;
}

// ---- Async read mode ----

void Server::EnableAsyncReadMode(NetClient& c, Reader& reader) {
  c.mailbox = std::make_unique<AsyncMailbox>();
  c.async.store(true);
  AsyncMailbox* box = c.mailbox.get();
  c.async_reader = shared::async::Spawn(uid_, [this, &c, &reader, box] {
    shared::async::RecoverPanic(
        [&](const std::string& value, const std::string& trace) {
          LogError("panic while in async read mode: " + value + "\n" + trace);
          AsyncRequest r;
          r.err = base::Error(value);
          box->Put(std::move(r));
        },
        [&] {
          shared::protocol::Request req;
          while (c.async.load()) {
            const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
            auto st = shared::protocol::ReadRequest(reader, c.MaxRequestSize(), authed,
                                                    &commands::Canonical, &req);
            AsyncRequest r;
            r.size = req.size;
            if (st.ok()) {
              r.args = std::move(req.args);
            } else {
              r.err = st.error();
            }
            const bool failed = !st.ok();
            box->Put(std::move(r));
            if (failed && !c.async.load()) break;
            if (failed) {
              // A failed stream stays failed: hand the error once and stop reading.
              break;
            }
          }
        });
    box->Close();
  });
}

bool Server::DisableAsyncReadMode(NetClient& c) {
  c.async.store(false);
  c.MarkReplyEnd();
  WriteResponse(c, 1);
  AsyncRequest r;
  auto t = c.mailbox->WaitTake(&r);
  if (t == AsyncMailbox::Take::kClosed) {
    c.async_reader = std::jthread();
    return true;
  }
  // The reading thread had read one more request; it sees the cleared flag and ends.
  AsyncRequest rest;
  (void)c.mailbox->WaitTake(&rest);
  if (c.async_reader.joinable()) c.async_reader.join();
  if (r.err) {
    OnClientReadError(c, r.size, *r.err);
    return false;
  }
  std::string name = Upper(r.args[0]);
  ProcessRequest(c, name, clients::Args(r.args).subspan(1), r.size);
  c.MarkReplyEnd();
  PauseIfBlacklisted(c);
  return WriteResponse(c, 1);
}

void Server::TerminateAsyncRequestReader(NetClient& c) {
  if (!c.async.exchange(false)) {
    if (c.async_reader.joinable()) c.async_reader.join();
    return;
  }
  c.conn().SetReadDeadline(kPastDeadline);
  AsyncRequest r;
  (void)c.mailbox->WaitTake(&r);
  (void)c.mailbox->WaitTake(&r);
  if (c.async_reader.joinable()) c.async_reader.join();
  c.conn().SetReadDeadline(kNoDeadline);
}

// ---- Read-error hooks ----

bool Server::OnProtocolError(NetClient& c, int64_t size, const base::Error& err) {
  if (err.Is(shared::protocol::ErrTooLargeRequest())) {
    c.WriteError(errors::MaxRequestSize(c.MaxRequestSize(), size));
    over_size_requests_.fetch_add(1);
  } else if (err.Is(shared::protocol::ErrInvalidRequest())) {
    c.WriteError(err);
  } else {
    return false;
  }
  c.MarkReplyEnd();
  WriteResponse(c, 1);
  return true;
}

bool Server::OnConnReadError(Conn& conn, const base::Error& err) {
  const std::string client = " client=" + conn.RemoteAddr();
  if (err.Is(shared::protocol::ErrEOF())) {
    LogDebug("Client read EOF" + client);
  } else if (err.Is(ErrTimeout())) {
    LogDebug("Client read timeout" + client);
    conns_.idleConnCount.fetch_add(1);
  } else if (err.Is(ErrConnReset())) {
    LogDebug("Client reset connection" + client);
  } else if (err.Is(ErrTlsRecordHeader())) {
    LogDebug("TLS failure... Most probably TLS is not enabled in the client config." + client);
    conns_.tlsErrorCount.fetch_add(1);
  } else if (stopping_.load()) {
    LogDebug("Client read closed because of server shutdown" + client);
  } else {
    return false;
  }
  return true;
}

void Server::OnClientReadError(NetClient& c, int64_t size, const base::Error& err) {
  if (OnProtocolError(c, size, err)) return;
  if (OnConnReadError(c.conn(), err)) return;
  if (c.evicted.load()) {
    LogDebug("Client connection closed by eviction client=" + c.conn().RemoteAddr());
    conns_.evictedConnCount.fetch_add(1);
    return;
  }
  ErrLog("Client read error client=" + c.conn().RemoteAddr() + " error=" + err.ToString());
}

// ---- Connection map ----

bool Server::RegisterClient(NetClient* c) {
  std::unique_lock<std::mutex> g(map_mu_);
  if (static_cast<int64_t>(clients_.size()) == conns_.maxConnections.load()) {
    EvictConnections();
    g.unlock();
    std::this_thread::yield();
    g.lock();
  }
  const bool admitted = static_cast<int64_t>(clients_.size()) < conns_.maxConnections.load();
  if (admitted) clients_.push_back(c);
  g.unlock();
  if (admitted) c->SetId(conns_.totalConnCount.fetch_add(1) + 1);
  return admitted;
}

void Server::EvictConnections() {
  auto evict = [&](std::vector<NetClient*>::iterator it) {
    NetClient* c = *it;
    c->evicted.store(true);
    c->Close();
    if (!c->conn().IsTls()) c->conn().SetLingerZero();
    c->conn().Close();
    clients_.erase(it);
  };
  // An unauthenticated client paused for refused requests goes first, whatever its age: it
  // must never keep an authenticating client out.
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if ((*it)->pausedUnauthenticated.load()) {
      evict(it);
      return;
    }
  }
  const int64_t now = UnixNanos();
  if (now < next_eviction_ns_) return;
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    NetClient* c = *it;
    const int64_t rs = c->readStart.load();
    const bool waiting = c->processStart.load() < rs;
    if (waiting && now - rs >= evict_timeout_.count() && !c->async.load()) {
      evict(it);
      return;
    }
  }
  next_eviction_ns_ = now + evict_timeout_.count();
}

void Server::DeregisterClient(NetClient* c) {
  {
    std::lock_guard<std::mutex> g(map_mu_);
    auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it != clients_.end()) clients_.erase(it);
  }
  conns_.lastConnCloseTimeSeconds.store(UnixSeconds());
}

std::string Server::PrepareInfo(const NetClient& c) const {
  auto pick = [](std::string_view own, const std::string& conn) {
    return own.empty() || own == clients::kPlaceholderAddr ? conn : std::string(own);
  };
  return "id=" + std::to_string(c.Id()) + " addr=" + pick(c.Addr(), c.conn().RemoteAddr()) +
         " laddr=" + pick(c.LAddr(), c.conn().LocalAddr()) + " db=0 name=" + std::string(c.Name()) +
         " lib-name=" + std::string(c.LibName()) + " lib-ver=" + std::string(c.LibVer()) +
         " flags=" + (c.Blocked() ? "b" : "N");
}

std::vector<std::string> Server::ClientInfos() const {
  std::lock_guard<std::mutex> g(map_mu_);
  std::vector<std::string> out;
  for (const NetClient* c : clients_) out.push_back(PrepareInfo(*c));
  return out;
}

std::string Server::ClientInfo(int64_t id) const {
  std::lock_guard<std::mutex> g(map_mu_);
  for (const NetClient* c : clients_) {
    if (c->Id() == id) return PrepareInfo(*c);
  }
  return "";
}

int64_t Server::CloseConnections(std::chrono::nanoseconds grace) {
  std::lock_guard<std::mutex> g(map_mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    NetClient* c = *it;
    if (grace <= 0ns) {
      c->conn().Close();
      it = clients_.erase(it);
    } else {
      if (c->processStart.load() < c->readStart.load()) {
        c->conn().SetReadDeadline(Clock::now() + grace);
      }
      ++it;
    }
    c->Close();
  }
  return static_cast<int64_t>(clients_.size());
}

// ---- Blacklist ----

void Server::HandleBlacklist(NetClient& c) {
  if (!c.Blacklisted()) return;
  std::string_view addr = c.Addr();
  std::string a =
      addr.empty() || addr == clients::kPlaceholderAddr ? c.conn().RemoteAddr() : std::string(addr);
  c.pendingPause = std::max(c.pendingPause, AddBlacklist(HostOf(a)));
}

std::chrono::nanoseconds Server::AddBlacklist(const std::string& ip) {
  const uint32_t count = blacklist_->Add(ip);
  if (count < 5) return 0ns;
  auto pause = std::chrono::nanoseconds(500ms);
  for (uint32_t i = 5; i < count && pause < 30s; ++i) pause *= 2;
  if (pause > 30s) pause = 30s;
  ErrLog("Blacklisted IP address of the client " + ip + ". Throttling " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) +
         "ms.");
  return pause;
}

void Server::PauseIfBlacklisted(NetClient& c) {
  const auto pause = c.pendingPause;
  if (pause <= 0ns) return;
  c.pendingPause = 0ns;
  const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
  c.pausedUnauthenticated.store(!authed);
  // In short slices, so that a peer that left (or an eviction) ends the pause at once.
  constexpr auto kSlice = 50ms;
  const auto until = Clock::now() + pause;
  while (!stopping_.load() && !c.PeerGone()) {
    const auto left = until - Clock::now();
    if (left <= 0ns) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
  }
  c.pausedUnauthenticated.store(false);
}

uint32_t Server::BlacklistCount(const std::string& ip) const {
  std::lock_guard<std::mutex> g(blacklist_->mu);
  auto it = blacklist_->entries.find(ip);
  return it == blacklist_->entries.end() ? 0 : it->second.count;
}

void Server::PurgeBlacklist() {
  for (const auto& ip : blacklist_->Purge()) LogInfo("Removing blacklisted IP address " + ip);
}

// ---- Metrics ----

metrics::ClientMetrics Server::ClientCheckpointMetrics() const {
  metrics::ClientMetrics m;
  m.TotalClientCount = conns_.totalConnCount.load();
  m.IdleClientCount = conns_.idleConnCount.load();
  m.EvictedClientCount = conns_.evictedConnCount.load();
  m.DailyFailedClientCount = conns_.dailyFailedConnCount.load();
  m.ProxyTLSTermCount = conns_.proxyTlsCount.load();
  m.LastConnCloseTimeSeconds = conns_.lastConnCloseTimeSeconds.load();
  m.TLSErrorCount = conns_.tlsErrorCount.load();
  m.DailyIngressCredits = daily_in_.load();
  m.DailyEgressCredits = daily_out_.load();
  m.MonthlyIngressCredits = m.DailyIngressCredits + monthly_in_.load();
  m.MonthlyEgressCredits = m.DailyEgressCredits + monthly_out_.load();
  m.PipelineRequests = pipeline_requests_.load();
  m.OverSizeRequests = over_size_requests_.load();
  std::lock_guard<std::mutex> g(telemetry_->mu);
  m.RestTelemetry = telemetry_->names;
  return m;
}

metrics::ClientMetrics Server::ClientMetrics() {
  metrics::ClientMetrics m = ClientCheckpointMetrics();
  m.CurrentClientCount = conns_.currentConnCount.load();
  m.DailyUsedCredits = m.DailyEgressCredits + m.DailyIngressCredits;
  m.MonthlyUsedCredits = m.MonthlyEgressCredits + m.MonthlyIngressCredits;
  m.UsedCreditsPerSecond = bandwidth_->UsageRate();
  m.RequestsPerSecond = rate_limiter_->UsageRate();
  m.LastMaxResponseLatency = max_response_latency_.load();
  auto w = w_hist_->Copy();
  auto r = r_hist_->Copy();
  if (r.first) m.ReadServiceLatency.Set(*r.first);
  if (w.first) {
    m.WriteServiceLatency.Set(*w.first);
    if (r.first) w.first->Merge(*r.first);
    m.ServiceLatency.Set(*w.first);
  }
  s_hist_->SummaryTo(m.SimpleServiceLatency);
  if (r.second) r.second();
  if (w.second) w.second();
  return m;
}

metrics::LatencyHistograms Server::LatencyHistograms() {
  metrics::LatencyHistograms out;
  auto w = w_hist_->Copy();
  if (w.first) {
    r_hist_->MergeTo(*w.first);
    out.LastTenMinutes.Set(*w.first);
  }
  r_hist_->SummaryTo(out.LastTenMinutesReads);
  w_hist_->SummaryTo(out.LastTenMinutesWrites);
  s_hist_->SummaryTo(out.LastTenMinutesSimple);
  if (w.second) w.second();
  return out;
}

void Server::RestoreMetrics(std::chrono::system_clock::time_point saved,
                            const metrics::ClientMetrics& m) {
  // Midnight of today and the first of this month, local time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const auto day = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  const auto month = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  uint64_t mon_in = m.MonthlyIngressCredits, mon_out = m.MonthlyEgressCredits;
  if (saved > day) {
    conns_.dailyFailedConnCount.store(m.DailyFailedClientCount);
    over_size_requests_.store(m.OverSizeRequests);
    daily_in_.store(m.DailyIngressCredits);
    daily_out_.store(m.DailyEgressCredits);
    {
      std::lock_guard<std::mutex> g(telemetry_->mu);
      for (const auto& [name, values] : m.RestTelemetry) telemetry_->names[name] = values;
    }
    mon_in -= std::min(mon_in, m.DailyIngressCredits);
    mon_out -= std::min(mon_out, m.DailyEgressCredits);
  }
  if (saved > month) {
    monthly_in_.store(mon_in);
    monthly_out_.store(mon_out);
  }
  conns_.totalConnCount.store(m.TotalClientCount);
  conns_.idleConnCount.store(m.IdleClientCount);
  conns_.evictedConnCount.store(m.EvictedClientCount);
  conns_.lastConnCloseTimeSeconds.store(m.LastConnCloseTimeSeconds);
  conns_.tlsErrorCount.store(m.TLSErrorCount);
  conns_.proxyTlsCount.store(m.ProxyTLSTermCount);
  pipeline_requests_.store(m.PipelineRequests);
}

void Server::TrackClient(const std::string& lib, const std::string& ver) {
  telemetry_->TrackClient(lib, ver);
}

void Server::ResetDailyMetrics() {
  LogDebug("Resetting daily metrics...");
  monthly_in_.fetch_add(daily_in_.exchange(0));
  monthly_out_.fetch_add(daily_out_.exchange(0));
  {
    std::lock_guard<std::mutex> g(telemetry_->mu);
    telemetry_->names.clear();
  }
  conns_.dailyFailedConnCount.store(0);
  over_size_requests_.store(0);
}

void Server::ResetMonthlyMetrics() {
  LogDebug("Resetting monthly metrics...");
  monthly_in_.store(0);
  monthly_out_.store(0);
}

}  // namespace kv::tcp
