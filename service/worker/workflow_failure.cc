// A workflow message that fails for good fails its whole run: the run is deleted, its invoker is
// told, its other steps are cancelled, the message goes to the DLQ in its resumable form with the
// run's failure callback, and RUN_FAILED is logged. The DLQ entry of a failed run keeps a
// failure-callback record that follows the fate of the failure-callback message.
#include <boost/json/parse.hpp>

#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/step_info.h"
#include "service/uid/uid.h"
#include "service/util/httpconv/header.h"
#include "service/worker/external.h"
#include "service/worker/handler_internal.h"

namespace zolvex::worker {

namespace {

constexpr char kLogDeleteRun[] = "failed to delete the workflow run";
constexpr char kLogEmptySteps[] = "workflow steps should not be empty";
constexpr char kLogInvokeFailed[] = "failed to invoke context of failed workflow run";
constexpr char kLogCancelSteps[] = "failed to cancel steps of the workflow run";
constexpr char kLogMarshal[] = "error marshalling callback message";
// Shared by the three functions that write a failure-callback record, so the log text alone does
// not tell which state was being stored.
constexpr char kLogMarkFailure[] = "failed to mark callback failure";
constexpr char kLogDeleteRelation[] = "failed to delete callback failure relation";
constexpr char kLogUnmarshal[] = "failed to unmarshal callback message";

// A feature that is absent counts the same as one stored as false. The lookup uses find because
// the message is const and must not gain an entry.
bool HasFeature(const proto::Message& m, const std::string& name) {
  auto it = m.featureset().find(name);
  return it != m.featureset().end() && it->second;
}

// The callback message JSON in the body of a run's failure-callback message: its "dlqId" names
// the DLQ entry of the run's failed message.
std::optional<types::CallbackMessage> DecodeCallbackBody(const proto::Message& m,
                                                         const logging::Logger& logger) {
  // With an error code passed in, malformed JSON is reported through ec instead of an exception.
  // An empty body also ends here, since it is not a JSON value.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(m.body(), ec);
  if (ec) {
    logger.Error().Str("error", ec.message()).Msg(kLogUnmarshal);
    return std::nullopt;
  }
  // Well-formed JSON can still fail to convert to a callback message. Both failures log the same
  // text, and the attached error tells them apart.
  auto cb = types::CallbackMessage::FromJson(v);
  if (!cb.ok()) {
    logger.Error().Err(cb.error()).Msg(kLogUnmarshal);
    return std::nullopt;
  }
  return std::move(cb).value();
}

}  // namespace

// Returns the DLQ id of the failed message, or an empty string on each early exit. The caller gets
// no error object, because failures on the way are only logged.
std::string dlqAndFailureCallbackForWorkflow(const Context& ctx, AttemptReader& reader,
                                             deliveryContext& dc, const logging::Logger& logger) {
  // Must stay ahead of everything else: with this feature set, the run is not deleted here and
  // nothing is stored, cancelled or logged.
  if (HasFeature(dc.message, publish::kFeatureNoDelete)) return "";
  // The failing message is itself a failure callback, so it takes a shorter path that never
  // reaches dlqAndFailureCallback. Only the presence of the header counts, not its value.
  if (dc.message.header().contains(kHeaderWorkflowFailureCallback)) {
    // Storing comes first because the new entry's id goes into the record written next.
    std::string own_dlq_id = storeFailInDlq(ctx, dc, logger);
    registerFailureCallbackFail(ctx, own_dlq_id, dc, logger);
    return "";
  }
  // The delete hands back the run it removed, and every later step works from that copy.
  auto deleted =
      database::DeleteWorkflow(ctx, dc.userDatabase->RedisClient(), dc.user->id(),
                               dc.message.workflowrunid(), dc.message.workflowcreatedat(), logger);
  std::optional<proto::WorkflowRun> run;
  if (!deleted.ok()) {
    logging::LogError(deleted.error(), kLogDeleteRun, logger);
  } else {
    run = std::move(deleted).value();
  }
  // Reached both when the delete failed and when it succeeded without yielding a run. Only the
  // first case has been logged.
  if (!run.has_value()) return "";
  if (run->steps().empty()) {
    logger.Error().Msg(kLogEmptySteps);
    return "";
  }
  // Reading an unset protobuf submessage yields a default instance, so a null pointer is what
  // marks a run without an invoker. The pointer refers into run, which must stay alive and
  // unchanged during the call.
  const proto::InvokerContext* invoker =
      run->has_invokercontext() ? &run->invokercontext() : nullptr;
  // An error here, or in the cancelling below, is only a warning, so the message still reaches the
  // DLQ step and the run is still logged as failed.
  if (auto e = Publisher(dc).Invoke(ctx, invoker, dc.user, "", false, true, logger)) {
    logger.Warn().Str("error", e->Text()).Msg(kLogInvokeFailed);
  }
  if (auto e = cancelStepMessages(ctx, dc.pc, *run, *dc.userDatabase, dc.user->id(),
                                  dc.message.messageid(), logger)) {
    logger.Warn().Err(*e).Msg(kLogCancelSteps);
  }
  // Has to precede the event, which carries the resulting id.
  std::string dlq_id = dlqAndFailureCallback(ctx, reader, &*run, dc, logger);
  dc.userDatabase->EventLogger().LogWorkflowRunFailed(
      ctx, dc.user->id(), dc.message.workflowurl(), dc.message.workflowrunid(),
      dc.message.workflowcreatedat(), dlq_id, run->callerip(), proto::Labels(*run),
      proto::FlowControlKey(*run), logger);
  return dlq_id;
}

void logWorkflowCallbackError(const Context& ctx, const std::string& url,
                              const proto::HeaderMap& header_map, types::CallbackMessage cb,
                              const base::Error& err, deliveryContext& dc,
                              const logging::Logger& logger) {
  auto m = logUnpublishedCallback(ctx, url, header_map, std::move(cb), "", err, dc, logger,
                                  kLogMarshal, true);
  // No event is logged when no message could be built from the callback.
  if (m.has_value()) dc.userDatabase->EventLogger().LogFailed(ctx, dc.user->id(), *m, "", logger);
}

// Here dc.message is the failed workflow message, and the callback is known only by the id passed
// in. No response exists yet, so the record holds just the state and that id.
void registerFailureCallbackInProgress(const Context& ctx, const std::string& dlq_id,
                                       const std::string& failure_callback_message_id,
                                       deliveryContext& dc, const logging::Logger& logger) {
  // Messages outside a workflow run have an empty run id and get no record.
  if (dc.message.workflowrunid().empty()) return;
  proto::MessageFailureCallback record;
  record.set_state(proto::CALLBACK_INPROGRESS);
  record.set_messageid(failure_callback_message_id);
  auto st = dlqRegisterFailureCallback(ctx, dc.pc, *dc.user, dlq_id, record);
  if (!st.ok()) logging::LogError(st.error(), kLogMarkFailure, logger);
}

// Here dc.message is the failure callback itself, so the response fields describe its delivery,
// while the entry to update is named in its body. If message m2 has a body with dlqId d1, entry d1
// gets a success record with message id m2.
void registerFailureCallbackSuccess(const Context& ctx, deliveryContext& dc,
                                    const logging::Logger& logger) {
  auto cb = DecodeCallbackBody(dc.message, logger);
  if (!cb.has_value()) return;
  proto::MessageFailureCallback record;
  record.set_state(proto::CALLBACK_SUCCESS);
  record.set_responsebody(dc.message.responsebody());
  record.set_responsestatus(dc.message.responsestatus());
  *record.mutable_responseheaders() = dc.message.responseheader();
  record.set_messageid(dc.message.messageid());
  auto st = dlqRegisterFailureCallback(ctx, dc.pc, *dc.user, cb->DlqId, record);
  if (!st.ok()) logging::LogError(st.error(), kLogMarkFailure, logger);
}

// Two DLQ ids meet here: own_dlq_id is the entry of the failure callback, and the id in the body
// is the entry of the run's failed message. With own id d2 and body id d1, the record is stored on
// d1 and points to d2.
void registerFailureCallbackFail(const Context& ctx, const std::string& own_dlq_id,
                                 deliveryContext& dc, const logging::Logger& logger) {
  auto cb = DecodeCallbackBody(dc.message, logger);
  // Without a decoded body there is no entry to update. The decoder has already logged the reason.
  if (!cb.has_value()) return;
  proto::MessageFailureCallback record;
  record.set_state(proto::CALLBACK_FAIL);
  record.set_dlqid(own_dlq_id);
  record.set_responsebody(dc.message.responsebody());
  record.set_responsestatus(dc.message.responsestatus());
  *record.mutable_responseheaders() = dc.message.responseheader();
  record.set_messageid(dc.message.messageid());
  auto st = dlqRegisterFailureCallback(ctx, dc.pc, *dc.user, cb->DlqId, record);
  if (!st.ok()) logging::LogError(st.error(), kLogMarkFailure, logger);
}

// Uses the message only for the DLQ id in its body, which selects the entry whose record is
// removed.
void deleteFailureCallbackRelation(const Context& ctx, deliveryContext& dc,
                                   const logging::Logger& logger) {
  auto cb = DecodeCallbackBody(dc.message, logger);
  if (!cb.has_value()) return;
  auto st = dlqUnregisterFailureCallback(ctx, dc.pc, *dc.user, cb->DlqId);
  if (!st.ok()) logging::LogError(st.error(), kLogDeleteRelation, logger);
}

}  // namespace zolvex::worker
