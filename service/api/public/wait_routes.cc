// Notify (by event, by run, and the token-free webhook), wait and waiters.
#include <chrono>

#include "service/api/public/auth.h"
#include "service/api/public/captured_request.h"
#include "service/api/public/handlers.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/datetime/duration.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::QuotaExceededError;

// Compared with std::string::size(), so it counts bytes. The limit is inclusive: 450 passes and
// 451 is refused.
constexpr size_t kMaxRunIdLength = 450;
// Besides naming the run, the presence of this header decides in Wait whether the waiter belongs
// to a run or to the user's database.
constexpr char kRunIdHeader[] = "Nelvora-Workflow-RunId";
constexpr char kCouldNotFetchRun[] = "could not fetch workflow run on notify";
constexpr char kFailedToGetUser[] = "failed to get user ";
constexpr char kFailedToMarshalRequest[] = "failed to marshal request ";
constexpr char kFailedToSerializeRequest[] = "failed to serialize request ";
constexpr char kNoDatabaseForWait[] = "unable to get database for wait";
constexpr char kNoDatabaseForWaiters[] = "unable to get database to fetch waiters";
constexpr char kUnableToFetchWaiters[] = "unable to fetch waiters";
constexpr char kUnableToAddWaiter[] = "unable to add waiter";
// The placeholders are filled in order with the waiter id and the user id, so the arguments in
// Wait must keep that order.
constexpr char kTimeoutTaskFailed[] =
    "failed to insert timeout task of waiter {} for user {}. It wil retry";
constexpr char kInvalidDestination[] = "invalid destination url: ";
constexpr char kInvalidTimeoutUrl[] = "invalid timeout url: ";
constexpr char kUnableToParseTimeout[] = "unable to parse timeout: ";
constexpr char kWaitHeadersInvalid[] = "wait headers are invalid: ";
constexpr char kWaitTimeoutHeadersInvalid[] = "wait timeout headers are invalid: ";
constexpr char kWaiterPrefix[] = "wtr";

// Wall-clock time in milliseconds, the unit in which this code stores creation times, deadlines
// and the task's not-before time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty optional means the id fits; an empty id does too, so callers test for presence on their
// own.
MaybeError RunIdTooLong(const std::string& run_id) {
  if (run_id.size() <= kMaxRunIdLength) return std::nullopt;
  return BadRequestError(std::string(kRunIdHeader) + " must be at most " +
                         std::to_string(kMaxRunIdLength) + " characters, got " +
                         std::to_string(run_id.size()));
}

// Decides whether a notify may go on; an empty result means yes. The user's database is checked
// first. A notify sent from an existing workflow run skips the quota test, and other calls are
// measured against the user's quota.
MaybeError CheckDailyLimitForNotify(Public& api, server::Ctx& c, const proto::User& user) {
  if (auto st = api.Pipe().CheckDatabase(user); !st)
    return InternalServerError(st.error().ToString());
  // This is the id in the request header, which may be absent. It is read separately from the
  // workflowRunId in the path that NotifyWorkflowRun uses as its target.
  std::string run_id(c.Header(kRunIdHeader));
  if (auto e = RunIdTooLong(run_id)) return e;
  if (!run_id.empty()) {
    auto exists = api.Pipe().WorkflowRunExists(c.Context(), user, run_id);
    // A failed lookup is logged and ends the check without an error, so trouble reading the run
    // does not turn the notify away.
    if (!exists) {
      api.Log().Error().Err(exists.error()).Str("userId", user.id()).Msg(kCouldNotFetchRun);
      return std::nullopt;
    }
    if (*exists) return std::nullopt;
  }
  // Reached only when the header is absent or names a run that does not exist.
  return api.UserStore().IsUserAboveQuota(user);
}

// The path's event id: required, of resource-name form.
base::Status ValidateEventId(std::string_view record, const std::string& event_id) {
  if (auto st = server::FieldRules(record).Required("EventId", event_id).Result(); !st) return st;
  if (auto bad = validation::CheckResourceName("eventId", event_id)) return bad->AsError();
  return base::Ok();
}

