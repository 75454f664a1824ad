// Connection handling: protocol detection (RESP, inline or HTTP, after TLS and the proxy
// preamble), the pooled readers, the hand-over of HTTP connections to the REST access path,
// and the read-error hooks.
#include <algorithm>

#include "kv/clients/context.h"
#include "kv/shared/async/spawn.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/shared/sync/typed_pool.h"
#include "kv/tcp/net_client.h"
#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"
#include "kv/version/version.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

namespace internal {

namespace {

// The pool is made on first use and never freed, so a connection thread still returning a reader
// while the process exits cannot meet a destroyed pool.
shared::sync::TypedPool<Reader>& ReaderPool() {
  static auto* pool = new shared::sync::TypedPool<Reader>(
      [] { return std::make_unique<Reader>(nullptr, Reader::kNetworkBufferSize); });
  return *pool;
}

}  // namespace

// Pool readers start without a source, and a returned one has its source cleared, so the source is
// bound here before the first read. The caller hands the reader back through ReleaseProtocolBuffer
// while that source still exists.
std::unique_ptr<Reader> AcquireProtocolBuffer(shared::protocol::ByteSource* source) {
  auto r = ReaderPool().Get();
  r->Reset(source);
  r->ResetLimit(Reader::kDefaultLimit);
  return r;
}

void ReleaseProtocolBuffer(std::unique_ptr<Reader> r) {
  // Handle gets here with no reader when TLS setup fails before one is acquired.
  if (!r) return;
  // The source is about to be destroyed by the caller; a reader kept in the pool must not go on
  // pointing at it.
  r->Reset(nullptr);
  r->ResetLimit(Reader::kDefaultLimit);
  ReaderPool().Put(std::move(r));
}

// An address that cannot be split gives an empty string rather than an error, so the blacklist
// would count all such addresses under one empty key.
std::string HostOf(std::string_view addr) {
  std::string host, port;
  if (!shared::netutil::SplitHostPort(addr, &host, &port)) return "";
  return host;
}

}  // namespace internal

// Tells an HTTP request line from an inline command that begins with the same word. "GET /x
// HTTP/1.1" passes: the method is GET, the target /x, and the rest starts with "HTTP/". "GET key"
// fails for want of a second space, "GET a b" because "b" is no HTTP version. Methods match in
// upper case only.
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
  // Zero means two spaces in a row, so an empty target: "GET  HTTP/1.1" is not taken for HTTP.
  if (sp2 == std::string_view::npos || sp2 == 0) return false;
  return rest.substr(sp2 + 1).substr(0, 5) == "HTTP/";
}

