#include "service/api/server/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "service/util/decompress.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/end_of_batch.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr char kHttpRequestError[] = "http request error";
constexpr char kSlowRequest[] = "slow request";
constexpr char kRecoveredFromPanic[] = "recovered from panic";
constexpr char kStartingApiServer[] = "starting {} API server";
constexpr char kApiServerError[] = "api server error: ";
constexpr char kMethodNotAllowed[] = "Method Not Allowed";
constexpr char kRequestEntityTooLarge[] = "Request Entity Too Large";
constexpr char kHeaderFieldsTooLarge[] = "Request Header Fields Too Large";
constexpr char kBadRequest[] = "Bad Request";
constexpr char kInternalServerError[] = "Internal Server Error";
constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kAppJson[] = "application/json";
constexpr size_t kMaxStackTrace = 2048;
constexpr auto kReadTimeout = std::chrono::milliseconds(60000);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
constexpr auto kCloseGrace = std::chrono::seconds(60);
constexpr int kKeepAliveProbeSeconds = 180;
// A connection keeps the buffer of its last answer up to this size for the next one.
constexpr size_t kKeptAnswerBytes = 64 * 1024;
// A body of known length is read this much at a time at most (as much as one read takes).
constexpr size_t kBodyReadBytes = 64 * 1024;
// A connection keeps its read buffer up to this size once a request is read (a request's
// header fits it by default); a large body's room goes back.
constexpr size_t kKeptReadBytes = 16 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding: "+" is a space, "%XX" a byte; a malformed escape stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q,
                                                            std::vector<bool>* has_eq) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    has_eq->push_back(eq != std::string_view::npos);
    if (eq == std::string_view::npos) {
      out.emplace_back(QueryUnescape(part), "");
    } else {
      out.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
    }
  }
  return out;
}

// Fields an answer is given room for when its request is read.
constexpr size_t kUsualAnswerFields = 6;
// Looks at a deferred answer a request is given room for once it has one.
constexpr size_t kUsualAnswerHooks = 2;

// Path segments with their offsets in the raw path; one trailing slash is ignored.
struct Segments {
  // Every request's path is split: a path of the usual depth takes no allocation.
  static constexpr size_t kInline = 8;
  boost::container::small_vector<std::string_view, kInline> segs;
  boost::container::small_vector<size_t, kInline> offsets;
};

Segments Split(std::string_view path) {
  Segments s;
  // A deeper path's two lists are sized once, not grown a segment at a time.
  const size_t slashes = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  s.segs.reserve(slashes + 1);
  s.offsets.reserve(slashes + 1);
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    // An inner empty segment ("//") is kept so that it does not match a parameter silently.
    if (!(end == path.size() && end == i)) {
      s.segs.push_back(path.substr(i, end - i));
      s.offsets.push_back(i);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  if (!s.segs.empty() && s.segs.back().empty() && s.offsets.back() == path.size()) {
    s.segs.pop_back();
    s.offsets.pop_back();
  }
  return s;
}

struct Layer {
  std::string method;             // empty: any method
  bool prefix = false;            // a Use layer: the pattern is a prefix
  std::vector<std::string> segs;  // ":name", "*" or literal text
  Handler handler;

  // The parameters of a path that Matches: filled in only for the layer that runs, since a
  // request tries many layers and most of them fail after a parameter segment or two.
  void FillParams(std::string_view path, const Segments& ps,
                  std::vector<std::pair<std::string, std::string>>* params) const {
    params->clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& p = segs[i];
      if (p == "*") {
        params->emplace_back(
            "*", i < ps.segs.size() ? std::string(path.substr(ps.offsets[i])) : std::string());
        return;
      }
      if (p[0] == ':') params->emplace_back(p.substr(1), std::string(ps.segs[i]));
    }
  }

  bool Matches(const Segments& ps) const {
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& p = segs[i];
      if (p == "*") return true;
      if (i >= ps.segs.size()) return false;
      if (p[0] == ':') {
        if (ps.segs[i].empty()) return false;
      } else if (!base::EqualsIgnoreCase(p, ps.segs[i])) {
        return false;
      }
    }
    return prefix || segs.size() == ps.segs.size();
  }

  bool MatchMethod(std::string_view m) const {
    return method.empty() || method == m || (m == "HEAD" && method == "GET");
  }
};

}  // namespace

struct Session;

// While a group of answers handed to a loop together is written (RunAnswers), the sessions
// whose next request is to be read: their reads start once every answer of the group is out.
// A client has only just been sent its answer, so a read started at once mostly finds nothing
// yet and costs a receive that comes back empty; after the group's other writes it more often
// finds the next request in.
thread_local std::vector<std::shared_ptr<Session>>* t_reads_after_answers = nullptr;

struct DeferredState;

struct RequestData {
  Server::Impl* srv = nullptr;
  std::string method, path, raw_query;
  std::vector<std::pair<std::string, std::string>> headers, query, params;
  std::vector<bool> query_has_eq;
  std::string body, peer;
  size_t received_body_size = 0;
  // The body's Content-Encoding while `body` still holds it as received; empty once decoded
  // (or when it came plain). Decoding waits for Ctx::DecodeBody, so that the middlewares ahead
  // of it (authentication above all) never pay for inflating a body they refuse.
  std::string body_encoding;
  util::context::Context ctx;
  util::context::CancelFunc cancel;
  // The server's own logger, which lives as long as the server: a request does not copy it, as
  // a copy would count a reference up and down on the one record every serving thread shares.
  const logging::Logger* log = nullptr;
  // A request has a few locals: a list searched in order, with no node per local and no key
  // made to look one up.
  std::vector<std::pair<std::string, std::any>> locals;
  Segments segs;
  size_t next_layer = 0;
  bool other_method_matched = false;

  int status = 200;
  std::vector<std::pair<std::string, std::string>> resp_headers;
  std::string resp_body;

