// The log list routes: checked and completed here, answered by the log server.
#include <algorithm>
#include <map>

#include "service/api/public/logs/internal.h"
#include "service/metrics/handler_metrics.h"
#include "service/proto/enums.h"
#include "service/proto/event.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/util/paramutil/param.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::api::publicapi::logs {

namespace {

using ::zolvex::util::paramutil::SplitCommaList;

constexpr char kRecoveredFromPanic[] = "recovered from panic";
constexpr char kForceRedact[] = "Nelvora-Force-Redact";
constexpr char kLatestFirst[] = "latestFirst";
constexpr char kEarliestFirst[] = "earliestFirst";
constexpr char kTooMany[] =
    "your previous requests are still being processed. try again in a few seconds";
// The log server groups at most this many named messages at a time, and refuses more with this
// text.
constexpr size_t kMaxMessageIds = 100;
constexpr char kMaxMessages[] = "max 100 messages can be retrieved at a time";

// Accepts an empty cursor, "1700" and "1700-0", and refuses "-5", "5-" and "1-2-3", whose second
// part "2-3" is not all digits. The size of the numbers is not checked.
bool IsStreamIdCursor(const std::string& c) {
  if (c.empty()) return true;
  size_t dash = c.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (dash == std::string::npos) return digits(c);
  return digits(std::string_view(c).substr(0, dash)) &&
         digits(std::string_view(c).substr(dash + 1));
}

bool IsEventState(const std::string& s) {
  return proto::EnumFromName<proto::EventState>(s).has_value();
}

// The scheme test is case-sensitive. The result can be empty though the input was not, and callers
// must tell that apart from a request without a URL filter.
std::vector<std::string> HttpOnly(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    if (u.starts_with("http://") || u.starts_with("https://")) out.push_back(u);
  }
  return out;
}

// Used in a fixed order: Bind registers the fields, QueryBinder::Bind fills them, Validate checks
// and completes them, and then Query and WithFilter read them. The binder holds pointers into this
// object, so it must not move before the filling is done.
struct ListEventsRequest {
  std::string Cursor, MessageId;
  std::vector<std::string> MessageIds;
  std::string State;
  std::vector<std::string> Url, TopicName, ScheduleId, QueueName;
  std::optional<int64_t> FromDate, ToDate;
  std::vector<std::string> FlowControlKey, Label, CallerIp, Host, Path;
  std::optional<int64_t> Count;
  std::string Order, GroupBy;
  std::optional<int64_t> TrimBody;

  // The names here are the whole set of accepted parameters, because the binder refuses those it
  // doesn't know. A new filter must also be added to Query and WithFilter.
  void Bind(QueryBinder& b) {
    b.Text("cursor", &Cursor);
    b.Text("messageId", &MessageId);
    b.List("messageIds", &MessageIds);
    b.Text("state", &State);
    b.List("url", &Url);
    b.List("topicName", &TopicName);
    b.List("scheduleId", &ScheduleId);
    b.List("queueName", &QueueName);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("flowControlKey", &FlowControlKey);
    b.List("label", &Label);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Int("count", &Count);
    b.Text("order", &Order);
    b.Text("groupBy", &GroupBy);
    b.Int("trimBody", &TrimBody);
  }

  // Besides checking, this rewrites the fields: after success Order, Count and TrimBody are set
  // and Count lies within its limit. Query relies on that, so it must run afterwards.
  base::Status Validate() {
    if (!IsStreamIdCursor(Cursor)) return base::Error("invalid cursor: " + Cursor);
    if (!State.empty()) {
      // IN_PROGRESS gets its own test because it is accepted with grouping by message id whether
      // or not it is an event state name. Other values must be the name of an event state.
      bool in_progress = State == "IN_PROGRESS" && GroupBy == "messageId";
      if (!in_progress && !IsEventState(State)) {
        return base::Error("invalid state paramter: " + State);
      }
    }
    MessageIds = SplitCommaList(MessageIds);
    if (Order.empty()) Order = kLatestFirst;
    // Tested after the default is filled in, so a request without an order passes.
    if (Order != kLatestFirst && Order != kEarliestFirst) {
      return base::Error("invalid order parameter: " + Order +
                         ", allowed values are 'latestFirst' and 'earliestFirst'");
    }
    if (!GroupBy.empty() && GroupBy != "messageId") {
      return base::Error("invalid group by parameter: " + GroupBy +
                         ", only allowed value is 'messageId'");
    }
    // A grouped page holds at most 10 entries and a plain one 1000. A larger count is lowered
    // rather than refused: count=5000 becomes 1000, or 10 when grouped, while count=0 is an error.
    int64_t max = GroupBy == "messageId" ? 10 : 1000;
    if (Count) {
      // Compares the count as the client sent it, before it is lowered. With one message id and
      // grouping, count=2 is refused, but a missing count passes and becomes 10.
      if (GroupBy == "messageId" && !MessageId.empty() && *Count > 1) {
        return base::Error("count must be 1 when filtered by message id");
      }
      if (*Count <= 0) {
        return base::Error("invalid count: " + std::to_string(*Count) +
                           " allowed count range: [1," + std::to_string(max) + "]");
      }
      if (*Count > max) Count = max;
    } else {
      Count = max;
    }
    // Relies on the default order set above: a state filter without an order means latestFirst and
    // is accepted.
    if (!State.empty() && Order == kEarliestFirst) {
      return base::Error("filter by state is not supported for earliest first order");
    }
    // An absent value goes out as -1, so the log server can tell it from an explicit 0.
    if (!TrimBody) TrimBody = -1;
    // Looping over pointers lets one statement replace each member with its split form.
    for (auto* l :
         {&Url, &TopicName, &QueueName, &FlowControlKey, &Label, &CallerIp, &Host, &Path}) {
      *l = SplitCommaList(*l);
    }
    return base::Ok();
  }

