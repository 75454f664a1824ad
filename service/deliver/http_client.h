// HttpClient: the service's outgoing HTTP client on libcurl. One client owns up to kMaxLoops
// event loops, each a curl multi handle with its own connection cache (keep-alive connections
// and TLS sessions are reused, never a handshake per request) driven by a thread of its own. A
// request goes to the first loop that has fewer than kTransfersPerLoop transfers in flight, so
// requests made one after another share one loop and its connections; a second loop starts only
// when that many are in flight at once, so that no one thread sends, reads and hands out the
// answers of every transfer. Callers block only on their own transfer; SendAsync callers do not
// block at all.
//
// What the client guarantees, whatever name resolution answers:
//   - every address it connects to, for the first request and for each followed redirect, passes
//     the dial check given at construction (the check runs on the resolved IP, just before the
//     socket is opened);
//   - redirects are followed by the client itself, never by libcurl, and only when the caller's
//     policy accepts the target: 301, 302 and 303 turn any method but GET and HEAD into GET
//     without a body, 307 and 308 repeat method and body;
//   - no proxy, whatever the environment says;
//   - the response body is not read until the caller reads it (at most a small window is
//     buffered ahead), so a caller can stop at its own size limit.
//
// A request's end is its Context: a passed deadline ends it with DeadlineExceeded, a
// cancellation with Canceled. Transport time-outs (connect, TLS handshake) are reported apart,
// as kTransportTimeout, because they say something about the destination host.
//
// HttpClient is safe for concurrent use by any number of threads. A Response belongs to one
// thread at a time. REQUIRES: the request body (held as a view) and the client outlive the
// Response.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/util/context/context.h"
#include "service/util/httpconv/header.h"
#include "service/util/responsereader/http_response_reader.h"
#include "service/validation/ip.h"

struct curl_slist;

namespace zolvex::deliver {

using util::context::Context;
using util::httpconv::Header;

inline constexpr int kMaxRedirects = 10;
inline constexpr char kErrUnexpectedEOF[] = "unexpected EOF";
// The connection closed before the first byte of the response.
inline constexpr char kErrEOF[] = "EOF";
inline constexpr char kErrContextCanceled[] = "context canceled";
inline constexpr char kErrDeadlineExceeded[] = "context deadline exceeded";

struct ClientOptions {
  // Runs on every resolved address before a connection to it is opened; an error refuses it.
  std::function<base::Status(const validation::IpAddress&)> dial_check;
  // Name resolution and TCP connect.
  std::chrono::milliseconds connect_timeout{10000};
  // The TLS handshake, counted from the moment the TCP connection stands.
  std::chrono::milliseconds tls_handshake_timeout{15000};
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds idle_connection_timeout{90};
  std::chrono::milliseconds expect_continue_timeout{1000};
  int64_t max_idle_connections = 1000;
  // Ask for gzip (and hand back the decoded body) when the request has no Accept-Encoding.
  bool transparent_compression = true;
  // "host:port:address" entries used in place of name resolution (libcurl's resolve form).
  std::vector<std::string> pinned_addresses;
};

struct HttpRequest {
  std::string method;  // empty: GET
  std::string url;
  Header header;
  std::string_view body;
};

// The class of a failed exchange; the error text says what happened.
enum class SendFailure {
  kNone,
  kDeadline,          // the Context's deadline passed
  kCanceled,          // the Context was cancelled
  kTransportTimeout,  // connect or TLS handshake took too long
  kNetwork,           // refused, reset, unreachable, refused by the dial check, TLS failure...
  kUnexpectedEOF,     // the connection closed inside the response's status line or headers
  kOther,             // the request itself could not be sent as given
};

class Response;
struct StopTransfer;

struct SendResult {
  std::unique_ptr<Response> response;  // set when a response arrived (any status)
  SendFailure failure = SendFailure::kNone;
  std::optional<base::Error> error;
};

// The response of one exchange: status and headers are complete; the body streams in as it is
// read.
class Response final : public util::HttpResponse {
 public:
  ~Response() override;
  int Status() const override;
  util::httpconv::Header Header() const override;
  // Moves the headers out: a later Header() finds none.
  util::httpconv::Header TakeHeader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Ends the transfer (an unread rest is dropped with its connection); idempotent.
  base::Status Close() override;
  // The Location a redirect response names, resolved against the request URL; empty if none.
  const std::string& RedirectUrl() const;

