// Waiters and notifications, and the continuation of a parked call.
#include "service/database/waiters.h"

#include <algorithm>
#include <thread>

#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/publish/step_info.h"
#include "service/publish/workflow.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::publish {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;

// Headroom added to the sender's message size quota for a continuation: a quota of 10485760
// becomes 15728640.
constexpr int32_t kNotifyExtraMessageSize = 5242880;
constexpr char kLogFetchRunForNotify[] =
    "could not fetch workflowRun to notify waiter or save notification";
constexpr char kLogFetchWaitersForNotify[] =
    "could not fetch waiters  to notify waiter or save notification";
constexpr char kLogFetchNotifications[] =
    "could not fetch notifications to notify waiter or save notification";
constexpr char kLogAddNotification[] =
    "failed to add notification to notify waiter or save notification";

// Both sides are canonicalised, so neither the stored spelling nor the caller's matters. An absent
// header and an empty one both give "".
std::string StoredHeader(const proto::HeaderMap& h, const std::string& name) {
  std::string canonical = util::httpconv::CanonicalHeaderKey(name);
  for (const auto& [k, v] : h) {
    if (util::httpconv::CanonicalHeaderKey(k) == canonical && v.values_size() > 0) {
      return v.values(0);
    }
  }
  return "";
}

// The part of a waiter that is reported back to the notifier. It shows the normal url and headers,
// even when the time-out url was the one called.
Waiter View(const proto::Waiter& w) {
  Waiter v;
  v.Url = w.url();
  v.Headers = types::FromProtoHeaders(w.headers());
  v.Deadline = w.deadline();
  return v;
}

// Event record for a step that is parked and so has no message of its own. The message id is made
// up here and the creation time is now, so two calls for the same waiter give different records.
proto::StepInfo WaitStepInfo(const proto::Waiter& w) {
  proto::StepInfo s;
  const proto::Step& st = w.step();
  s.set_stepid(st.stepid());
  s.set_stepname(st.stepname());
  s.set_steptype(st.steptype());
  s.set_targetstep(st.targetstep());
  s.set_concurrent(st.concurrent());
  s.set_sleepuntil(st.sleepuntil());
  s.set_sleepfor(st.sleepfor());
  s.set_out(st.out());
  s.set_waiteventid(st.waiteventid());
  s.set_waittimeoutdeadline(st.waittimeoutdeadline());
  s.set_waittimeoutduration(st.waittimeoutduration());
  s.set_waittimeout(st.waittimeout());
  s.set_calltype(types::kCallTypeWait);
  s.set_stepcreatedat(types::NowMillis());
  s.set_messageid(uid::NewWithPrefix("wait_msg"));
  return s;
}

}  // namespace

// A run id can be used again, so the id alone does not tie a waiter to a run. The creation time in
// the waiter's headers does: 1700 against a run created at 1800 is stale. A value that is
// unreadable or 0 proves nothing, and the waiter is kept.
bool isStaleWaiter(const proto::Waiter& waiter, const proto::WorkflowRun& run) {
  auto v = bindInt(StoredHeader(waiter.headers(), kHeaderWorkflowCreatedAt));
  if (!v || *v == 0) return false;
  return *v != run.createdat();
}

// A failure is only logged. The callers skip the stale waiter either way, and one that stays
// stored is tested again when it is next read.
void deleteStaleWaiter(const Context& ctx, Database& db, const std::string& user_id,
                       const std::string& event_id, const std::string& waiter_id,
                       const logging::Logger& log) {
  auto r = database::DeleteWaiter(ctx, db.RedisClient(), user_id, waiter_id, event_id);
  if (!r) log.Error().Err(r.error()).Msg("failed to delete waiter of a previous workflow run");
}

// Copies the waiters out of the map, oldest first. The map key is written into each copy, because
// the id would otherwise be lost with the map and notifyOneWorkflow needs it. Waiters with the
// same creation time come in no fixed order.
std::vector<proto::Waiter> sortWaiters(const std::map<std::string, proto::Waiter>& waiters) {
  std::vector<proto::Waiter> out;
  out.reserve(waiters.size());
  for (const auto& [id, w] : waiters) {
    out.push_back(w);
    out.back().set_waiterid(id);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.createdat() < b.createdat(); });
  return out;
}