MaybeError CheckMessageSize(const proto::User& user, const std::string& body) {
  // A negative quota cast straight to size_t would become a huge limit, so it is raised to 0 first
  // and then only an empty body passes. A body of exactly the limit is accepted: with a limit of
  // 5, 5 bytes pass and 6 do not.
  if (body.size() > static_cast<size_t>(std::max(0, user.quota().maxmessagesize()))) {
    return QuotaExceededError("maxMessageSize", user.quota().maxmessagesize());
  }
  return std::nullopt;
}

// Builds the form of a waiter that the waiters route returns. The run id, the step, the creation
// time and the waiter id are not copied, so they do not appear in the response.
WaiterView View(const proto::Waiter& w) {
  WaiterView v;
  v.Url = w.url();
  v.Headers = util::httpconv::ProtoToHttpHeader(w.headers());
  // Stored in milliseconds and shown in whole seconds; integer division drops the rest, so 5999
  // becomes 5.
  v.Deadline = w.deadline() / 1000;
  v.TimeoutBody = w.timeoutbody();
  v.TimeoutUrl = w.timeouturl();
  v.TimeoutHeaders = util::httpconv::ProtoToHttpHeader(w.timeoutheaders());
  return v;
}

}  // namespace

namespace handlers {

// Notifies by event id alone, so the pipeline may return several results, which are sent back as
// one JSON array. The quota and size checks come before the pipeline call, so a refused request
// notifies nobody.
base::Status Notify(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  if (auto e = CheckDailyLimitForNotify(api, c, *user)) return WriteError(c, *e);
  std::string event_id = c.Param("eventId");
  if (auto st = ValidateEventId("NotifyRequest", event_id); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  logging::Logger log =
      api.Log().With({logging::Str("userId", user->id()), logging::Str("eventId", event_id)});
  if (auto e = CheckMessageSize(*user, c.Body())) return WriteError(c, *e);
  // The raw body is passed on here, whereas the two run-specific routes wrap theirs in a
  // Notification first.
  auto [list, nerr] = api.Pipe().Notify(c.Context(), user, event_id, c.Body(), log, CallerIp(c));
  if (nerr) return WriteError(c, *nerr);
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives "[]" and there is
    // no trailing comma.
    if (i > 0) out += ",";
    out += Json(list[i]);
  }
  return c.SendJson(201, out + "]");
}

// Notifies one run, named in the path, about one event. It shares the quota and size checks with
// Notify but sends back a single result.
base::Status NotifyWorkflowRun(Public& api, server::Ctx& c) {
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  if (auto e = CheckDailyLimitForNotify(api, c, *user)) return WriteError(c, *e);
  std::string event_id = c.Param("eventId");
  std::string run_id = c.Param("workflowRunId");
  server::FieldRules rules("NotifyWorkflowRunRequest");
  rules.Required("EventId", event_id).Required("WorkflowRunId", run_id);
  if (auto st = rules.Result(); !st) return WriteError(c, BadRequestError(st.error().ToString()));
  // The event id must have resource-name form; the run id from the path only has to be non-empty.
  if (auto bad = validation::CheckResourceName("eventId", event_id)) {
    return WriteError(c, BadRequestError(bad->Text()));
  }
  logging::Logger log =
      api.Log().With({logging::Str("userId", user->id()), logging::Str("eventId", event_id)});
  if (auto e = CheckMessageSize(*user, c.Body())) return WriteError(c, *e);
  proto::Notification n;
  n.set_body(c.Body());
  // The creation time is set here because the notification may be saved and picked up by a wait
  // that arrives later.
  n.set_createdat(NowMs());
  auto [resp, nerr] = api.Pipe().NotifyWaiterOrSaveNotification(c.Context(), user, run_id, event_id,
                                                                n, log, CallerIp(c));
  if (nerr) return WriteError(c, *nerr);
  return c.SendJson(201, Json(resp));
}

// Takes the user from the path instead of the request context, so it loads the user record itself.
// The whole incoming request, not only its body, is turned into JSON and becomes the
// notification's body.
base::Status NotifyWebhook(Public& api, server::Ctx& c) {
  std::string user_id = c.Param("userId"), run_id = c.Param("workflowRunId"),
              event_id = c.Param("eventId");
  server::FieldRules rules("HookNotifyRequest");
  rules.Required("WorkflowRunId", run_id).Required("UserId", user_id).Required("EventId", event_id);
  if (auto st = rules.Result(); !st) return WriteError(c, BadRequestError(st.error().ToString()));
  logging::Logger log =
      api.Log().With({logging::Str("userId", user_id), logging::Str("workflowRunId", run_id),
                      logging::Str("eventId", event_id)});
  auto got = api.UserStore().GetUser(c.Context(), user_id);
  // A failed load and an unknown user are separate cases: the first is an internal error, the
  // second a null pointer answered with not found. The null test must come before *got is handed
  // to the pipeline.
  if (!got) return WriteError(c, InternalServerError(kFailedToGetUser + got.error().ToString()));
  if (*got == nullptr) return WriteError(c, errors::NotFoundError("user", user_id));
  // The captured request: what the run's waiting step receives as the event's data.
  CapturedRequest in(c);
  types::Request captured;
  if (auto st = types::SerializeRequest(in, &captured); !st) {
    return WriteError(c, InternalServerError(kFailedToSerializeRequest + st.error().ToString()));
  }
  util::jsonutil::JsonWriter w;
  captured.WriteJson(w);
  // The writer collects its errors instead of returning them from each call, so its status has to
  // be read before Take() hands over the text.
  if (!w.status()) {
    return WriteError(c,
                      InternalServerError(kFailedToMarshalRequest + w.status().error().ToString()));
  }
  proto::Notification n;
  n.set_notificationid(uid::New());
  n.set_body(w.Take());
  n.set_createdat(NowMs());
  auto [resp, nerr] = api.Pipe().NotifyWaiterOrSaveNotification(c.Context(), *got, run_id, event_id,
                                                                n, log, CallerIp(c));
  if (nerr) return WriteError(c, *nerr);
  // The pipeline's result is dropped: the webhook's sender learns only that the call was accepted.
  return c.SendString(202, "");
}

}  // namespace handlers

