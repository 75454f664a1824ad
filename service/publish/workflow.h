// Workflow request shaping: a request that carries a workflow run id is appended to its run
// (or creates the run), inherits the run's configuration and the user headers its first
// request forwarded, and loses the proxy and platform headers that must not travel with
// workflow calls. Also the JSON form of stored steps.
//
// The functions change only the request they are given; appending to a run is atomic in the
// data layer. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "service/database/database.h"
#include "service/logging/logger.h"
#include "service/publish/request.h"

namespace zolvex::publish {

inline constexpr char kCallTypeStepConfig[] = "stepConfig";

inline constexpr char kErrWorkflowExists[] =
    "a workflow already exists, can not initialize a new one with same id";
inline constexpr char kErrCancelledWorkflow[] = "can not append to a a cancelled workflow";
inline constexpr char kErrTwoStepConfigs[] =
    "can not publish two step config requests in a row for the same workflow run";
inline constexpr char kErrGetLastStep[] = "unexpected error while getting the last workflow step.";
inline constexpr char kErrGetRun[] = "unexpected error while getting workflow run.";
inline constexpr char kErrAppend[] = "unexpected error while appending to workflow.";

// `known_run`, when given, is the run as this publish already read it: a step the SDK triggers
// takes it instead of reading the run again.
ErrOpt modifyRequestForWorkflow(const util::context::Context& ctx, database::Database& user_db,
                                Request& r, const std::string& message_id,
                                const logging::Logger& log,
                                const proto::WorkflowRun* known_run = nullptr);
void modifyConfigurationForWorkflow(Request& r, const HeaderMap& trigger);
void modifyUserHeadersForWorkflow(Request& r, const HeaderMap& trigger);
void resetHeaderValue(HeaderMap& h, const std::string& name,
                      const std::vector<std::string>& values);
void deleteForbiddenHeaders(HeaderMap& h);
base::Result<std::string> JsonMarshallWorkflow(const std::vector<proto::WorkflowStep>& steps);
base::Result<std::string> JsonMarshallWorkflowStep(const proto::WorkflowStep& step);

// The raw headers without "Authorization", as runs and messages store them.
HeaderMap WithoutAuthorization(const HeaderMap& h);

}  // namespace zolvex::publish