// Serves one connection from accepted descriptor to teardown. The connection and its worker must
// have been counted before the call, because the end subtracts both; HandleTCP does that counting
// itself. The objects live outside the guarded lambda, so an early return from it still reaches
// the teardown at the bottom.
void Server::Handle(int fd) {
  auto tcp = std::make_unique<TcpConn>(fd);
  const std::string remote = tcp->RemoteAddr();
  std::unique_ptr<Conn> tls_conn;
  std::unique_ptr<ReplayConn> replay;
  std::unique_ptr<Reader> reader;
  // Always the layer to talk through: the socket at first, the TLS session once there is one. It
  // owns nothing and dangles after the resets at the end.
  Conn* conn = tcp.get();
  // 0 is undecided, 1 a RESP array, 2 an inline command, 3 HTTP.
  int kind = 0;
  shared::async::RecoverPanic(
      [&](const std::string& value, const std::string& trace) {
        LogError("panic while serving " + remote + ": " + value + "\n" + trace);
      },
      [&] {
        LogDebug("client connected client=" + remote);
        if (auto settings = tls_.LoadPtr()) {
          TlsCounters counters{&conns_.tlsErrorCount, &conns_.proxyTlsCount};
          auto r = InitTLS(*tcp, settings, opts_.Config.HasPoxy(), opts_.PublicKeyOf,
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
          // Without a session in the result, conn stays the plain socket and detection goes on
          // over it.
          if (r->conn) {
            tls_conn = std::move(r->conn);
            conn = tls_conn.get();
          }
        }
        // Comes after the TLS step, since the reader must be bound to the decrypted stream and not
        // to the socket beneath it.
        reader = AcquireProtocolBuffer(conn);

        // Protocol detection under the protocol time-out.
        conn->SetReadDeadline(Clock::now() + proto_timeout_);
        // A client that connects and stays silent ends here with a time-out, which OnConnReadError
        // counts as idle.
        auto first = reader->ReadByte();
        if (!first.ok()) {
          conn->SetReadDeadline(kNoDeadline);
          if (!OnConnReadError(*conn, first.error())) {
            ErrLog("Failed to parse protocol conn=" + remote +
                   " error=" + first.error().ToString());
          }
          return;
        }
        (void)reader->UnreadByte();  // cannot fail: the byte was just read
        // A RESP array starts with '*'. The reader keeps what it has buffered and goes straight on
        // to HandleRedisConn, so nothing needs replaying.
        if (*first == '*') {
          kind = 1;
        } else {
          // The first line is read under its own limit, then the former allowance returns less the
          // bytes of the line: a budget of 1000 and a line of 20 bytes leave 980.
          const int64_t budget = reader->Remaining();
          reader->ResetLimit(kHttpFirstLineLimit);
          std::string line;
          auto st = reader->ReadBytes('\n', &line);
          reader->ResetLimit(budget - static_cast<int64_t>(line.size()));
          // Hitting the line limit is not a failure here: detection goes on with the part of the
          // line already read, so a long inline command can still be served.
          if (!st.ok() && !st.error().Is(shared::protocol::ErrTooLargeRequest())) {
            conn->SetReadDeadline(kNoDeadline);
            if (!OnConnReadError(*conn, st.error())) {
              ErrLog("Failed to parse protocol conn=" + remote + " error=" + st.error().ToString());
            }
            return;
          }
          // Takes what the reader has buffered beyond the first line. These bytes have left the
          // connection and would be lost to whoever reads from it next.
          auto drained = reader->Drain();
          if (!drained.ok()) {
            conn->SetReadDeadline(kNoDeadline);
            ErrLog("Failed to drain from connection buffer conn=" + remote +
                   " error=" + drained.error().ToString());
            return;
          }
          kind = IsHttpRequest(line) ? 3 : 2;
          // Line first, then the rest, restores the order of arrival. If "PING" and a second
          // command came in one read, the replay yields both before it touches conn again.
          replay = std::make_unique<ReplayConn>(line + *drained, conn);
          if (kind == 2) {
            // Only inline commands go on with this reader. It starts over at the replayed bytes
            // with a full limit, as they are about to be read a second time. For HTTP, ServeHttp
            // reads the replay itself.
            reader->Reset(replay.get());
            reader->ResetLimit(Reader::kDefaultLimit);
          }
        }
        // Left in place, the detection deadline would cut off a client that is merely idle later
        // on.
        conn->SetReadDeadline(kNoDeadline);

        errors::ScopedPlatformMark mark(platform_);
        if (kind == 1 || kind == 2) {
          // Replies go directly to conn, while requests come through the reader, which for kind 2
          // reads from the replay. Passing conn loses nothing, as the replay merely forwards
          // everything but reads.
          HandleRedisConn(*conn, *reader);
        } else {
          ServeHttp(*replay);
        }
      });
  // The order matters: the reader points at a connection, and the TLS session runs over the
  // socket, so each goes before what it uses. Closing needs conn, hence comes before the resets.
  // The replay may outlive the session because its destructor does not touch the inner connection.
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
  // The address is still available after closing: TcpConn stores it at construction.
  LogDebug("client disconnected client=" + conn.RemoteAddr());
}

// Serves a socket as RESP from the first byte, with neither TLS nor protocol detection, so an HTTP
// request is not recognised here. Unlike Handle, it counts the worker and the connection itself.
void Server::HandleTCP(int fd) {
  shared::async::ScopedTask task(uid_);
  AddWorker();
  conns_.currentConnCount.fetch_add(1);
  // Declared outside the guarded lambda so that the panic logger can still ask it for its address.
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

namespace {

// A network connection as the REST server reads and writes it.
class RestTransport final : public rest::Transport {
 public:
  explicit RestTransport(Conn& c) : c_(c) {}
  base::Result<size_t> Read(char* dst, size_t n) override { return c_.Read(dst, n); }
  base::Result<size_t> Write(std::string_view data) override { return c_.Write(data); }
  void SetReadDeadline(rest::Deadline d) override { c_.SetReadDeadline(d); }
  void SetWriteDeadline(rest::Deadline d) override { c_.SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return c_.RemoteAddr(); }
  std::string LocalAddr() const override { return c_.LocalAddr(); }
  bool PeerGone() override {
    // A connection without a socket reports -1 and is never held to be gone.
    const int fd = c_.NativeFd();
    return fd >= 0 && (shared::netutil::PeerHungUp(fd) || !shared::netutil::CheckAlive(fd).ok());
  }

 private:
  // Borrowed: ServeHttp keeps the transport on its stack, within the life of the connection.
  Conn& c_;
};

}  // namespace

void Server::InitRest() {
  // The REST server gets a bare pointer to this host, so the host is made first and has to live as
  // long as the server uses it.
  rest_host_ = std::make_unique<RestHost>(this);
  rest::Options ro;
  ro.host = rest_host_.get();
  ro.acls = opts_.Acls;
  rest_ = std::make_unique<rest::Server>(std::move(ro));
}

void Server::ServeHttp(Conn& conn) {
  // The connection belongs to the REST server now: it leaves the RESP counters while served.
  conns_.currentConnCount.fetch_sub(1);
  RestTransport t(conn);
  // The limit is read once, so a later change of the setting does not alter the value given for
  // this connection.
  rest_->ServeConn(t, static_cast<int64_t>(max_request_size_.load()));
  // Handle subtracts one more on its way out, so the count is put back first: 5 becomes 4 while
  // serving, 5 again here, then 4 for good.
  conns_.currentConnCount.fetch_add(1);
}

// ---- What the REST path uses ----

commands::Command Server::RestHost::Dispatch(clients::Client& c, std::string_view name,
                                             clients::Args args) {
  return s->opts_.Dispatcher->Dispatch(c, name, args);
}

// False tells the caller that the error is already written. The pause comes before that error, so
// a client over the rate waits a second for its refusal.
bool Server::RestHost::RateLimit(clients::Client& c) {
  if (s->rate_limiter_->Take()) return true;
  s->SuspendTask(1s);
  c.WriteError(errors::Suspended(s->rate_limiter_->Max()));
  return false;
}

void Server::RestHost::EnsureHasBandwidth(clients::Client& c) {
  // The predicate lets the wait end early, for a stopping server or a client that has left;
  // returning therefore does not prove that bandwidth was free.
  s->bandwidth_->WaitUntilAvailable([&] { return s->stopping_.load() || !c.CheckAlive(); });
}

void Server::RestHost::Ingress(int64_t n) {
  // The amount must not be negative: after the cast, adding -1 wraps round and lowers the daily
  // total by one.
  s->daily_in_.fetch_add(static_cast<uint64_t>(n));
  s->bandwidth_->TakeN(n);
}

void Server::RestHost::Egress(int64_t n) {
  s->daily_out_.fetch_add(static_cast<uint64_t>(n));
  s->bandwidth_->TakeOrDebt(n);
}

// Only returns the pause, without taking it. Counts below 5 give zero, 5 gives 500ms, 6 gives 1s,
// 10 gives 16s, and from 11 on the cap of 30s holds.
std::chrono::nanoseconds Server::RestHost::AddBlacklist(const std::string& host) {
  return s->AddBlacklist(host);
}

void Server::RestHost::Pause(std::chrono::nanoseconds d) {
  if (d > 0ns) s->SuspendTask(d);
}

int64_t Server::RestHost::MaxClients() { return s->conns_.maxConnections.load(); }

void Server::RestHost::WaitCmds(clients::Context& ctx) { s->opts_.WaitCmds(ctx); }

bool Server::RestHost::IsSimple(clients::Client& c, commands::Command cmd) {
  return s->opts_.IsSimpleCmd(c, cmd);
}

void Server::RestHost::RecordLatency(bool readonly, bool simple, std::chrono::nanoseconds d,
                                     int64_t count) {
  (readonly ? s->r_hist_ : s->w_hist_)->TryRecordDurations(d, count);
  // A simple command is recorded twice, in the read or write histogram and in this one, so the
  // three must not be added up.
  if (simple) s->s_hist_->TryRecordDurations(d, count);
}

void Server::RestHost::TakeConsoleToken() { s->console_rate_limiter_->TakeN(1); }

void Server::RestHost::AddPipelineRequests(uint64_t n) { s->pipeline_requests_.fetch_add(n); }

std::atomic<uint64_t>& Server::RestHost::OverSizeCounter() { return s->over_size_requests_; }

// Counts values per header under fixed bounds, because both strings can vary without end. Lookup
// comes before the limits, so names and values already known go on counting when the maps are
// full.
void Server::RestHost::TrackTelemetry(const std::string& header, const std::string& value) {
  static constexpr size_t kMaxHeaders = 5;
  static constexpr size_t kMaxHeaderLen = 100;
  base::MutexLock g(s->telemetry_->mu);
  auto& names = s->telemetry_->names;
  auto it = names.find(header);
  if (it == names.end()) {
    // With five headers known, a sixth is dropped, while the first five still count.
    if (names.size() >= kMaxHeaders || header.size() > kMaxHeaderLen) return;
    it = names.emplace(header, std::map<std::string, uint64_t>{}).first;
  }
  auto& values = it->second;
  auto v = values.find(value);
  if (v != values.end()) {
    ++v->second;
  } else if (value.size() <= Telemetry::kMaxValueLen && values.size() < Telemetry::kMaxValues) {
    values[value] = 1;
  }
}

void Server::RestHost::OnConnClose() { s->conns_.lastConnCloseTimeSeconds.store(UnixSeconds()); }

std::string Server::RestHost::Version() { return version::Version(); }

void Server::RestHost::LogWarn(const std::string& msg) { s->ErrLog(msg + " pkg=RestServer"); }
void Server::RestHost::LogInfo(const std::string& msg) { s->LogInfo(msg + " pkg=RestServer"); }
void Server::RestHost::LogError(const std::string& msg) { s->LogError(msg + " pkg=RestServer"); }

void Server::HandleRedisConn(Conn& conn, Reader& reader) {
  NetClient c(&conn, static_cast<int64_t>(max_request_size_.load()));
  // Made before the client enters the map, whose readers look at its login.
  clients::GetContext(c);
  if (RegisterClient(&c)) {
    // The client leaves the map on every way out, also when serving it throws: the map must
    // never keep a client whose connection thread has gone (Stop and CLIENT LIST reach it).
    struct Deregister {
      Server* s;
      NetClient* c;
      ~Deregister() { s->DeregisterClient(c); }
    } deregister{this, &c};
    // The guard is declared after the client, so it runs first and takes the pointer out of the
    // map while the client still exists.
    HandleLoop(c, reader);
  } else {
    conns_.dailyFailedConnCount.fetch_add(1);
    c.WriteError(errors::MaxConcurrentConn(conns_.maxConnections.load()));
    c.MarkReplyEnd();
    // The refused client may not be reading; the deadline bounds how long it can hold this thread.
    conn.SetWriteDeadline(Clock::now() + kRefuseWriteTimeout);
    (void)conn.Write(c.Buffer());  // best effort: the refused connection closes next
    c.Reset();
  }
  // Checked after serving, when a library name given during the session is known. A throw from
  // HandleLoop skips it.
  if (!c.LibName().empty()) {
    telemetry_->TrackClient(std::string(c.LibName()), std::string(c.LibVer()));
  }
}

// ---- Read-error hooks ----

bool Server::OnProtocolError(NetClient& c, int64_t size, const base::Error& err) {
  if (err.Is(shared::protocol::ErrTooLargeRequest())) {
    // The error names the limit the request was read under: before login that is the smaller
    // pre-login limit.
    const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
    c.WriteError(errors::MaxRequestSize(
        shared::protocol::RequestSizeLimit(c.MaxRequestSize(), authed), size));
    over_size_requests_.fetch_add(1);
  } else if (err.Is(shared::protocol::ErrInvalidRequest())) {
    c.WriteError(err);
  } else {
    // Nothing has been written at this point, so the caller can treat the error as one of the
    // connection.
    return false;
  }
  c.MarkReplyEnd();
  WriteResponse(c, 1);
  return true;
}

// True means the error is an expected end and has been logged at debug level; on false the caller
// reports it. ErrClosed has no branch of its own: outside a shutdown it yields false, which lets
// OnClientReadError tell an eviction from another close by the server.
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
  // Protocol errors come first, as they alone still owe the client a reply.
  if (OnProtocolError(c, size, err)) return;
  if (OnConnReadError(c.conn(), err)) return;
  // Tested before Closed because EvictAt sets the flag and closes the client too; the other way
  // round, evictions would pass for ordinary closes and go uncounted.
  if (c.evicted.load()) {
    LogDebug("Client connection closed by eviction client=" + c.conn().RemoteAddr());
    conns_.evictedConnCount.fetch_add(1);
    return;
  }
  if (c.Closed()) {
    LogDebug("Client connection closed by the server client=" + c.conn().RemoteAddr());
    return;
  }
  ErrLog("Client read error client=" + c.conn().RemoteAddr() + " error=" + err.ToString());
}
}  // namespace kv::tcp
