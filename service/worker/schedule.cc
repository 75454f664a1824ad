/*
 * Turns one due schedule task into at most one publish and decides whether the task comes back.
 * handleSchedule resolves the user and the user's database, handleScheduleWithError does the
 * firing and reports it in a ScheduleFiring, and handleSchedule then stores that outcome and puts
 * the next task. There are three ways out: an unreadable user or database goes through Rearm, an
 * unusable user or a skipped firing ends without a new task, and everything else is recorded and
 * put back. Nothing is kept between calls; the only static object is a constant error.
 */
#include "service/worker/schedule.h"

#include <chrono>

#include "absl/time/clock.h"
#include "service/database/schedules.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/httpconv/header.h"
#include "service/util/until_success.h"
#include "service/validation/url_validator.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr char kLogGetSchedule[] =
    "Unexpected error while getting the schedule. It will retry to get schedule";
constexpr char kLogUserReadRearm[] =
    "the user could not be read, the schedule is put back for its next fire time";
constexpr char kLogUserDbRearm[] =
    "the user's database is not in the pool yet, the schedule is tried again later";
// First state of each message id a firing stores; successSchedule and failSchedule in the task
// handler later report SUCCESS or FAIL for the same id.
constexpr char kStateInProgress[] = "IN_PROGRESS";
// A schedule that is missing without a deletion marker is read again for this long.
constexpr std::chrono::seconds kScheduleNotFoundWindow{60};
// When even the next fire time cannot be learnt, the task comes back this much later.
constexpr std::chrono::seconds kRearmDelay{60};

int64_t UnixMs(system_clock::time_point t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// One shared instance for two uses: returned by the read below it means "try again", and after the
// window it is what gets logged.
const base::Error& ErrScheduleNotFound() {
  static const base::Error e(kErrScheduleNotFound);
  return e;
}

// The next fire time after `after` of a stored cron expression, or none.
std::optional<int64_t> NextFireMs(const std::string& cron, system_clock::time_point after) {
  // An expression that does not parse and one with no further fire time both come out as none, so
  // callers need their own fallback. An hourly expression asked at 10:20 gives 11:00.
  auto parsed = database::kBackwardCompatibleParser.Parse(cron);
  if (!parsed.ok()) return std::nullopt;
  auto next = parsed->Next(absl::FromChrono(after));
  if (!next.has_value()) return std::nullopt;
  return absl::ToUnixMillis(*next);
}

// The user could not be read: the firing is not lost. The schedule's own record (it lives in
// the database whose partition holds the task) still tells the next fire time, so the task
// comes back then; when even that cannot be read it comes back a minute later.
void Rearm(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
           const logging::Logger& logger) {
  // The fallback is set first and replaced only if the record is read and its cron yields a time,
  // so a task is put back on each path through here.
  int64_t next = UnixMs(system_clock::now() + kRearmDelay);
  auto schedule = pc.Database->GetSchedule(ctx, task.userid(), task.scheduleid());
  if (schedule.ok() && schedule->has_value()) {
    if (auto n = NextFireMs((*schedule)->cron(), pc.Now())) next = *n;
  }
  pc.Database->PutScheduleTask(ctx, next, task.userid(), task.scheduleid(), logger);
}

}  // namespace

// Units differ between fields: a stored delay of 5 becomes 5 seconds, a stored timeout of 5
// becomes 5 milliseconds. The last argument is empty for a schedule without a queue.
publish::Request FromScheduleToRequest(const UserPtr& user, publish::HeaderMap header,
                                       const proto::Schedule& schedule,
                                       const std::string& queue_name_with_created_at) {
  publish::Request r;
  r.User = user;
  r.Header = std::move(header);
  r.Delay = std::chrono::seconds(schedule.delay());
  r.Retries = schedule.retries();
  r.Body = schedule.body();
  r.Callback = schedule.callback();
  r.FailureCallback = schedule.failurecallback();
  r.CallbackHeader = util::httpconv::ProtoToHttpHeader(schedule.callbackheader());
  r.FailureCallbackHeader = util::httpconv::ProtoToHttpHeader(schedule.failurecallbackheader());
  r.Method = schedule.method();
  r.ScheduleId = schedule.id();
  r.CallerIP = schedule.callerip();
  r.Timeout = std::chrono::milliseconds(schedule.timeout());
  r.QueueName = schedule.queuename();
  r.QueueNameWithCreatedAt = queue_name_with_created_at;
  r.FlowControlKey = schedule.flowcontrolkey();
  r.Rate = schedule.rate();
  r.Period = schedule.period();
  r.Parallelism = schedule.parallelism();
  r.RetryDelayExpr = schedule.retrydelayexpr();
  r.Label.assign(schedule.label().begin(), schedule.label().end());
  r.RedactFields.assign(schedule.redactfields().begin(), schedule.redactfields().end());
  return r;
}