  std::weak_ptr<Session> session;
  std::weak_ptr<Responder> deferred;
  bool is_deferred = false;
  // The looks at a deferred answer (Ctx::OnAnswer), run before it is written.
  std::vector<std::function<void(Ctx&)>> on_answer;
};

struct Server::Impl {
  Config cfg;
  int64_t body_limit = kDefaultBodyLimit;
  int64_t header_limit = kDefaultHeaderLimit;
  int64_t concurrency = kDefaultConcurrency;
  std::chrono::milliseconds read_timeout = kReadTimeout;
  // One loop per serving thread, each run by that thread alone: a connection stays on the loop
  // it was accepted on, so its handlers need no strand and the serving threads never wake
  // one another or queue on a shared scheduler's lock.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // The base of the requests of each loop, derived from base_ctx: a request's context is
  // derived from its own loop's, so the serving threads never link and unlink their requests'
  // contexts on one shared context (a lock all of them would take twice a request).
  std::vector<util::context::Context> loop_ctx;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_loop = 0;  // the loop of the next connection; used on the accept loop only
  // Connections are accepted on a loop of their own, so that a burst of new connections is
  // taken in while every serving thread is busy with requests.
  asio::io_context accept_ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;
  tcp::acceptor acceptor{accept_ioc};
  std::string addr;
  std::vector<Layer> layers;
  util::context::Context base_ctx;
  util::context::CancelFunc base_cancel;

  // Every session's I/O deadline is checked by one timer on the accept loop, so a request
  // arms no timer of its own (a timer per read and write serialises the serving threads on
  // the reactor's timer queue).
  asio::steady_timer sweep{accept_ioc};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  // Requests in progress and the closing flag are read on every request without `mu`; a
  // change of `busy` takes `mu` to wake Close only once closing is set.
  std::atomic<uint32_t> busy{0};
  std::atomic<bool> closing{false};
  bool started = false;
  bool stopped = false;
  std::vector<std::thread> threads;

