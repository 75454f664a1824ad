/*
 * Serves Redis commands over HTTP: a ServeConn call owns one connection and reads requests from it
 * in a loop until the connection has to end. ServeRequest picks a route by path, runs Prolog for
 * CORS, reply format, limits and login, then calls the single-command, pipeline, transaction or
 * event-stream handler. Handlers pass commands to opts_.host, the replies gather in the client's
 * writer, FlushInto turns them into a body and Respond sends it. A Call holds the state of one
 * request, and its answered flag lets the first answer win. Stop and the two closing methods reach
 * connections run by other threads through conns_, which mu_ guards.
 */
#include "kv/rest/server.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/quote.h"
#include "kv/acls/manager.h"
#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/errors/errors.h"
#include "kv/rest/body.h"
#include "kv/shared/token/token.h"

namespace kv::rest {

using namespace std::chrono_literals;

namespace {

// Bounds the body of a pipeline or transaction as a whole. The commands inside are held one by one
// to the client's own MaxRequestSize, so a batch may be far larger than a single command may be.
constexpr int64_t kMaxBodySize = 524'287'999;  // 500 MiB less one byte
constexpr auto kIdleTimeout = 600s;
constexpr auto kHeaderTimeout = 30s;
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 60s;
constexpr auto kSseWriteTimeout = 30s;
// How long an event stream waits before it looks again for a departed caller, a closed client or a
// stopping server. A longer poll delays all three.
constexpr auto kSsePoll = 200ms;

// Gives the host without port or brackets, or an empty string when the form does not fit. An
// unbracketed text with more than one colon, such as "a:b:80", is refused because its port cannot
// be told from the host.
std::string HostOf(std::string_view addr) {
  // "host:port" or "[v6]:port".
  if (addr.empty()) return "";
  if (addr.front() == '[') {
    const size_t end = addr.find(']');
    // The closing bracket must be followed directly by a colon, so "[v6]" without a port gives an
    // empty host too.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return "";
    return std::string(addr.substr(1, end - 1));
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return "";
  return std::string(addr.substr(0, colon));
}

// The origin (scheme://host[:port]) of a URL; empty when it has none.
std::string OriginOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string_view o = url.substr(0, end);
  if (o.size() == scheme + 3) return "";
  return std::string(o);
}

}  // namespace

// Chooses the status from the start of the error's text, so rewording one of these errors changes
// what HTTP clients see. Any other error, "ERR ..." or "WRONGTYPE ..." alike, becomes 400.
int RestResponseStatusCode(const std::optional<base::Error>& err) {
  if (!err) return 200;
  const std::string msg = err->ToString();
  if (msg.starts_with("ERR max request size exceeded")) return 413;
  if (msg.starts_with("NOPERM")) return 403;
  return 400;
}

// Writes the number without padding, most significant digit first. 1000 gives the digits 8 and
// then 31, collected as "8v" and reversed to "v8". ParseBase32 reads the same alphabet back.
std::string FormatBase32(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  // The loop below yields no digit for zero, and an empty string would be rejected by ParseBase32.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(kDigits[v & 31]);
    v >>= 5;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes upper and lower case alike and returns nullopt for empty text, a foreign character or a
// value beyond 64 bits. "v8" goes 31, then 31 * 32 + 8 = 1000.
std::optional<uint64_t> ParseBase32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'v') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'V') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tested before the shift, since five more bits would push the top ones out. Thirteen digits
    // still fit when the first is at most "f"; with "g" in front the last step is refused.
    if (v > (UINT64_MAX >> 5)) return std::nullopt;
    v = (v << 5) | static_cast<uint64_t>(d);
  }
  return v;
}

// One connection, living on the stack of its ServeConn call. Other threads hold a pointer to it
// only while it is in conns_, and they use that pointer under mu_.
struct Server::Conn {
  // The client's context is made at once: CloseDeletedUsersConnections reads its login.
  Conn(Transport& t, int64_t max_req, std::atomic<uint64_t>* oversize)
      : t(t), http(t), client(max_req, oversize) {
    clients::GetContext(client);
  }
  Transport& t;
  HttpConn http;
  RestClient client;
  // True while the connection waits for a request, so that closing it loses no work. The serving
  // thread writes it and other threads read it, hence the atomic.
  std::atomic<bool> idle{true};
};

// What the steps of one request share. The references point into the Conn and the Request held by
// ServeConn, so a Call must not outlive ServeRequest.
struct Server::Call {
  Conn& conn;
  Request& req;
  RestClient& c;
  Headers out;  // response headers
  // Set by Respond, or by HandleSse when it takes over the connection; from then on Respond does
  // nothing.
  bool answered = false;
  Clock::time_point start = Clock::now();
};

// The counters are indexed by command ID and have one slot more than the table has commands;
// CommandCounts reports the slots below that extra one.
Server::Server(Options opts) : opts_(std::move(opts)), cmd_samples_(commands::NumCommands() + 1) {}

Server::~Server() = default;

std::map<std::string, uint64_t> Server::CommandCounts() const {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < commands::NumCommands(); ++i) {
    // Commands that were not used are left out of the map rather than listed with zero. The
    // counters are read one after another while requests run, so the map is not a snapshot of a
    // single moment.
    if (uint64_t n = cmd_samples_[i].load()) out[std::string(commands::Name(i))] = n;
  }
  return out;
}

// Wakes idle connections at most once a minute, however many requests find the server over its
// limit.
void Server::MaybeCloseIdleConnections() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_idle_close_.load();
  // Times are in milliseconds. After a sweep at 1,000,000 a call at 1,060,000 still returns, and
  // one at 1,060,001 goes on.
  if (now <= last + 60'000) return;
  // Several threads may pass the time check together. The exchange succeeds for the one that still
  // sees the old value, and the others leave.
  if (!last_idle_close_.compare_exchange_strong(last, now)) return;
  opts_.host->LogInfo("Closing idle HTTP connections. Current count: " +
                      std::to_string(conn_count_.load()));
  base::MutexLock g(mu_);
  for (Conn* c : conns_) {
    // A deadline at the very start of the clock has long passed, so the pending read ends and
    // ServeConn leaves its loop on its own thread. The Conn is not removed here; that stays with
    // its owner.
    if (c->idle.load()) c->t.SetReadDeadline(Clock::time_point{} + 1ns);
  }
}