// Builds the JSON that the workflow endpoint receives as the result of its wait step: the stored
// step with the notify body as its output and a flag that tells a time-out from a real
// notification.
base::Result<std::string> mergeWaiterStepAndNotifyData(const proto::Waiter& waiter, bool timed_out,
                                                       const std::string& body) {
  const proto::Step& st = waiter.step();
  types::Step s;
  s.StepId = st.stepid();
  s.StepName = st.stepname();
  s.StepType = st.steptype();
  // Base64 lets any bytes travel inside the JSON: "hi" is stored as "aGk=". For a wait step,
  // extractOutFromStep reverses this for the event record.
  s.Out = util::base64::Encode(body);
  s.SleepFor = st.sleepfor();
  s.SleepUntil = st.sleepuntil();
  s.Concurrent = st.concurrent();
  s.TargetStep = st.targetstep();
  s.WaitEventId = st.waiteventid();
  s.WaitTimeoutDuration = st.waittimeoutduration();
  s.WaitTimeoutDeadline = st.waittimeoutdeadline();
  s.WaitTimeout = timed_out;
  util::jsonutil::JsonWriter w;
  s.WriteJson(w);
  ZV_RETURN_IF_ERROR(w.status());
  return w.Take();
}

// Tells a retry loop whether to go round again, sleeping first if so. With attempts = 3, attempts
// 0 and 1 sleep and attempt 2 returns false at once, so no time is lost before giving up. The
// result of the sleep is passed on, so a sleep that reports false ends the loop too.
bool Publisher::PauseBeforeRetry(const Context& ctx, int attempt) const {
  if (attempt + 1 >= retry_.attempts) return false;
  // Doubles with each attempt: a first pause of 10 ms gives 10, 20, 40 and so on up to max_pause.
  // Capping the exponent at 20 keeps the shift within range for any number of attempts.
  auto pause = retry_.first_pause * (int64_t{1} << std::min(attempt, 20));
  if (pause > retry_.max_pause) pause = retry_.max_pause;
  return ctx.SleepFor(pause);
}

// ---- continuation of a plain waiter ----

std::optional<std::pair<proto::Task, proto::Message>> Publisher::prepareNotifyZolvex(
    const UserPtr& user, Database& db, const std::string& url, const HeaderMap& headers,
    const std::string& body, const logging::Logger& log, const std::string& caller_ip,
    ErrOpt* refusal) {
  // The stored headers go through the same parser as a publish, so a waiter can be refused now for
  // a reason such as a quota. That refusal is handed out separately, to let the caller tell it
  // from a failure of the store.
  auto [r, err] =
      CreateRequest(std::nullopt, user, body, headers, caller_ip, "", "", "", url_validator_);
  if (err) {
    log.Error().Str("error", err->Text()).Msg("failed to create request for zolvex notify");
    if (refusal != nullptr) *refusal = err;
    return std::nullopt;
  }
  auto id = uid::NewMessageId(db.DatabaseId());
  proto::Message m = CreateMessage(id ? *id : "", "", "", url, r);
  proto::Task t;
  // Task and message share the id and the not-before time; both are taken from the finished
  // message so that they cannot differ.
  t.set_messageid(m.messageid());
  t.set_userid(r.User->id());
  t.set_notbefore(m.notbefore());
  t.set_globalparallelism(r.User->quota().maxglobalparallelism());
  return std::make_pair(std::move(t), std::move(m));
}

