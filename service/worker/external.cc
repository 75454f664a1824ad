#include "service/worker/external.h"

#include "service/worker/task_handler.h"

namespace zolvex::worker {

// STAND-IN until the DLQ and the background worker's cancellation routines land: every call
// fails, so a failed message waits in storeFailInDlq (retried until its context ends) rather
// than being reported as stored.
namespace {
const base::Error& NotAvailable() {
  static const base::Error e("dlq and cancellation routines are not linked yet");
  return e;
}
}  // namespace

base::Result<std::string> dlqAppendFailed(const Context&, const ProcessContext&, const proto::User&,
                                          const proto::Message&) {
  return NotAvailable();
}
base::Status dlqRegisterFailureCallback(const Context&, const ProcessContext&, const proto::User&,
                                        const std::string&, const proto::MessageFailureCallback&) {
  return NotAvailable();
}
base::Status dlqUnregisterFailureCallback(const Context&, const ProcessContext&, const proto::User&,
                                          const std::string&) {
  return NotAvailable();
}
base::Result<std::map<std::string, proto::ActiveBulkAction>> listActiveCancels(
    const Context&, const ProcessContext&, const std::string&, const std::string&,
    const logging::Logger&) {
  return NotAvailable();
}
SingleCancel cancelSingleMessage(const Context&, const ProcessContext&, database::Database&,
                                 const UserPtr&, const std::string&, const logging::Logger&) {
  return SingleCancel{false, false, NotAvailable()};
}
std::optional<base::Error> cancelStepMessages(const Context&, const ProcessContext&,
                                              const proto::WorkflowRun&, database::Database&,
                                              const std::string&, const std::string&,
                                              const logging::Logger&) {
  return NotAvailable();
}

}  // namespace zolvex::worker