  void Accept();
  // Ends every session whose deadline has passed, then runs again in a second.
  void Sweep();
  // Runs `loop` until it stops: an exception out of one handler is logged and the thread goes
  // on serving the others.
  void RunLoop(asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        cfg.Logger.Error().Str("err", e.what()).Msg(kRecoveredFromPanic);
      } catch (...) {
        cfg.Logger.Error().Str("err", "unknown").Msg(kRecoveredFromPanic);
      }
    }
  }
  void Register(const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> l(mu);
    sessions.insert(s);
  }
  void Unregister(const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> l(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  void BusyDelta(int d) {
    busy.fetch_add(static_cast<uint32_t>(d));
    if (closing.load()) {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    }
  }
  bool Closing() const { return closing.load(); }
};

// The request parser. The method, the target and the header fields go straight into texts and
// a list of their own, the fields in the order received, as the request's handlers read them:
// the message's fields container, which takes an allocation for the target and one per field,
// stays empty (the parser keeps what it needs of the request line and the framing fields,
// keep-alive among them, itself). A field the fields container could not hold (a name or a
// value of 65,534 bytes or more) is refused as an over-long header.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  // The fields container stores a field's offsets and length in 16 bits, counting two bytes of
  // separator.
  static constexpr size_t kMaxFieldPart = std::numeric_limits<uint16_t>::max() - 2;
  // Fields a request is given room for before any is read.
  static constexpr size_t kUsualFields = 12;

  RequestParser() { fields.reserve(kUsualFields); }

  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  int version = 11;  // 10 for HTTP/1.0

 private:
  int codings_ = 0;  // transfer codings named so far

  void on_request_impl(http::verb verb, beast::string_view method_text,
                       beast::string_view target_text, int version,
                       beast::error_code& ec) override {
    (void)verb;
    (void)ec;
    this->version = version;
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
  }
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = http::error::header_limit;
      return;
    }
    // A coding other than one "chunked" would leave the body's end to guesswork: what is left
    // of it would be read as the next request (a proxy in front frames it otherwise). Such a
    // request is refused as malformed, as is any coding in HTTP/1.0.
    if (name == http::field::transfer_encoding) {
      std::string_view rest(value.data(), value.size());
      while (true) {
        const size_t comma = rest.find(',');
        std::string_view coding = rest.substr(0, comma);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        if (version < 11 || ++codings_ > 1 || !base::EqualsIgnoreCase(coding, "chunked")) {
          ec = http::error::bad_transfer_encoding;
          return;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    fields.emplace_back(std::piecewise_construct,
                        std::forward_as_tuple(name_string.data(), name_string.size()),
                        std::forward_as_tuple(value.data(), value.size()));
  }
};

// The buffer a connection reads into. The reader asks it how much room to read into: once a
// request's header is in, a body of known length gets room for as much of itself as one read
// takes (up to kBodyReadBytes), and a chunked one kBodyReadBytes; a plain buffer offers what
// is left of its capacity, 512 bytes at least, and a large body then costs a read and a wait
// for every half kilobyte.
class ReadBuffer : public beast::flat_buffer {
 public:
  void Reading(const RequestParser* parser) { parser_ = parser; }

  friend size_t read_size_helper(ReadBuffer& b, size_t max_size) {
    const size_t size = b.size();
    size_t want = std::max<size_t>(512, b.capacity() - size);
    if (b.parser_ != nullptr && b.parser_->is_header_done()) {
      if (auto rest = b.parser_->content_length_remaining(); rest && *rest > size) {
        want = std::max<size_t>(want, std::min<uint64_t>(*rest - size, kBodyReadBytes));
      } else if (!rest && b.parser_->chunked()) {
        want = std::max(want, kBodyReadBytes);
      }
    }
    return std::min(want, std::min(max_size, b.max_size() - size));
  }

 private:
  const RequestParser* parser_ = nullptr;
};

// A request the parser refused for its form (a bad request line, field or framing): the
// client is told so before the connection ends. A connection that ended or broke, or a request
// cut short, has no one waiting for an answer.
bool IsMalformedRequest(const beast::error_code& ec) {
  if (!ec || ec.category() != http::make_error_code(http::error::bad_value).category()) {
    return false;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::short_read:
    case http::error::stale_parser:
    case http::error::bad_alloc:
      return false;
    default:
      return true;
  }
}

// One connection: reads a request, runs the chain on its loop, writes the answer, and reads
// the next one while the client keeps the connection alive.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, Server::Impl* srv, util::context::Context base)
      : stream(std::move(socket)), srv(srv), base(std::move(base)) {}

  tcp::socket stream;
  // Steady-clock nanoseconds by which the I/O under way must end; 0 while none is (the
  // handler runs). Set on its loop, read by the sweep.
  std::atomic<int64_t> deadline{0};
  Server::Impl* srv;
  util::context::Context base;  // its loop's (Server::Impl::loop_ctx)
  ReadBuffer buffer;
  std::optional<RequestParser> parser;
  std::shared_ptr<RequestData> req;
  bool keep_alive = false;
  bool in_request = false;  // between a complete read and the end of its write
  bool closed = false;
  std::string peer;
  // The text of the answer being written by WritePlain, which needs the socket in
  // non-blocking mode.
  std::string out_;
  bool nonblocking = false;

  void Run() {
    beast::error_code ec;
    auto ep = stream.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
    stream.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = kKeepAliveProbeSeconds;
    ::setsockopt(stream.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(stream.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    stream.non_blocking(true, ec);
    nonblocking = !ec;
    asio::dispatch(stream.get_executor(), [self = shared_from_this()] { self->Read(true); });
  }

  void Read(bool first) {
    if (srv->Closing()) return Shutdown();
    parser.emplace();
    buffer.Reading(&*parser);
    parser->body_limit(static_cast<uint64_t>(srv->body_limit));
    parser->header_limit(static_cast<uint32_t>(srv->header_limit));
    (void)first;
    ExpiresAfter(srv->read_timeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // The header is in. A client that sent "Expect: 100-continue" may wait for the interim
  // answer before its body (curl does, a second, for every body over 1 MiB); it gets it as
  // the body is read.
  void OnHeader(beast::error_code ec) {
    if (ec || parser->is_done()) return OnRead(ec);
    auto read_body = [self = shared_from_this()] {
      http::async_read(
          self->stream, self->buffer, *self->parser,
          [self](beast::error_code ec, size_t) { self->OnRead(ec); });
    };
    if (!ExpectsContinue()) return read_body();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), read_body](beast::error_code ec, size_t) {
                        if (ec) return self->Shutdown();
                        read_body();
                      });
  }

  bool ExpectsContinue() const {
    if (parser->version < 11 || buffer.size() > 0) return false;
    for (const auto& [k, v] : parser->fields) {
      if (base::EqualsIgnoreCase(k, "Expect")) return base::EqualsIgnoreCase(v, "100-continue");
    }
    return false;
  }

  void OnRead(beast::error_code ec) {
    deadline.store(0, std::memory_order_relaxed);
    // What is left is the start of the next request, if any.
    if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
    if (ec == http::error::body_limit) return Refuse(413, kRequestEntityTooLarge);
    if (ec == http::error::header_limit) return Refuse(431, kHeaderFieldsTooLarge);
    if (IsMalformedRequest(ec)) return Refuse(400, kBadRequest);
    if (ec == http::error::end_of_stream || ec) return Shutdown();
    in_request = true;
    srv->BusyDelta(1);
    // Whatever a request makes throw ends as its own 500, never on the serving thread.
    try {
      Serve();
    } catch (const std::exception& e) {
      Fail(e.what());
    } catch (...) {
      Fail("unknown error");
    }
  }

  // Answers 500 for a request whose handling threw outside the handler chain.
  void Fail(std::string_view what) {
    srv->cfg.Logger.Error().Str("err", what).Msg(kHttpRequestError);
    if (req && req->is_deferred) return;  // its responder answers when it goes
    keep_alive = false;
    if (!req) req = std::make_shared<RequestData>();
    req->status = 500;
    req->resp_headers.clear();
    req->resp_body = kInternalServerError;
    req->resp_headers.emplace_back("Content-Type", kTextPlain);
    Write();
  }

  void Serve() {
    auto& m = parser->get();
    keep_alive = parser->keep_alive();
    req = std::make_shared<RequestData>();
    auto& r = *req;
    r.srv = srv;
    r.method = std::move(parser->method);
    // The path keeps the target's text (and room): a query is copied out and cut off.
    r.path = std::move(parser->target);
    if (size_t q = r.path.find('?'); q != std::string::npos) {
      r.raw_query = r.path.substr(q + 1);
      r.path.resize(q);
    }
    r.query = ParseQuery(r.raw_query, &r.query_has_eq);
    r.headers = std::move(parser->fields);
    // Room for the answer's usual fields (content type, the rate limits' three), grown once.
    r.resp_headers.reserve(kUsualAnswerFields);
    r.peer = peer;
    r.session = weak_from_this();
    r.log = &srv->cfg.Logger;
    std::tie(r.ctx, r.cancel) = util::context::WithCancel(base);
    r.segs = Split(r.path);
    for (const auto& [k, v] : r.headers) {
      if (base::EqualsIgnoreCase(k, util::kContentEncodingHeader)) {
        r.body_encoding = v;
        break;
      }
    }
    r.received_body_size = m.body().size();
    r.body = std::move(m.body());
    Ctx ctx(req.get());
    base::Status st = RunChain(ctx);
    if (r.is_deferred) return;  // the Responder writes
    SetError(r, st);
    Write();
  }

  // A handler's error as its answer: the status it carries (else 500), its text as plain text.
  static void SetError(RequestData& r, const base::Status& st) {
    if (st) return;
    std::optional<int> status = StatusOf(st.error());
    r.status = status.value_or(500);
    r.resp_body = status ? st.error().Message() : st.error().ToString();
    SetContentType(r, kTextPlain);
  }

  static void SetContentType(RequestData& r, std::string_view type) {
    for (auto& [k, v] : r.resp_headers) {
      if (base::EqualsIgnoreCase(k, "Content-Type")) {
        v = std::string(type);
        return;
      }
    }
    r.resp_headers.emplace_back("Content-Type", std::string(type));
  }

  base::Status RunChain(Ctx& ctx) {
    // The outermost guard: a crash even inside the recovery middleware stays one 500.
    try {
      return ctx.Next();
    } catch (const std::exception& e) {
      return base::Error(e.what());
    } catch (...) {
      return base::Error("unknown panic");
    }
  }

  void Refuse(int status, const char* text) {
    keep_alive = false;
    in_request = true;
    srv->BusyDelta(1);
    req = std::make_shared<RequestData>();
    req->status = status;
    req->resp_body = text;
    req->resp_headers.emplace_back("Content-Type", kTextPlain);
    Write();
  }

  // Runs on the session's loop.
  void Write() {
    if (srv->Closing()) keep_alive = false;
    if (WritePlain()) return;
    auto& r = *req;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    try {
      for (const auto& [k, v] : r.resp_headers) res->insert(k, v);
    } catch (const std::exception& e) {
      // A header the response cannot carry (one field of 64 KiB or more): the answer is a 500.
      srv->cfg.Logger.Error().Str("err", e.what()).Int("status", r.status).Msg(kHttpRequestError);
      res = std::make_shared<http::response<http::string_body>>();
      res->version(11);
      res->result(http::status::internal_server_error);
      res->set(http::field::content_type, kTextPlain);
      r.resp_body = kInternalServerError;
      keep_alive = false;
    }
    res->keep_alive(keep_alive);
    if (r.method == "HEAD") {
      res->content_length(r.resp_body.size());
    } else {
      res->body() = std::move(r.resp_body);
      res->prepare_payload();
    }
    ExpiresAfter(kWriteTimeout);
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

  // The common answer written without the generic serializer: a status the body may go with
  // and header fields the serializer would write as they are (none that it sets or rewrites
  // itself, none with surrounding blanks it would trim, none too long for it). The text is
  // sent at once when the socket takes it, else the rest by an asynchronous write. False when
  // the answer needs the generic path; nothing was written then.
  bool WritePlain() {
    auto& r = *req;
    const int status = r.status;
    if (!nonblocking) return false;
    if (status < 200 || status > 999 || status == 204 || status == 304) return false;
    size_t size = 64 + r.resp_body.size();
    for (const auto& [k, v] : r.resp_headers) {
      if (k.empty() || k.size() > RequestParser::kMaxFieldPart ||
          v.size() > RequestParser::kMaxFieldPart) {
        return false;
      }
      if (!v.empty() &&
          (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
        return false;
      }
      if (base::EqualsIgnoreCase(k, "Content-Length") || base::EqualsIgnoreCase(k, "Connection") ||
          base::EqualsIgnoreCase(k, "Transfer-Encoding")) {
        return false;
      }
      size += k.size() + v.size() + 4;
    }
    std::string& out = out_;
    out.clear();
    out.reserve(size);
    char num[24];
    out.append("HTTP/1.1 ");
    auto [code_end, code_ec] = std::to_chars(num, num + sizeof num, status);
    (void)code_ec;
    out.append(num, code_end);
    out.push_back(' ');
    beast::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& [k, v] : r.resp_headers) {
      out.append(k);
      out.append(": ");
      out.append(v);
      out.append("\r\n");
    }
    if (!keep_alive) out.append("Connection: close\r\n");
    out.append("Content-Length: ");
    auto [len_end, len_ec] = std::to_chars(num, num + sizeof num, r.resp_body.size());
    (void)len_ec;
    out.append(num, len_end);
    out.append("\r\n\r\n");
    if (r.method != "HEAD") out.append(r.resp_body);
    // The socket is in non-blocking mode (set as the session starts): a full buffer answers
    // would_block at once instead of blocking the loop.
    beast::error_code ec;
    size_t sent = stream.write_some(asio::buffer(out), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == out.size()) {
      OnWrite(ec);
      return true;
    }
    ExpiresAfter(kWriteTimeout);
    asio::async_write(
        stream, asio::buffer(out.data() + sent, out.size() - sent),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
    return true;
  }

  void OnWrite(beast::error_code ec) {
    deadline.store(0, std::memory_order_relaxed);
    if (out_.capacity() > kKeptAnswerBytes) std::string().swap(out_);
    // A deferred request's context ends as its Responder goes (see DeferredResponder).
    if (req && !req->is_deferred) req->cancel();
    req.reset();
    in_request = false;
    srv->BusyDelta(-1);
    if (ec || !keep_alive) return Shutdown();
    if (t_reads_after_answers != nullptr) {
      t_reads_after_answers->push_back(shared_from_this());
      return;
    }
    Read(false);
  }

  // The read put off by a group of answers (RunAnswers).
  void ReadAfterAnswers() {
    if (!closed) Read(false);
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    stream.close(ec);
    srv->Unregister(shared_from_this());
  }

  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void ExpiresAfter(std::chrono::nanoseconds d) {
    deadline.store(SteadyNanos() + d.count(), std::memory_order_relaxed);
  }
  // From the sweep, on its loop: a read or write past its deadline ends the connection (its
  // pending operation completes aborted).
  void EndIfLate() {
    int64_t d = deadline.load(std::memory_order_relaxed);
    if (d != 0 && SteadyNanos() >= d) Shutdown();
  }

  // From Close: idle connections end now; busy ones end after their answer.
  void CloseIfIdle() {
    if (!in_request) Shutdown();
  }
};

namespace {

// Answers handed to a serving loop from another thread. Inside a util::sync::EndOfBatch scope
// (a sender finishing a group of stored publishes, say) they wait until the scope ends and go
// to each loop together, in the order they came: one post, so at most one wake-up of the
// loop's thread, for all of the batch's answers to that loop. Outside a scope each goes at
// once.
struct PendingAnswers {
  asio::execution_context* loop;
  asio::any_io_executor ex;
  std::vector<std::function<void()>> work;
};
thread_local std::vector<PendingAnswers> t_pending_answers;

void RunAnswers(std::vector<std::function<void()>>& work) {
  // One answer that throws does not keep the others from their sessions; the first exception
  // goes on to the loop, which logs it as it does any handler's.
  std::exception_ptr first;
  std::vector<std::shared_ptr<Session>> reads;
  reads.reserve(work.size());
  t_reads_after_answers = &reads;
  for (auto& fn : work) {
    try {
      fn();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    fn = nullptr;
  }
  t_reads_after_answers = nullptr;
  for (auto& s : reads) {
    try {
      s->ReadAfterAnswers();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void SendPendingAnswers() {
  std::vector<PendingAnswers> pending = std::exchange(t_pending_answers, {});
  for (auto& p : pending) {
    if (p.work.size() == 1) {
      asio::post(p.ex, std::move(p.work.front()));
      continue;
    }
    asio::post(p.ex, [work = std::move(p.work)]() mutable { RunAnswers(work); });
  }
}

void HandToLoop(const asio::any_io_executor& ex, std::function<void()> fn) {
  if (!util::sync::EndOfBatch::Active()) {
    asio::post(ex, std::move(fn));
    return;
  }
  asio::execution_context* loop = &asio::query(ex, asio::execution::context);
  for (auto& p : t_pending_answers) {
    if (p.loop == loop) {
      p.work.push_back(std::move(fn));
      return;
    }
  }
  t_pending_answers.push_back(PendingAnswers{loop, ex, {}});
  t_pending_answers.back().work.push_back(std::move(fn));
  util::sync::EndOfBatch::Defer(&t_pending_answers, SendPendingAnswers);
}

class DeferredResponder : public Responder {
 public:
  DeferredResponder(std::shared_ptr<Session> s, std::shared_ptr<RequestData> r)
      : session_(std::move(s)), req_(std::move(r)), ctx_(req_->ctx), cancel_(req_->cancel) {}
  // The request's context ends here, on the thread of the work that held the responder, once
  // that work let go of it: the contexts it derived from the request's were made and are let
  // go there, so ending the request's never runs their cancellation on the serving thread
  // while another thread is letting them go (which makes that one wait for it).
  ~DeferredResponder() override {
    if (!sent_.exchange(true)) Post(500, kInternalServerError, kTextPlain, true);
    cancel_();
  }
  void Send(int status, std::string body, std::string content_type) override {
    if (sent_.exchange(true)) return;
    Post(status, std::move(body), std::move(content_type), false);
  }
  void Answer(std::function<base::Status(Ctx&)> fill) override {
    if (sent_.exchange(true)) return;
    // The request is let go on its own thread, where it was made, not on the answering one.
    std::shared_ptr<Session> s = std::move(session_);
    std::shared_ptr<RequestData> r = std::move(req_);
    auto ex = s->stream.get_executor();
    HandToLoop(ex, [s = std::move(s), r = std::move(r), fill = std::move(fill)] {
      Ctx c(r.get());
      base::Status st;
      try {
        st = fill(c);
      } catch (const std::exception& e) {
        st = base::Error(e.what());
      } catch (...) {
        st = base::Error("unknown panic");
      }
      Session::SetError(*r, st);
      Finish(*s, *r);
    });
  }
  const util::context::Context& Context() const override { return ctx_; }

 private:
  void Post(int status, std::string body, std::string content_type, bool keep) {
    (void)keep;
    std::shared_ptr<Session> s = std::move(session_);
    std::shared_ptr<RequestData> r = std::move(req_);
    auto ex = s->stream.get_executor();
    HandToLoop(ex, [s = std::move(s), r = std::move(r), status, body = std::move(body),
                    content_type = std::move(content_type)]() mutable {
      r->status = status;
      r->resp_body = std::move(body);
      if (!content_type.empty()) Session::SetContentType(*r, content_type);
      Finish(*s, *r);
    });
  }
  // The looks at the answer, then the write. REQUIRES: on the session's executor.
  static void Finish(Session& s, RequestData& r) {
    Ctx c(&r);
    for (auto& fn : std::exchange(r.on_answer, {})) {
      try {
        fn(c);
      } catch (const std::exception& e) {
        s.srv->cfg.Logger.Error().Str("err", e.what()).Msg(kHttpRequestError);
      } catch (...) {
        s.srv->cfg.Logger.Error().Str("err", "unknown").Msg(kHttpRequestError);
      }
    }
    s.Write();
  }
  std::shared_ptr<Session> session_;
  std::shared_ptr<RequestData> req_;
  util::context::Context ctx_;
  util::context::CancelFunc cancel_;
  std::atomic<bool> sent_{false};
};

}  // namespace

void Server::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([this](beast::error_code ec) {
    if (ec || closing.load()) return;
    int64_t now = Session::SteadyNanos();
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& s : sessions) {
        int64_t d = s->deadline.load(std::memory_order_relaxed);
        if (d != 0 && now >= d) asio::post(s->stream.get_executor(), [s] { s->EndIfLate(); });
      }
    }
    Sweep();
  });
}

void Server::Impl::Accept() {
  const size_t index = next_loop++ % loops.size();
  asio::io_context& loop = *loops[index];
  acceptor.async_accept(loop, [this, index](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      Accept();
      return;
    }
    try {
      auto s = std::make_shared<Session>(std::move(sock), this, loop_ctx[index]);
      {
        std::lock_guard<std::mutex> l(mu);
        if (closing) return;
        if (static_cast<int64_t>(sessions.size()) >= concurrency) {
          // Past the connection limit: the connection ends at once, nothing is read.
          beast::error_code ignored;
          s->stream.close(ignored);
          Accept();
          return;
        }
        sessions.insert(s);
      }
      s->Run();
    } catch (const std::exception& e) {
      // One connection's set-up failing ends that connection only; the accepts go on.
      cfg.Logger.Error().Str("err", e.what()).Msg(kRecoveredFromPanic);
    }
    Accept();
  });
}

// ---- Ctx ----

std::string_view Ctx::Method() const { return d_->method; }
std::string_view Ctx::Path() const { return d_->path; }
std::string_view Ctx::RawQuery() const { return d_->raw_query; }
const std::vector<std::pair<std::string, std::string>>& Ctx::QueryParams() const {
  return d_->query;
}
std::optional<std::string> Ctx::Query(std::string_view name) const {
  for (const auto& [k, v] : d_->query) {
    if (k == name) return v;
  }
  return std::nullopt;
}
std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : d_->params) {
    if (k == name) return v;
  }
  return {};
}
void Ctx::DeleteQuery(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<bool> kept_eq;
  for (size_t i = 0; i < d_->query.size(); ++i) {
    if (d_->query[i].first == name) continue;
    kept.push_back(std::move(d_->query[i]));
    kept_eq.push_back(d_->query_has_eq[i]);
  }
  d_->query = std::move(kept);
  d_->query_has_eq = std::move(kept_eq);
  d_->raw_query = EncodedQuery();
}

namespace {
void QueryEscape(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out->push_back(ch);
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}
}  // namespace

std::string Ctx::EncodedQuery() const {
  std::string out;
  for (size_t i = 0; i < d_->query.size(); ++i) {
    if (i > 0) out.push_back('&');
    QueryEscape(d_->query[i].first, &out);
    if (d_->query_has_eq[i]) {
      out.push_back('=');
      QueryEscape(d_->query[i].second, &out);
    }
  }
  return out;
}

std::vector<std::string> Ctx::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : d_->headers) {
    if (base::EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

std::string_view Ctx::Header(std::string_view name) const {
  for (const auto& [k, v] : d_->headers) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}
const std::vector<std::pair<std::string, std::string>>& Ctx::Headers() const { return d_->headers; }
const std::string& Ctx::Body() const { return d_->body; }
base::Status Ctx::DecodeBody() {
  if (d_->body_encoding.empty()) return base::Ok();
  const int64_t limit = d_->srv->body_limit;
  auto decoded = util::DecompressEncoding(d_->body, d_->body_encoding, limit + 1);
  if (!decoded) return HttpError(400, decoded.error().ToString());
  if (static_cast<int64_t>(decoded->size()) > limit) {
    return HttpError(413, kRequestEntityTooLarge);
  }
  d_->body = std::move(*decoded);
  d_->body_encoding.clear();
  return base::Ok();
}
std::string Ctx::TakeBody() { return std::exchange(d_->body, std::string()); }
size_t Ctx::ReceivedBodySize() const { return d_->received_body_size; }
std::string_view Ctx::PeerAddress() const { return d_->peer; }
const util::context::Context& Ctx::Context() const { return d_->ctx; }
const logging::Logger& Ctx::Logger() const {
  static const logging::Logger kNone;
  return d_->log != nullptr ? *d_->log : kNone;
}
void Ctx::SetContext(util::context::Context ctx) { d_->ctx = std::move(ctx); }
void Ctx::SetLocal(std::string_view key, std::any value) {
  for (auto& [k, v] : d_->locals) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  if (d_->locals.empty()) d_->locals.reserve(4);
  d_->locals.emplace_back(std::string(key), std::move(value));
}
const std::any* Ctx::Local(std::string_view key) const {
  for (const auto& [k, v] : d_->locals) {
    if (k == key) return &v;
  }
  return nullptr;
}
void Ctx::Status(int status) { d_->status = status; }
int Ctx::StatusCode() const { return d_->status; }
void Ctx::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : d_->resp_headers) {
    if (base::EqualsIgnoreCase(k, name)) {
      v = std::string(value);
      return;
    }
  }
  d_->resp_headers.emplace_back(std::string(name), std::string(value));
}
std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : d_->resp_headers) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}
void Ctx::SetBody(std::string body) { d_->resp_body = std::move(body); }
const std::string& Ctx::ResponseBody() const { return d_->resp_body; }
base::Status Ctx::SendString(int status, std::string body, std::string_view content_type) {
  d_->status = status;
  d_->resp_body = std::move(body);
  SetHeader("Content-Type", content_type.empty() ? std::string_view(kTextPlain) : content_type);
  return base::Ok();
}
base::Status Ctx::SendJson(int status, std::string json) {
  return SendString(status, std::move(json), kAppJson);
}

