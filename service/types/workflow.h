// Workflow records outside the stored protobuf form: the step list exchanged with workflow
// endpoints, step payloads of invoke and resume requests, small records of the workflow paths,
// and the conversions between these and the stored WorkflowStep, StepInfo and WorkflowEvent.
//
// Plain values; functions work on their arguments only (the in-place ones on data the caller
// owns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/types/header_map.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

// Call types of workflow steps.
inline constexpr char kCallTypeStep[] = "step";
inline constexpr char kCallTypeToCallback[] = "toCallback";
inline constexpr char kCallTypeFromCallback[] = "fromCallback";
inline constexpr char kCallTypeWait[] = "wait";
inline constexpr char kCallTypeInvoke[] = "invoke";
inline constexpr char kCallTypeFailureCall[] = "failureCall";

// Step types the logic looks at; every other step type is carried through unchanged.
inline constexpr char kStepTypeRun[] = "Run";
inline constexpr char kStepTypeSleepFor[] = "SleepFor";
inline constexpr char kStepTypeSleepUntil[] = "SleepUntil";
inline constexpr char kStepTypeWait[] = "Wait";
inline constexpr char kStepTypeNotify[] = "Notify";
inline constexpr char kStepTypeInvoke[] = "Invoke";
inline constexpr char kStepTypeFailure[] = "Failure";

inline constexpr char kTrimNotice[] =
    "workflow step list exceeded size limit; some steps have been removed";

// One entry of the step list sent to and received from a workflow endpoint.
struct WorkflowStep {
  std::string MessageId;
  std::string Body;  // standard Base64 of the raw body
  std::string CallType;
  HeaderMap Headers;

  // Byte lengths of message id, Base64 body, call type, and every header name and value.
  int64_t Size() const;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<WorkflowStep> FromJson(const boost::json::value& v);
};

// The step object of an invoke request.
struct Step {
  int64_t StepId = 0;
  std::string StepName;
  std::string StepType;
  std::string Out;
  int64_t SleepFor = 0;
  int64_t SleepUntil = 0;
  int64_t Concurrent = 0;
  int64_t TargetStep = 0;
  std::string WaitEventId;
  std::string WaitTimeoutDuration;
  int64_t WaitTimeoutDeadline = 0;
  bool WaitTimeout = false;

  // "out %v, sleepFor %d, sleepUntil %d, concurrent %d, target %d".
  std::string String() const;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<Step> FromJson(const boost::json::value& v);
};

// The loosely typed step payload read on resume (values of any JSON kind where the workflow
// may send several).
struct XStep {
  int64_t StepId = 0;
  boost::json::value StepName;
  std::string StepType;
  boost::json::value Out;
  boost::json::value SleepFor;
  double SleepUntil = 0;
  int64_t Concurrent = 0;
  int64_t TargetStep = 0;
  bool WaitTimeout = false;
  std::string InvokedWorkflowRunId;
  std::string InvokedWorkflowUrl;
  int64_t InvokedWorkflowCreatedAt = 0;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<XStep> FromJson(const boost::json::value& v);
};

struct InvokeWorkflowRequest {
  std::string WorkflowUrl;
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
  HeaderMap Header;
  ::zolvex::types::Step Step;
  std::string Body;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<InvokeWorkflowRequest> FromJson(const boost::json::value& v);
};

// The invoking run as the log shows it on an invoked run.
struct InvokerContext {
  std::string WorkflowRunId;
  std::string WorkflowUrl;
  int64_t WorkflowCreatedAt = 0;
  bool Empty() const {
    return WorkflowRunId.empty() && WorkflowUrl.empty() && WorkflowCreatedAt == 0;
  }
  void WriteJson(util::jsonutil::JsonWriter& w) const;
};

// The outcome of an invoked run handed back to its invoker.
struct WorkflowResponse {
  std::string Body;
  bool IsCanceled = false;
  bool IsFailed = false;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<WorkflowResponse> FromJson(const boost::json::value& v);
};

// The result of a call that a step made to an outside endpoint.
struct CallResponse {
  int64_t Status = 0;
  std::string Body;
  HeaderMap Header;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<CallResponse> FromJson(const boost::json::value& v);
};

struct WaiterIdentifier {
  std::string WaiterId;
  std::string EventId;
  std::string UserId;
  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<WaiterIdentifier> FromJson(const boost::json::value& v);
};

// A run as the log server's search finds it.
struct WorkflowRunIdentifier {
  std::string WorkflowRunId;
  int64_t WorkflowCreatedAt = 0;
  uint64_t StreamId = 0;
};

// Serialises any record of this package with a WriteJson method (HTML characters escaped).
template <typename T>
std::string ToJson(const T& record, bool escape_html = true) {
  util::jsonutil::JsonWriter w(escape_html);
  record.WriteJson(w);
  return w.Take();
}

// --- step list conversions ---

// Decodes every Base64 body (the first failure is returned and no list); header values are
// made valid UTF-8.
base::Result<std::vector<proto::WorkflowStep>> ToProtoWorkflowSteps(
    const std::vector<WorkflowStep>& steps);
std::vector<WorkflowStep> FromProtoWorkflowSteps(const std::vector<proto::WorkflowStep>& steps);
base::Result<std::string> JsonMarshallWorkflowWithHeaders(
    const std::vector<proto::WorkflowStep>& steps);
base::Result<std::vector<WorkflowStep>> JsonUnmarshallWorkflowSteps(std::string_view json);

// Drops entries from the end while the total Size exceeds `limit`; logs the notice when it
// dropped any.
std::vector<proto::WorkflowStep> TrimWorkflowStepsForLimit(
    const std::vector<proto::WorkflowStep>& steps, int64_t limit, const logging::Logger& log);

// Keeps only the "step" entries, each with a new message id in its old id's database.
base::Status FilterStepsForResume(std::vector<WorkflowStep>& steps);

struct ResumeStepIds {
  int64_t StepId = 0;
  int64_t TargetStep = 0;
  int64_t Concurrent = 0;
};
// Base64, then JSON of an XStep.
base::Result<ResumeStepIds> DecodeForResume(std::string_view payload);

// --- events ---

proto::WorkflowEvent CreateWorkflowEvent(
    const std::string& user_id, const std::string& workflow_url, const std::string& workflow_run_id,
    int64_t workflow_created_at, proto::EventState state, const std::vector<std::string>& labels,
    const std::string& caller_ip, const std::string& flow_control_key,
    const std::vector<std::string>& redact_fields);

proto::WorkflowEvent CreateWorkflowMessageEvent(const std::string& user_id,
                                                const proto::Message& message,
                                                proto::EventState state, int64_t next_delivery_time,
                                                const std::string& error,
                                                const proto::StepInfo* step_info,
                                                const std::string& caller_ip);

// "FAILED" -> "CALLBACK_FAIL", "DELIVERED" -> "CALLBACK_SUCCESS", "CANCELED" and
// "CANCEL_REQUESTED" -> "CALLBACK_CANCELED", else "CALLBACK_INPROGRESS".
std::string MessageStateToCallbackState(std::string_view state);

// Host (with port) and path of a URL, both empty when it does not parse. The path is decoded,
// but kept as written when its decoded bytes are not valid UTF-8.
std::pair<std::string, std::string> HostAndPath(const std::string& url);

// Current time in Unix milliseconds.
int64_t NowMillis();

}  // namespace zolvex::types
