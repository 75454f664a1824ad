// Publish, enqueue, workflow trigger, batch and batch trigger.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/ascii.h"
#include "service/api/public/auth.h"
#include "service/api/public/handlers.h"
#include "service/proto/user.pb.h"
#include "service/uid/uid.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/sync/bounded_executor.h"
#include "service/util/sync/wait_group.h"
#include "service/util/utf8/utf8.h"
#include "service/validation/key_part.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::QuotaExceededError;
using util::httpconv::CanonicalHeaderKey;

constexpr char kPublishPrefix[] = "/v2/publish/";
constexpr char kTriggerPrefix[] = "/v2/trigger/";
constexpr char kEmptyDestination[] = "a non-empty destination must be provided";
constexpr char kInvalidDestination[] = "invalid destination url: ";
constexpr char kEnqueueFormat[] =
    "The enqueue should be in the following format /v2/enqueue/<QUEUE>/<URL/TOPIC>";
constexpr char kFailedEndpoint[] = "failed to publish to endpoint: ";
constexpr char kFailedUrl[] = "failed to publish to url: ";
constexpr char kFailedTopic[] = "failed to publish to topic: ";
constexpr char kUniqueRunIds[] = "all workflow run ids in the batch must be unique";
constexpr char kStepLimitLog[] = "exceeded workflow step limit of {} in a single batch";
constexpr char kGlobalFlowControlKey[] = "$";
constexpr int64_t kDefaultWaitListLimit = 1000000;
constexpr int kBatchWorkers = 5;
constexpr char kTriggerFeatureSet[] =
    "WF_TriggerOnConfig,LazyFetch,WF_DetectTrigger,InitialBody,WF_TriggerRest";

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         base::AsciiStrToLower(s.substr(0, prefix.size())) == base::AsciiStrToLower(prefix);
}

std::string ErrorJson(const std::string& text) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return w.Take();
}

const logging::Logger& UserLogger(Public& api, const proto::User& u) { return api.UserLog(u); }

}  // namespace

std::string CallerIp(server::Ctx& c) { return server::ExtractCallerIp(c); }

std::pair<Destination, MaybeError> GetDestination(std::string text,
                                                  const validation::URLValidator& v) {
  if (text.empty()) return {{}, BadRequestError(kEmptyDestination)};
  if (validation::IsResourceName(text)) {
    return {{std::move(text), DestinationType::kTopic}, std::nullopt};
  }
  if (auto st = v.Validate(text); !st) {
    return {{}, BadRequestError(kInvalidDestination + st.error().ToString())};
  }
  return {{std::move(text), DestinationType::kUrl}, std::nullopt};
}

Header ProcessQueryParams(server::Ctx& c) {
  Header h;
  for (const auto& [k, v] : c.Headers()) h[CanonicalHeaderKey(k)].push_back(v);
  std::map<std::string, std::string> last;
  for (const auto& [k, v] : c.QueryParams()) last[k] = v;
  for (const auto& [k, v] : last) {
    if (!StartsWithFold(k, "nelvora-")) continue;
    h[CanonicalHeaderKey(k)] = {v};
    c.DeleteQuery(k);
  }
  return h;
}

std::tuple<Destination, Header, MaybeError> ParseDestination(const MaybeError& earlier,
                                                             server::Ctx& c,
                                                             const std::string& prefix,
                                                             const validation::URLValidator& v) {
  if (earlier) return {{}, {}, earlier};
  Header h = ProcessQueryParams(c);
  // The "nelvora-" query parameters arrive percent-decoded, after the check every request
  // header passes, and are stored as headers are: they must be UTF-8 as well.
  for (const auto& [name, values] : h) {
    for (const std::string& value : values) {
      if (!util::utf8::Valid(value)) {
        return {{}, {}, BadRequestError(kInvalidHeaderValue + util::utf8::ToValid(value))};
      }
    }
  }
  std::string path(c.Path());
  // Routes match without regard to case, so the prefix is cut the same way.
  if (StartsWithFold(path, prefix)) {
    path.erase(0, prefix.size());
  } else if (size_t at = path.find(prefix); at != std::string::npos) {
    path.erase(at, prefix.size());
  }
  auto [dest, err] = GetDestination(std::move(path), v);
  if (err) return {{}, {}, err};
  if (dest.Type == DestinationType::kUrl && !c.QueryParams().empty()) {
    dest.Text += "?" + c.EncodedQuery();
  }
  return {std::move(dest), std::move(h), std::nullopt};
}

