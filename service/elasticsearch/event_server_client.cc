#include "service/elasticsearch/event_server_client.h"

#include <boost/json.hpp>

#include "base/ascii.h"
#include "service/deliver/http_client.h"
#include "service/elasticsearch/json_number.h"
#include "service/util/until_success.h"
#include "service/util/url/url.h"

namespace zolvex::elasticsearch {

namespace {

using errors::EventServiceUnavailableError;
using errors::InternalServerError;

deliver::HttpClient& SharedClient() {
  static deliver::HttpClient* client = new deliver::HttpClient(deliver::ClientOptions{});
  return *client;
}

bool IsRetryable(deliver::SendFailure f) {
  switch (f) {
    case deliver::SendFailure::kNetwork:
    case deliver::SendFailure::kTransportTimeout:
    case deliver::SendFailure::kUnexpectedEOF:
    case deliver::SendFailure::kDeadline:  // the attempt's own time-out
      return true;
    default:
      return false;
  }
}

Query WithInProgress(Query q, const std::string& cursor, bool with_cursor) {
  q["state"] = {"IN_PROGRESS"};
  q["groupBy"] = {"messageId"};
  q["trimBody"] = {"0"};
  if (with_cursor) q["cursor"] = {cursor};
  return q;
}

template <typename T>
Outcome<T> Failed(errors::ZolvexError e) {
  Outcome<T> o;
  o.error = std::move(e);
  return o;
}

template <typename T>
Outcome<T> Unparsable(const std::string& why) {
  return Failed<T>(InternalServerError("failed to unmarshal response: " + why));
}

// The body as a JSON object, or the reason it is not one.
std::optional<boost::json::object> ParseObject(const std::string& body, std::string* why) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    *why = ec.message();
    return std::nullopt;
  }
  if (!v.is_object()) {
    *why = "response is not a JSON object";
    return std::nullopt;
  }
  return std::move(v.as_object());
}

std::string StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

Outcome<IdPage> ParseIdPage(const Outcome<std::string>& body, std::string_view list,
                            std::string_view id_key) {
  if (!body.ok()) return Failed<IdPage>(*body.error);
  std::string why;
  auto o = ParseObject(body.value, &why);
  if (!o) return Unparsable<IdPage>(why);
  Outcome<IdPage> out;
  out.value.cursor = StringMember(*o, "cursor");
  auto it = o->find(list);
  if (it != o->end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Unparsable<IdPage>(std::string(list) + " is not a list");
    for (const auto& e : it->value().as_array()) {
      if (!e.is_object()) return Unparsable<IdPage>(std::string(list) + " holds a non-object");
      out.value.ids.push_back(StringMember(e.as_object(), id_key));
    }
  }
  return out;
}

Outcome<int64_t> ParseCount(const Outcome<std::string>& body) {
  if (!body.ok()) return Failed<int64_t>(*body.error);
  std::string why;
  auto o = ParseObject(body.value, &why);
  if (!o) return Unparsable<int64_t>(why);
  Outcome<int64_t> out;
  // The log server writes the key "Count"; keys are matched without regard to case, as the
  // log server's other clients read them.
  auto it = o->find("count");
  if (it == o->end()) it = o->find("Count");
  if (it != o->end()) {
    if (!it->value().is_null()) {
      auto n = JsonInt64(it->value());
      if (!n.ok()) return Unparsable<int64_t>("count is not an integer");
      out.value = *n;
    }
  }
  return out;
}

Outcome<std::string> ParseCursor(const Outcome<std::string>& body) {
  if (!body.ok()) return Failed<std::string>(*body.error);
  std::string why;
  auto o = ParseObject(body.value, &why);
  if (!o) return Unparsable<std::string>(why);
  Outcome<std::string> out;
  out.value = StringMember(*o, "cursor");
  return out;
}

bool ReadBody(deliver::Response& r, std::string* body) {
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    body->append(buf, *n);
  }
}

bool IsHopByHop(std::string_view name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
         name == "Keep-Alive";
}

}  // namespace

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += util::url::QueryEscape(k) + "=" + util::url::QueryEscape(v);
    }
  }
  return out;
}

EventServerRestClient::EventServerRestClient(std::string url, std::string token,
                                             EventServerOptions options)
    : url_(std::move(url)), token_(std::move(token)), options_(options) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

Query EventServerRestClient::WorkflowInProgressQuery(const Query& filter) {
  Query q = filter;
  std::vector<std::string> urls;
  std::vector<std::string> exact;
  if (auto it = q.find("workflowUrl"); it != q.end()) {
    urls = std::move(it->second);
    q.erase(it);
  }
  if (auto it = q.find("workflowUrlExactMatch"); it != q.end()) {
    exact = std::move(it->second);
    q.erase(it);
  }
  if (!urls.empty()) {
    bool is_exact = !exact.empty() && exact[0] == "true";
    q[is_exact ? "workflowUrl" : "workflowUrlPrefix"] = std::move(urls);
  }
  q["state"] = {"RUN_PROGRESS"};
  q["groupBy"] = {"workflowRunId"};
  q["trimBody"] = {"0"};
  return q;
}