// Marks the clients of deleted users as closed without stopping what they run. ServeConn notices
// after the current request, and HandleSse within its loop.
void Server::CloseDeletedUsersConnections() {
  base::MutexLock g(mu_);
  for (Conn* c : conns_) {
    const clients::Context* ctx = c->client.Context();
    if (ctx != nullptr && ctx->Auth.LoggedInAsDeletedUser()) c->client.Close();
  }
}

// Asks connections to end and waits up to grace for conns_ to become empty. It may return with
// requests still running, so an elapsed grace period does not mean that the ServeConn calls are
// over.
void Server::Stop(std::chrono::nanoseconds grace) {
  // Must come before the waiting: it keeps ServeConn from reading a further request and makes
  // Respond announce the close.
  stopping_.store(true);
  const auto deadline = Clock::now() + grace;
  base::MutexLock g(mu_);
  for (;;) {
    // Repeated in each round, because a connection that was busy in the last round may have become
    // idle since.
    for (Conn* c : conns_) {
      if (c->idle.load()) c->t.SetReadDeadline(Clock::time_point{} + 1ns);
    }
    if (conns_.empty()) return;
    if (Clock::now() >= deadline) {
      // Whatever still runs ends by itself; its callers see the client gone.
      for (Conn* c : conns_) c->client.Close();
      return;
    }
    // Releases mu_ while it waits, which departing connections need in order to erase themselves.
    // The 100 ms limit brings on the next sweep even when nobody leaves.
    cv_.wait_for(mu_, 100ms);
  }
}

// Runs on the caller's thread and returns when the connection is finished. The transport is
// borrowed and must outlive the call. After a served request the rest of its body is discarded, so
// that the next read starts at a request line.
void Server::ServeConn(Transport& t, int64_t max_request_size) {
  Conn conn(t, max_request_size, &opts_.host->OverSizeCounter());
  {
    base::MutexLock g(mu_);
    conns_.insert(&conn);
  }
  conn_count_.fetch_add(1);
  // Cleans up on whichever return is taken. It is declared after conn and so is destroyed first,
  // while conn is still alive.
  struct Leave {
    Server* s;
    Conn& conn;
    ~Leave() {
      s->conn_count_.fetch_sub(1);
      // The client is closed before its hooks run and its context is reset, so whoever asks in
      // between already sees it as closed.
      conn.client.Close();
      conn.client.RunCloseHooks();
      if (conn.client.Context() != nullptr) conn.client.Context()->Reset();
      s->opts_.host->OnConnClose();
      // Leaving conns_ comes last: once the set is empty Stop returns, and the host calls above
      // must be done by then. The erase also has to precede the end of conn, or other threads
      // would follow a dangling pointer.
      base::MutexLock g(s->mu_);
      s->conns_.erase(&conn);
      s->cv_.notify_all();
    }
  } leave{this, conn};

  Request req;
  while (!stopping_.load()) {
    // Bytes left from the previous read mean that the next request has begun to arrive, so the
    // connection does not count as idle and a sweep leaves it alone.
    conn.idle.store(!conn.http.Buffered());
    auto r = conn.http.ReadRequest(&req, kIdleTimeout, kHeaderTimeout, &conn.idle);
    conn.idle.store(false);
    if (r == HttpConn::ReadResult::kClosed) return;
    if (r != HttpConn::ReadResult::kOk) {
      // The request could not be parsed, so there is no Call and no Respond. The plain answer is
      // built by hand and the connection ends, as the start of a next request can no longer be
      // found.
      const int status = r == HttpConn::ReadResult::kHeaderTooLarge ? 431 : 400;
      std::string body = std::to_string(status) + " " + std::string(StatusText(status));
      Headers h;
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("Connection", "close");
      h.Set("Content-Length", std::to_string(body.size()));
      t.SetWriteDeadline(Clock::now() + kWriteTimeout);
      // The connection closes next either way: a client that cannot take the answer loses
      // nothing more than the answer.
      (void)conn.http.Write(ResponseHead(status, h) + body);
      return;
    }
    // Covers reading the body while the request is handled. It is lifted afterwards, so that it
    // does not run on into the wait for the next request.
    t.SetReadDeadline(Clock::now() + kReadTimeout);
    ServeRequest(conn, req);
    t.SetReadDeadline(kNoDeadline);
    // A client closed from outside (its user was deleted) takes no further request.
    if (conn.http.must_close() || conn.client.Closed() || !conn.http.DiscardBody(req)) return;
  }
}

// Sends the one answer of a request. Later calls do nothing, which lets ServeRequest end with a
// catch-all Respond whatever the handler did.
void Server::Respond(Call& call, int status, std::string_view body) {
  if (call.answered) return;
  call.answered = true;
  // The header and the connection's state are kept in step both ways: a connection due to close
  // says so, and a handler that set "Connection: close" gets the connection closed.
  if (call.conn.http.must_close() || stopping_.load()) call.out.Set("Connection", "close");
  if (call.out.Get("Connection") == "close") call.conn.http.set_must_close();
  call.out.Set("Content-Length", std::to_string(call.req.method == "HEAD" ? 0 : body.size()));
  std::string msg = ResponseHead(status, call.out);
  if (call.req.method != "HEAD") msg.append(body);
  call.conn.t.SetWriteDeadline(Clock::now() + kWriteTimeout);
  // After a failed write the client may hold half an answer, so nothing more may follow on this
  // connection.
  if (!call.conn.http.Write(msg).ok()) call.conn.http.set_must_close();
  call.conn.t.SetWriteDeadline(kNoDeadline);
}

// Appends the pending reply to out and counts its bytes as egress, also when the flush fails. On
// failure out may hold part of a reply; callers that care cut it off or send another body.
base::Status Server::FlushInto(Call& call, std::string& out, bool base64) {
  auto [size, st] = call.c.Flush(out, base64);
  opts_.host->Egress(size);
  return st;
}