// Continues a waiter that belongs to no workflow step. The three results are the response, whether
// the waiter was really taken, and an error. The response is filled in even if the flag is false,
// so callers must look at the flag before using it.
std::tuple<std::optional<NotifyResponse>, bool, ErrOpt> Publisher::notifyOneZolvex(
    const Context& ctx, const UserPtr& user, Database& db, const std::string& event_id,
    const proto::Waiter& waiter, bool timed_out, const logging::Logger& in_log,
    const std::string& body, const std::string& caller_ip) {
  logging::Logger log = in_log.With({logging::Str("waiterId", waiter.waiterid())});
  // Url and headers have to be chosen by the same flag, as the time-out request has its own pair.
  const std::string& url = timed_out ? waiter.timeouturl() : waiter.url();
  HeaderMap headers =
      types::FromProtoHeaders(timed_out ? waiter.timeoutheaders() : waiter.headers());
  ErrOpt refusal;
  auto prepared = prepareNotifyZolvex(user, db, url, headers, body, log, caller_ip, &refusal);
  // The waiter stays stored: a later notification or its time-out may still continue it.
  if (!prepared) return {std::nullopt, false, refusal};
  auto& [task, m] = *prepared;
  std::string set = db.PartitionRandom().SortedSetKey();
  // One call gets the waiter's id together with the new task and message. A false result is no
  // error: nothing is logged as created, and the flag carries it to the caller.
  auto ok =
      database::TryNotifyWaiter(ctx, db.RedisClient(), set, waiter.waiterid(), event_id, task, m);
  if (!ok) {
    log.Error().Err(ok.error()).Msg("failed to notify zolvex waiter");
    return {std::nullopt, false, InternalServerError("failed to notify zolvex waiter")};
  }
  if (*ok) db.EventLogger().LogCreated(ctx, user->id(), m, log);
  NotifyResponse resp;
  resp.Waiter = View(waiter);
  resp.MessageId = m.messageid();
  return {std::move(resp), *ok, std::nullopt};
}

// ---- continuation of a workflow waiter ----

struct Publisher::Continuation {
  // All that one continuation stores or logs. It is built in full before the store is touched, so
  // a refused request leaves the run and the waiter as they were.
  proto::Task Task;
  proto::Message Message;
  proto::WorkflowStep Step;
  // Goes to the event log only; the store calls do not receive it.
  std::optional<proto::StepInfo> StepInfo;
  proto::WorkflowRun Run;  // as changed for the new step
};