MaybeError CheckDailyLimitForPublish(users::Store& store, const Request& req) {
  if (req.InvokerContext) return std::nullopt;
  if (!req.WorkflowUrl.empty() && !req.WorkflowInitialCall) return std::nullopt;
  return store.IsUserAboveQuota(*req.User);
}

MaybeError CheckQueueName(const std::string& queue) {
  if (auto bad = validation::CheckResourceName("queueName", queue)) {
    return BadRequestError(bad->Text());
  }
  return std::nullopt;
}

MaybeError PutRequestQueue(Public& api, const Context& ctx, Request& req) {
  if (req.QueueName.empty()) return std::nullopt;
  auto [stored, err] = api.Pipe().PutQueue(ctx, *req.User, req.QueueName);
  if (err) return err;
  req.QueueNameWithCreatedAt = std::move(stored);
  return std::nullopt;
}

MaybeError CheckWaitListExceeded(Public& api, const Context& ctx, const proto::User& user,
                                 const Request& req) {
  int64_t limit = user.quota().maxwaitlistsize();
  if (limit == 0) limit = kDefaultWaitListLimit;
  auto global = api.Pipe().WaitListSize(ctx, user, kGlobalFlowControlKey);
  if (!global) return InternalServerError(global.error().ToString());
  if (*global > limit) return QuotaExceededError("maxGlobalWaitListSize", limit, *global);
  if (req.FlowControlKey.empty()) return std::nullopt;
  auto size = api.Pipe().WaitListSize(ctx, user, req.FlowControlKey);
  if (!size) return InternalServerError(size.error().ToString());
  if (*size > limit) return QuotaExceededError("maxWaitListSize", limit, *size);
  return std::nullopt;
}

std::pair<std::string, int> WrapTopicResponses(const std::vector<ResponseOrError>& list) {
  int status = 201;
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    if (list[i].Response) {
      out += Json(*list[i].Response);
    } else {
      out += ErrorJson(kFailedEndpoint + (list[i].Err ? list[i].Err->ToString() : std::string()));
      status = 500;
    }
  }
  return {out + "]", status};
}

void PrepareHeadersForTrigger(Header& h, const std::string& destination) {
  auto set = [&](std::string_view name, std::string value) {
    h[CanonicalHeaderKey(name)] = {std::move(value)};
  };
  auto append = [&](std::string_view name, std::string value) {
    h[CanonicalHeaderKey(name)].push_back(std::move(value));
  };
  std::string run_id = util::httpconv::Get(h, "Nelvora-Workflow-Runid");
  if (run_id.empty()) run_id = uid::WorkflowRun();
  set("Nelvora-Workflow-RunId", run_id);
  set("Nelvora-Workflow-Url", destination);
  set("Nelvora-Workflow-Init", "true");
  set("Nelvora-Workflow-Calltype", "step");
  set("Nelvora-Feature-Set", kTriggerFeatureSet);
  std::vector<std::pair<std::string, std::vector<std::string>>> forwards;
  for (const auto& [k, vs] : h) {
    std::string lower = base::AsciiStrToLower(k);
    if (lower.rfind("nelvora-forward-", 0) == 0) {
      forwards.emplace_back(
          CanonicalHeaderKey("nelvora-failure-callback-forward-" + lower.substr(16)), vs);
    }
  }
  for (auto& [name, vs] : forwards) {
    for (auto& v : vs) append(name, v);
  }
  set("Nelvora-Forward-Nelvora-Workflow-Invoke-Count", "0");
  set("Nelvora-Forward-Nelvora-Feature-Set", "WF_TriggerOnConfig");
  set("Nelvora-Forward-Nelvora-Workflow-Sdk-Version", "1");
  if (util::httpconv::Get(h, "Nelvora-Failure-Callback").empty()) {
    set("Nelvora-Failure-Callback", destination);
  }
  set("Nelvora-Failure-Callback-Forward-Nelvora-Workflow-Failure-Callback", "true");
  append("Nelvora-Failure-Callback-Workflow-Runid", run_id);
  append("Nelvora-Failure-Callback-Workflow-Url", destination);
  append("Nelvora-Failure-Callback-Workflow-Init", "false");
  set("Nelvora-Failure-Callback-Workflow-Calltype", "failureCall");
  set("Nelvora-Failure-Callback-Feature-Set", "WF_TriggerOnConfig,InitialBody");
  set("Nelvora-Failure-Callback-Forward-Nelvora-Workflow-Sdk-Version", "1");
  if (util::httpconv::Get(h, "Nelvora-Workflow-Unknown-Sdk") == "true") {
    h.erase(CanonicalHeaderKey("Nelvora-Forward-Nelvora-Workflow-Sdk-Version"));
    set("Nelvora-Forward-Nelvora-Workflow-Unknown-Sdk", "true");
  }
}