base::Status Ctx::Next() {
  const auto& layers = d_->srv->layers;
  while (d_->next_layer < layers.size()) {
    const Layer& l = layers[d_->next_layer++];
    if (!l.Matches(d_->segs)) continue;
    if (!l.MatchMethod(d_->method)) {
      if (!l.prefix) d_->other_method_matched = true;
      continue;
    }
    if (!l.prefix) {
      // A middleware's parameters were never kept: only a route's are filled in.
      l.FillParams(d_->path, d_->segs, &d_->params);
      // A handler gets the body decoded, whichever middleware ran (or did not run) before.
      if (auto st = DecodeBody(); !st) return st;
    }
    return l.handler(*this);
  }
  if (d_->other_method_matched) return SendString(405, kMethodNotAllowed);
  return SendString(404, "Cannot " + d_->method + " " + d_->path);
}

std::shared_ptr<Responder> Ctx::Defer() {
  if (d_->is_deferred) {
    if (auto r = d_->deferred.lock()) return r;
  }
  auto session = d_->session.lock();
  auto resp = std::make_shared<DeferredResponder>(session, session->req);
  d_->is_deferred = true;
  d_->deferred = resp;
  // The request keeps no strong reference to its responder: dropping the last copy answers.
  return resp;
}

bool Ctx::Deferred() const { return d_->is_deferred; }

