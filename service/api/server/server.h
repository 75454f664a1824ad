// The one HTTP server frame of the service: every HTTP API (public, status, admin, log server)
// is a Server with its own ordered stack of middlewares and routes.
//
// Serving: a bounded set of threads (the number of cores by default), each running an Asio
// io_context of its own; connections are spread over them as they are accepted and stay on
// theirs. Each connection is a chain of asynchronous reads and writes, so a waiting request
// holds no thread; a handler that blocks holds its thread, and so the other connections served
// there, until it returns. A handler that must wait (a long poll, a bulk cancel) calls
// Ctx::Defer() and answers later from any thread through the returned Responder.
//
// Routing: layers are tried in registration order. A pattern is matched against the raw
// request path (never percent-decoded first), without regard to letter case and with or without
// a trailing slash; ":name" takes one segment, "*" the rest of the path (slashes included).
// Every GET route also answers HEAD (the body is dropped). A path that no route of the method
// serves answers 405 when another method serves it, otherwise 404 "Cannot GET /path".
//
// Usage:
//   auto s = server::New({.Addr = "127.0.0.1:0", .Logger = log});
//   (*s)->Get("/v2/items/:id", [](server::Ctx& c) { return c.SendString(200, c.Param("id")); });
//   std::thread t([&] { (void)(*s)->Start("public"); });
//   ... (*s)->Close(); t.join();
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"

namespace zolvex::api::server {

inline constexpr int64_t kDefaultBodyLimit = 4 * 1024 * 1024;
inline constexpr int64_t kDefaultHeaderLimit = 4096;
inline constexpr int kDefaultConcurrency = 262144;
inline constexpr char kUnknownQueryParameter[] = "unknown query parameter: ";
inline constexpr char kTokenQueryParameter[] = "zolvex_token";
inline constexpr char kServiceHeaderPrefix[] = "nelvora-";

struct Config {
  // Host and port; a leading "http://" is cut; empty means "127.0.0.1:0".
  std::string Addr;
  // Largest request body accepted (after decoding too, see Ctx::DecodeBody); 0: 4 MiB.
  int64_t BodyLimit = 0;
  // Bound of the request line plus headers; 0: 4096 bytes.
  int64_t HeaderLimit = 0;
  logging::Logger Logger;
  // Threads serving the io_context; 0: the number of cores.
  int Threads = 0;
  // Whether the caller address may come from "X-Forwarded-For" (a proxy stands in front).
  bool TrustProxy = false;
  // Connections served at once; a connection past it is closed at accept. 0: 262,144.
  int Concurrency = 0;
  // How long a connection may take to send a request, and stay idle between requests, before
  // it is closed; 0: 60 s.
  std::chrono::milliseconds ReadTimeout{0};
  // Whether the CORS middleware (CheckHttpCors) runs; without it no response grants another
  // origin anything and OPTIONS is routed like any other method.
  bool Cors = true;
};

// An error that carries the HTTP status the frame answers it with (its own message as the
// plain-text body). Any other error a handler returns is answered 500 with its whole text.
base::Error HttpError(int status, std::string message);
// The status an error carries (from HttpError), if any.
std::optional<int> StatusOf(const base::Error& e);

class Ctx;
// A middleware or a handler. A middleware runs the rest of the chain with ctx.Next(). A returned
// error is answered 500 with its text as plain text, unless the handler has deferred.
using Handler = std::function<base::Status(Ctx&)>;

// Answers a deferred request from any thread. Exactly the first Send/Finish counts; a Responder
// dropped without answering answers 500.
class Responder {
 public:
  virtual ~Responder() = default;
  // Writes what the request context holds (status, headers, body) set through Ctx's setters
  // before, or this status and body.
  virtual void Send(int status, std::string body, std::string content_type = "") = 0;
  // Writes what `fill` sets on the request through Ctx's setters, as a handler sets it; an
  // error it returns is answered as a handler's error is. `fill` runs on the request's own
  // executor, never concurrently with the request's chain. Counts as the Send.
  virtual void Answer(std::function<base::Status(Ctx&)> fill) = 0;
  // The request's Context ends once the answer is given and the responder let go (by the
  // work holding it, on its thread), or when the server closes past its grace.
  virtual const util::context::Context& Context() const = 0;
};

struct RequestData;  // internal

// One request: what came in and what goes out. Used by one thread at a time (the chain's).
class Ctx {
 public:
  explicit Ctx(RequestData* d) : d_(d) {}

