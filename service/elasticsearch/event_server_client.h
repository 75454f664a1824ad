// EventServerRestClient asks the log server what it holds: which messages and workflow runs of a
// user are still in progress, how many, and up to which event it has read the user's streams.
// The service never reads the event streams itself; the bulk cancellations use the lists and the
// latest ids, the public API the counts, and the log routes are forwarded through Redirect or,
// when the API adds to the query first, through Fetch. It is the service's one log-server client.
//
// Every call goes through one process-wide HTTP client; each attempt has 60 s, and connection
// failures are retried every second for up to 5 minutes, after which the log server counts as
// unavailable (HTTP 503). The client keeps no state: share it between any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/api/server/server.h"
#include "service/errors/zolvex_error.h"
#include "service/util/context/context.h"

namespace zolvex::elasticsearch {

using util::context::Context;

// Form values: name to values, encoded in name order.
using Query = std::map<std::string, std::vector<std::string>>;
std::string EncodeQuery(const Query& q);

inline constexpr char kRedactLocal[] = "zolvex_should_redact";
inline constexpr char kForceRedactHeader[] = "Nelvora-Force-Redact";

// A value, or the API error the caller answers with.
template <typename T>
struct Outcome {
  T value{};
  std::optional<errors::ZolvexError> error;
  bool ok() const { return !error.has_value(); }
};

struct IdPage {
  std::vector<std::string> ids;
  std::string cursor;
};

struct EventServerOptions {
  std::chrono::milliseconds attempt_timeout{60000};
  std::chrono::milliseconds retry_for{300000};
  std::chrono::milliseconds retry_pause{1000};
};

class EventServerRestClient {
 public:
  // `url` without a trailing "/"; `token` is the basic-authentication credential, encoded.
  EventServerRestClient(std::string url, std::string token, EventServerOptions options = {});

  Outcome<IdPage> InProgressMessages(const Context& ctx, const std::string& user_id,
                                     const std::string& cursor, const Query& filter) const;
  Outcome<IdPage> InProgressWorkflowRuns(const Context& ctx, const std::string& user_id,
                                         const std::string& cursor, const Query& filter) const;
  Outcome<int64_t> InProgressMessageCount(const Context& ctx, const std::string& user_id,
                                          const Query& filter) const;
  Outcome<int64_t> InProgressWorkflowRunCount(const Context& ctx, const std::string& user_id,
                                              const Query& filter) const;
  Outcome<std::string> LatestZolvexEventId(const Context& ctx, const std::string& user_id) const;
  Outcome<std::string> LatestWorkflowEventId(const Context& ctx, const std::string& user_id) const;

  // Forwards a public log request to the same path on the log server and answers with the log
  // server's status, headers and body. `query` is the caller's parsed query.
  std::optional<errors::ZolvexError> Redirect(api::server::Ctx& c, const std::string& user_id,
                                              Query query) const;

  // GET path?query (with "userId") and the body of a 200 answer.
  Outcome<std::string> Get(const Context& ctx, const std::string& path, const std::string& user_id,
                           Query query) const;

  static Query WorkflowInProgressQuery(const Query& filter);

  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The last "Content-Type" header's value; empty when none came.
    std::string ContentType() const;
  };
  // GET `path_and_query` with the extra headers, and the log server's answer whatever its
  // status. The errors: 503 once the retries are used up, 500 otherwise.
  Outcome<Answer> Fetch(const Context& ctx, const std::string& path_and_query,
                        std::map<std::string, std::vector<std::string>> header = {}) const;

 private:
  struct Request {
    std::string method;
    std::string uri;
    std::map<std::string, std::vector<std::string>> header;
    std::string body;
  };
  Outcome<Answer> fetch(const Context& ctx, Request req) const;

  std::string url_;
  std::string token_;
  EventServerOptions options_;
};

}  // namespace zolvex::elasticsearch