  // The five text fields are sent even when empty. Lists become one pair per element under a
  // repeated name, so url=a,b leaves here as url=a and url=b.
  std::vector<std::pair<std::string, std::string>> Query() const {
    std::vector<std::pair<std::string, std::string>> q = {{"cursor", Cursor},
                                                          {"messageId", MessageId},
                                                          {"state", State},
                                                          {"order", Order},
                                                          {"groupBy", GroupBy}};
    auto list = [&q](const char* name, const std::vector<std::string>& v) {
      for (const auto& e : v) {
        // Empty elements are dropped, so a parameter given without a value doesn't become an empty
        // filter.
        if (!e.empty()) q.emplace_back(name, e);
      }
    };
    list("url", Url);
    list("topicName", TopicName);
    list("scheduleId", ScheduleId);
    list("queueName", QueueName);
    list("flowControlKey", FlowControlKey);
    list("label", Label);
    list("callerIp", CallerIp);
    list("host", Host);
    list("path", Path);
    if (FromDate) q.emplace_back("fromDate", std::to_string(*FromDate));
    if (ToDate) q.emplace_back("toDate", std::to_string(*ToDate));
    if (Count) q.emplace_back("count", std::to_string(*Count));
    if (TrimBody) q.emplace_back("trimBody", std::to_string(*TrimBody));
    // RunForward adds the pending ids under this same name and counts both kinds together, so the
    // two spellings must agree.
    for (const auto& id : MessageIds) q.emplace_back("messageIds", id);
    return q;
  }

  // Feeds the duration metric and does not change the query. Cursor, count, order, grouping and
  // trimming don't count as filters, since they shape the page and not the choice of events.
  bool WithFilter() const {
    return !MessageId.empty() || !State.empty() || !Url.empty() || !TopicName.empty() ||
           !ScheduleId.empty() || !QueueName.empty() || FromDate || ToDate ||
           !FlowControlKey.empty() || !Label.empty() || !CallerIp.empty() || !MessageIds.empty() ||
           !Host.empty() || !Path.empty();
  }
};

// The workflow counterpart of ListEventsRequest, with the same order of calls and the same need to
// stay in place while bound. It has no order parameter, so the binder refuses one.
struct ListWorkflowEventsRequest {
  std::string Cursor, MessageId, State;
  std::optional<int64_t> FromDate, ToDate;
  std::vector<std::string> WorkflowUrl;
  std::string WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt, Count;
  std::vector<std::string> Label, FlowControlKey, CallerIp, Host, Path;
  std::string GroupBy;
  std::optional<int64_t> TrimBody;
  // Not optional, unlike the numbers: when the parameter is absent the query still says
  // rawSteps=false.
  bool RawSteps = false;
  std::vector<std::string> WorkflowRuns;

  void Bind(QueryBinder& b) {
    b.Text("cursor", &Cursor);
    b.Text("messageId", &MessageId);
    b.Text("state", &State);
    b.Int("fromDate", &FromDate);
    b.Int("toDate", &ToDate);
    b.List("workflowUrl", &WorkflowUrl);
    b.Text("workflowRunId", &WorkflowRunId);
    b.Int("workflowCreatedAt", &WorkflowCreatedAt);
    b.Int("count", &Count);
    b.List("label", &Label);
    b.List("flowControlKey", &FlowControlKey);
    b.List("callerIp", &CallerIp);
    b.List("host", &Host);
    b.List("path", &Path);
    b.Text("groupBy", &GroupBy);
    b.Int("trimBody", &TrimBody);
    b.Bool("rawSteps", &RawSteps);
    b.List("workflowRuns", &WorkflowRuns);
  }

