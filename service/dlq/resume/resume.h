// Acting on the DLQ entry of a failed workflow run: ResumeWorkflow starts a new run that
// carries the finished steps over and runs again only the steps that had not finished;
// RestartWorkflow starts a new run from the run's initial request, as if it had never run;
// PublishFailureCallbackFromDLQ sends a run's failure callback again when the earlier one
// itself failed, and deletes the failed failure-callback entry it consumed.
//
// These belong with the publisher's write side; they take the Publisher (and for the
// failure-callback re-send the Dlq) as arguments, so the publisher itself needs no DLQ to
// offer them. Resume and restart leave the failed run and its entry untouched: the caller
// deletes the entry after a success. Nothing is undone when a later step fails.
//
// Stateless: any number of threads may call them at once; they run in the caller's thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/database/database.h"
#include "service/dlq/dlq.h"
#include "service/logging/logger.h"
#include "service/publish/publisher.h"
#include "service/types/workflow.h"

namespace zolvex::dlq::resume {

using publish::HeaderMap;
using publish::Publisher;
using publish::UserPtr;
using publish::WorkflowResponse;

inline constexpr char kHeaderWorkflowRunId[] = "Nelvora-Workflow-Runid";
inline constexpr char kHeaderFailureCallbackTimestamp[] =
    "Nelvora-Workflow-Failure-Callback-Timestamp";

inline constexpr char kErrNotWorkflow[] = "DLQ entry is not a Workflow message";
inline constexpr char kErrDecodeStepsResume[] = "failed to decode workflow steps from DLQ message";
inline constexpr char kErrProcessSteps[] = "failed to process workflow steps for resume";
inline constexpr char kErrNoSteps[] = "workflow does not have any steps to continue";
inline constexpr char kErrNoResumeSupport[] = "workflow run does not support resume feature";
inline constexpr char kErrEncodeSteps[] = "failed to encode workflow steps";
inline constexpr char kErrSetWorkflow[] =
    "unexpected error while appending to workflow for resume.";
inline constexpr char kErrRunExists[] =
    "a workflow already exists, can not initialize a new one with same id";
inline constexpr char kErrLogHistory[] = "failed to log history for the resume operation";
inline constexpr char kErrMarshallSteps[] = "failed to marshall workflow steps";
inline constexpr char kErrDecodeStepsRestart[] = "failed to decode workflow steps";
inline constexpr char kErrNoRestartSupport[] = "workflow run does not support restart feature";
inline constexpr char kErrDecodePayload[] = "failed to decode request payload";
inline constexpr char kErrNoFailedFailureCallback[] =
    "this workflow run does not have any failed failure callback";
inline constexpr char kErrFailureCallbackInProgress[] = "failure callback is already in-progress.";
inline constexpr char kErrFailureCallbackSucceeded[] = "failure callback is already succeeded";
inline constexpr char kErrFailureCallbackCanceled[] =
    "failure callback is not failed, it is canceled";
inline constexpr char kErrNoStepsDiscovered[] = "no steps discovered";

// Which steps a resume runs again: the kept steps (call type "step" only, each with a new
// message id, when there were several), the positions in that list to publish again, and
// whether those messages are marked as repeated.
struct ResumePlan {
  std::vector<types::WorkflowStep> Steps;
  std::set<size_t> Positions;
  bool Repeated = false;
};

// "no steps discovered" for an empty list. A plan with no kept steps is no error here: the
// caller refuses it.
base::Result<ResumePlan> processStepsForResume(std::vector<types::WorkflowStep> steps);

// Logs REQUESTED, CREATED, ACTIVE and DELIVERED on the user's event logger for every step that
// is not to be run again, so the new run's log shows the finished steps. Stores nothing.
base::Status logStepHistory(const Context& ctx, const UserPtr& user, database::Database& user_db,
                            const std::vector<proto::WorkflowStep>& steps,
                            const std::set<size_t>& positions, int64_t created_at,
                            const logging::Logger& log, const std::string& new_run_id,
                            const validation::URLValidator& validator,
                            const std::string& caller_ip);

// `headers`: the caller's own request headers (only those beginning "Nelvora-" are carried into
// the new run). `entry`: the DLQ entry as GetMessage returns it without the initial-request
// view. `user_db`: the user's own pool database.
std::pair<WorkflowResponse, ErrOpt> ResumeWorkflow(Publisher& publisher, const Context& ctx,
                                                   const UserPtr& user, database::Database& user_db,
                                                   const HeaderMap& headers,
                                                   const proto::Message& entry,
                                                   const std::string& caller_ip,
                                                   const logging::Logger& log);

std::pair<WorkflowResponse, ErrOpt> RestartWorkflow(Publisher& publisher, const Context& ctx,
                                                    const UserPtr& user, const HeaderMap& headers,
                                                    const proto::Message& entry,
                                                    const logging::Logger& log);

// `dlq_id`: the DLQ id of the run's own entry, whose failure-callback relation names the
// failed failure-callback entry.
std::pair<WorkflowResponse, ErrOpt> PublishFailureCallbackFromDLQ(
    Publisher& publisher, Dlq& dlq, const Context& ctx, const UserPtr& user,
    database::Database& user_db, const std::string& dlq_id, const std::string& caller_ip,
    const logging::Logger& log);

}  // namespace zolvex::dlq::resume
