// The REST access path of a key-value server: HTTP requests on the key-value port. A command
// travels in the URL path (/set/foo/bar, query keys appended) or as a JSON array body; the
// reply comes back as JSON ("json", "json-v2") or RESP2; "/pipeline" and "/multi-exec" take an
// array of commands; "/subscribe/", "/psubscribe/" and "/monitor" stream server-sent events.
// Every request passes the prolog: CORS, method, counters, response format, connection limit,
// request rate, REST token, read-your-writes sync token.
//
// The network server hands each connection detected as HTTP to ServeConn, which serves its
// requests one after another on the calling thread with one RestClient. Host gives the REST
// path what it uses of the network server (dispatch, limiters, counters, blacklist).
// Thread safety: ServeConn runs on many threads at once; the counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "kv/clients/dispatch.h"
#include "kv/commands/command.h"
#include "kv/metrics/metrics.h"
#include "kv/rest/client.h"
#include "kv/rest/http.h"

namespace kv::acls {
class Manager;
}
namespace kv::clients {
class Context;
}

namespace kv::rest {

class Host {
 public:
  virtual ~Host() = default;
  virtual commands::Command Dispatch(clients::Client& c, std::string_view name,
                                     clients::Args args) = 0;
  // One request token; false (the suspension error written into the client, after a pause)
  // when the configured rate is 0 or below.
  virtual bool RateLimit(clients::Client& c) = 0;
  // Waits until the bandwidth limiter has tokens (ends early for a caller gone).
  virtual void EnsureHasBandwidth(clients::Client& c) = 0;
  // Ingress bytes (counted, and taken from the bandwidth limiter, waiting) and egress bytes
  // (counted and debited without waiting).
  virtual void Ingress(int64_t n) = 0;
  virtual void Egress(int64_t n) = 0;
  // Counts a failed login of the host; the pause the count asks for.
  virtual std::chrono::nanoseconds AddBlacklist(const std::string& host) = 0;
  // Sleeps in steps, ending early when the server stops.
  virtual void Pause(std::chrono::nanoseconds d) = 0;
  virtual int64_t MaxClients() = 0;
  virtual void WaitCmds(clients::Context& ctx) = 0;
  virtual bool IsSimple(clients::Client& c, commands::Command cmd) = 0;
  // Latency of `count` requests in the read or write histogram, and the simple one.
  virtual void RecordLatency(bool readonly, bool simple, std::chrono::nanoseconds d,
                             int64_t count) = 0;
  virtual void TakeConsoleToken() = 0;
  virtual void AddPipelineRequests(uint64_t n) = 0;
  virtual std::atomic<uint64_t>& OverSizeCounter() = 0;
  // Counts one value of a "Nelvora-Telemetry-" header.
  virtual void TrackTelemetry(const std::string& header, const std::string& value) = 0;
  virtual void OnConnClose() = 0;
  virtual std::string Version() = 0;
  virtual void LogWarn(const std::string& msg) = 0;  // sampled
  virtual void LogInfo(const std::string& msg) = 0;
  virtual void LogError(const std::string& msg) = 0;
};

struct Options {
  Host* host = nullptr;           // not owned
  acls::Manager* acls = nullptr;  // not owned; without one every token is refused
  // Honour "Nelvora-Telemetry-Platform: console" (console clients skip the request limits).
  bool trust_console_header = false;
  // Take "X-Forwarded-For"/"X-Forwarded-Host" only from a peer at one of these hosts.
  std::vector<std::string> trusted_proxies;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the requests of one connection until it closes; the bytes the protocol detector
  // read come first from `t`.
  void ServeConn(Transport& t, int64_t max_request_size);

  // Ends idle connections and streams and waits for requests in progress up to `grace`.
  void Stop(std::chrono::nanoseconds grace);

  int64_t ConnCount() const { return conn_count_.load(); }
  uint64_t Requests() const { return request_count_.load(); }
  uint64_t AuthFailures() const { return auth_failures_.load(); }
  // Non-zero per-command counters.
  std::map<std::string, uint64_t> CommandCounts() const;
  // Closes idle keep-alive connections, at most once per minute.
  void MaybeCloseIdleConnections();
  // Ends the requests and streams of connections logged in as a user that was deleted: their
  // clients report closed, so a stream ends at its next poll and a blocked command finds its
  // caller gone.
  void CloseDeletedUsersConnections();

  struct Conn;
  struct Call;

 private:
  void ServeRequest(Conn& conn, Request& req);
  bool Prolog(Call& call);
  void HandleRestRequest(Call& call);
  void HandleSse(Call& call);
  void HandlePipeline(Call& call);
  void HandleTransaction(Call& call);
  struct BatchBody {
    const char* kind = "";  // "pipeline" or "transaction", for the log and the parse error
    bool base64 = false;
    bool too_large = false;
    std::string raw;
  };
  bool ReadBatchBody(Call& call, const char* kind, BatchBody* out);
  void AnswerBatchError(Call& call, const BatchBody& batch, int status, const base::Error& err);

  bool CheckRedisCommand(std::string_view name, int* status, std::optional<base::Error>* err);
  bool CheckRequestSize(RestClient& c, int64_t size);
  commands::Command ProcessRestRequest(RestClient& c, const std::string& name,
                                       std::vector<std::string>& args, int64_t size);
  void FailedAuth(Call& call, const base::Error& err);
  // Flushes the client into the body; the size flushed.
  base::Status FlushInto(Call& call, std::string& out, bool base64);
  // FlushInto for a reply the server wrote itself (a refusal or an error), whose failure is
  // logged: the response carries the error's status regardless.
  void FlushErrorInto(Call& call, std::string& out, bool base64);
  void Respond(Call& call, int status, std::string_view body);

  Options opts_;
  std::atomic<int64_t> conn_count_{0};
  std::atomic<uint64_t> request_count_{0}, auth_failures_{0};
  std::vector<std::atomic<uint64_t>> cmd_samples_;
  std::atomic<int64_t> last_idle_close_{0};
  std::atomic<bool> stopping_{false};

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::set<Conn*> conns_ ZV_GUARDED_BY(mu_);
};

// Status of a REST response from the client's last error: none 200, "ERR max request size
// exceeded" 413, "NOPERM" 403, any other 400.
int RestResponseStatusCode(const std::optional<base::Error>& err);

// Base-32 text of a sequence (digits 0-9a-v) and its reading (either case); nullopt when the
// text is no such number.
std::string FormatBase32(uint64_t v);
std::optional<uint64_t> ParseBase32(std::string_view s);

}  // namespace kv::rest