  std::string_view Method() const;
  // The request path exactly as received (no query, not decoded).
  std::string_view Path() const;
  // The raw query text after "?", or empty.
  std::string_view RawQuery() const;
  // Query parameters decoded, in order of appearance.
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;
  // The first value of a query parameter, none when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // Removes every query parameter of exactly this name (RawQuery follows).
  void DeleteQuery(std::string_view name);
  // The remaining query parameters written again, in the order sent: letters, digits and
  // "-._~" as they are, a blank as "+", every other byte as "%XX"; a parameter sent without
  // "=" is written without it.
  std::string EncodedQuery() const;
  // A path parameter of the matched route (":name", or "*"), raw as in the path; empty if none.
  std::string Param(std::string_view name) const;
  // The first value of a request header (name without regard to case), or empty.
  std::string_view Header(std::string_view name) const;
  // Every value of a request header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const;
  // The body. A route's handler always finds it decoded by its Content-Encoding; a middleware
  // finds it as received until DecodeBody has run.
  const std::string& Body() const;
  // Decodes the body by its Content-Encoding, once: a body that does not decode is an
  // HttpError 400 with the decoder's text, one that inflates past the body limit a 413. The
  // frame calls it just before a route's handler runs, so a middleware that refuses a request
  // (one without a valid token) never inflates its body; a middleware that needs the decoded
  // body (to count its size) calls it itself.
  base::Status DecodeBody();
  // Hands the body over (it is empty afterwards): for a handler that keeps it, in place of a
  // copy.
  std::string TakeBody();
  // The length of the body as it came over the wire (before decoding).
  size_t ReceivedBodySize() const;
  // The TCP peer's address, without port.
  std::string_view PeerAddress() const;
  // Ends when the answer is written (a deferred request's: see Responder::Context) or the
  // server closes past its grace.
  const util::context::Context& Context() const;
  // Replaces the request's context by one derived from it (values such as the user id).
  void SetContext(util::context::Context ctx);
  const logging::Logger& Logger() const;
  // Whether the server was told a proxy stands in front of it.
  bool TrustsProxy() const;

  // Request locals shared by the middlewares and the handler. Setting a local that exists
  // replaces its value in place; a pointer from Local stays valid until another local is added.
  void SetLocal(std::string_view key, std::any value);
  const std::any* Local(std::string_view key) const;

  // The response.
  void Status(int status);
  int StatusCode() const;
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view ResponseHeader(std::string_view name) const;
  void SetBody(std::string body);
  const std::string& ResponseBody() const;
  // Sets status, content type (text/plain by default) and body.
  base::Status SendString(int status, std::string body, std::string_view content_type = "");
  base::Status SendJson(int status, std::string json);

  // Runs the next matching layer. Returns its result.
  base::Status Next();

  // The request will be answered later through the Responder; the connection waits without
  // holding a thread.
  std::shared_ptr<Responder> Defer();
  // Whether the answer was deferred. A middleware that looks at the answer after Next() finds
  // nothing there yet for a deferred one: it hands that look to OnAnswer instead.
  bool Deferred() const;
  // Runs `fn` with the deferred answer in place (status, headers, body), just before it is
  // written; the hooks run in the order added, so those of inner middlewares come first, as
  // their looks after Next() do.
  void OnAnswer(std::function<void(Ctx&)> fn);

