/*
 * Cancels single messages and workflow runs, and is the common path for bulk and direct requests.
 * A message id names the pool database that holds the message, while run records and waiters are
 * reached through the user's database. Cancelling a run goes in a fixed order: read and check the
 * record, cancel its steps, delete the record, then call the invoker and log the event. "Not
 * cancelled" without an error is a normal result, meaning there was nothing to do or the item did
 * not match.
 */
#include "service/backgroundworker/cancel.h"

#include "service/database/waiters.h"
#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/json_read.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"

namespace zolvex::backgroundworker {

using errors::BadRequestError;
using errors::InternalServerError;

// Finds the database from the id and leaves the filter and the workflow checks to its
// CancelMessage. An id that does not parse or names an unknown database is a BadRequestError; a
// failure while cancelling is an InternalServerError.
CancelSingleMessageResult CancelSingleMessage(
    const Context& ctx, pool::Pool& pool, database::Database& user_db, const proto::User& user,
    const std::string& message_id, const types::CancelFilter& filter, bool skip_workflow_messages,
    const logging::Logger& log, const std::string& caller_ip, bool refuse_workflow_messages) {
  CancelSingleMessageResult out;
  auto id = uid::ParseMessageId(message_id);
  if (!id.ok()) {
    out.Err = BadRequestError(kErrInvalidMessageId + id.error().ToString());
    return out;
  }
  auto db = pool.GetDatabase(id->database_id());
  if (!db.ok()) {
    out.Err = BadRequestError(kErrGetDatabase + db.error().ToString());
    return out;
  }
  logging::Logger l =
      log.With({logging::Str("userId", user.id()), logging::Str("messageId", message_id)});
  database::CancelResult r =
      (*db)->CancelMessage(ctx, user.id(), message_id, user_db, skip_workflow_messages, l,
                           refuse_workflow_messages, filter, caller_ip);
  // Copied before the error is looked at, so the caller gets both flags even when Err is set.
  out.Found = r.Found;
  out.Cancelled = r.Cancelled;
  if (!r.Err.ok()) out.Err = InternalServerError(kErrCancelMessage + r.Err.error().ToString());
  return out;
}

// Returns true only when this call deleted the run record. A run that is absent, has no steps, has
// another creation time or fails the filter gives false with no error.
std::pair<bool, ErrOpt> CancelSingleWorkflowRun(
    const Context& ctx, pool::Pool& pool, publish::Publisher& publisher,
    database::Database& user_db, const publish::UserPtr& user, const std::string& run_id,
    int64_t expected_created_at, const logging::Logger& log, const types::CancelFilter& filter,
    const std::string& caller_ip) {
  const std::string& user_id = user->id();
  auto read = database::GetWorkflowRun(ctx, user_db.RedisClient(), user_id, run_id, true, -1);
  if (!read.ok()) {
    return {false, InternalServerError(kErrWorkflowNotDeleted + read.error().ToString())};
  }
  if (!read->has_value()) return {false, std::nullopt};
  // Refers into read, which must outlive it: the url, labels and invoker context are still needed
  // after the stored record is deleted.
  const proto::WorkflowRun& run = **read;
  if (run.steps().empty()) return {false, std::nullopt};
  // Guards against acting on a different run under the same id: expecting 500 when the stored run
  // says 700 cancels nothing. 0 skips the check.
  if (expected_created_at != 0 && expected_created_at != run.createdat()) {
    return {false, std::nullopt};
  }
  if (!types::MatchesWorkflowCancelFilter(filter, run)) return {false, std::nullopt};

  // Must come before the deletion, because the record holds the list of steps. If a step fails,
  // the record stays and a later call can go through the steps again.
  if (ErrOpt err = CancelStepMessages(ctx, pool, run, user_db, user_id, "", log, caller_ip)) {
    return {false, err};
  }
  auto deleted =
      database::DeleteWorkflow(ctx, user_db.RedisClient(), user_id, run_id, run.createdat(), log);
  if (!deleted.ok()) {
    return {false, InternalServerError(kErrWorkflowNotDeleted + deleted.error().ToString())};
  }
  // No value means this call deleted nothing, for example because another caller got there first.
  // Stopping here keeps the invoker from being called and the event from being logged a second
  // time.
  if (!deleted->has_value()) return {false, std::nullopt};

  const proto::InvokerContext* invoker = run.has_invokercontext() ? &run.invokercontext() : nullptr;
  // The run is already deleted, so a failure here is only logged and the result stays true.
  if (ErrOpt err = publisher.Invoke(ctx, invoker, user, "", true, false, log)) {
    log.Warn().Err(err->AsError()).Str("workflowRunId", run_id).Msg(kLogInvokeFailed);
  }
  user_db.EventLogger().LogWorkflowRunCancelled(ctx, user_id, run.url(), run_id, run.createdat(),
                                                caller_ip, proto::Labels(run),
                                                proto::FlowControlKey(run), log);
  return {true, std::nullopt};
}

// Stops at the first error and then reports 0, not the number reached: if the third of three runs
// fails, the first two stay cancelled but the count returned is 0.
std::pair<int64_t, ErrOpt> CancelWorkflowRuns(const Context& ctx, pool::Pool& pool,
                                              publish::Publisher& publisher,
                                              database::Database& user_db,
                                              const publish::UserPtr& user,
                                              const std::vector<std::string>& run_ids,
                                              const logging::Logger& log,
                                              const std::string& caller_ip) {
  int64_t count = 0;
  const types::CancelFilter everything;
  for (const std::string& id : run_ids) {
    auto [cancelled, err] = CancelSingleWorkflowRun(ctx, pool, publisher, user_db, user, id, 0, log,
                                                    everything, caller_ip);
    if (err) return {0, err};
    if (cancelled) ++count;
  }
  return {count, std::nullopt};
}

// Removes what each step is still waiting on: a waiter for wait steps, a queued message for the
// others. The first error returned ends the loop, leaving later steps untouched.
ErrOpt CancelStepMessages(const Context& ctx, pool::Pool& pool, const proto::WorkflowRun& run,
                          database::Database& user_db, const std::string& user_id,
                          const std::string& spare_message_id, const logging::Logger& log,
                          const std::string& caller_ip) {
  const types::CancelFilter everything;
  for (const proto::WorkflowStep& step : run.steps()) {
    // A wait step has no message to cancel. Its body is JSON naming the user, waiter and event,
    // which together select the waiter to delete; a body that cannot be read fails the call.
    if (step.calltype() == types::kCallTypeWait) {
      auto json = types::ParseJson(step.body());
      base::Result<types::WaiterIdentifier> waiter =
          json.ok() ? types::WaiterIdentifier::FromJson(*json)
                    : base::Result<types::WaiterIdentifier>(json.error());
      if (!waiter.ok()) {
        return InternalServerError(kErrInvalidWaiterIdentifier + waiter.error().ToString());
      }
      auto removed = database::DeleteWaiter(ctx, user_db.RedisClient(), waiter->UserId,
                                            waiter->WaiterId, waiter->EventId);
      if (!removed.ok()) {
        return InternalServerError(kErrWaitNotDeleted + removed.error().ToString());
      }
      continue;
    }
    // Lets a caller keep one message of the run while the others are cancelled.
    if (step.messageid() == spare_message_id) continue;
    auto id = uid::ParseMessageId(step.messageid());
    if (!id.ok()) return BadRequestError(kErrInvalidMessageId + id.error().ToString());
    auto db = pool.GetDatabaseWitLog(id->database_id());
    // Unlike an id that does not parse, an unknown database does not fail the call: the step is
    // logged and passed over, so the run can still be deleted.
    if (!db.ok()) {
      log.Error().Err(db.error()).Str("messageId", step.messageid()).Msg(kLogGetDatabaseFailed);
      continue;
    }
    // The first false matters: these messages belong to a workflow run, and skipping such
    // messages, as the bulk message ways do, would leave them in place.
    database::CancelResult r = (*db)->CancelMessage(ctx, user_id, step.messageid(), user_db, false,
                                                    log, false, everything, caller_ip);
    if (!r.Err.ok()) return InternalServerError(kErrCancelMessage + r.Err.error().ToString());
  }
  return std::nullopt;
}

}  // namespace zolvex::backgroundworker