void Server::FlushErrorInto(Call& call, std::string& out, bool base64) {
  // The response's status already tells the client what went wrong, so a body that cannot be
  // encoded (base64 asked of a RESP2 writer) still goes out, as far as it was written.
  if (auto st = FlushInto(call, out, base64); !st.ok()) {
    opts_.host->LogWarn("Failed to write Redis REST error response error=" + st.error().ToString());
  }
}

void Server::ServeRequest(Conn& conn, Request& req) {
  Call call{conn, req, conn.client, {}};
  // Path cleaning and the slash redirect of the two prefix routes.
  std::string clean = CleanPath(req.path);
  // The bare names are not event-stream routes, as those need the trailing slash. Without this
  // line "/subscribe" would be run as a single command.
  if (req.path == "/subscribe" || req.path == "/psubscribe") clean = req.path + "/";
  // The redirect comes before Prolog, so it needs no token and counts neither as a request nor as
  // a failed login.
  if (clean != req.path && req.method != "CONNECT") {
    std::string loc = clean;
    if (!req.raw_query.empty()) loc += "?" + req.raw_query;
    call.out.Set("Location", loc);
    call.out.Set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n";
    if (req.method != "GET" && req.method != "HEAD") body.clear();
    Respond(call, 301, body);
    return;
  }
  enum { kSingle, kPipeline, kTxn, kSse } route = kSingle;
  if (req.path == "/pipeline") {
    route = kPipeline;
  } else if (req.path == "/multi-exec") {
    route = kTxn;
  } else if (req.path == "/monitor" || req.path.starts_with("/subscribe/") ||
             req.path.starts_with("/psubscribe/")) {
    route = kSse;
  }
  call.out.Set("Server", "Nelvora Redis Database (" + opts_.host->Version() + ")");
  // Resets the client on every way out from here, after the answer has gone out, so that no reply
  // or error is carried into the next request on the connection.
  struct ResetAfter {
    RestClient& c;
    ~ResetAfter() { c.Reset(); }
  } reset_after{conn.client};
  if (!Prolog(call)) {
    Respond(call, 200, "");
    return;
  }
  switch (route) {
    case kSingle:
      HandleRestRequest(call);
      break;
    case kPipeline:
    case kTxn:
      if (route == kPipeline) {
        HandlePipeline(call);
      } else {
        HandleTransaction(call);
      }
      break;
    case kSse:
      HandleSse(call);
      break;
  }
  // Has an effect only if a handler returned without answering; the client then gets an empty 200
  // instead of waiting.
  Respond(call, 200, "");
}

// ---- Prolog ----