  // Also completes the record: Count and TrimBody are set after success and the lists are split at
  // commas.
  base::Status Validate() {
    if (!IsStreamIdCursor(Cursor)) return base::Error("invalid cursor: " + Cursor);
    // RUN_PROGRESS is accepted with or without grouping, whereas ListEventsRequest ties
    // IN_PROGRESS to its grouping.
    if (!State.empty() && State != "RUN_PROGRESS" && !IsEventState(State)) {
      return base::Error("invalid state parameter: " + State);
    }
    if (!GroupBy.empty() && GroupBy != "workflowRunId") {
      return base::Error("invalid group by parameter: " + GroupBy +
                         ", only allowed value is 'workflowRunId'");
    }
    // Grouping by run lowers the limit from 1000 to 10: count=50 becomes 10 when grouped and stays
    // 50 otherwise.
    int64_t max = GroupBy == "workflowRunId" ? 10 : 1000;
    if (Count) {
      // Must come before the count is lowered or defaulted, so that only a count the client sent
      // can trigger the error.
      if (GroupBy == "workflowRunId" && !WorkflowRunId.empty() && *Count > 1) {
        return base::Error("count must be 1 when filtered by workflow run id");
      }
      if (*Count <= 0) {
        return base::Error("invalid count: " + std::to_string(*Count) +
                           " allowed count range: [1," + std::to_string(max) + "]");
      }
      if (*Count > max) Count = max;
    } else {
      Count = max;
    }
    if (!TrimBody) TrimBody = -1;
    for (auto* l :
         {&WorkflowRuns, &WorkflowUrl, &Label, &FlowControlKey, &CallerIp, &Host, &Path}) {
      *l = SplitCommaList(*l);
    }
    return base::Ok();
  }

  // Has the same form as the other request's query: text fields always go out, empty list elements
  // are dropped, and numbers are sent only when set.
  std::vector<std::pair<std::string, std::string>> Query() const {
    std::vector<std::pair<std::string, std::string>> q = {
        {"cursor", Cursor},   {"messageId", MessageId},
        {"state", State},     {"workflowRunId", WorkflowRunId},
        {"groupBy", GroupBy}, {"rawSteps", RawSteps ? "true" : "false"}};
    auto list = [&q](const char* name, const std::vector<std::string>& v) {
      for (const auto& e : v) {
        if (!e.empty()) q.emplace_back(name, e);
      }
    };
    list("workflowUrl", WorkflowUrl);
    list("label", Label);
    list("flowControlKey", FlowControlKey);
    list("callerIp", CallerIp);
    list("workflowRuns", WorkflowRuns);
    list("host", Host);
    list("path", Path);
    if (FromDate) q.emplace_back("fromDate", std::to_string(*FromDate));
    if (ToDate) q.emplace_back("toDate", std::to_string(*ToDate));
    if (WorkflowCreatedAt) q.emplace_back("workflowCreatedAt", std::to_string(*WorkflowCreatedAt));
    if (Count) q.emplace_back("count", std::to_string(*Count));
    if (TrimBody) q.emplace_back("trimBody", std::to_string(*TrimBody));
    return q;
  }

  // A value for the metric alone. RawSteps, the cursor and the page settings are left out because
  // they don't narrow the choice of events.
  bool WithFilter() const {
    return !MessageId.empty() || !State.empty() || FromDate || ToDate || !WorkflowUrl.empty() ||
           !WorkflowRunId.empty() || WorkflowCreatedAt || !FlowControlKey.empty() ||
           !Label.empty() || !CallerIp.empty() || !WorkflowRuns.empty() || !Host.empty() ||
           !Path.empty();
  }
};

// Holds what the job needs after the handler has returned, when the request context can no longer
// be used. The user is shared, so it lives as long as the job.
struct Forward {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::shared_ptr<const proto::User> user;
  // Three states: unset sends no redaction header, while true and false are both sent explicitly.
  std::optional<bool> redact;
  bool with_filter = false;
  std::chrono::steady_clock::time_point start;
  // Pending message ids of these queues are added (IN_PROGRESS lists of queues).
  std::vector<std::string> queues;
};