void Ctx::OnAnswer(std::function<void(Ctx&)> fn) {
  // Room for the usual two (the redaction's and the request log's), grown once.
  if (d_->on_answer.empty()) d_->on_answer.reserve(kUsualAnswerHooks);
  d_->on_answer.push_back(std::move(fn));
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { (void)CloseWithin(std::chrono::milliseconds(0)); }

namespace {
Layer MakeLayer(std::string_view method, std::string_view pattern, bool prefix, Handler h) {
  Layer l;
  l.method = std::string(method);
  l.prefix = prefix;
  Segments s = Split(pattern);
  for (auto seg : s.segs) l.segs.emplace_back(seg);
  l.handler = std::move(h);
  return l;
}
}  // namespace

void Server::Use(Handler h) { impl_->layers.push_back(MakeLayer("", "/", true, std::move(h))); }
void Server::Use(std::string_view prefix, Handler h) {
  impl_->layers.push_back(MakeLayer("", prefix, true, std::move(h)));
}
void Server::Add(std::string_view method, std::string_view pattern, Handler h) {
  impl_->layers.push_back(MakeLayer(method, pattern, false, std::move(h)));
}
const std::string& Server::Addr() const { return impl_->addr; }
const logging::Logger& Server::Logger() const { return impl_->cfg.Logger; }

Metrics Server::GetMetrics() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return Metrics{static_cast<int32_t>(impl_->sessions.size()), impl_->busy.load()};
}