  struct Transfer;
  explicit Response(std::shared_ptr<Transfer> t);

 private:
  std::shared_ptr<Transfer> t_;
  bool closed_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, no redirect followed; returns once the response headers are in.
  SendResult Send(const Context& ctx, const HttpRequest& req);

  // Called before a redirect is followed with the target and the number of requests made so
  // far; true follows it, false makes the redirect response the result.
  using RedirectPolicy = std::function<bool(const std::string& url, int requests_made)>;

  // Send, following redirects that `policy` accepts (a null policy follows up to kMaxRedirects).
  SendResult Do(const Context& ctx, const HttpRequest& req, const RedirectPolicy& policy);

  // Send without a thread waiting for the answer: `done` runs once, on a thread of the shared
  // pool, when the whole response is in (or as much of its body as the read-ahead window holds;
  // the rest streams in as it is read), or the exchange failed, or `ctx` ended (after the
  // headers: with the response, whose reader then sees the end).
  // REQUIRES: the request body stays valid until then, and the client until the result is gone.
  using SendCallback = std::function<void(SendResult)>;
  void SendAsync(const Context& ctx, const HttpRequest& req, SendCallback done);
  // Do, carried on from the result of the first exchange of `req` (as SendAsync answers it).
  SendResult Follow(const Context& ctx, const HttpRequest& req, const RedirectPolicy& policy,
                    SendResult first);

 private:
  friend class Response;
  friend struct Response::Transfer;
  friend struct StopTransfer;
  static constexpr size_t kMaxFreeHandles = 256;
  // The transfer of `req`, ready to be attached; null (with `r` the failure) when it cannot be
  // sent as given.
  std::shared_ptr<Response::Transfer> Prepare(const Context& ctx, const HttpRequest& req,
                                              SendResult& r);
  // The result of a started transfer whose headers are in or that ended (or whose context did).
  static SendResult Outcome(const Context& ctx, const std::shared_ptr<Response::Transfer>& t);
  // Easy handles are kept for reuse once their transfer is over.
  struct Easy;
  std::unique_ptr<Easy> AcquireEasy();
  void ReleaseEasy(std::unique_ptr<Easy> h);

  struct Loop;
  // A loop takes this many transfers in flight before the next one is looked at; at most
  // kMaxLoops of them, started as the load needs them. A loop drives its transfers one after
  // another, so few per loop spread a burst (the deliveries an acknowledgement hands on) over
  // the loops instead of queueing it on one (draining a backlog: 13,100-13,900 deliveries a
  // second at 32, 15,400-16,700 at 8).
  static constexpr int64_t kTransfersPerLoop = 8;
  static constexpr size_t kMaxLoops = 4;
  // Hands `t` to a loop (recorded in the transfer) to be attached there, and returns it.
  Loop* Hand(const std::shared_ptr<Response::Transfer>& t);
  base::Mutex loops_mu_;  // serialises the start of a loop
  std::array<std::unique_ptr<Loop>, kMaxLoops> loops_;
  std::atomic<size_t> loop_count_{0};
  ClientOptions options_;
  ::curl_slist* pinned_ = nullptr;
  base::Mutex free_mu_;
  std::vector<std::unique_ptr<Easy>> free_ ZV_GUARDED_BY(free_mu_);
  // Handles acquired and not yet given back. A transfer gives its handle back when it goes,
  // which can be on an answer thread just after its callback returned: the destructor waits for
  // them, so that no late ReleaseEasy reaches a client that is gone.
  std::atomic<int64_t> handles_out_{0};
};

// Whether the text is an HTTP token (methods, header names).
using util::httpconv::IsHttpToken;

}  // namespace zolvex::deliver