// Runs off the server's threads: waits for a permit, adds the pending message ids of queues,
// asks the log server and answers.
void RunForward(std::shared_ptr<Options> o, std::shared_ptr<server::Responder> resp, Forward f) {
  // The reference points into the responder, so resp must stay alive for the whole function.
  const Context& ctx = resp->Context();
  if (!f.queues.empty()) {
    for (const auto& q : f.queues) {
      // The lookup is optional; without it the request goes on with the names of the queues but no
      // added ids.
      if (!o->pending_message_ids) break;
      auto ids = o->pending_message_ids(ctx, *f.user, q);
      if (!ids.ok()) return resp->Send(500, ErrorJson(ids.error().ToString()), "application/json");
      // A lone queue with nothing pending is answered at once, without a permit or a call to the
      // log server. With several queues, an empty one simply adds nothing.
      if (ids->empty() && f.queues.size() == 1) {
        return resp->Send(200, "{\"messages\":[]}", "application/json");
      }
      for (const auto& id : *ids) f.query.emplace_back("messageIds", id);
    }
    // Refused here as the log server would refuse it: the ids of many pending messages would
    // make a request line longer than any server reads.
    auto named = static_cast<size_t>(std::count_if(
        f.query.begin(), f.query.end(), [](const auto& p) { return p.first == "messageIds"; }));
    // The client's own ids and the pending ones share the limit: 60 given plus 41 pending make 101
    // and are refused. Requests without queues don't pass through this check.
    if (named > kMaxMessageIds) return resp->Send(400, ErrorJson(kMaxMessages), "application/json");
  }
  // The semaphore is looked up by user id, and a null one means no limit for this user.
  auto permits = o->permits ? o->permits(f.user->id()) : nullptr;
  if (permits && !permits->TryAcquire(ctx, o->permit_wait)) {
    return resp->Send(429, ErrorJson(kTooMany), "application/json");
  }
  // Declared only after the permit is held, so the 429 answer above gives nothing back. From here
  // on the permit is returned on each way out, including an exception.
  struct Release {
    std::shared_ptr<::zolvex::util::sync::Semaphore> p;
    ~Release() {
      if (p) p->Release();
    }
  } release{permits};
  // The id comes from the request's user. The records bind no userId parameter, so the binder
  // refuses a client that sends one.
  f.query.emplace_back("userId", f.user->id());
  std::map<std::string, std::vector<std::string>> headers;
  if (f.redact) headers[kForceRedact] = {*f.redact ? "true" : "false"};
  // Without a configured log server the client gets a 503 in the usual JSON error form.
  if (!o->log_server) {
    return resp->Send(503, ErrorJson("Event service is unavailable."), "application/json");
  }
  auto answer = o->log_server->Fetch(ctx, f.path + "?" + EncodeQuery(f.query), std::move(headers));
  // The duration runs from the start of the handler, so it includes time queued in the pool and
  // waiting for a permit. Failed fetches are recorded as well, but the earlier returns are not.
  if (o->metrics)
    o->metrics->RecordLogDuration(f.with_filter, std::chrono::steady_clock::now() - f.start);
  if (!answer.ok()) {
    return resp->Send(answer.error->Status(), ErrorJson(answer.error->Body()), "application/json");
  }
  // Read in its own statement because the order in which arguments are evaluated is unspecified,
  // and the body is moved out in the call below.
  std::string content_type = answer.value.ContentType();
  resp->Send(answer.value.status, std::move(answer.value.body), content_type);
}

// The request's user, or the answer written.
std::shared_ptr<const proto::User> UserOf(server::Ctx& c, const Options& o,
                                          base::Status* answered) {
  auto u = RequestUser(c, o);
  // A failed lookup and a null user both end in a 500. A null result tells the caller to return
  // what was put in *answered and write nothing more.
  if (!u.ok() || *u == nullptr) {
    *answered = WriteError(c, 500, u.ok() ? "user not found in context" : u.error().ToString());
    return nullptr;
  }
  return *u;
}