base::Status Server::Start(std::string_view name) {
  auto& im = *impl_;
  im.cfg.Logger.Info().Str("addr", im.addr).Msgf(kStartingApiServer, name);
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.closing || im.started) return base::Ok();
    im.started = true;
    // Threads are named by server, so per-thread CPU figures show which API spent it.
    std::string tname = "http-" + std::string(name);
    for (auto& loop : im.loops) {
      im.threads.emplace_back([&im, tname, l = loop.get()] {
        util::sync::NameThisThread(tname.c_str());
        im.RunLoop(*l);
      });
    }
    im.threads.emplace_back([&im] {
      util::sync::NameThisThread("http-accept");
      im.RunLoop(im.accept_ioc);
    });
  }
  for (auto& t : im.threads) t.join();
  std::lock_guard<std::mutex> l(im.mu);
  im.stopped = true;
  im.cv.notify_all();
  return base::Ok();
}

base::Status Server::Close() { return CloseWithin(kCloseGrace); }

base::Status Server::CloseWithin(std::chrono::milliseconds grace) {
  auto& im = *impl_;
  std::vector<std::shared_ptr<Session>> sessions;
  bool started;
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.closing) return base::Ok();
    im.closing = true;
    started = im.started;
    sessions.assign(im.sessions.begin(), im.sessions.end());
  }
  asio::post(im.accept_ioc, [&im] {
    beast::error_code ec;
    im.acceptor.close(ec);
    im.sweep.cancel();
  });
  for (auto& s : sessions) {
    asio::post(s->stream.get_executor(), [s] { s->CloseIfIdle(); });
  }
  {
    std::unique_lock<std::mutex> l(im.mu);
    im.cv.wait_for(l, grace, [&] { return im.busy == 0; });
  }
  // Past the grace: every request still waiting is told to stop, every connection ends.
  im.base_cancel();
  {
    std::lock_guard<std::mutex> l(im.mu);
    sessions.assign(im.sessions.begin(), im.sessions.end());
  }
  for (auto& s : sessions) {
    asio::post(s->stream.get_executor(), [s] { s->Shutdown(); });
  }
  im.work.clear();
  im.accept_work.reset();
  if (started) {
    std::unique_lock<std::mutex> l(im.mu);
    if (!im.cv.wait_for(l, std::chrono::seconds(5), [&] { return im.sessions.empty(); })) {
      // fall through: stop the loop regardless
    }
  }
  for (auto& loop : im.loops) loop->stop();
  im.accept_ioc.stop();
  if (started) {
    std::unique_lock<std::mutex> l(im.mu);
    im.cv.wait(l, [&] { return im.stopped; });
  } else {
    beast::error_code ec;
    im.acceptor.close(ec);
  }
  return base::Ok();
}