// Builds the next message of a run from a waiter and a notify body, for notifyOneWorkflow and
// notifyConsume alike. It writes nothing to the store. The run is taken by value because it is
// changed here, while the caller keeps the stored bytes for comparison.
std::optional<Publisher::Continuation> Publisher::prepareNotifyForWorkflow(
    const UserPtr& user, Database& db, const std::string& url, const HeaderMap& headers,
    const std::string& body, const logging::Logger& log, const proto::Waiter& waiter,
    proto::WorkflowRun run, bool timed_out, const std::string& caller_ip, ErrOpt* refusal) {
  std::string call_body = body;
  // Without a step there is nothing to merge, and the notify body is sent as it came.
  if (waiter.has_step()) {
    auto merged = mergeWaiterStepAndNotifyData(waiter, timed_out, body);
    if (merged) {
      call_body = std::move(*merged);
    } else {
      log.Warn().Err(merged.error()).Msg("failed to merge waiter step and notify data");
      // After a failed merge the bare notify body must not be sent, since the endpoint would read
      // it as a step. The continuation goes on with an empty body.
      call_body.clear();
    }
  }
  // The merged step carries the notify body inside it: allow for that much more.
  auto sender = std::make_shared<proto::User>(*user);
  // The quota is raised on a copy made for this request, so the caller's user keeps its own limit.
  sender->mutable_quota()->set_maxmessagesize(sender->quota().maxmessagesize() +
                                              kNotifyExtraMessageSize);
  auto [r, err] = CreateRequest(std::nullopt, sender, call_body, headers, caller_ip, "", "", "",
                                url_validator_);
  if (err) {
    log.Error().Str("error", err->Text()).Msg("failed to create request for workflow notify");
    // This is the one way to end without a continuation, so an empty result comes with a refusal
    // whenever the caller passed a place for it.
    if (refusal != nullptr) *refusal = err;
    return std::nullopt;
  }
  auto id = uid::NewMessageId(db.DatabaseId());
  std::string message_id = id ? *id : "";
  deleteForbiddenHeaders(r.Header);
  // Read from the run before it is moved into the result further down. The headers that started
  // the run are applied to the new request by the two calls that follow.
  HeaderMap trigger = types::FromProtoHeaders(run.triggerheaders());
  modifyConfigurationForWorkflow(r, trigger);
  modifyUserHeadersForWorkflow(r, trigger);

  Continuation c;
  c.Step.set_messageid(message_id);
  // The full body is kept with the step, while the request body is cleared below. The message
  // therefore carries only the reference and the run's details, and the payload is stored once.
  c.Step.set_body(call_body);
  c.Step.set_calltype(types::kCallTypeStep);
  util::httpconv::HttpHeaderIntoProto(r.RawHeaders, c.Step.mutable_requestheaders(),
                                      kHeaderAuthorization);

  r.WorkflowCreatedAt = run.createdat();
  // The copy is handed to the store without its step list; the new step travels separately in
  // c.Step.
  run.clear_steps();
  run.set_stepcount(run.stepcount() + 1);
  run.set_countablestepcount(run.countablestepcount() + 1);
  // Must follow the increment and precede CreateMessage: a run with stepcount 4 becomes 5, and the
  // message is built with a list length of 5.
  r.StepListLength = static_cast<int32_t>(run.stepcount());
  r.Body = std::string();

  c.Message = CreateMessage(message_id, "", "", url, r);
  c.Task.set_messageid(message_id);
  c.Task.set_userid(r.User->id());
  c.Task.set_notbefore(c.Message.notbefore());
  c.Task.set_globalparallelism(user->quota().maxglobalparallelism());
  // Uses call_body, not the request body, which is empty by now. The builder parses the merged
  // step from it, so an empty body after a failed merge gives a bare record.
  c.StepInfo =
      CreateStepInfo(types::WorkflowStep{message_id, call_body, types::kCallTypeStep, r.RawHeaders},
                     c.Message, log);
  c.Run = std::move(run);
  return c;
}

// Prepares a continuation and stores it in one step. An empty result has two meanings: with a
// refusal the waiter's request is invalid and trying again is pointless; without one the store
// failed or found a change, and a caller may read the run again and retry.
std::optional<NotifyResponse> Publisher::notifyOneWorkflow(
    const Context& ctx, const UserPtr& user, Database& db, proto::WorkflowRun run,
    const std::string& stored_run, const proto::Waiter& waiter, const logging::Logger& in_log,
    const std::string& run_id, const std::string& event_id, const std::string& body, bool timed_out,
    const std::string& caller_ip, ErrOpt* refusal) {
  logging::Logger log = in_log.With({logging::Str("waiterId", waiter.waiterid())});
  const std::string& url = timed_out ? waiter.timeouturl() : waiter.url();
  HeaderMap headers =
      types::FromProtoHeaders(timed_out ? waiter.timeoutheaders() : waiter.headers());
  auto c = prepareNotifyForWorkflow(user, db, url, headers, body, log, waiter, std::move(run),
                                    timed_out, caller_ip, refusal);
  if (!c) return std::nullopt;
  std::string set = db.PartitionRandom().SortedSetKey();
  // stored_run holds the bytes the run had when it was read, and c->Run the new state. Passing a
  // freshly serialised run in place of those bytes could fail the comparison even when nothing
  // changed.
  auto ok =
      database::TryNotifyWorkflowRun(ctx, db.RedisClient(), run_id, event_id, waiter.waiterid(),
                                     set, c->Task, c->Message, c->Step, c->Run, stored_run);
  if (!ok) {
    log.Error().Err(ok.error()).Msg("failed to notify one workflow");
    return std::nullopt;
  }
  // Events are logged only after this check, so a lost race leaves no trace of a message that was
  // not stored.
  if (!*ok) return std::nullopt;
  db.EventLogger().LogRequested(ctx, user->id(), c->Message, c->StepInfo ? &*c->StepInfo : nullptr,
                                log);
  db.EventLogger().LogCreated(ctx, user->id(), c->Message, log);
  NotifyResponse resp;
  resp.Waiter = View(waiter);
  resp.MessageId = c->Message.messageid();
  resp.WorkflowRunId = run_id;
  resp.WorkflowCreatedAt = c->Message.workflowcreatedat();
  return resp;
}

