// Deliverer makes one delivery attempt of a stored message: it checks the destination URL, signs
// the request with the user's current signing key, refuses hosts the node's host blocker has
// blocked, sends the request with the user's headers and the service headers, and classifies the
// outcome. The task handler calls Deliver (or DeliverAsync, which holds no thread while the
// request is in flight) once per attempt and reads the response body itself.
//
// Every partition worker and every ordered-queue consumer builds a Deliverer of its own, so each
// has its own HTTP client and connection pool; all deliverers of a node share the host blocker
// and the handler metrics. Deliver may be called from any number of threads at once; the
// Deliverer keeps no per-call state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/deliver/host_blocker.h"
#include "service/deliver/http_client.h"
#include "service/ierrors/host_blocked.h"
#include "service/logging/logger.h"
#include "service/metrics/handler_metrics.h"
#include "service/proto/records.h"
#include "service/users/store.h"
#include "service/validation/url_validator.h"

namespace zolvex::deliver {

// Bodies above this size of workflow messages with the "LazyFetch" feature are not sent: the
// SDK fetches them itself.
inline constexpr size_t kLazyFetchThreshold = 3145728;
inline constexpr char kLazyFetchFeature[] = "LazyFetch";
inline constexpr char kStepConfigFeature[] = "WF_StepConfig";
inline constexpr char kWorkflowFailureCallbackHeader[] = "Nelvora-Workflow-Failure-Callback";
inline constexpr char kUserAgent[] = "Nelvora-Zolvex";
inline constexpr std::chrono::seconds kSignatureLifetime{300};
inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{30000};

inline constexpr char kErrValidateUrl[] = "failed to validate URL (%s)";
inline constexpr char kErrSign[] = "falied to sign message: ";
inline constexpr char kErrCreateRequest[] = "unable to create request";
inline constexpr char kErrHttpStatus[] = "HTTP status ";
inline constexpr char kErrTimedOut[] = "HTTP request to user endpoint timed out after %d ms";
inline constexpr char kErrNetworkTimeout[] = "network timeout";
inline constexpr char kErrNetwork[] = "network error";
inline constexpr char kErrSend[] = "unable to send request";
inline constexpr char kLogInvalidRedirect[] = "Invalid URL after redirect";
inline constexpr char kLogHostBlocked[] = "Host blocked due to timeout errors";
inline constexpr char kLogUsage[] = "Could not increment workflow usage of the user";

// The outcome of one attempt.
struct Delivery {
  // The response, when one arrived (a 2xx, or any other status with `error` set). Its body is
  // unread. REQUIRES: the message outlives it.
  std::unique_ptr<Response> response;
  // Ends the attempt's time-out; call it once the body has been read and closed. Always set.
  std::function<void()> cancel = [] {};
  // Connection set-up, redirects and response headers; 0 when nothing came back.
  std::chrono::nanoseconds duration{0};
  std::optional<base::Error> error;
  // Set (with `error`) when the host is blocked; the retry waits out its Duration.
  std::optional<ierrors::ErrHostBlocked> host_blocked;
  // Set (with `error`) when the attempt's own time-out passed.
  bool timed_out = false;
};

struct DelivererOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds tls_handshake_timeout{15000};
  // Fixed addresses for host names ("host:port:address", libcurl's resolve form), used for the
  // connection in place of name resolution; every such address still passes the dial check.
  std::vector<std::string> pinned_addresses;
};

class Deliverer {
 public:
  // `metrics` and `user_store` may be null (nothing is recorded). REQUIRES: both outlive the
  // Deliverer.
  Deliverer(validation::URLValidator url_validator, metrics::HandlerMetrics* metrics,
            users::Store* user_store, logging::Logger logger,
            std::shared_ptr<HostBlocker> host_blocker, std::string region,
            DelivererOptions options = {});

  // The node's settings of the URL validator; only a CIDR text that does not parse fails.
  static base::Result<std::unique_ptr<Deliverer>> New(
      bool allow_local_endpoints, std::vector<std::string> hosts_blacklist,
      const std::vector<std::string>& cidr_blacklist, metrics::HandlerMetrics* metrics,
      users::Store* user_store, logging::Logger logger, std::shared_ptr<HostBlocker> host_blocker,
      std::string region, DelivererOptions options = {});

  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;
  // Waits for a usage count still on its way.
  ~Deliverer();
  // Returns once the usage counts of the attempts made so far are stored (or their store
  // failed): an attempt hands its count to the shared pool and does not wait for it.
  void WaitForUsage();

  // One attempt; `retried` is the number of earlier attempts (0 for the first).
  Delivery Deliver(const Context& ctx, const proto::User& user, const proto::Message& message,
                   int32_t retried, const logging::Logger& logger);
  // The same attempt without a thread held while the request is in flight: `done` gets the
  // outcome, on the calling thread when no request was sent, else on a thread of the shared
  // pool. REQUIRES: `user`, `message` and the Deliverer stay valid until `done` has run and
  // the Delivery it got is gone.
  using DeliveryCallback = std::function<void(Delivery)>;
  void DeliverAsync(const Context& ctx, const proto::User& user, const proto::Message& message,
                    int32_t retried, const logging::Logger& logger, DeliveryCallback done);

  const validation::URLValidator& URLValidator() const { return urlValidator_; }

 private:
  // The redirect policy: at most 10 redirects, each target valid under the URL rules.
  bool FollowRedirect(const std::string& url, int requests_made) const;
  struct Prepared;
  struct UsageBatch;
  // Steps up to the send; false when the attempt ends there, with `d` its outcome.
  bool Prepare(const Context& ctx, const proto::User& user, const proto::Message& message,
               int32_t retried, const logging::Logger& logger, Delivery& d, Prepared& p);
  // Steps after the first exchange's result `r`: redirects, resends, the outcome in `d`.
  void Complete(const proto::Message& message, const proto::User& user, Prepared& p, SendResult r,
                const logging::Logger& logger, Delivery& d);
  SendResult retryForUnexpectedEOF(const Context& ctx, SendResult r, const HttpRequest& req,
                                   const logging::Logger& logger);

  validation::URLValidator urlValidator_;
  metrics::HandlerMetrics* metrics_;
  users::Store* userStore_;
  std::shared_ptr<UsageBatch> usage_;
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<HostBlocker> hostBlocker_;
  std::string region_;
  logging::Logger logger_;
};

// Adds the service headers to `header` (names in canonical form).
void AddNelvoraHeaders(Header& header, const proto::Message& message, std::string signature,
                       int32_t retried, const std::string& region);

// The attempt's time-out: the message's, else the user's quota, else 30 s.
std::chrono::milliseconds AttemptTimeout(const proto::Message& message, const proto::User& user);

// "HTTP request to user endpoint timed out after %d ms".
base::Error httpTimeoutError(const proto::Message& message, const proto::User& user);

}  // namespace zolvex::deliver
