#include "service/worker/external.h"

#include "service/backgroundworker/cancel.h"
#include "service/dlq/dlq.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/bulk_action.h"

namespace zolvex::worker {

namespace {
const base::Error& NoDlq() {
  static const base::Error e("the process has no dead-letter queue");
  return e;
}
}  // namespace

base::Result<std::string> dlqAppendFailed(const Context& ctx, const ProcessContext& pc,
                                          const proto::User& user, const proto::Message& message) {
  if (pc.Dlq == nullptr) return NoDlq();
  return pc.Dlq->AppendFailed(ctx, user, message);
}

base::Status dlqRegisterFailureCallback(const Context& ctx, const ProcessContext& pc,
                                        const proto::User& user, const std::string& dlq_id,
                                        const proto::MessageFailureCallback& record) {
  if (pc.Dlq == nullptr) return NoDlq();
  return pc.Dlq->RegisterFailureCallback(ctx, user, dlq_id, record);
}

base::Status dlqUnregisterFailureCallback(const Context& ctx, const ProcessContext& pc,
                                          const proto::User& user, const std::string& dlq_id) {
  if (pc.Dlq == nullptr) return NoDlq();
  return pc.Dlq->UnregisterFailureCallback(ctx, user, dlq_id);
}

base::Result<std::map<std::string, backgroundworker::ActiveBulkAction>> listActiveCancels(
    const Context& ctx, const ProcessContext& pc, const std::string& user_id,
    const std::string& mode, const logging::Logger& logger) {
  if (pc.ActiveBulkActions == nullptr) {
    return std::map<std::string, backgroundworker::ActiveBulkAction>();
  }
  return backgroundworker::ListActiveBulkActions(ctx, *pc.ActiveBulkActions, user_id,
                                                 types::kBulkActionCancel, mode, logger);
}

SingleCancel cancelSingleMessage(const Context& ctx, const ProcessContext& pc,
                                 database::Database& user_db, const UserPtr& user,
                                 const std::string& message_id, const logging::Logger& logger) {
  auto r = backgroundworker::CancelSingleMessage(ctx, *pc.Pool, user_db, *user, message_id, {},
                                                 false, logger, "", false);
  SingleCancel out{r.Found, r.Cancelled, std::nullopt};
  if (r.Err.has_value()) out.err = base::Error(r.Err->Text());
  return out;
}

std::optional<base::Error> cancelStepMessages(const Context& ctx, const ProcessContext& pc,
                                              const proto::WorkflowRun& run,
                                              database::Database& user_db,
                                              const std::string& user_id,
                                              const std::string& spare_message_id,
                                              const logging::Logger& logger) {
  auto e = backgroundworker::CancelStepMessages(ctx, *pc.Pool, run, user_db, user_id,
                                                spare_message_id, logger, "");
  if (e.has_value()) return base::Error(e->Text());
  return std::nullopt;
}

}  // namespace zolvex::worker