// ---- notify ----

std::tuple<std::optional<NotifyResponse>, bool, ErrOpt> Publisher::notifyOne(
    const Context& ctx, const UserPtr& user, Database& db, const std::string& event_id,
    const proto::Waiter& waiter, bool timed_out, const logging::Logger& log,
    const std::string& body, const std::string& caller_ip) {
  // The presence of a step separates the two kinds of waiter. A plain one needs no run and takes
  // the simpler path.
  if (!waiter.has_step()) {
    return notifyOneZolvex(ctx, user, db, event_id, waiter, timed_out, log, body, caller_ip);
  }
  std::string run_id = waiter.workflowrunid();
  // The run id may be kept in the waiter's field or just in its headers, so the headers serve as
  // fallback.
  if (run_id.empty()) run_id = StoredHeader(waiter.headers(), kHeaderWorkflowRunId);
  auto got = database::GetWorkflowRunWithRaw(ctx, db.RedisClient(), user->id(), run_id);
  if (!got) {
    return {std::nullopt, false,
            InternalServerError("failed to get workflow run: " + got.error().ToString())};
  }
  if (!got->run) return {std::nullopt, false, std::nullopt};  // orphaned: stays stored
  // Must be tested before the run is moved below. A stale waiter is removed and reported as not
  // notified, without an error, so that it cannot continue a newer run under the same id.
  if (isStaleWaiter(waiter, *got->run)) {
    deleteStaleWaiter(ctx, db, user->id(), event_id, waiter.waiterid(), log);
    return {std::nullopt, false, std::nullopt};
  }
  ErrOpt refusal;
  auto resp = notifyOneWorkflow(ctx, user, db, std::move(*got->run), got->raw, waiter, log, run_id,
                                event_id, body, timed_out, caller_ip, &refusal);
  // A refusal is the only failure of the workflow path that is passed on as an error. A store
  // failure or a lost race shows just as "not notified".
  if (refusal) return {std::nullopt, false, refusal};
  bool notified = resp.has_value();
  return {std::move(resp), notified, std::nullopt};
}

// Notifies all waiters of an event, whichever run they belong to. One failing waiter does not stop
// the others, so the call as a whole fails only if the database or the waiter list cannot be had.
std::pair<std::vector<NotifyResponse>, ErrOpt> Publisher::Notify(
    const Context& ctx, const UserPtr& user, const std::string& event_id, const std::string& body,
    const logging::Logger& log, const std::string& caller_ip) {
  auto db = UserDatabase(*user);
  if (!db) return {{}, InternalServerError(db.error().ToString())};
  auto waiters = database::FetchWaiters(ctx, (*db)->RedisClient(), user->id(), event_id);
  if (!waiters) {
    log.Error().Err(waiters.error()).Msg("failed to fetch waiters for notify");
    return {{}, InternalServerError("failed to fetch waiters for notify")};
  }
  std::vector<NotifyResponse> out;
  for (const auto& [id, w] : *waiters) {
    auto [resp, notified, err] =
        notifyOne(ctx, user, **db, event_id, w, false, log, body, caller_ip);
    if (err) {
      // The error is reported in the entry of its own waiter. Waiters that were skipped or lost to
      // another caller get no entry, so the list can be shorter than the number of waiters; with
      // no waiters it is empty.
      NotifyResponse e;
      e.Waiter = View(w);
      e.Error = err->Text();
      out.push_back(std::move(e));
    } else if (notified && resp) {
      out.push_back(std::move(*resp));
    }
  }
  return {std::move(out), std::nullopt};
}