Outcome<EventServerRestClient::Answer> EventServerRestClient::fetch(const Context& ctx,
                                                                    Request req) const {
  req.header["Authorization"] = {"Basic " + token_};
  auto cancelled = [&ctx]() -> std::optional<Outcome<Answer>> {
    auto err = ctx.Err();
    if (!err) return std::nullopt;
    return Failed<Answer>(
        InternalServerError("cancelled while calling the events server: " + err->ToString()));
  };
  // Only a log server that cannot be reached (or broke off its answer) is asked again: it may
  // be restarting. Every answer, whatever its status, is the caller's.
  auto attempt = [&]() -> std::optional<Outcome<Answer>> {
    if (auto c = cancelled()) return c;
    auto [actx, cancel] = util::context::WithTimeout(ctx, options_.attempt_timeout);
    deliver::SendResult r =
        SharedClient().Send(actx, deliver::HttpRequest{req.method, req.uri, req.header, req.body});
    if (r.response) {
      Outcome<Answer> out;
      out.value.status = r.response->Status() == 0 ? 200 : r.response->Status();
      for (const auto& [name, values] : r.response->Header()) {
        for (const auto& v : values) out.value.headers.emplace_back(name, v);
      }
      bool complete = ReadBody(*r.response, &out.value.body);
      cancel();
      if (complete) return out;
      return std::nullopt;
    }
    cancel();
    if (!IsRetryable(r.failure) || ctx.Done()) {
      if (auto c = cancelled()) return c;
      return Failed<Answer>(InternalServerError("Internal Server Error"));
    }
    return std::nullopt;
  };
  auto deadline = util::context::Clock::now() + options_.retry_for;
  if (auto out = util::RetryUntil(ctx, deadline, options_.retry_pause, attempt)) return *out;
  if (auto c = cancelled()) return *c;
  return Failed<Answer>(EventServiceUnavailableError());
}

std::string EventServerRestClient::Answer::ContentType() const {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (base::EqualsIgnoreCase(name, "Content-Type")) out = value;
  }
  return out;
}

Outcome<EventServerRestClient::Answer> EventServerRestClient::Fetch(
    const Context& ctx, const std::string& path_and_query,
    std::map<std::string, std::vector<std::string>> header) const {
  return fetch(ctx, Request{"GET", url_ + path_and_query, std::move(header), ""});
}

Outcome<std::string> EventServerRestClient::Get(const Context& ctx, const std::string& path,
                                                const std::string& user_id, Query query) const {
  query["userId"] = {user_id};
  Request req{"GET", url_ + path + "?" + EncodeQuery(query), {}, ""};
  auto a = fetch(ctx, std::move(req));
  if (!a.ok()) return Failed<std::string>(*a.error);
  if (a.value.status != 200) {
    return Failed<std::string>(InternalServerError("unexpected status code from events server: " +
                                                   std::to_string(a.value.status)));
  }
  Outcome<std::string> out;
  out.value = std::move(a.value.body);
  return out;
}

Outcome<IdPage> EventServerRestClient::InProgressMessages(const Context& ctx,
                                                          const std::string& user_id,
                                                          const std::string& cursor,
                                                          const Query& filter) const {
  return ParseIdPage(Get(ctx, "/v2/logs", user_id, WithInProgress(filter, cursor, true)),
                     "messages", "messageId");
}

Outcome<IdPage> EventServerRestClient::InProgressWorkflowRuns(const Context& ctx,
                                                              const std::string& user_id,
                                                              const std::string& cursor,
                                                              const Query& filter) const {
  Query q = WorkflowInProgressQuery(filter);
  q["cursor"] = {cursor};
  return ParseIdPage(Get(ctx, "/v2/workflows/logs", user_id, std::move(q)), "runs",
                     "workflowRunId");
}

Outcome<int64_t> EventServerRestClient::InProgressMessageCount(const Context& ctx,
                                                               const std::string& user_id,
                                                               const Query& filter) const {
  return ParseCount(Get(ctx, "/v2/logs/count", user_id, WithInProgress(filter, "", false)));
}

Outcome<int64_t> EventServerRestClient::InProgressWorkflowRunCount(const Context& ctx,
                                                                   const std::string& user_id,
                                                                   const Query& filter) const {
  return ParseCount(Get(ctx, "/v2/workflows/logs/count", user_id, WorkflowInProgressQuery(filter)));
}

Outcome<std::string> EventServerRestClient::LatestZolvexEventId(const Context& ctx,
                                                                const std::string& user_id) const {
  return ParseCursor(Get(ctx, "/v2/events", user_id, {{"count", {"1"}}, {"trimBody", {"0"}}}));
}

Outcome<std::string> EventServerRestClient::LatestWorkflowEventId(
    const Context& ctx, const std::string& user_id) const {
  return ParseCursor(
      Get(ctx, "/v2/workflows/events", user_id, {{"count", {"1"}}, {"trimBody", {"0"}}}));
}

std::optional<errors::ZolvexError> EventServerRestClient::Redirect(api::server::Ctx& c,
                                                                   const std::string& user_id,
                                                                   Query query) const {
  Request req;
  req.method = std::string(c.Method());
  for (const auto& [name, value] : c.Headers()) {
    req.header[util::httpconv::CanonicalHeaderKey(name)].push_back(value);
  }
  req.body = c.Body();
  query["userId"] = {user_id};
  std::string path(c.Path());
  if (path.empty()) path = "/";
  req.uri = url_ + path + "?" + EncodeQuery(query);
  if (const std::any* v = c.Local(kRedactLocal)) {
    if (const bool* b = std::any_cast<bool>(v)) {
      req.header[kForceRedactHeader] = {*b ? "true" : "false"};
    }
  }
  // The log server redacts (as the header tells it); the API's own pass must leave its answer.
  c.SetLocal(kRedactLocal, false);
  auto a = fetch(c.Context(), std::move(req));
  if (!a.ok()) return a.error;
  c.Status(a.value.status);
  for (const auto& [name, value] : a.value.headers) {
    if (!IsHopByHop(name)) c.SetHeader(name, value);
  }
  c.SetBody(std::move(a.value.body));
  return std::nullopt;
}

}  // namespace zolvex::elasticsearch