// ---- wait ----

namespace {

// The wait body as sent; only url is required. The step stays raw JSON because Wait parses it
// separately into a StepRecord, and only when the key is present.
struct WaitRequest : server::Validator {
  std::string url, timeout, timeout_body_b64, timeout_url;
  Header timeout_headers;
  server::RawJson step;
  // Not bound from JSON: Wait fills it by decoding timeout_body_b64, and it stays empty when no
  // time-out body was given.
  std::string timeout_body;  // decoded
  void BindJson(server::JsonBinder& b) override {
    b.Field("url", &url);
    b.Field("timeout", &timeout);
    b.Field("timeoutBody", &timeout_body_b64);
    b.Field("timeoutUrl", &timeout_url);
    b.Field("timeoutHeaders", &timeout_headers);
    b.Field("step", &step);
  }
  base::Status Validate() const override {
    return server::FieldRules("WaitRequest").Required("Url", url).Result();
  }
};

// The waiting step of a workflow wait, as the SDK sends it.
struct StepRecord : server::Validator {
  // Keys missing from the JSON keep these defaults, and a wait without a step uses a StepRecord
  // made of nothing else.
  int64_t step_id = 0, sleep_for = 0, sleep_until = 0, concurrent = 0, target_step = 0,
          wait_timeout_deadline = 0;
  std::string step_name, step_type, out, wait_event_id, wait_timeout_duration;
  bool wait_timeout = false;
  void BindJson(server::JsonBinder& b) override {
    b.Field("stepId", &step_id);
    b.Field("stepName", &step_name);
    b.Field("stepType", &step_type);
    b.Field("out", &out);
    b.Field("sleepFor", &sleep_for);
    b.Field("sleepUntil", &sleep_until);
    b.Field("concurrent", &concurrent);
    b.Field("targetStep", &target_step);
    b.Field("waitEventId", &wait_event_id);
    b.Field("waitTimeoutDuration", &wait_timeout_duration);
    b.Field("waitTimeoutDeadline", &wait_timeout_deadline);
    b.Field("waitTimeout", &wait_timeout);
  }
  base::Status Validate() const override { return base::Ok(); }
  // Copies each bound field, so a new one has to be added in three places: the member, BindJson
  // and here. Left out here, it would be parsed and then silently lost from the stored waiter.
  void To(proto::Step* s) const {
    s->set_stepid(step_id);
    s->set_stepname(step_name);
    s->set_steptype(step_type);
    s->set_out(out);
    s->set_sleepfor(sleep_for);
    s->set_sleepuntil(sleep_until);
    s->set_concurrent(concurrent);
    s->set_targetstep(target_step);
    s->set_waiteventid(wait_event_id);
    s->set_waittimeoutduration(wait_timeout_duration);
    s->set_waittimeoutdeadline(wait_timeout_deadline);
    s->set_waittimeout(wait_timeout);
  }
};

// Turns the caller's text into a wait length bounded by the user's maximum delay. On failure the
// duration is zero and means nothing, so test the error first.
std::pair<std::chrono::nanoseconds, MaybeError> ParseTimeout(const std::string& text,
                                                             const proto::User& user) {
  // The quota is in seconds; chrono converts units when the two durations are compared.
  const auto max = std::chrono::seconds(user.quota().maxdelay());
  // No time-out means the longest one allowed, not an endless wait. With a maxdelay of 3600, empty
  // text gives one hour, exactly one hour is accepted and two hours are refused.
  if (text.empty()) return {max, std::nullopt};
  auto d = util::datetime::ParseDuration(text);
  if (!d) return {{}, BadRequestError(kUnableToParseTimeout + d.error().ToString())};
  if (*d > max) return {{}, QuotaExceededError("maxDelay", user.quota().maxdelay())};
  return {*d, std::nullopt};
}

}  // namespace