// Delivers a notification to one run, or keeps it until the run waits for the event. It is the
// mirror image of ConsumeNotificationOrSaveWaiter: each first looks for the other's record and
// stores its own only if there is none. The store calls refuse when the other side appeared in
// between, and the loop then reads everything again.
ErrOpt Publisher::NotifyWaiterOrSaveNotification(
    const Context& ctx, const UserPtr& user, const std::string& run_id, const std::string& event_id,
    const proto::Notification& notification, const logging::Logger& log,
    const std::string& caller_ip, NotifyResponse& response) {
  // Cleared first, so that an error leaves no values of an earlier call in the caller's object.
  response = NotifyResponse{};
  auto db_r = UserDatabase(*user);
  if (!db_r) return InternalServerError(db_r.error().ToString());
  Database& db = **db_r;
  std::string cause;
  for (int attempt = 0;; ++attempt) {
    // 1. The run as stored (its bytes are what the waiter scripts compare against) and its
    // waiters for the event; waiters of an earlier run with the same id are dropped.
    auto got = database::GetWorkflowRunWithRaw(ctx, db.RedisClient(), user->id(), run_id);
    if (!got) {
      // A failed read ends the call at once. The retry loop is meant for changes made by others,
      // not for a store that cannot be read.
      log.Error().Err(got.error()).Msg(kLogFetchRunForNotify);
      return InternalServerError(kLogFetchRunForNotify);
    }
    if (!got->run) return BadRequestError(kErrWorkflowRunNotFound + run_id);
    const proto::WorkflowRun& run = *got->run;
    auto waiters =
        database::FetchWaitersForWorkflowRun(ctx, db.RedisClient(), user->id(), event_id, run_id);
    if (!waiters) {
      log.Error().Err(waiters.error()).Msg(kLogFetchWaitersForNotify);
      return InternalServerError(kLogFetchWaitersForNotify);
    }
    for (auto it = waiters->begin(); it != waiters->end();) {
      if (isStaleWaiter(it->second, run)) {
        deleteStaleWaiter(ctx, db, user->id(), event_id, it->first, log);
        // The erase hands back the next position; advancing as well would skip a waiter.
        it = waiters->erase(it);
      } else {
        ++it;
      }
    }
    // 2. The earliest waiter is continued; with none, the notification waits for one. Either
    // step is refused when the run changed since step 1.
    if (!waiters->empty()) {
      proto::Waiter first = sortWaiters(*waiters).front();
      ErrOpt refusal;
      auto resp = notifyOneWorkflow(ctx, user, db, run, got->raw, first, log, run_id, event_id,
                                    notification.body(), false, caller_ip, &refusal);
      // An invalid request would be just as invalid on the next round, so it leaves the loop
      // straight away.
      if (refusal) return refusal;
      if (resp) {
        response = std::move(*resp);
        return std::nullopt;
      }
      // Failures inside the store call also arrive here as an empty result. They are retried like
      // a lost race, and the real error is in the log entry of notifyOneWorkflow.
      cause = "the waiter was taken or the run changed meanwhile";
    } else {
      auto added = database::TryAddNotification(ctx, db.RedisClient(), user->id(), run_id,
                                                notification, event_id);
      if (!added) {
        log.Error().Err(added.error()).Msg(kLogAddNotification);
        return InternalServerError(kLogAddNotification);
      }
      if (*added) {
        // The run fields are set but the message id and waiter stay empty, which shows the caller
        // that the notification was saved and nothing was sent.
        response.WorkflowRunId = run_id;
        response.WorkflowCreatedAt = run.createdat();
        return std::nullopt;
      }
      cause = "a waiter of the run appeared meanwhile";
    }
    // The run or its waiters changed meanwhile: read again, after a pause, a bounded number
    // of times.
    if (!PauseBeforeRetry(ctx, attempt)) {
      log.Error().Int("attempts", attempt + 1).Str("cause", cause).Msg(kErrNotifyRetriesExhausted);
      return InternalServerError(std::string(kErrNotifyRetriesExhausted) + " " + run_id + ": " +
                                 cause);
    }
  }
}

