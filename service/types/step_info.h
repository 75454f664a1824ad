// The workflow log's view of a run: StepInfo (one step, merged from the raw events of that
// step), the failed attempts shown on it, the step groups, the failure function, and the run
// itself; with the JSON forms the log API writes and the grouping of raw steps into the view.
//
// Plain values, built and changed by one thread per query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/proto/records.h"
#include "service/types/header_map.h"
#include "service/types/workflow.h"

namespace zolvex::types {

inline constexpr char kGroupSequential[] = "sequential";
inline constexpr char kGroupParallel[] = "parallel";
inline constexpr char kGroupNext[] = "next";

inline constexpr char kStepSuccess[] = "STEP_SUCCESS";
inline constexpr char kStepRetry[] = "STEP_RETRY";
inline constexpr char kStepProgress[] = "STEP_PROGRESS";
inline constexpr char kStepFailed[] = "STEP_FAILED";
inline constexpr char kStepCanceled[] = "STEP_CANCELED";

// One failed attempt of a step's message.
struct ErrorResponse {
  int64_t Status = 0;
  std::string Error;
  std::string Body;
  int64_t Time = 0;
  HeaderMap Headers;
  std::string StepName;  // not written

  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct StepInfo {
  int64_t StepId = 0;
  std::string StepName;
  std::string StepType;
  std::string CallType;
  std::string MessageId;
  HeaderMap Headers;
  int64_t TargetStep = 0;
  std::string Out;
  int64_t Concurrent = 0;
  std::string State;
  std::string originalState;
  int64_t CreatedAt = 0;
  std::string CallerIp;
  int64_t SleepUntil = 0;
  int64_t SleepFor = 0;
  std::string CallUrl;
  std::string CallMethod;
  std::string CallBody;
  HeaderMap CallHeaders;
  int64_t CallResponseStatus = 0;
  std::string CallResponseBody;
  HeaderMap CallResponseHeaders;
  std::string WaitEventId;
  std::string WaitTimeoutDuration;
  int64_t WaitTimeoutDeadline = 0;
  bool WaitTimeout = false;
  std::string InvokedWorkflowRunId;
  std::string InvokedWorkflowUrl;
  int64_t InvokedWorkflowCreatedAt = 0;
  std::string InvokedWorkflowRunBody;
  HeaderMap InvokedWorkflowRunHeaders;
  bool IsRepeated = false;
  std::vector<ErrorResponse> Errors;
  std::vector<ErrorResponse> planStepErrors;
  std::vector<ErrorResponse> resultStepErrors;
  int32_t MaxRetries = 0;
  int32_t resultStepMaxRetries = 0;
  std::string resultStepRetryDelayExpr;
  std::string RetryDelay;
  int64_t NextDeliveryTime = 0;
  std::string ResponseBody;
  HeaderMap ResponseHeaders;
  int32_t ResponseStatus = 0;

  bool IsPlanStep() const { return TargetStep != 0; }
  bool IsIntermediateStep() const;
  bool IsResultStep() const { return !IsIntermediateStep() && TargetStep == 0; }
  bool IsSequentialStep() const { return Concurrent == 1; }
  bool IsParallelStep() const { return Concurrent > 1; }
  bool IsFailureStep() const { return StepType == kStepTypeFailure; }
  int64_t GetStepId() const { return TargetStep != 0 ? TargetStep : StepId; }

  // Saves State in originalState and replaces it by the step state shown in the view.
  void Relabel();
  // The in-progress entry shown after a result step, or none; clears NextDeliveryTime.
  std::optional<StepInfo> NextStep();

  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

StepInfo FromProtoStepInfo(const proto::StepInfo& p);

struct GroupedSteps {
  std::vector<StepInfo> Steps;
  std::string Type;

  // The "next" group shown after this group, or none.
  std::optional<GroupedSteps> NextSteps();
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// A group of type "parallel" or "sequential", every step relabelled.
GroupedSteps NewGroupedStep(bool parallel, std::vector<StepInfo> steps);

struct FailureFunction {
  std::string MessageId;
  std::string Url;
  std::string State;
  HeaderMap FailHeaders;
  int64_t FailStatus = 0;
  std::string FailResponse;
  std::string DlqId;
  std::string ResponseBody;
  HeaderMap ResponseHeaders;
  int32_t ResponseStatus = 0;
  std::vector<ErrorResponse> Errors;
  int32_t MaxRetries = 0;
  int64_t NextDeliveryTime = 0;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// The log view of one run.
struct WorkflowRun {
  std::string WorkflowRunId;
  std::string WorkflowUrl;
  std::string WorkflowState;
  int64_t WorkflowRunCreatedAt = 0;
  int64_t WorkflowRunCompletedAt = 0;
  std::string WorkflowRunCallerIp;
  std::vector<StepInfo> Steps;                       // raw steps ("rawSteps")
  std::optional<std::vector<GroupedSteps>> Grouped;  // "steps"; none is written as null
  std::string WorkflowRunResponse;
  std::optional<InvokerContext> Invoker;
  std::optional<FailureFunction> Failure;
  std::string DlqId;
  std::string LabelDeprecated;
  std::vector<std::string> Labels;
  std::string FlowControlKey;

  // Fills Failure and Grouped from the raw Steps, then empties Steps.
  void ReduceAndMergeSteps();
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// A workflow event as the log lists it.
struct WorkflowEvent {
  int64_t Time = 0;
  std::string State;
  std::string WorkflowRunId;
  std::string WorkflowUrl;
  int64_t WorkflowCreatedAt = 0;
  std::optional<StepInfo> Step;
  int64_t NextDeliveryTime = 0;
  std::string Error;
  int32_t ResponseStatus = 0;
  std::string ResponseBody;
  HeaderMap ResponseHeaders;
  HeaderMap Headers;
  std::string InvokerWorkflowRunId;
  std::string InvokerWorkflowUrl;
  int64_t InvokerWorkflowCreatedAt = 0;
  std::string WorkflowRunResponse;
  std::string DlqId;
  std::string Label;
  std::vector<std::string> Labels;
  std::string CallerIp;
  std::string FlowControlKey;
  std::vector<std::string> RedactFields;
  std::string Host;
  std::string Path;
  int64_t Duration = 0;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct ListWorkflowEventsResponse {
  std::string Cursor;
  std::vector<WorkflowEvent> Events;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

struct GroupWorkflowEventsResponse {
  std::string Cursor;
  std::vector<WorkflowRun> WorkflowRuns;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// --- grouping of raw steps ---

using StepList = std::vector<StepInfo>;

// Sorts in the step order: StepId + TargetStep, then StepId, then TargetStep, then entries
// whose call type is not "step" before "step" entries.
void Sort(StepList& steps);
// The first (last) step meeting `cond`, or none.
std::optional<StepInfo> Find(const StepList& steps,
                             const std::function<bool(const StepInfo&)>& cond);
std::optional<StepInfo> FindLast(const StepList& steps,
                                 const std::function<bool(const StepInfo&)>& cond);
// Merges the sorted raw steps of one step key into one.
StepInfo ReduceToSingle(StepList steps);
// Groups the raw list (sorted in place) into sequential and parallel groups.
std::vector<GroupedSteps> ReduceSteps(StepList& steps);

}  // namespace zolvex::types