 private:
  RequestData* d_;
};

struct Metrics {
  // Connections open now, and those with a request in progress.
  int32_t open = 0;
  uint32_t busy = 0;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Middleware for every request, placed at this point of the stack.
  void Use(Handler h);
  // Middleware for paths under `prefix` (segment-wise, case-insensitive).
  void Use(std::string_view prefix, Handler h);
  void Add(std::string_view method, std::string_view pattern, Handler h);
  void All(std::string_view pattern, Handler h) { Add("", pattern, std::move(h)); }
  void Get(std::string_view p, Handler h) { Add("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Add("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Add("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Add("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Add("DELETE", p, std::move(h)); }

  // The bound address, host and port ("127.0.0.1:43121").
  const std::string& Addr() const;
  const logging::Logger& Logger() const;

  // Serves until Close; returns no error after Close.
  base::Status Start(std::string_view name);
  // Stops accepting, lets requests in progress finish for at most 60 s (the grace), then ends
  // every connection. Running out of grace is no error.
  base::Status Close();
  // Close with another grace (tests).
  base::Status CloseWithin(std::chrono::milliseconds grace);
  Metrics GetMetrics() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> New(Config config);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the listener at once, so Addr() is known before Start. Errors: "api server error: %s".
base::Result<std::unique_ptr<Server>> New(Config config);

// CORS for every request: reflects Origin (or Referer) into Access-Control-Allow-Origin, never
// with Access-Control-Allow-Credentials (a reflected origin with credentials would let any page
// act as the user). Answers OPTIONS itself: returns false then.
bool CheckHttpCors(Ctx& ctx);

// The request log, the last middleware before a handler: an answer of 500 or more is logged at
// error level "http request error" with the response body; a request over `slow` (30 s by
// default) is logged at warn level "slow request" with its query, a "url" parameter masked.
// Both carry "method", "path", "status" and, when `user_id` finds one, "userId".
Handler RequestLog(logging::Logger log, std::function<std::string(Ctx&)> user_id = nullptr,
                   std::chrono::milliseconds slow = std::chrono::seconds(30));

// The caller's address: with a trusted proxy, the last X-Forwarded-For entry when it parses as
// an IP address; otherwise (or when it does not parse) the TCP peer's address.
std::string ExtractCallerIp(Ctx& ctx);

// A JSON value kept as its text, for records that read it themselves.
struct RawJson {
  bool present = false;
  std::string text;
};

// Strict JSON binding. A record lists its fields through a binder; keys are matched exactly,
// then without regard to case; a key that matches no field fails with
// `json: unknown field "key"`. Data after the first JSON value is not read.
class JsonBinder {
 public:
  virtual ~JsonBinder() = default;
  virtual void Field(std::string_view key, std::string* v) = 0;
  virtual void Field(std::string_view key, int64_t* v) = 0;
  virtual void Field(std::string_view key, int32_t* v) = 0;
  virtual void Field(std::string_view key, bool* v) = 0;
  virtual void Field(std::string_view key, double* v) = 0;
  virtual void Field(std::string_view key, std::vector<std::string>* v) = 0;
  virtual void Field(std::string_view key, std::map<std::string, std::string>* v) = 0;
  virtual void Field(std::string_view key, std::map<std::string, std::vector<std::string>>* v) = 0;
  virtual void Field(std::string_view key, RawJson* v) = 0;
};

// Query binding: a record names its query parameters; a name is matched exactly. A parameter
// given several times fills a list with every value in order; commas do not split values.
class QueryBinder {
 public:
  virtual ~QueryBinder() = default;
  virtual void Field(std::string_view name, std::string* v) = 0;
  virtual void Field(std::string_view name, int64_t* v) = 0;
  virtual void Field(std::string_view name, int32_t* v) = 0;
  virtual void Field(std::string_view name, bool* v) = 0;
  virtual void Field(std::string_view name, std::vector<std::string>* v) = 0;
};

// The contract of every request record. BindJson and BindQuery list the fields a body or a
// query may fill (none by default); Validate checks them (FieldRules for the struct rules).
class Validator {
 public:
  virtual ~Validator() = default;
  virtual void BindJson(JsonBinder& b) { (void)b; }
  virtual void BindQuery(QueryBinder& b) { (void)b; }
  virtual base::Status Validate() const = 0;
};

// The struct rules of a record, worded as the service's validator words them: one line per
// failing field, "Key: '<Record>.<Field>' Error:Field validation for '<Field>' failed on the
// '<rule>' tag", lines joined by "\n".
class FieldRules {
 public:
  explicit FieldRules(std::string_view record) : record_(record) {}
  // `required`: the value is not empty.
  FieldRules& Required(std::string_view field, std::string_view value);
  FieldRules& Fail(std::string_view field, std::string_view rule);
  base::Status Result() const;

 private:
  std::string record_;
  std::string text_;
};

base::Status ParseJson(std::string_view body, Validator& record);
// As ParseJson, but keys that match no field are ignored.
base::Status ParseJsonLenient(std::string_view body, Validator& record);
base::Status ParseBodyAsJson(Ctx& ctx, Validator& record);
// One JSON array of records: `resize` makes room for the array's n elements, `at` gives
// element i to be filled; every element is read (unknown keys refused), then validated in
// order; the first error is returned.
base::Status ParseJsonArray(std::string_view body, const std::function<void(size_t)>& resize,
                            const std::function<Validator&(size_t)>& at);
template <typename T>
base::Status ParseArrayBodyAsJson(Ctx& ctx, std::vector<T>* list) {
  list->clear();
  return ParseJsonArray(
      ctx.Body(), [list](size_t n) { list->resize(n); },
      [list](size_t i) -> Validator& { return (*list)[i]; });
}
// Refuses a query parameter that is neither "zolvex_token", nor begins with "nelvora-", nor
// names a field of the record (letter case matters): "unknown query parameter: <name>"; then
// binds the query and returns Validate.
base::Status QueryParser(Ctx& ctx, Validator& record);
// The body as JSON (ParseBodyAsJson) when the request has one, else the query (QueryParser):
// a bulk route whose filter comes in the body acts on what the body names, never on the whole
// list as an empty query would.
base::Status BodyOrQueryParser(Ctx& ctx, Validator& record);

}  // namespace zolvex::api::server