// Parks the waiter and counts its step in the run, which arrives as a copy, so the caller's run is
// untouched. None of its failures carries a refusal, so ConsumeNotificationOrSaveWaiter retries
// them all while attempts remain.
Publisher::Attempt Publisher::saveWaiter(const Context& ctx, const UserPtr& user, Database& db,
                                         proto::WorkflowRun run, const std::string& stored_run,
                                         const proto::Waiter& waiter, const logging::Logger& log,
                                         const std::string& run_id, const std::string& event_id,
                                         int64_t deadline, const std::string& caller_ip) {
  std::string set = db.PartitionRandom().SortedSetKey();
  run.set_stepcount(run.stepcount() + 1);
  // The changed run and the bytes it was read as go in together: the first is the new state, the
  // second the condition for writing it.
  auto added = database::TryAddWaiter(ctx, db.RedisClient(), user->id(), run_id, waiter, event_id,
                                      set, deadline, run, stored_run);
  if (!added) {
    log.Error().Err(added.error()).Msg("failed to add waiter");
    return {false, "failed to add waiter: " + added.error().ToString(), std::nullopt};
  }
  if (!*added) {
    return {false, "the run changed, lost its step list, or got a notification meanwhile",
            std::nullopt};
  }
  db.EventLogger().LogWaiterAdded(ctx, user->id(), WaitStepInfo(waiter), waiter.url(),
                                  run.createdat(), run_id, caller_ip, log);
  return {true, "", std::nullopt};
}

// Handles a notification that arrived before the waiter. The waiter is not stored at all: its url
// and headers go straight into a continuation with the notification's body, and the notification
// is used up in the same store call.
Publisher::Attempt Publisher::notifyConsume(
    const Context& ctx, const UserPtr& user, Database& db, const proto::WorkflowRun& run,
    const std::string& stored_run, const proto::Notification& n, const logging::Logger& log,
    const std::string& event_id, const proto::Waiter& waiter, const std::string& caller_ip) {
  HeaderMap headers = types::FromProtoHeaders(waiter.headers());
  std::string run_id = HeaderValue(headers, kHeaderWorkflowRunId);
  if (run_id.empty()) run_id = waiter.workflowrunid();
  ErrOpt refusal;
  auto c = prepareNotifyForWorkflow(user, db, waiter.url(), headers, n.body(), log, waiter, run,
                                    false, caller_ip, &refusal);
  // The refusal in this result makes the calling loop stop, in contrast to the failures below,
  // which leave it empty and are retried.
  if (!c) return {false, "the waiter's headers make no valid request", refusal};
  std::string set = db.PartitionRandom().SortedSetKey();
  auto ok = database::TryConsumeNotification(ctx, db.RedisClient(), user->id(), run_id, event_id,
                                             n.notificationid(), set, c->Task, c->Message, c->Step,
                                             c->Run, stored_run);
  if (!ok) {
    log.Error().Err(ok.error()).Msg("failed to notify waiter");
    return {false, "failed to notify waiter: " + ok.error().ToString(), std::nullopt};
  }
  if (!*ok) return {false, "the run or its notifications changed meanwhile", std::nullopt};
  events::EventLogger& events = db.EventLogger();
  // The step did wait, if only for an instant, so the log shows the waiter first and then the
  // request and the new message. The order matches that of a waiter which was stored and notified
  // later.
  events.LogWaiterAdded(ctx, user->id(), WaitStepInfo(waiter), c->Message.url(),
                        c->Message.workflowcreatedat(), run_id, caller_ip, log);
  events.LogRequested(ctx, user->id(), c->Message, c->StepInfo ? &*c->StepInfo : nullptr, log);
  events.LogCreated(ctx, user->id(), c->Message, log);
  return {true, "", std::nullopt};
}