// Once next_ms is set, each return leaves the caller a time to put the task back at, whether the
// firing published, failed or was held back. Failures and pauses leave last_ms at 0, so the stored
// last time stays.
ScheduleFiring handleScheduleWithError(const Context& ctx, const proto::Task& task,
                                       database::Database& user_db, const UserPtr& user,
                                       const std::string& schedule_id, const ProcessContext& pc,
                                       const logging::Logger& logger) {
  ScheduleFiring out;
  const system_clock::time_point start = pc.Now();
  const int64_t start_ms = UnixMs(start);
  // The window is measured on the steady clock, so a change of the wall clock neither stretches
  // nor cuts it.
  const auto waited_since = std::chrono::steady_clock::now();

  // Read the schedule; a missing record without a deletion marker may not be visible yet.
  bool deleted = false;
  bool not_found = false;
  auto read = util::UntilSuccess(
      ctx,
      [&]() -> base::Result<std::optional<proto::Schedule>> {
        auto s = user_db.GetSchedule(ctx, task.userid(), schedule_id);
        if (!s.ok()) return s.error();
        if (s->has_value()) return s;
        // Looked up only after the record was found missing: the marker tells a deliberate
        // deletion from a record that is merely not visible yet.
        auto cleared = user_db.ClearDeletedScheduleRegistry(ctx, task.userid(), schedule_id);
        if (!cleared.ok()) return cleared.error();
        if (*cleared) {
          deleted = true;
          return std::optional<proto::Schedule>();
        }
        // Missing at 59 seconds returns an error and the read is repeated; missing at 61 seconds
        // returns an empty success, which ends the loop. A deletion also returns empty, hence the
        // two flags.
        if (std::chrono::steady_clock::now() - waited_since <= kScheduleNotFoundWindow) {
          return ErrScheduleNotFound();
        }
        not_found = true;
        return std::optional<proto::Schedule>();
      },
      kLogGetSchedule, logger);
  if (not_found) {
    logger.Warn().Err(ErrScheduleNotFound()).Msg(kLogScheduleNotFetched);
    out.skip = true;
    return out;
  }
  if (deleted) {
    logger.Info().Msg(kLogScheduleDeleted);
    out.skip = true;
    return out;
  }
  // Covers a read ended by the context, and guards the double dereference that follows.
  if (ctx.Done() || !read.ok() || !read->has_value()) {
    out.skip = true;
    return out;
  }
  const proto::Schedule& schedule = **read;

  auto parsed = database::kBackwardCompatibleParser.Parse(schedule.cron());
  if (!parsed.ok()) {
    base::Error e("can not schedule, error while parsing cron (" + schedule.cron() + ")",
                  parsed.error());
    logging::LogError(e, e.ToString(), logger);
    out.error = e;
    out.next_ms = start_ms + 1;
    return out;
  }
  // Counted from the start of this firing, not from the time it was due: an every-minute schedule
  // due at 10:00 but run at 10:03:20 gets 10:04, and 10:01 to 10:03 are passed over.
  auto next = parsed->Next(absl::FromChrono(start));
  out.next_ms = next.has_value() ? absl::ToUnixMillis(*next) : start_ms + 1;

  auto paused = user_db.IsSchedulePaused(ctx, task.userid(), schedule_id);
  if (!paused.ok()) {
    logging::LogError(paused.error(), kErrCheckPaused, logger);
    out.error = base::Error(kErrCheckPaused);
    return out;
  }
  // The next time is already set, so a paused schedule keeps its task cycling and fires again once
  // resumed.
  if (*paused) return out;

  // An empty result means the user may publish. A failure of the check itself also holds the
  // firing back, but is logged as an error, unlike a plain quota refusal.
  if (auto q = pc.UserStore->IsUserAboveQuota(*user)) {
    if (q->Is<errors::AccountSuspendedError>()) {
      out.error = base::Error(kErrSuspended);
    } else {
      if (q->Is<errors::InternalServerError>()) {
        logging::LogError(base::Error(q->Text()), kLogQuotaCheckFailed, logger);
      }
      out.error = base::Error(kErrNotFiring + q->Text());
    }
    return out;
  }

  std::string queue_with_created_at;
  if (!schedule.queuename().empty()) {
    // The queue is put before publishing because the request needs the name returned here.
    // Reaching the queue limit is the user's condition and only a warning; other failures are
    // logged as errors.
    auto [name, qerr] =
        pc.UserStore->PutQueue(ctx, task.userid(), schedule.queuename(), user->quota().maxqueues(),
                               std::nullopt, std::nullopt);
    if (qerr.has_value()) {
      if (qerr->Is<errors::QuotaExceededError>()) {
        logger.Warn().Str("error", qerr->Text()).Msg(kLogPutQueue);
      } else {
        logging::LogError(base::Error(qerr->Text()), kLogPutQueue, logger);
      }
      out.error = base::Error(qerr->Text());
      return out;
    }
    queue_with_created_at = name;
  }

  publish::HeaderMap header;
  for (const auto& [name, values] : schedule.header()) {
    header[name].assign(values.values().begin(), values.values().end());
  }
  publish::Request req =
      FromScheduleToRequest(user, std::move(header), schedule, queue_with_created_at);
  publish::Publisher publisher = pc.Publisher;
  const std::string& destination = schedule.destination();
  // A destination that does not pass as a resource name is taken as a URL; one that does is
  // published to as a topic.
  if (!validation::ValidateResourceName("url", destination).ok()) {
    auto [resp, wresp, perr] = publisher.publish(ctx, "", "", destination, logger, std::move(req));
    if (perr.has_value()) {
      logger.Error().Str("error", perr->Text()).Msg(kErrPublishUrl);
      out.error = base::Error(kErrPublishUrl);
      return out;
    }
    out.message_ids.push_back(resp.MessageId);
    out.last_ms = start_ms;
    return out;
  }

  auto [results, terr] = publisher.PublishToTopic(ctx, destination, logger, req);
  if (terr.has_value()) {
    // A missing topic counts as a firing that reached nobody: the last time moves on, with no
    // error and no message ids.
    if (terr->Is<errors::NotFoundError>()) {
      logger.Warn().Str("error", terr->Text()).Msg(kLogPublishTopic);
      out.last_ms = start_ms;
      return out;
    }
    logger.Error().Str("error", terr->Text()).Msg(kLogPublishTopic);
    out.error = base::Error(terr->Text());
    return out;
  }
  // Errors are looked for before ids are collected, so if the second of three endpoints failed,
  // the outcome carries the error and no ids.
  for (const auto& r : results) {
    if (r.Err.has_value()) {
      logger.Error().Err(*r.Err).Msg(kErrPublishEndpoint);
      out.error = base::Error(kErrPublishEndpoint);
      return out;
    }
  }
  for (const auto& r : results) {
    if (r.Response.has_value()) out.message_ids.push_back(r.Response->MessageId);
  }
  out.last_ms = start_ms;
  return out;
}