namespace {

base::Status PublishOrEnqueue(Public& api, server::Ctx& c, UserPtr user, const Destination& dest,
                              const std::string& queue, Header h) {
  // The request keeps the body (nothing after this reads it from the context) and the user.
  auto [req, err] = api.Pipe().CreateRequest(std::nullopt, std::move(user), c.TakeBody(),
                                             std::move(h), CallerIp(c), queue, "", "");
  if (err) return WriteError(c, *err);
  if (!req.User) return WriteError(c, InternalServerError(kUserNotInContext));
  const proto::User& u = *req.User;
  if (auto e = CheckDailyLimitForPublish(api.UserStore(), req)) return WriteError(c, *e);
  if (auto e = CheckWaitListExceeded(api, c.Context(), u, req)) return WriteError(c, *e);
  if (auto e = PutRequestQueue(api, c.Context(), req)) return WriteError(c, *e);
  logging::Logger log = UserLogger(api, u);
  if (dest.Type == DestinationType::kUrl && queue.empty()) {
    // No thread waits while the message is stored: the answer is written once it is.
    std::shared_ptr<server::Responder> answer = c.Defer();
    api.Pipe().PublishAsync(c.Context(), dest.Text, log, std::move(req), [answer](PublishResult r) {
      answer->Answer([r = std::move(r)](server::Ctx& a) {
        if (r.Err) return WriteError(a, *r.Err);
        return a.SendJson(201, Json(r.Resp));
      });
    });
    return base::Ok();
  }
  if (dest.Type == DestinationType::kUrl) {
    PublishResult r = api.Pipe().Publish(c.Context(), "", "", dest.Text, log, std::move(req));
    if (r.Err) return WriteError(c, *r.Err);
    return c.SendJson(201, Json(r.Resp));
  }
  auto [list, terr] = api.Pipe().PublishToTopic(c.Context(), dest.Text, log, std::move(req));
  if (terr) return WriteError(c, *terr);
  auto [json, status] = WrapTopicResponses(list);
  return c.SendJson(status, std::move(json));
}

void Track(Public& api, const proto::User& user, const Header& h) {
  if (api.Telemetry() == nullptr) return;
  // Only a request that names its SDK is counted: the others cost no walk of their headers.
  for (const auto& [name, values] : h) {
    if (base::EqualsIgnoreCase(name, metrics::kTelemetrySdkHeader)) {
      api.Telemetry()->Track(user.id(), h);
      return;
    }
  }
}

}  // namespace

namespace handlers {

base::Status Liveness(Public&, server::Ctx& c) { return c.SendString(200, kLivenessBody); }

base::Status Publish(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  auto [dest, h, derr] = ParseDestination(err, c, kPublishPrefix, api.UrlValidator());
  if (derr) return WriteError(c, *derr);
  Track(api, *user, h);
  return PublishOrEnqueue(api, c, std::move(user), dest, "", std::move(h));
}

base::Status Enqueue(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  std::string queue = c.Param("queueName");
  if (!err && queue.empty()) err = BadRequestError(kEnqueueFormat);
  auto [dest, h, derr] = ParseDestination(err, c, "/v2/enqueue/" + queue + "/", api.UrlValidator());
  if (derr) return WriteError(c, *derr);
  // Only the name is checked here; the queue is made once the request has been accepted.
  if (auto qerr = CheckQueueName(queue)) return WriteError(c, *qerr);
  Track(api, *user, h);
  return PublishOrEnqueue(api, c, std::move(user), dest, queue, std::move(h));
}

base::Status Trigger(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  auto [dest, h, derr] = ParseDestination(std::nullopt, c, kTriggerPrefix, api.UrlValidator());
  if (derr) return WriteError(c, *derr);
  PrepareHeadersForTrigger(h, dest.Text);
  auto [req, perr] =
      api.Pipe().CreateRequest(std::nullopt, user, c.Body(), std::move(h), CallerIp(c), "", "", "");
  if (perr) return WriteError(c, *perr);
  if (auto e = CheckDailyLimitForPublish(api.UserStore(), req)) return WriteError(c, *e);
  if (auto e = CheckWaitListExceeded(api, c.Context(), *user, req)) return WriteError(c, *e);
  PublishResult r =
      api.Pipe().Publish(c.Context(), "", "", dest.Text, UserLogger(api, *user), std::move(req));
  if (r.Err) return WriteError(c, *r.Err);
  return c.SendJson(201, Json(r.Workflow));
}

}  // namespace handlers

// ---- batches ----