// Hands the request to the forwarding job; the connection waits without a thread.
base::Status Offload(server::Ctx& c, std::shared_ptr<Options> o, Forward f) {
  if (const std::any* l = c.Local(kShouldRedactLocal)) {
    // The cast matches only a stored bool; with another type the local is left as it is and no
    // header is sent.
    if (const bool* b = std::any_cast<bool>(l)) {
      f.redact = *b;
      // The log server redacts; the API's own redaction must not run a second time.
      c.SetLocal(kShouldRedactLocal, false);
    }
  }
  // Taken after the last use of the locals. The job captures the responder, the options and the
  // Forward but not c, which belongs to the handler's call.
  auto resp = c.Defer();
  ::zolvex::util::sync::ThreadPool::Shared().Submit(
      [o, resp = std::move(resp), f = std::move(f)]() mutable {
        // A request's failure stays its own: the responder, once dropped, answers 500.
        try {
          // The responder is moved in, so an exception destroys it while unwinding, and that sends
          // the 500 before the log line is written.
          RunForward(o, std::move(resp), std::move(f));
        } catch (const std::exception& e) {
          o->logger.Error().Str("err", e.what()).Msg(kRecoveredFromPanic);
        } catch (...) {
          o->logger.Error().Str("err", "unknown").Msg(kRecoveredFromPanic);
        }
      });
  // Means that the request was handed over, not that it was answered; the job's outcome never
  // reaches this return value.
  return base::Ok();
}

// Checks run from cheap to costly: parameters first, then the URL filter, then the user, and only
// then is a job queued. A bad parameter therefore gives 400 even when no user is known.
base::Status ListEvents(server::Ctx& c, std::shared_ptr<Options> o) {
  auto start = std::chrono::steady_clock::now();
  ListEventsRequest r;
  QueryBinder b;
  // Registration must precede b.Bind, which would otherwise refuse each list parameter as unknown.
  r.Bind(b);
  if (auto st = b.Bind(c); !st.ok()) return WriteError(c, 400, st.error().ToString());
  if (auto st = r.Validate(); !st.ok()) return WriteError(c, 400, st.error().ToString());
  if (!r.Url.empty()) {
    r.Url = HttpOnly(r.Url);
    if (r.Url.empty()) {
      return c.SendJson(200, r.GroupBy.empty() ? "{\"events\":[]}" : "{\"messages\":[]}");
    }
  }
  base::Status answered = base::Ok();
  auto user = UserOf(c, *o, &answered);
  if (!user) return answered;
  Forward f;
  // The log server is asked under the path the client used, so both aliases of a route are passed
  // on as they came.
  f.path = std::string(c.Path());
  f.query = r.Query();
  f.user = user;
  f.with_filter = r.WithFilter();
  f.start = start;
  // Query has already copied the names, so queueName is still sent along with the ids that the job
  // adds.
  if (r.State == "IN_PROGRESS" && !r.QueueName.empty()) f.queues = r.QueueName;
  return Offload(c, o, std::move(f));
}

// Serves both workflow listings; runs is true for the run routes and changes only how workflow
// URLs are treated.
base::Status ListWorkflow(server::Ctx& c, std::shared_ptr<Options> o, bool runs) {
  auto start = std::chrono::steady_clock::now();
  ListWorkflowEventsRequest r;
  QueryBinder b;
  r.Bind(b);
  if (auto st = b.Bind(c); !st.ok()) return WriteError(c, 400, st.error().ToString());
  if (auto st = r.Validate(); !st.ok()) return WriteError(c, 400, st.error().ToString());
  // The event routes keep http and https URLs only and answer an emptied filter with an empty
  // page. The run routes forward workflowUrl values of any form.
  if (!runs && !r.WorkflowUrl.empty()) {
    r.WorkflowUrl = HttpOnly(r.WorkflowUrl);
    if (r.WorkflowUrl.empty()) {
      return c.SendJson(200, r.GroupBy.empty() ? "{\"cursor\":\"\",\"events\":[]}"
                                               : "{\"cursor\":\"\",\"runs\":[]}");
    }
  }
  base::Status answered = base::Ok();
  auto user = UserOf(c, *o, &answered);
  if (!user) return answered;
  Forward f;
  f.path = std::string(c.Path());
  f.query = r.Query();
  f.user = user;
  f.with_filter = r.WithFilter();
  f.start = start;
  return Offload(c, o, std::move(f));
}

}  // namespace

// Each handler captures the shared options, which keeps them alive as long as the routes. Paths
// that share a handler differ only in the path passed on to the log server.
void RegisterListRoutes(server::Server& app, std::shared_ptr<Options> o) {
  auto events = [o](server::Ctx& c) { return ListEvents(c, o); };
  auto wf_events = [o](server::Ctx& c) { return ListWorkflow(c, o, false); };
  auto wf_runs = [o](server::Ctx& c) { return ListWorkflow(c, o, true); };
  app.Get("/v2/events", events);
  app.Get("/v2/logs", events);
  app.Get("/v2/workflows/events", wf_events);
  app.Get("/v2/workflows/messageLogs", wf_events);
  app.Get("/v2/workflows/events/runs", wf_runs);
  app.Get("/v2/workflows/logs", wf_runs);
}

}  // namespace zolvex::api::publicapi::logs