void handleSchedule(const Context& ctx, const proto::Task& task, const ProcessContext& pc,
                    const logging::Logger& logger_in) {
  logging::Logger logger = logger_in.With(
      {logging::Str("scheduleId", task.scheduleid()), logging::Str("userId", task.userid())});
  auto u = pc.UserStore->GetUser(ctx, task.userid());
  UserPtr user;
  if (!u.ok()) {
    // An inactive user is a definite answer, not a failed read: it leaves the user null and the
    // schedule ends below without a new task.
    if (!u.error().Is(users::ErrUserInactive())) {
      logging::LogError(u.error(), kLogScheduleUserReadFailed, logger);
      if (ctx.Done()) return;
      logger.Warn().Msg(kLogUserReadRearm);
      Rearm(ctx, task, pc, logger);
      return;
    }
  } else {
    user = *u;
  }
  if (user == nullptr) {
    logger.Warn().Msg(kLogScheduleUserNotFound);
    return;
  }
  std::shared_ptr<database::Database> user_db = getUserDatabase(ctx, *user, pc, logger);
  if (user_db == nullptr) {
    logger.Warn().Msg(kLogUserDbRearm);
    Rearm(ctx, task, pc, logger);
    return;
  }
  ScheduleFiring f =
      handleScheduleWithError(ctx, task, *user_db, user, task.scheduleid(), pc, logger);
  if (f.skip) return;

  database::LastScheduleState state;
  state.LastMessageIDs = f.message_ids;
  state.LastScheduleTime = f.last_ms;
  state.NextScheduleTime = f.next_ms;
  state.Error = f.error.has_value() ? f.error->ToString() : "";
  // Keyed by message id, so a topic with three endpoints gets three entries.
  for (const auto& id : f.message_ids) state.LastScheduleStates[id] = kStateInProgress;
  auto st = user_db->SetLastScheduleStates(ctx, user->id(), task.scheduleid(), state);
  // A failed save is only logged, so that the task is still put back and the schedule goes on.
  if (!st.ok()) logging::LogError(st.error(), kLogSaveLastSchedule, logger);
  user_db->PutScheduleTask(ctx, f.next_ms, user->id(), task.scheduleid(), logger);
}

}  // namespace zolvex::worker