namespace {

struct PublishMessage : server::Validator {
  std::map<std::string, std::string> headers;
  std::string body;
  std::string queue;
  std::string destination;
  void BindJson(server::JsonBinder& b) override {
    b.Field("headers", &headers);
    b.Field("body", &body);
    b.Field("queue", &queue);
    b.Field("destination", &destination);
  }
  base::Status Validate() const override {
    return server::FieldRules("PublishMessage").Required("Destination", destination).Result();
  }
};

Header GetHttpHeader(const PublishMessage& m) {
  Header h;
  for (const auto& [k, v] : m.headers) h[CanonicalHeaderKey(k)].push_back(v);
  return h;
}

struct BatchRequest {
  size_t id = 0;
  Request request;
  Destination destination;
};

// One result per entry: the JSON text, and whether it failed.
struct EntryResult {
  std::string json;
  bool failed = false;
};

// Publishes every entry with `workers` parallel workers on the shared pool; results by index.
std::pair<std::vector<EntryResult>, bool> RunMessagesInParallel(
    std::vector<BatchRequest>& queue, int workers,
    const std::function<base::Result<std::string>(BatchRequest&)>& fn, const logging::Logger& log) {
  std::vector<EntryResult> results(queue.size());
  if (queue.empty()) return {{}, false};
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  util::sync::BoundedExecutor exec(workers);
  util::sync::WaitGroup wg;
  int n = std::min<int>(workers, static_cast<int>(queue.size()));
  for (int i = 0; i < n; ++i) {
    wg.Add(1);
    bool started = exec.Offload(
        util::context::Background(), logging::Level::kWarn,
        [&] {
          for (size_t k = next++; k < queue.size(); k = next++) {
            auto r = fn(queue[k]);
            if (r) {
              results[queue[k].id] = EntryResult{std::move(*r), false};
            } else {
              failed = true;
              results[queue[k].id] = EntryResult{ErrorJson(r.error().ToString()), true};
            }
          }
          wg.Done();
        },
        log);
    if (!started) wg.Done();
  }
  wg.Wait();
  return {std::move(results), failed.load()};
}

base::Status WriteBatchResults(server::Ctx& c, const std::vector<EntryResult>& results, bool failed,
                               bool empty) {
  if (empty) return c.SendJson(201, "null");
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ",";
    out += results[i].json;
  }
  out += "]";
  return c.SendJson(failed ? 400 : 201, std::move(out));
}

MaybeError CheckWorkflowStepLimit(const proto::User& user, const std::vector<PublishMessage>& list,
                                  const logging::Logger& log) {
  const int32_t m = user.quota().maxworkflowsteps();
  if (m <= 0 || list.size() <= static_cast<size_t>(m)) return std::nullopt;
  Header h = GetHttpHeader(list.front());
  if (!util::httpconv::Get(h, "Nelvora-Workflow-Runid").empty() &&
      util::httpconv::Get(h, "Nelvora-Workflow-Init") != "true") {
    log.Warn().Str("userId", user.id()).Msgf(kStepLimitLog, m);
    return QuotaExceededError("maxSteps", m, static_cast<int64_t>(list.size()));
  }
  return std::nullopt;
}

// A batch entry's run id, unlike a request header, can hold any character; it is sent as a
// header of every call of the run, so one that no header can carry is refused as such a header
// value is.
MaybeError CheckRunIdSendable(const Request& req) {
  if (req.WorkflowRunId.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    return std::nullopt;
  }
  return BadRequestError(std::string(publish::kErrInvalidHeaderValue) +
                         "Nelvora-Workflow-RunId: CR, LF and NUL are not allowed");
}

}  // namespace

