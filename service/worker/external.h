// The calls of the task handler into the DLQ and the background worker's cancellation
// routines, in one place, so that the handler's files depend on those packages only here.
// Not for use outside this directory. Stateless; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

// AppendFailed of the DLQ: the DLQ id of the new entry.
base::Result<std::string> dlqAppendFailed(const Context& ctx, const ProcessContext& pc,
                                          const proto::User& user, const proto::Message& message);
base::Status dlqRegisterFailureCallback(const Context& ctx, const ProcessContext& pc,
                                        const proto::User& user, const std::string& dlq_id,
                                        const proto::MessageFailureCallback& record);
base::Status dlqUnregisterFailureCallback(const Context& ctx, const ProcessContext& pc,
                                          const proto::User& user, const std::string& dlq_id);

// The active bulk cancels of the user for `mode` ("zolvex" or "workflow"), by deduplication id.
base::Result<std::map<std::string, backgroundworker::ActiveBulkAction>> listActiveCancels(
    const Context& ctx, const ProcessContext& pc, const std::string& user_id,
    const std::string& mode, const logging::Logger& logger);

struct SingleCancel {
  bool found = false;
  bool cancelled = false;
  std::optional<base::Error> err;
};
// Cancels one message with an empty filter and no caller IP, workflow messages included.
SingleCancel cancelSingleMessage(const Context& ctx, const ProcessContext& pc,
                                 database::Database& user_db, const UserPtr& user,
                                 const std::string& message_id, const logging::Logger& logger);
// Cancels the run's other step messages (all but `spare_message_id`) and deletes its waiters.
std::optional<base::Error> cancelStepMessages(const Context& ctx, const ProcessContext& pc,
                                              const proto::WorkflowRun& run,
                                              database::Database& user_db,
                                              const std::string& user_id,
                                              const std::string& spare_message_id,
                                              const logging::Logger& logger);

}  // namespace zolvex::worker