// Entry point for a run that reaches a wait step. It either continues the run at once with a
// notification already stored, or parks the waiter until one arrives or the deadline passes.
ErrOpt Publisher::ConsumeNotificationOrSaveWaiter(const Context& ctx, const UserPtr& user,
                                                  const std::string& run_id, int64_t run_created_at,
                                                  const std::string& event_id,
                                                  const logging::Logger& log,
                                                  const proto::Waiter& in_waiter, int64_t deadline,
                                                  const std::string& caller_ip) {
  auto db_r = UserDatabase(*user);
  if (!db_r) return InternalServerError(db_r.error().ToString());
  Database& db = **db_r;
  proto::Waiter waiter = in_waiter;
  // The ids are fixed before the loop, so that each attempt works with the same waiter and a retry
  // does not create a second identity.
  if (waiter.waiterid().empty()) waiter.set_waiterid(uid::NewWithPrefix("wtr"));
  if (waiter.workflowrunid().empty()) waiter.set_workflowrunid(run_id);
  for (int attempt = 0;; ++attempt) {
    auto got = database::GetWorkflowRunWithRaw(ctx, db.RedisClient(), user->id(), run_id);
    if (!got) {
      log.Error().Err(got.error()).Msg(kLogFetchRunForNotify);
      return InternalServerError(kLogFetchRunForNotify);
    }
    // A creation time of 0 switches the comparison off. Otherwise a run that was replaced by
    // another with the same id counts as not found, so the old run's waiter cannot attach to the
    // new one.
    if (!got->run || (run_created_at != 0 && run_created_at != got->run->createdat())) {
      return BadRequestError(kErrWorkflowRunNotFound + run_id);
    }
    auto notifications =
        database::FetchNotifications(ctx, db.RedisClient(), user->id(), run_id, event_id);
    if (!notifications) {
      log.Error().Err(notifications.error()).Msg(kLogFetchNotifications);
      return InternalServerError(kLogFetchNotifications);
    }
    // The choice is made anew in each round: a notification that arrives while the waiter is being
    // saved makes the save refuse, and the next round consumes it. Of several notifications the
    // first in the list is taken, one per call.
    Attempt a = !notifications->empty()
                    ? notifyConsume(ctx, user, db, *got->run, got->raw, notifications->front(), log,
                                    event_id, waiter, caller_ip)
                    : saveWaiter(ctx, user, db, *got->run, got->raw, waiter, log, run_id, event_id,
                                 deadline, caller_ip);
    if (a.done) return std::nullopt;
    // Must be checked before the pause, as a refused request does not improve with waiting.
    if (a.refusal) return a.refusal;
    // A run whose step list is gone makes every attempt refuse: bounded, it ends with a cause.
    if (!PauseBeforeRetry(ctx, attempt)) {
      log.Error()
          .Int("attempts", attempt + 1)
          .Str("cause", a.cause)
          .Msg(kErrNotifyRetriesExhausted);
      return InternalServerError(std::string(kErrNotifyRetriesExhausted) + " " + run_id + ": " +
                                 a.cause);
    }
  }
}

// Called when a waiter's deadline has passed. With a time-out url the waiter is continued through
// notifyOne, using its time-out body; without one it is simply removed and the run is not
// continued.
ErrOpt Publisher::TimeoutWaiter(const Context& ctx, const UserPtr& user,
                                const std::string& waiter_id, const std::string& event_id,
                                Database& db, const logging::Logger& log) {
  auto w = database::FetchWaiter(ctx, db.RedisClient(), user->id(), waiter_id, event_id);
  if (!w) return InternalServerError("failed to fetch waiters: " + w.error().ToString());
  // The waiter is already gone, for example because a notification took it first. That is a normal
  // outcome, so no error is returned.
  if (!*w) return std::nullopt;
  proto::Waiter waiter = std::move(**w);
  if (waiter.waiterid().empty()) waiter.set_waiterid(waiter_id);
  if (!waiter.timeouturl().empty()) {
    auto [resp, notified, err] =
        notifyOne(ctx, user, db, event_id, waiter, true, log, waiter.timeoutbody(), "");
    // Only a refusal or a store error is reported. A waiter that was skipped as stale or orphaned,
    // or taken by someone else, counts as handled.
    return err;
  }
  (void)database::DeleteWaiter(ctx, db.RedisClient(), user->id(), waiter_id, event_id);
  return std::nullopt;
}

}  // namespace zolvex::publish
