// Bulk actions: creating one for a cancellation by filter, waiting for it, listing them.
#include "service/api/public/auth.h"
#include "service/api/public/bulk.h"
#include "service/api/public/records.h"
#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"

namespace zolvex::api::publicapi {

namespace {
constexpr char kNoBackgroundWorker[] = "bulk actions are not available on this node";
constexpr char kCannotDelete[] = "workflow can not be deleted ";
constexpr char kInvokeFailed[] = "failed to invoke workflow run";
constexpr char kFlowControlKeyHeader[] = "Nelvora-Flow-Control-Key";
}  // namespace

std::pair<bool, MaybeError> CancelSingleWorkflowRun(
    Public& api, const Context& ctx, database::Database& user_db, const UserPtr& user,
    const std::string& run_id, int64_t created_at, const types::CancelFilter& filter,
    const std::string& caller_ip, const logging::Logger& log) {
  auto run = database::GetWorkflowRun(ctx, user_db.RedisClient(), user->id(), run_id, true, -1);
  if (!run) return {false, errors::InternalServerError(kCannotDelete + run.error().ToString())};
  if (!run->has_value()) return {false, std::nullopt};
  const proto::WorkflowRun& r = **run;
  if (r.steps_size() == 0) return {false, std::nullopt};
  if (created_at != 0 && r.createdat() != created_at) return {false, std::nullopt};
  if (!types::MatchesWorkflowCancelFilter(filter, r)) return {false, std::nullopt};
  pool::Pool* pool = api.Pipe().DatabasePool();
  for (const auto& step : r.steps()) {
    if (step.messageid().empty() || pool == nullptr) continue;
    CancelOutcome out = CancelSingleMessage(ctx, *pool, user_db, *user, step.messageid(), {}, false,
                                            false, log, caller_ip);
    if (out.Err) return {false, out.Err};
  }
  auto deleted =
      database::DeleteWorkflow(ctx, user_db.RedisClient(), user->id(), run_id, r.createdat(), log);
  if (!deleted) {
    return {false, errors::InternalServerError(kCannotDelete + deleted.error().ToString())};
  }
  if (!deleted->has_value()) return {false, std::nullopt};  // a concurrent end won
  if (r.has_invokercontext()) {
    if (auto err = api.Pipe().Invoke(ctx, &r.invokercontext(), user, "", true, false, log)) {
      log.Warn().Str("error", err->Text()).Msg(kInvokeFailed);
    }
  }
  util::httpconv::Header trigger = util::httpconv::ProtoToHttpHeader(r.triggerheaders());
  user_db.EventLogger().LogWorkflowRunCancelled(
      ctx, user->id(), r.url(), run_id, r.createdat(), caller_ip, proto::Labels(r),
      util::httpconv::Get(trigger, kFlowControlKeyHeader), log);
  return {true, std::nullopt};
}

std::tuple<int64_t, std::string, MaybeError> BulkCancel(Public&, server::Ctx&, types::CancelFilter,
                                                        bool, const std::string&) {
  return {0, "", errors::InternalServerError(kNoBackgroundWorker)};
}

}  // namespace zolvex::api::publicapi