namespace {

base::Status Recover(Ctx& c) {
  try {
    return c.Next();
  } catch (const std::exception& e) {
    std::string trace = redisutil::StackTraceSingleLine();
    if (trace.size() > kMaxStackTrace) trace.resize(kMaxStackTrace);
    c.Logger().Error().Str("err", e.what()).Str("stacktrace", trace).Msg(kRecoveredFromPanic);
    return base::Error(e.what());
  } catch (...) {
    std::string trace = redisutil::StackTraceSingleLine();
    if (trace.size() > kMaxStackTrace) trace.resize(kMaxStackTrace);
    c.Logger().Error().Str("err", "unknown").Str("stacktrace", trace).Msg(kRecoveredFromPanic);
    return base::Error("panic");
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(Config config) {
  auto im = std::make_unique<Server::Impl>();
  im->body_limit = config.BodyLimit > 0 ? config.BodyLimit : kDefaultBodyLimit;
  im->header_limit = config.HeaderLimit > 0 ? config.HeaderLimit : kDefaultHeaderLimit;
  im->concurrency = config.Concurrency > 0 ? config.Concurrency : kDefaultConcurrency;
  if (config.ReadTimeout.count() > 0) im->read_timeout = config.ReadTimeout;
  std::string addr = config.Addr;
  if (addr.size() >= 7 && addr.compare(0, 7, "http://") == 0) addr = addr.substr(7);
  if (addr.empty()) addr = "127.0.0.1:0";
  im->cfg = std::move(config);
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error(kApiServerError + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  unsigned port = 0;
  auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return base::Error(kApiServerError + addr + ": invalid port");
  }
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return base::Error(kApiServerError + host + ": " + ec.message());
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  im->acceptor.open(ep.protocol(), ec);
  if (!ec) im->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acceptor.bind(ep, ec);
  if (!ec) im->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error(std::string(kApiServerError) + "listen tcp " + addr + ": " + ec.message());
  auto bound = im->acceptor.local_endpoint(ec);
  im->addr = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                      : bound.address().to_string()) +
             ":" + std::to_string(bound.port());
  std::tie(im->base_ctx, im->base_cancel) = util::context::WithCancel(util::context::Background());
  const int threads = im->cfg.Threads > 0
                          ? im->cfg.Threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) {
    im->loops.push_back(std::make_unique<asio::io_context>(1));
    im->work.push_back(asio::make_work_guard(*im->loops.back()));
    im->loop_ctx.push_back(util::context::WithCancel(im->base_ctx).first);
  }
  im->accept_work.emplace(asio::make_work_guard(im->accept_ioc));
  im->Accept();
  im->Sweep();
  std::unique_ptr<Server> s(new Server(std::move(im)));
  s->Use(Recover);
  if (config.Cors) {
    s->Use([](Ctx& c) -> base::Status {
      if (!CheckHttpCors(c)) return base::Ok();
      return c.Next();
    });
  }
  return s;
}

bool CheckHttpCors(Ctx& c) {
  std::string_view origin = c.Header("Origin");
  if (origin.empty()) origin = c.Header("Referer");
  if (!origin.empty()) {
    c.SetHeader("Access-Control-Allow-Origin", origin);
    c.SetHeader("Vary", "Origin");
  }
  if (c.Method() != "OPTIONS") return true;
  if (auto h = c.Header("Access-Control-Request-Headers"); !h.empty()) {
    c.SetHeader("Access-Control-Allow-Headers", h);
  }
  if (auto m = c.Header("Access-Control-Request-Method"); !m.empty()) {
    c.SetHeader("Access-Control-Allow-Methods", m);
  }
  c.Status(200);
  return false;
}

std::string ExtractCallerIp(Ctx& c) {
  if (c.TrustsProxy()) {
    std::string_view xff = c.Header("X-Forwarded-For");
    size_t comma = xff.rfind(',');
    std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (!last.empty()) {
      beast::error_code ec;
      auto ip = asio::ip::make_address(std::string(last), ec);
      if (!ec) return ip.to_string();
    }
  }
  return std::string(c.PeerAddress());
}

namespace {

// What the request log writes about an answer: a 5xx with its body, and a slow request.
void LogAnswer(const logging::Logger& log, const std::string& uid,
               std::chrono::steady_clock::time_point start, std::chrono::milliseconds slow, Ctx& c,
               bool answered) {
  // The request's logger is built only for a request that is logged.
  auto request_logger = [&] {
    logging::Logger l =
        log.With({logging::Str("method", c.Method()), logging::Str("path", c.Path())});
    if (!uid.empty()) l = l.With({logging::Str("userId", uid)});
    return l;
  };
  if (answered && c.StatusCode() >= 500) {
    request_logger()
        .Error()
        .Str("body", c.ResponseBody())
        .Int("status", c.StatusCode())
        .Msg(kHttpRequestError);
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (took <= slow) return;
  std::string query;
  for (const auto& [k, v] : c.QueryParams()) {
    if (!query.empty()) query += "&";
    query += k + "=" + (k == "url" ? std::string("*") : v);
  }
  request_logger()
      .Warn()
      .Str("method", c.Method())
      .Str("path", c.Path())
      .Str("query", query)
      .Dur("took", took)
      .Int("status", c.StatusCode())
      .Msg(kSlowRequest);
}

}  // namespace

Handler RequestLog(logging::Logger log, std::function<std::string(Ctx&)> user_id,
                   std::chrono::milliseconds slow) {
  return [log = std::move(log), user_id = std::move(user_id), slow](Ctx& c) -> base::Status {
    auto start = std::chrono::steady_clock::now();
    std::string uid = user_id ? user_id(c) : std::string();
    base::Status st;
    try {
      st = c.Next();
    } catch (...) {
      LogAnswer(log, uid, start, slow, c, false);
      throw;
    }
    if (c.Deferred()) {
      // The answer comes later: the log looks at it then.
      // The hook runs on a serving loop, which runs only while the server, and with it this
      // handler's logger, is there: it points at the logger instead of holding a copy.
      c.OnAnswer([log = &log, uid = std::move(uid), start, slow](Ctx& a) {
        LogAnswer(*log, uid, start, slow, a, true);
      });
      return st;
    }
    LogAnswer(log, uid, start, slow, c, true);
    return st;
  };
}

bool Ctx::TrustsProxy() const { return d_->srv->cfg.TrustProxy; }

namespace {
constexpr char kStatusSentinelPrefix[] = "http status ";
const std::vector<base::Error>& StatusSentinels() {
  static const std::vector<base::Error> v = [] {
    std::vector<base::Error> out;
    out.reserve(600);
    for (int i = 0; i < 600; ++i) out.emplace_back(kStatusSentinelPrefix + std::to_string(i));
    return out;
  }();
  return v;
}
}  // namespace

base::Error HttpError(int status, std::string message) {
  if (status < 100 || status > 599) status = 500;
  return base::Error(std::move(message), StatusSentinels()[static_cast<size_t>(status)]);
}

std::optional<int> StatusOf(const base::Error& e) {
  const base::Error* c = e.Cause();
  if (c == nullptr) return std::nullopt;
  const std::string& m = c->Message();
  constexpr size_t n = sizeof(kStatusSentinelPrefix) - 1;
  if (m.size() != n + 3 || m.compare(0, n, kStatusSentinelPrefix) != 0) return std::nullopt;
  int status = std::stoi(m.substr(n));
  if (status < 100 || status > 599 || !(*c == StatusSentinels()[static_cast<size_t>(status)])) {
    return std::nullopt;
  }
  return status;
}

}  // namespace zolvex::api::server
