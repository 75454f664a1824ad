// Connection handling: protocol detection (RESP, inline or HTTP, after TLS and the proxy
// preamble), the pooled readers, the HTTP stand-in, and the read-error hooks.
#include <algorithm>

#include "kv/clients/context.h"
#include "kv/shared/async/spawn.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/shared/sync/typed_pool.h"
#include "kv/tcp/net_client.h"
#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

namespace internal {

namespace {

shared::sync::TypedPool<Reader>& ReaderPool() {
  static auto* pool = new shared::sync::TypedPool<Reader>(
      [] { return std::make_unique<Reader>(nullptr, Reader::kNetworkBufferSize); });
  return *pool;
}

}  // namespace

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

std::string HostOf(std::string_view addr) {
  std::string host, port;
  if (!shared::netutil::SplitHostPort(addr, &host, &port)) return "";
  return host;
}

}  // namespace internal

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
        (void)reader->UnreadByte();  // cannot fail: the byte was just read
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
  (void)conn.Write(resp);  // best effort: the connection closes next either way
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
    (void)conn.Write(c.Buffer());  // best effort: the refused connection closes next
    c.Reset();
  }
  if (!c.LibName().empty()) {
    telemetry_->TrackClient(std::string(c.LibName()), std::string(c.LibVer()));
  }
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
}  // namespace kv::tcp
