// Step information of workflow events: the description of the step a workflow message stands
// for, derived from the message and the step record at hand, as the workflow event stream keeps
// it. The builders never stop a publish: a failure is logged and gives a bare record.
//
// Pure functions of their inputs (logging aside); safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/types/workflow.h"

namespace zolvex::publish {

inline constexpr char kErrCreateStepInfo[] = "failed to create step info";
inline constexpr char kErrStepNameEmpty[] = "stepName is empty";

// None for "stepConfig"; a record with only stepCreatedAt when its builder fails. The step's
// Body is the step as the workflow endpoint reported it (raw text).
std::optional<proto::StepInfo> CreateStepInfo(const types::WorkflowStep& step,
                                              const proto::Message& message,
                                              const logging::Logger& log);
// None outside a workflow run; "failureCall" and "fromCallback" only.
std::optional<proto::StepInfo> CreateStepInfoCallback(const std::string& call_type,
                                                      const proto::Message& message,
                                                      const logging::Logger& log);
base::Result<proto::StepInfo> defaultStepInfo(const types::WorkflowStep& step,
                                              const proto::Message& message,
                                              const logging::Logger& log);
base::Result<proto::StepInfo> toCallbackStepInfo(const proto::Message& message);
base::Result<proto::StepInfo> fromCallbackStepInfo(const proto::Message& message);
proto::StepInfo CreateInvokeResultStepInfo(const proto::Message& message,
                                           const proto::InvokerContext& invoker,
                                           const std::string& body, bool is_canceled,
                                           bool is_failed, const logging::Logger& log);
std::string extractOutFromStep(const std::string& run_id, bool skip_from_callback,
                               const types::XStep& step, const logging::Logger& log);
base::Result<int64_t> sleepForInt(const boost::json::value& v);
base::Result<double> Float64(const boost::json::value& v);
base::Result<std::string> String(const boost::json::value& v);

}  // namespace zolvex::publish