namespace handlers {

base::Status Batch(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  logging::Logger log = UserLogger(api, *user);
  std::vector<PublishMessage> list;
  if (auto st = server::ParseArrayBodyAsJson(c, &list); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  if (auto e = CheckWorkflowStepLimit(*user, list, log)) return WriteError(c, *e);
  if (auto e = api.UserStore().IsUserAboveQuota(*user)) return WriteError(c, *e);
  const std::string ip = CallerIp(c);
  std::vector<BatchRequest> queue;
  std::map<std::string, std::string> queues;
  std::set<std::string> checked_keys;
  for (size_t i = 0; i < list.size(); ++i) {
    const PublishMessage& m = list[i];
    if (auto st = m.Validate(); !st) return WriteError(c, BadRequestError(st.error().ToString()));
    auto [dest, derr] = GetDestination(m.destination, api.UrlValidator());
    if (derr) return WriteError(c, *derr);
    if (!m.queue.empty()) {
      if (auto bad = validation::CheckKeyPart("queue", m.queue)) {
        return WriteError(c, BadRequestError(bad->Text()));
      }
      if (auto qerr = CheckQueueName(m.queue)) return WriteError(c, *qerr);
    }
    auto [req, perr] =
        api.Pipe().CreateRequest(std::nullopt, user, m.body, GetHttpHeader(m), ip, m.queue, "", "");
    if (perr) return WriteError(c, *perr);
    if (auto e = CheckRunIdSendable(req)) return WriteError(c, *e);
    Track(api, *user, req.RawHeaders);
    if (!req.FlowControlKey.empty() && req.Parallelism != 0 &&
        checked_keys.insert(req.FlowControlKey).second) {
      if (auto e = CheckWaitListExceeded(api, c.Context(), *user, req)) return WriteError(c, *e);
    }
    queue.push_back(BatchRequest{i, std::move(req), dest});
  }
  // Every entry has been accepted: only now are the queues they name made.
  for (BatchRequest& b : queue) {
    const std::string& name = b.request.QueueName;
    if (name.empty()) continue;
    if (auto it = queues.find(name); it != queues.end()) {
      b.request.QueueNameWithCreatedAt = it->second;
      continue;
    }
    if (auto e = PutRequestQueue(api, c.Context(), b.request)) return WriteError(c, *e);
    queues[name] = b.request.QueueNameWithCreatedAt;
  }
  const Context ctx = c.Context();
  auto [results, failed] = RunMessagesInParallel(
      queue, kBatchWorkers,
      [&](BatchRequest& b) -> base::Result<std::string> {
        if (b.destination.Type == DestinationType::kUrl) {
          PublishResult r = api.Pipe().Publish(ctx, "", "", b.destination.Text, log, b.request);
          if (r.Err) return base::Error(kFailedUrl + r.Err->Text());
          return Json(r.Resp);
        }
        auto [l, terr] = api.Pipe().PublishToTopic(ctx, b.destination.Text, log, b.request);
        if (terr) return base::Error(kFailedTopic + terr->Text());
        return WrapTopicResponses(l).first;
      },
      log);
  return WriteBatchResults(c, results, failed, queue.empty());
}

base::Status BatchTrigger(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  logging::Logger log = UserLogger(api, *user);
  std::vector<PublishMessage> list;
  if (auto st = server::ParseArrayBodyAsJson(c, &list); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  if (auto e = api.UserStore().IsUserAboveQuota(*user)) return WriteError(c, *e);
  const std::string ip = CallerIp(c);
  std::vector<BatchRequest> queue;
  std::set<std::string> run_ids, checked_keys;
  for (size_t i = 0; i < list.size(); ++i) {
    const PublishMessage& m = list[i];
    if (auto st = m.Validate(); !st) return WriteError(c, BadRequestError(st.error().ToString()));
    auto [dest, derr] = GetDestination(m.destination, api.UrlValidator());
    if (derr) return WriteError(c, *derr);
    Header h = util::httpconv::ListToHeader(m.headers);
    PrepareHeadersForTrigger(h, m.destination);
    auto [req, perr] = api.Pipe().CreateRequest(std::nullopt, user, m.body, h, ip, "", "", "");
    if (perr) return WriteError(c, *perr);
    if (auto e = CheckRunIdSendable(req)) return WriteError(c, *e);
    if (!run_ids.insert(req.WorkflowRunId).second) {
      return WriteError(c, BadRequestError(kUniqueRunIds));
    }
    Track(api, *user, req.RawHeaders);
    if (!req.FlowControlKey.empty() && req.Parallelism != 0 &&
        checked_keys.insert(req.FlowControlKey).second) {
      if (auto e = CheckWaitListExceeded(api, c.Context(), *user, req)) return WriteError(c, *e);
    }
    queue.push_back(
        BatchRequest{i, std::move(req), Destination{m.destination, DestinationType::kUrl}});
  }
  const Context ctx = c.Context();
  auto [results, failed] = RunMessagesInParallel(
      queue, kBatchWorkers,
      [&](BatchRequest& b) -> base::Result<std::string> {
        PublishResult r = api.Pipe().Publish(ctx, "", "", b.destination.Text, log, b.request);
        if (r.Err) return base::Error(r.Err->Text());
        return Json(r.Workflow);
      },
      log);
  return WriteBatchResults(c, results, failed, queue.empty());
}

base::Status SigningKeys(Public&, server::Ctx& c) { return publicapi::SigningKeys(c); }
base::Status RotateSigningKeys(Public& api, server::Ctx& c) {
  return publicapi::RotateSigningKeys(c, api.UserStore());
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