namespace handlers {

// Registers a waiter for an event. Both branches build the same waiter and share its id and
// deadline; the run id header then picks between the plain path, which stores it and adds a
// time-out task, and the workflow path, which deduplicates it and ties it to the run.
base::Status Wait(Public& api, server::Ctx& c) {
  // 1. The body, the step it may carry, and the URLs: all refused before anything is stored.
  WaitRequest body;
  if (auto st = server::ParseJsonLenient(c.Body(), body); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  // Header names from JSON come as the caller wrote them; the time-out call is built, checked
  // and stored by canonical name like the request's own headers.
  body.timeout_headers = util::httpconv::Clone(body.timeout_headers);
  // A body that is not valid base64 is refused here, so the stored waiter holds the decoded bytes
  // and nothing has to decode them at time-out.
  if (!body.timeout_body_b64.empty()) {
    auto decoded = util::base64::Decode(body.timeout_body_b64);
    if (!decoded) return WriteError(c, BadRequestError(decoded.error().ToString()));
    body.timeout_body = std::move(*decoded);
  }
  StepRecord step;
  // Parsed before the kind of wait is known, so a malformed step also refuses a plain wait, even
  // though that branch never stores the step.
  if (body.step.present) {
    if (auto st = server::ParseJsonLenient(body.step.text, step); !st) {
      return WriteError(c, BadRequestError(st.error().ToString()));
    }
  }
  std::string event_id = c.Param("eventId");
  if (auto st = ValidateEventId("WaitParamsRequest", event_id); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  if (auto st = api.UrlValidator().Validate(body.url); !st) {
    return WriteError(c, BadRequestError(kInvalidDestination + st.error().ToString()));
  }
  // The time-out URL is optional, but when given it must pass the same validator as the main one.
  if (!body.timeout_url.empty()) {
    if (auto st = api.UrlValidator().Validate(body.timeout_url); !st) {
      return WriteError(c, BadRequestError(kInvalidTimeoutUrl + st.error().ToString()));
    }
  }
  // 2. A wait with a workflow run id belongs to the run (stored with it); any other waits in
  // the user's database, which must exist.
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  std::string run_id(c.Header(kRunIdHeader));
  const bool workflow = !run_id.empty();
  if (!workflow) {
    if (auto st = api.Pipe().CheckDatabase(*user); !st) {
      return WriteError(c, InternalServerError(kNoDatabaseForWait));
    }
  }
  // Made early because the logger and both branches need it. A deduplicated wait discards it and
  // answers with the id that the deduplication returned.
  const std::string waiter_id = uid::NewWithPrefix(kWaiterPrefix);
  if (workflow) {
    if (auto e = RunIdTooLong(run_id)) return WriteError(c, *e);
  }
  logging::Logger log =
      api.Log().With({logging::Str("userId", user->id()), logging::Str("waiterId", waiter_id)});
  // Needs the user's quota, so it can run only once the user is known.
  auto [timeout, terr] = ParseTimeout(body.timeout, *user);
  if (terr) return WriteError(c, *terr);
  // The clock is read once, so the creation time and the deadline differ by exactly the time-out
  // in whole milliseconds: a now of 1000000 with 30 seconds gives 1030000.
  const int64_t now = NowMs();
  const int64_t deadline =
      now + std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();

  // 3. The waiter keeps the caller's headers, without its credential, to replay the call.
  Header headers;
  for (const auto& [k, v] : c.Headers()) {
    // Canonical names let the comparison below catch the credential in any letter case, and they
    // gather values sent under different spellings of one name into a single list.
    std::string name = util::httpconv::CanonicalHeaderKey(k);
    if (name == "Authorization") continue;
    headers[name].push_back(v);
  }
  proto::Waiter waiter;
  waiter.set_url(body.url);
  *waiter.mutable_headers() = util::httpconv::HttpHeaderToProto(headers);
  waiter.set_deadline(deadline);
  waiter.set_timeoutbody(body.timeout_body);
  waiter.set_timeouturl(body.timeout_url);
  *waiter.mutable_timeoutheaders() = util::httpconv::HttpHeaderToProto(body.timeout_headers);
  waiter.set_createdat(now);
  waiter.set_waiterid(waiter_id);

  // 4. A plain waiter: stored, with a task that times it out at its deadline. A lost time-out
  // task is logged, not refused: the waiter still answers a notification.
  if (!workflow) {
    // The waiter is stored before its time-out task is added, and a failure returns at once, so no
    // task is created for a waiter that was not saved.
    if (auto st = api.Pipe().AddWaiter(c.Context(), *user, waiter_id, event_id, waiter); !st) {
      log.Error().Err(st.error()).Msg(kUnableToAddWaiter);
      return WriteError(c, InternalServerError(kUnableToAddWaiter));
    }
    proto::Task task;
    task.set_waiterid(waiter_id);
    task.set_eventid(event_id);
    task.set_userid(user->id());
    // Equal to the waiter's own deadline, in milliseconds, so the task is not due before the wait
    // has run out.
    task.set_notbefore(deadline);
    if (auto st = api.Pipe().AddTimeoutTask(c.Context(), *user, task); !st) {
      log.Error().Err(st.error()).Msgf(kTimeoutTaskFailed, waiter_id, user->id());
    }
    util::jsonutil::JsonWriter w;
    w.BeginObject().Key("waiterId").String(waiter_id).EndObject();
    return c.SendJson(200, w.Take());
  }

  // 5. A workflow step waits: deduplicated, checked like a publish, then handed to the pipeline,
  // which either consumes a notification that came first or saves the waiter with the run.
  log = log.With({logging::Str("workflowRunId", run_id)});
  // The run's creation time is settled once and then used for both the deduplication and the final
  // save, so the two agree on it.
  auto [created, cerr] = api.Pipe().ParseWorkflowCreatedAt(
      std::nullopt, run_id, std::string(c.Header("Nelvora-Workflow-CreatedAt")));
  if (cerr) return WriteError(c, *cerr);
  // Every request header counts, the run id among them: the same wait of another run is no
  // duplicate.
  Header all;
  // Unlike headers above, this copy keeps the Authorization header. It serves the deduplication
  // and the header check, and it is not written into the waiter.
  for (const auto& [k, v] : c.Headers()) all[util::httpconv::CanonicalHeaderKey(k)].push_back(v);
  Request dreq;
  dreq.User = user;
  dreq.Header = all;
  dreq.Body = c.Body();
  dreq.ContentBasedDeduplication = true;
  dreq.WorkflowCreatedAt = created;
  auto dup = api.Pipe().Deduplicate(c.Context(), waiter_id,
                                    std::string(c.Header("Nelvora-Workflow-Url")), log, dreq);
  if (!dup) return WriteError(c, InternalServerError(dup.error().ToString()));
  // A repeated wait ends here, before anything is saved. The answer carries the id from the
  // deduplication result in place of the new one, and a flag so the caller can tell.
  if (dup->first) {
    util::jsonutil::JsonWriter w;
    w.BeginObject().Key("waiterId").String(dup->second).Key("deduplicated").Bool(true).EndObject();
    return c.SendJson(200, w.Take());
  }
  waiter.set_workflowrunid(run_id);
  // These three values replace whatever the caller's step held, so the stored step agrees with the
  // path and the computed deadline. The duration is the text as sent: it stays empty when none was
  // given, while the deadline already reflects the maximum delay.
  step.wait_event_id = event_id;
  step.wait_timeout_duration = body.timeout;
  step.wait_timeout_deadline = deadline;
  // Must follow the assignments above, because To copies the values as they are at this moment.
  step.To(waiter.mutable_step());
  // Only the error matters; the built request is dropped. This shows that the headers can form a
  // call before the waiter is saved, and any failure is answered as a bad request whose prefix
  // says which header set was at fault.
  if (auto [r, e] = api.Pipe().CreateRequest(std::nullopt, user, std::nullopt, all, "", "", "", "");
      e) {
    return WriteError(c, BadRequestError(kWaitHeadersInvalid + e->Text()));
  }
  // Same check for the time-out call, on names already made canonical. With no time-out headers it
  // runs on an empty map.
  if (auto [r, e] = api.Pipe().CreateRequest(std::nullopt, user, std::nullopt, body.timeout_headers,
                                             "", "", "", "");
      e) {
    return WriteError(c, BadRequestError(kWaitTimeoutHeadersInvalid + e->Text()));
  }
  // Both outcomes end in the same reply below, so the response does not tell the caller whether a
  // notification was already there.
  if (auto e = api.Pipe().ConsumeNotificationOrSaveWaiter(
          c.Context(), user, run_id, created, event_id, log, waiter, deadline, CallerIp(c))) {
    return WriteError(c, *e);
  }
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("waiterId").String(waiter_id).EndObject();
  return c.SendJson(200, w.Take());
}

// Lists the waiters of one event for the user. The event id is checked first, then the user and
// the database, so a bad id is refused without touching storage.
base::Status Waiters(Public& api, server::Ctx& c) {
  std::string event_id = c.Param("eventId");
  if (auto st = ValidateEventId("WaitParamsRequest", event_id); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [user, err] = GetUserFromContext(c);
  if (err) return WriteError(c, *err);
  if (auto st = api.Pipe().CheckDatabase(*user); !st) {
    return WriteError(c, InternalServerError(kNoDatabaseForWaiters));
  }
  auto waiters = api.Pipe().FetchWaiters(c.Context(), *user, event_id);
  if (!waiters) return WriteError(c, InternalServerError(kUnableToFetchWaiters));
  std::string out = "[";
  bool first = true;
  // The key of each entry is its id, which is left out of the output. Iteration gives no index, so
  // the first flag decides where commas go, and no waiters gives "[]".
  for (const auto& [id, wt] : *waiters) {
    if (!first) out += ",";
    first = false;
    out += Json(View(wt));
  }
  return c.SendJson(200, out + "]");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