bool Server::Prolog(Call& call) {
  Request& req = call.req;
  // The headers for cross-origin callers are set before any refusal can occur, so that a browser
  // script may read error answers as well. Returning false from this method means that the request
  // has been answered or needs nothing more.
  RestClient& c = call.c;
  // CORS: the caller's origin is reflected, without credentials.
  if (auto origin = req.headers.Get("Origin"); !origin.empty()) {
    call.out.Set("Access-Control-Allow-Origin", std::string(origin));
  } else if (auto ref = req.headers.Get("Referer"); !ref.empty()) {
    if (std::string o = OriginOf(ref); !o.empty()) call.out.Set("Access-Control-Allow-Origin", o);
  }
  // A preflight request carries no token, so it is answered here, ahead of the login. The headers
  // and method it asks for are granted as named.
  if (req.method == "OPTIONS") {
    if (auto h = req.headers.Get("Access-Control-Request-Headers"); !h.empty()) {
      call.out.Set("Access-Control-Allow-Headers", std::string(h));
    }
    if (auto m = req.headers.Get("Access-Control-Request-Method"); !m.empty()) {
      call.out.Set("Access-Control-Allow-Methods", std::string(m));
    }
    Respond(call, 200, "");
    return false;
  }
  if (req.method == "HEAD") {
    Respond(call, 200, "");
    return false;
  }
  if (req.method != "GET" && req.method != "PUT" && req.method != "POST") {
    Respond(call, 405, "");
    return false;
  }
  // Requests that carry a Test header are left out of the count.
  if (!req.headers.Has("Test")) request_count_.fetch_add(1);
  for (const auto& [name, value] : req.headers.List()) {
    // Picks headers by an 18-character prefix, compared without regard to case. The length test
    // comes first, since std::equal would otherwise read past the end of a short name.
    if (name.size() < 18 ||
        !std::equal(name.begin(), name.begin() + 18, "Nelvora-Telemetry-", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    std::string_view rest = value;
    // Splits the value at commas and trims spaces: "a, ,b" reports "a" and "b" and skips the blank
    // piece.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view v = rest.substr(0, comma);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (!v.empty()) opts_.host->TrackTelemetry(name, std::string(v));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  c.Reset();
  // Addresses: the socket's, or the forwarded ones when the peer is a trusted proxy.
  const std::string peer = call.conn.t.RemoteAddr();
  const std::string peer_host = HostOf(peer);
  const bool proxy = std::find(opts_.trusted_proxies.begin(), opts_.trusted_proxies.end(),
                               peer_host) != opts_.trusted_proxies.end();
  if (auto xff = req.headers.Get("X-Forwarded-For"); proxy && !xff.empty()) c.SetAddr(xff);
  if (auto xfh = req.headers.Get("X-Forwarded-Host"); proxy && !xfh.empty()) c.SetLAddr(xfh);
  c.SetAddr(peer);
  c.SetLAddr(call.conn.t.LocalAddr());
  Transport* t = &call.conn.t;
  // Lets running work find out that its caller has hung up. The lambda keeps a plain pointer to
  // the transport, which ServeConn's caller owns.
  c.SetRequestAlive([t] { return !t->PeerGone(); });

  // Response format.
  std::string_view format = req.headers.Get("Nelvora-Response-Format");
  // The writer has to be in place before the limits and the login below, because their errors are
  // written through it. A missing header means plain JSON.
  if (format.empty() || format == "json" || format == "json-v2") {
    c.SetWriter(std::make_unique<JsonWriter>(format == "json-v2" ? 3 : 2));
    call.out.Set("Content-Type", "application/json; charset=utf-8");
  } else if (format == "resp2") {
    // HandleTransaction goes through the records of a JsonWriter, which a RESP2 writer does not
    // offer.
    if (req.path.starts_with("/multi-exec")) {
      opts_.host->LogWarn("RESP2 response format is not supported for transactions.");
      Respond(call, 400, "");
      return false;
    }
    c.SetWriter(std::make_unique<Resp2Writer>());
    call.out.Set("Content-Type", "application/octet-stream");
  } else {
    opts_.host->LogWarn("Received invalid Nelvora-Response-Format header error=unknown format: " +
                        base::Quote(format));
    Respond(call, 400, "");
    return false;
  }

  // Connection limit.
  const int64_t max = opts_.host->MaxClients();
  const int64_t count = conn_count_.load();
  // There are two steps. With a maximum of 100, connections 101 to 200 are still served but close
  // after their answer, and above 200 requests get 429. A maximum of zero or less means no limit.
  if (max > 0 && count > max) {
    call.out.Set("Connection", "close");
    MaybeCloseIdleConnections();
    if (count > 2 * max) {
      c.WriteError(errors::MaxConcurrentConn(2 * max));
      std::string body;
      FlushErrorInto(call, body, false);
      Respond(call, 429, body);
      return false;
    }
  }
  // Request rate.
  if (!opts_.host->RateLimit(c)) {
    auth_failures_.fetch_add(1);
    call.out.Set("Connection", "close");
    std::string body;
    FlushErrorInto(call, body, false);
    Respond(call, 403, body);
    return false;
  }
  opts_.host->EnsureHasBandwidth(c);

  // Token.
  std::string token;
  std::string_view auth = req.headers.Get("Authorization");
  // The scheme is matched exactly, with capital B and one space. A header without it is taken as
  // the token itself, and the query is looked at only when the header gives nothing.
  if (auth.size() >= 7 && auth.starts_with("Bearer ")) {
    token = std::string(auth.substr(7));
  } else {
    token = std::string(auth);
  }
  if (token.empty()) {
    for (auto& [k, v] : ParseQuery(req.raw_query)) {
      if (k == "_token") {
        token = v;
        break;
      }
    }
  }
  // The token's form is tested before the user lookup. Without an ACL manager nobody can log in,
  // so such a request fails here as well.
  if (!shared::token::Decode(token).ok() || opts_.acls == nullptr) {
    FailedAuth(call, errors::HttpUnauthorized());
    return false;
  }
  auto [acl, user] = opts_.acls->AuthenticateRestToken(token);
  if (!acl) {
    FailedAuth(call, base::Error("WRONGPASS invalid username-password pair or user is disabled"));
    return false;
  }
  clients::Context& ctx = clients::GetContext(c);
  ctx.Auth.Login(acl);
  opts_.acls->OnAuth(user);

  // Read-your-writes.
  if (auto seq = ParseBase32(req.headers.Get("Nelvora-Sync-Token"))) ctx.Exec.SetSequence(*seq);

  // Client source: honoured only where configured.
  if (opts_.trust_console_header) {
    // The header wins over the query parameter, and of repeated parameters the first one counts.
    std::string source(req.headers.Get("Nelvora-Telemetry-Platform"));
    if (source.empty()) {
      for (auto& [k, v] : ParseQuery(req.raw_query)) {
        if (k == "_nelvora_telemetry_platform") {
          source = v;
          break;
        }
      }
    }
    if (source == "console") {
      c.MarkConsoleClient(true);
      opts_.host->TakeConsoleToken();
    }
  }
  return true;
}

void Server::FailedAuth(Call& call, const base::Error& err) {
  auth_failures_.fetch_add(1);
  RestClient& c = call.c;
  std::string_view addr = c.Addr();
  // Falls back to the socket's address when the client has none of its own yet, so that the
  // blacklist entry is made for a real peer.
  std::string a = addr.empty() || addr == clients::kPlaceholderAddr ? call.conn.t.RemoteAddr()
                                                                    : std::string(addr);
  // The pause comes before the answer is written, so repeated failures are slowed down on the
  // caller's side too.
  opts_.host->Pause(opts_.host->AddBlacklist(HostOf(a)));
  c.WriteError(err);
  std::string body;
  FlushErrorInto(call, body, false);
  Respond(call, 401, body);
}

// ---- Shared steps ----

bool Server::CheckRedisCommand(std::string_view name, int* status,
                               std::optional<base::Error>* err) {
  // Only decides and counts; it writes nothing to the client. On refusal the caller gets a status
  // and an error, which it must write itself.
  const commands::Command cmd = commands::Lookup(name);
  if (cmd.Type() == commands::CommandType::kNone || cmd.Type() == commands::CommandType::kOther) {
    *status = 400;
    *err = errors::CommandNotAvailable(name);
    return false;
  }
  if (cmd.FlagSet(commands::FlagNoRest)) {
    *status = 501;
    *err = base::Error("ERR Command " + base::Quote(name) +
                       " is not allowed in REST or it has a special context path");
    return false;
  }
  // Reached only by permitted commands, so refused names do not show up in CommandCounts.
  cmd_samples_[cmd.ID()].fetch_add(1);
  return true;
}

// A size equal to the limit passes. On failure the error is already in the client's writer, so
// callers just stop and flush.
bool Server::CheckRequestSize(RestClient& c, int64_t size) {
  if (size <= c.MaxRequestSize()) return true;
  c.WriteError(errors::MaxRequestSize(c.MaxRequestSize(), size));
  opts_.host->OverSizeCounter().fetch_add(1);
  return false;
}

// Runs one command, or leaves the size error as its reply and returns the invalid command. Either
// way the caller has something to flush, so it need not tell the two cases apart.
commands::Command Server::ProcessRestRequest(RestClient& c, const std::string& name,
                                             std::vector<std::string>& args, int64_t size) {
  if (!CheckRequestSize(c, size)) return commands::Invalid();
  opts_.host->Ingress(size);
  return opts_.host->Dispatch(c, name, clients::Args(args));
}

namespace {

// The command and arguments of a path: "/get/a%2Fb" gives GET with "a/b".
std::pair<std::string, std::vector<std::string>> PathCommandAndArgs(const Request& req) {
  // Splits the undecoded path, since a slash that was sent encoded belongs to an argument and must
  // not separate two of them.
  std::string_view p = req.raw_path;
  // One trailing slash is dropped, so "/get/a/" means the same as "/get/a". For "/" nothing
  // remains, the name comes out empty, and HandleRestRequest takes the command from the body.
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.starts_with('/')) p.remove_prefix(1);
  std::vector<std::string> segs;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view s = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string dec;
    // A segment with a broken escape is used as it was sent instead of failing the request.
    if (!PercentDecode(s, &dec, false)) dec = std::string(s);
    segs.push_back(std::move(dec));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string name;
  // The loop above has pushed at least one segment, even for an empty path, so the first one
  // exists.
  for (char ch : segs[0]) name.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch);
  // Non-ASCII names are unknown to the table either way; they are kept as sent.
  segs.erase(segs.begin());
  return {std::move(name), std::move(segs)};
}

// Query keys in their order, each followed by its first non-empty value; the reserved keys
// ("_token", "_nelvora...") never become arguments.
void AppendQueryArgs(std::string_view raw, std::vector<std::string>& args) {
  if (raw.empty()) return;
  std::vector<std::pair<std::string, std::string>> keys;
  for (auto& [k, v] : ParseQuery(raw)) {
    if (k == "_token" || k.starts_with("_nelvora")) continue;
    const std::string& key = k;  // a plain name: the lambda below captures it
    // A repeated key keeps its first place and takes the first value that is not empty:
    // "a=&b=2&a=1&a=5" gives a, 1, b, 2.
    auto it = std::find_if(keys.begin(), keys.end(), [&](auto& e) { return e.first == key; });
    if (it == keys.end()) {
      keys.emplace_back(k, v);
    } else if (it->second.empty()) {
      it->second = v;
    }
  }
  for (auto& [k, v] : keys) {
    args.push_back(k);
    // A key without a value becomes a single argument, which suits flags: "EX=100&NX" gives EX,
    // 100, NX.
    if (!v.empty()) args.push_back(v);
  }
}

}  // namespace

// ---- Single command ----

void Server::HandleRestRequest(Call& call) {
  // Arguments are put together in a fixed order: path, then body, then query. A POST to
  // "/set/k?EX=100" with the body "v" runs SET k v EX 100.
  RestClient& c = call.c;
  Request& req = call.req;
  auto b64 = ShouldBase64Encode(req.headers.Get("Nelvora-Encoding"));
  if (!b64.ok()) {
    opts_.host->LogWarn("Received invalid Nelvora-Encoding header error=" + b64.error().ToString());
    c.WriteError(b64.error());
    std::string body;
    FlushErrorInto(call, body, false);
    Respond(call, 400, body);
    return;
  }
  const bool base64 = *b64;
  auto answer_error = [&](int status, const base::Error& err) {
    c.WriteError(err);
    std::string body;
    FlushErrorInto(call, body, base64);
    Respond(call, status, body);
  };
  int64_t size = static_cast<int64_t>(req.path.size());
  auto [name, args] = PathCommandAndArgs(req);
  // Keeps a negative limit from reaching ReadBody.
  const int64_t limit = std::max<int64_t>(c.MaxRequestSize(), 0);
  const auto start = Clock::now();
  if (!name.empty()) {
    size += static_cast<int64_t>(req.raw_query.size());
    if (req.method == "POST" || req.method == "GET" || req.method == "PUT") {
      bool too_large = false;
      auto body = call.conn.http.ReadBody(req, limit, &too_large);
      if (body.ok()) size += static_cast<int64_t>(body->size());
      if (!body.ok() || too_large) {
        opts_.host->LogWarn("Error while reading REST request");
        if (too_large) {
          answer_error(413, errors::MaxRequestSize(c.MaxRequestSize(), size));
        } else {
          // After a failed read it is unknown where the next request would begin, so the
          // connection cannot be used again.
          call.conn.http.set_must_close();
          answer_error(400, base::Error("ERR failed to read request body"));
        }
        return;
      }
      // With a command in the path the whole body is one argument, taken as raw bytes and not
      // parsed as JSON.
      if (!body->empty()) args.push_back(std::move(*body));
    }
  } else {
    bool too_large = false;
    auto body = call.conn.http.ReadBody(req, limit, &too_large);
    if (!body.ok()) {
      opts_.host->LogWarn("Error while reading REST request");
      call.conn.http.set_must_close();
      answer_error(400, base::Error("ERR failed to read request body"));
      return;
    }
    int64_t parsed = 0;
    // The parser is told that the body was cut off at the limit, so it can report the size as the
    // cause instead of a syntax error at the cut.
    auto cmd = ParseBodyAsCmdAndArgs(*body, too_large, &parsed);
    size += static_cast<int64_t>(req.raw_query.size()) + parsed;
    if (!cmd.ok()) {
      opts_.host->LogWarn("Error while reading REST request");
      if (cmd.error().Is(ErrBodyTooLarge())) {
        answer_error(413, errors::MaxRequestSize(c.MaxRequestSize(),
                                                 size + static_cast<int64_t>(body->size())));
      } else {
        answer_error(400, cmd.error());
      }
      return;
    }
    name = std::move(cmd->cmd);
    args = std::move(cmd->args);
  }
  int status = 200;
  std::optional<base::Error> refusal;
  // Checked before the command runs and before the size counts as ingress, so a refused command
  // costs neither.
  if (!CheckRedisCommand(name, &status, &refusal)) {
    c.WriteError(*refusal);
    std::string body;
    FlushErrorInto(call, body, false);
    Respond(call, status, body);
    return;
  }
  AppendQueryArgs(req.raw_query, args);
  const commands::Command cmd = ProcessRestRequest(c, name, args, size);
  clients::Context& ctx = clients::GetContext(c);
  opts_.host->WaitCmds(ctx);
  opts_.host->RecordLatency(cmd.Readonly(), opts_.host->IsSimple(c, cmd), Clock::now() - start, 1);
  // The caller's own caching wish is echoed for read-only commands alone; a cached answer to a
  // write would hide later writes from the database.
  if (auto cc = req.headers.Get("Cache-Control"); !cc.empty() && cmd.Readonly()) {
    call.out.Set("Cache-Control", std::string(cc));
  }
  // Set after the command has run, so that it covers this write. The client sends the value back
  // with a later request, where Prolog hands it to SetSequence.
  call.out.Set("Nelvora-Sync-Token", FormatBase32(ctx.Exec.Sequence));
  // The status follows the reply actually sent: an oversize reply goes out as the limit error.
  status = c.Oversize() ? 413 : RestResponseStatusCode(c.LastErr);
  std::string body;
  if (auto st = FlushInto(call, body, base64); !st.ok()) {
    opts_.host->LogWarn("Failed to write Redis REST response for command: " + name +
                        " error=" + st.error().ToString());
    // The body is now the bare error text, so the content type chosen by Prolog no longer fits.
    call.out.Set("Content-Type", "text/plain; charset=utf-8");
    Respond(call, 400, st.error().ToString());
    return;
  }
  Respond(call, status, body);
}

// ---- Server-sent events ----

void Server::HandleSse(Call& call) {
  RestClient& c = call.c;
  Request& req = call.req;
  Transport& t = call.conn.t;
  // Replaces the writer that Prolog chose: events go out in their own format whatever response
  // format was asked for.
  c.SetWriter(std::make_unique<SseWriter>());
  call.out.Set("Content-Type", "text/event-stream");
  call.out.Set("Connection", "keep-alive");
  // The length of the stream is not known in advance. The head is therefore built here and not by
  // Respond, which would add a Content-Length.
  call.out.Set("Transfer-Encoding", "chunked");
  auto [path_name, args] = PathCommandAndArgs(req);
  const std::string name = path_name;  // a plain name: the lambdas below capture it
  const auto start = Clock::now();
  const commands::Command word = commands::Lookup(name);
  if (!word.IsZero()) cmd_samples_[word.ID()].fetch_add(1);
  AppendQueryArgs(req.raw_query, args);
  const int64_t size = static_cast<int64_t>(req.path.size() + req.raw_query.size());
  const commands::Command cmd = ProcessRestRequest(c, name, args, size);
  clients::Context& ctx = clients::GetContext(c);
  opts_.host->WaitCmds(ctx);
  opts_.host->RecordLatency(cmd.Readonly(), false, Clock::now() - start, 1);

  // The stream lasts until the caller leaves (or the server stops); the connection closes
  // after it.
  call.answered = true;
  call.conn.http.set_must_close();
  // ServeConn set a 60-second read deadline for the request, and a stream may last much longer
  // than that.
  t.SetReadDeadline(kNoDeadline);
  // Sends what the writer holds as one HTTP chunk, with the response head in front on the first
  // call. False means that the stream is broken and must end without a closing chunk.
  auto send = [&](bool head) -> bool {
    std::string events;
    auto [n, st] = c.Flush(events, false);
    opts_.host->Egress(n);
    if (!st.ok()) {
      opts_.host->LogWarn((head ? "Failed to write Redis SSE response for command: " + name
                                : std::string("Failed to write SSE async response")) +
                          " error=" + st.error().ToString());
      return false;
    }
    std::string msg = head ? ResponseHead(200, call.out) : std::string();
    // An empty chunk would be read as the end of the stream, so nothing is written when there are
    // no events. The length is in hexadecimal: 26 bytes are announced as "1a".
    if (!events.empty()) {
      char len[24];
      std::snprintf(len, sizeof(len), "%zx\r\n", events.size());
      msg += len;
      msg += events;
      msg += "\r\n";
    }
    t.SetWriteDeadline(Clock::now() + kSseWriteTimeout);
    const bool ok = msg.empty() || call.conn.http.Write(msg).ok();
    t.SetWriteDeadline(kNoDeadline);
    return ok;
  };
  if (!send(true)) return;
  // Holds a share in the queue, so it stays alive for the loop even if the context lets go of it.
  // It is null when the command set up no queue.
  const std::shared_ptr<clients::PushQueue> q = ctx.Async.RespCh;
  while (!stopping_.load() && !c.Closed()) {
    // With nothing to receive, the stream is simply held open until the caller goes, the client is
    // closed or the server stops.
    if (!q) {
      if (t.PeerGone()) return;
      std::this_thread::sleep_for(kSsePoll);
      continue;
    }
    clients::PushFunc fn;
    auto st = q->ReceiveUntil(&fn, Clock::now() + kSsePoll);
    if (st == shared::chans::RecvStatus::kTimeout) {
      if (t.PeerGone()) return;
      continue;
    }
    if (st == shared::chans::RecvStatus::kClosed) {
      if (t.PeerGone()) return;
      // A closed queue would report so at once on the next call; the sleep keeps this loop from
      // spinning.
      std::this_thread::sleep_for(kSsePoll);
      continue;
    }
    // Closed while it waited (its user was deleted): what came meanwhile is not the caller's.
    if (c.Closed()) break;
    // The push writes its event into the client's writer, and send then flushes it.
    fn(c);
    if (!send(false)) return;
  }
  // The server stops: end the stream properly.
  t.SetWriteDeadline(Clock::now() + kSseWriteTimeout);
  // Best effort: the connection closes after this whether or not the client reads the end.
  (void)call.conn.http.Write("0\r\n\r\n");
}

// ---- Pipelines and transactions ----

// Reads the encoding header and the body of a pipeline or transaction; answers the request
// itself and returns false when either cannot be read.
bool Server::ReadBatchBody(Call& call, const char* kind, BatchBody* out) {
  auto b64 = ShouldBase64Encode(call.req.headers.Get("Nelvora-Encoding"));
  if (!b64.ok()) {
    opts_.host->LogWarn("Received invalid Nelvora-Encoding header error=" + b64.error().ToString());
    call.c.WriteError(b64.error());
    std::string body;
    FlushErrorInto(call, body, false);
    Respond(call, 400, body);
    return false;
  }
  // Kind and encoding are filled in before the body is read, because AnswerBatchError uses both if
  // the read fails.
  out->kind = kind;
  out->base64 = *b64;
  auto raw = call.conn.http.ReadBody(call.req, kMaxBodySize, &out->too_large);
  if (!raw.ok()) {
    call.conn.http.set_must_close();
    AnswerBatchError(call, *out, 400,
                     base::Error(std::string("ERR failed to parse ") + kind + " request"));
    return false;
  }
  out->raw = std::move(*raw);
  return true;
}

// Logs the failure and answers the whole batch with a single error. It is meant for use before any
// command has run, as the answer has no room for results.
void Server::AnswerBatchError(Call& call, const BatchBody& batch, int status,
                              const base::Error& err) {
  opts_.host->LogWarn(std::string("Failed to parse REST ") + batch.kind +
                      " error=" + err.ToString());
  call.c.WriteError(err);
  std::string body;
  FlushErrorInto(call, body, batch.base64);
  Respond(call, status, body);
}

// Works in two passes: the whole array is parsed and checked first, and only then is anything run.
// A bad command at the end therefore keeps those before it from running.
void Server::HandlePipeline(Call& call) {
  RestClient& c = call.c;
  const auto start = Clock::now();
  BatchBody batch;
  if (!ReadBatchBody(call, "pipeline", &batch)) return;
  const bool base64 = batch.base64;
  auto answer = [&](int status, const base::Error& err) {
    AnswerBatchError(call, batch, status, err);
  };
  // The reader knows whether the body was cut off, so running out of input can be answered as 413
  // and not as bad syntax.
  JsonReader r(batch.raw, batch.too_large);
  if (auto st = ReadJsonArrayStart(r); !st.ok()) {
    answer(st.error().Is(ErrBodyTooLarge()) ? 413 : 400,
           st.error().Is(ErrBodyTooLarge()) ? st.error()
                                            : base::Error("ERR failed to parse pipeline request"));
    return;
  }
  std::vector<CmdAndArgs> cmds;
  std::optional<base::Error> recorded;
  for (size_t i = 0;; ++i) {
    auto p = r.Peek();
    // Leaves the loop at a closing bracket and also on unreadable input; FinishJsonArray below
    // decides which of the two was a proper end.
    if (!p.ok() || *p == ']' || *p == '}') break;
    int64_t size = 0;
    auto one = ParseCmdAndArgsArray(r, &size);
    if (!one.ok()) {
      if (one.error().Is(ErrBodyTooLarge())) {
        answer(413, one.error());
        return;
      }
      if (one.error().Is(ErrEmptyCommand())) {
        recorded = base::Error("ERR empty pipeline command at index " + std::to_string(i));
      } else if (IsArgParseError(one.error())) {
        recorded = one.error();
      } else {
        recorded =
            base::Error("ERR failed to parse pipeline command at index " + std::to_string(i));
      }
      c.WriteError(*recorded);
      break;
    }
    // Rate and size are checked for each command, so a batch gains nothing over sending its
    // commands singly. The size here is that of this command, not a running total.
    if (!opts_.host->RateLimit(c) || !CheckRequestSize(c, size)) {
      recorded = c.LastErr;
      break;
    }
    int status;
    std::optional<base::Error> refusal;
    // The returned status goes unused: the answer's status is derived from the error text below,
    // so a command that gets 501 as a single request gives 400 here.
    if (!CheckRedisCommand(one->cmd, &status, &refusal)) {
      recorded = refusal;
      c.WriteError(*refusal);
      break;
    }
    opts_.host->Ingress(size);
    cmds.push_back(std::move(*one));
  }
  if (recorded) {
    std::string body;
    FlushErrorInto(call, body, base64);
    Respond(call, RestResponseStatusCode(recorded), body);
    return;
  }
  if (auto st = FinishJsonArray(r); !st.ok()) {
    const bool big = st.error().Is(ErrBodyTooLarge());
    answer(big ? 413 : 400, big ? st.error() : base::Error("ERR failed to parse pipeline request"));
    return;
  }
  // An empty array is well-formed JSON, yet it is refused instead of being answered with an empty
  // list.
  if (cmds.empty()) {
    answer(400, base::Error("ERR empty pipeline request"));
    return;
  }
  const bool resp2 = dynamic_cast<Resp2Writer*>(c.Writer()) != nullptr;
  std::string out;
  out.reserve(1024);
  out += resp2 ? "*" + std::to_string(cmds.size()) + "\r\n" : "[";
  bool readonly = true, simple = true;
  for (auto& cmd : cmds) {
    opts_.host->AddPipelineRequests(1);
    const commands::Command word = opts_.host->Dispatch(c, cmd.cmd, clients::Args(cmd.args));
    // Remembers where this reply starts, so that a half-written one can be cut off. The number of
    // replies must match the number of commands, since callers pair them by position.
    const size_t mark = out.size();
    if (auto st = FlushInto(call, out, base64); !st.ok()) {
      // The slot still holds an answer: the reason this reply cannot be shown.
      out.resize(mark);
      if (resp2) {
        out += "-" + st.error().ToString() + "\r\n";
      } else {
        JsonWriter w;
        w.WriteError(st.error().ToString());
        (void)w.WriteTo(out, false);  // one error record, no base64: cannot fail
      }
      c.Writer()->Reset();  // drops the reply that could not be written
      c.LastErr.reset();
    }
    if (!resp2) out.push_back(',');
    readonly = readonly && word.Readonly();
    simple = simple && opts_.host->IsSimple(c, word);
  }
  // Each JSON reply was followed by a comma, and the last one becomes the closing bracket. There
  // is a last one because an empty batch was refused above.
  if (!resp2) out.back() = ']';
  clients::Context& ctx = clients::GetContext(c);
  // One wait after the last command covers the whole batch, and no result is sent before it.
  opts_.host->WaitCmds(ctx);
  opts_.host->RecordLatency(readonly, simple, Clock::now() - start,
                            static_cast<int64_t>(cmds.size()));
  call.out.Set("Nelvora-Sync-Token", FormatBase32(ctx.Exec.Sequence));
  // The status is 200 even if single commands failed; their errors stand in their own slots.
  Respond(call, 200, out);
}

// Checks the commands first, as HandlePipeline does, then runs them between MULTI and EXEC and
// answers with EXEC's result. Replies given while queueing are not sent, except that their errors
// may be quoted when EXEC gives a single record.
void Server::HandleTransaction(Call& call) {
  RestClient& c = call.c;
  const auto start = Clock::now();
  BatchBody batch;
  if (!ReadBatchBody(call, "transaction", &batch)) return;
  const bool base64 = batch.base64;
  auto answer = [&](int status, const base::Error& err) {
    AnswerBatchError(call, batch, status, err);
  };
  const base::Error kParseFailed("ERR failed to parse transaction request");
  JsonReader r(batch.raw, batch.too_large);
  if (auto st = ReadJsonArrayStart(r); !st.ok()) {
    const bool big = st.error().Is(ErrBodyTooLarge());
    answer(big ? 413 : 400, big ? st.error() : kParseFailed);
    return;
  }
  std::vector<CmdAndArgs> cmds;
  std::optional<base::Error> recorded;
  for (size_t i = 0;; ++i) {
    auto p = r.Peek();
    if (!p.ok() || *p == ']' || *p == '}') break;
    int64_t size = 0;
    auto one = ParseCmdAndArgsArray(r, &size);
    const std::string at = " at index " + std::to_string(i) + ", discarding transaction";
    if (!one.ok()) {
      // Errors in one command name its index. Broken JSON or a body that is too large is answered
      // for the request as a whole and ends it here.
      if (one.error().Is(ErrEmptyCommand())) {
        recorded = base::Error("ERR empty transaction command" + at);
      } else if (IsArgParseError(one.error())) {
        recorded = base::Error(one.error().ToString() + at);
      } else {
        const bool big = one.error().Is(ErrBodyTooLarge());
        answer(big ? 413 : 400, big ? one.error() : kParseFailed);
        return;
      }
      c.WriteError(*recorded);
      break;
    }
    if (!opts_.host->RateLimit(c) || !CheckRequestSize(c, size)) {
      recorded = c.LastErr;
      break;
    }
    int status;
    std::optional<base::Error> refusal;
    if (!CheckRedisCommand(one->cmd, &status, &refusal)) {
      recorded = base::Error(refusal->ToString() + at);
      c.WriteError(*recorded);
      break;
    }
    opts_.host->AddPipelineRequests(1);
    opts_.host->Ingress(size);
    cmds.push_back(std::move(*one));
  }
  // After a refused command the reader stands somewhere inside the array, so looking for its end
  // would report a second, misleading error.
  if (!recorded) {
    if (auto st = FinishJsonArray(r); !st.ok()) {
      const bool big = st.error().Is(ErrBodyTooLarge());
      answer(big ? 413 : 400, big ? st.error() : kParseFailed);
      return;
    }
  }
  // The very first command was refused. If others were accepted before the refusal, the error goes
  // out further down instead, together with the latency record and the sync token.
  if (recorded && cmds.empty()) {
    std::string body;
    FlushErrorInto(call, body, base64);
    Respond(call, RestResponseStatusCode(recorded), body);
    return;
  }
  if (cmds.empty()) {
    answer(400, base::Error("ERR empty transaction request"));
    return;
  }
  clients::Context& ctx = clients::GetContext(c);
  int status = 200;
  std::string out;
  if (recorded) {
    status = RestResponseStatusCode(recorded);
    FlushErrorInto(call, out, base64);
  } else {
    auto* w = dynamic_cast<JsonWriter*>(c.Writer());
    if (w == nullptr) {  // the prolog allows only the JSON formats here
      answer(400, kParseFailed);
      return;
    }
    std::vector<std::string> none;
    opts_.host->Dispatch(c, "MULTI", clients::Args(none));
    // Transaction replies are read from the writer directly and not through FlushInto, so their
    // bytes have to be counted here.
    opts_.host->Egress(w->ResponseSize());
    if (c.LastErr) {
      // No transaction opened: answer its refusal and run nothing.
      status = RestResponseStatusCode(c.LastErr);
      FlushErrorInto(call, out, base64);
    } else {
      // Drops MULTI's own reply, which must not turn up among the results.
      w->Reset();
      std::vector<std::string> queue_errors;
      for (auto& cmd : cmds) {
        opts_.host->Dispatch(c, cmd.cmd, clients::Args(cmd.args));
        opts_.host->Egress(w->ResponseSize());
        // Gathers the reasons why commands were not accepted, each with its command name, before
        // the records are dropped.
        for (const Record& rec : w->Records()) {
          if (rec.Type == clients::RespType::kError) {
            queue_errors.push_back("'" + cmd.cmd + "': " + rec.Value);
          }
        }
        w->Reset();
        // Cleared after each command, so that the status taken below reflects EXEC and not an
        // earlier queueing error.
        c.LastErr.reset();
      }
      opts_.host->Dispatch(c, "EXEC", clients::Args(none));
      opts_.host->Egress(w->ResponseSize());
      auto& recs = w->MutableRecords();
      // A single record is the whole of EXEC's reply, such as an error that it was aborted. The
      // gathered reasons are appended to it, giving text of the form "...: ['FOO': reason, 'BAR':
      // reason]".
      if (recs.size() == 1) {
        if (!queue_errors.empty()) {
          std::string joined;
          for (size_t i = 0; i < queue_errors.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += queue_errors[i];
          }
          recs[0].Value += ": [" + joined + "]";
        }
        status = RestResponseStatusCode(c.LastErr);
        // A JSON writer fails only on a record type it does not know, which EXEC never writes.
        (void)w->WriteTo(out, base64);
      } else {
        out.push_back('[');
        // Results start at record 1, behind the one that opens the list. WriteMember gets the
        // index by pointer and moves it on, since one result may span several records.
        size_t i = 1;
        bool any = false;
        while (i < recs.size()) {
          out.push_back('{');
          if (auto st = w->WriteMember(out, &i, base64); !st.ok()) {
            out += "\"error\":\"" + st.error().ToString() + "\"";
            break;
          }
          out += "},";
          any = true;
        }
        if (any && out.back() == ',') out.pop_back();
        out.push_back(']');
      }
      w->Reset();
      c.LastErr.reset();
    }
  }
  opts_.host->WaitCmds(ctx);
  // A transaction is recorded as neither read-only nor simple, whatever its commands were.
  opts_.host->RecordLatency(false, false, Clock::now() - start, static_cast<int64_t>(cmds.size()));
  call.out.Set("Nelvora-Sync-Token", FormatBase32(ctx.Exec.Sequence));
  Respond(call, status, out);
}

}  // namespace kv::rest
