// Request: one publish request as the pipeline stores it, built from the service headers
// ("Nelvora-...") of an incoming call, its body and the authenticated user, and validated
// against the user's quota. CreateRequest is the one way in; the single-header parsers below
// are shared with schedule creation and workflow shaping.
//
// Every parser takes the error met so far and, when one is set, returns its default result and
// reads nothing else: a chain of calls reports the first failure of a fixed order. All
// functions depend only on their inputs and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/errors/zolvex_error.h"
#include "service/proto/records.h"
#include "service/types/header_map.h"
#include "service/util/httpconv/header.h"
#include "service/validation/url_validator.h"

namespace zolvex::publish {

using HeaderMap = types::HeaderMap;
using UserPtr = std::shared_ptr<const proto::User>;
using ErrOpt = std::optional<errors::ZolvexError>;
using TimePoint = std::chrono::system_clock::time_point;

// Service header names.
inline constexpr char kHeaderNotBefore[] = "Nelvora-Not-Before";
inline constexpr char kHeaderDelay[] = "Nelvora-Delay";
inline constexpr char kHeaderRetries[] = "Nelvora-Retries";
inline constexpr char kHeaderCallback[] = "Nelvora-Callback";
inline constexpr char kHeaderFailureCallback[] = "Nelvora-Failure-Callback";
inline constexpr char kHeaderMethod[] = "Nelvora-Method";
inline constexpr char kHeaderDeduplicationId[] = "Nelvora-Deduplication-Id";
inline constexpr char kHeaderContentBasedDeduplication[] = "Nelvora-Content-Based-Deduplication";
inline constexpr char kHeaderTimeout[] = "Nelvora-Timeout";
inline constexpr char kHeaderWorkflowRunId[] = "Nelvora-Workflow-RunId";
inline constexpr char kHeaderWorkflowUrl[] = "Nelvora-Workflow-Url";
inline constexpr char kHeaderWorkflowInit[] = "Nelvora-Workflow-Init";
inline constexpr char kHeaderWorkflowCallType[] = "Nelvora-Workflow-CallType";
inline constexpr char kHeaderWorkflowCreatedAt[] = "Nelvora-Workflow-CreatedAt";
inline constexpr char kHeaderWorkflowInvoke[] = "Nelvora-Workflow-Invoke";
inline constexpr char kHeaderWorkflowTriggerBySdk[] = "Nelvora-Workflow-Trigger-By-Sdk";
inline constexpr char kHeaderHideHeaders[] = "Nelvora-Hide-Headers";
inline constexpr char kHeaderFeatureSet[] = "Nelvora-Feature-Set";
inline constexpr char kHeaderFlowControlKey[] = "Nelvora-Flow-Control-Key";
inline constexpr char kHeaderFlowControlValue[] = "Nelvora-Flow-Control-Value";
inline constexpr char kHeaderHeaderForward[] = "Nelvora-Header-Forward";
inline constexpr char kHeaderRetryDelay[] = "Nelvora-Retry-Delay";
inline constexpr char kHeaderLabel[] = "Nelvora-Label";
inline constexpr char kHeaderRedactFields[] = "Nelvora-Redact-Fields";
inline constexpr char kHeaderCron[] = "Nelvora-Cron";
inline constexpr char kHeaderQueueName[] = "Nelvora-Queue-Name";
inline constexpr char kHeaderScheduleId[] = "Nelvora-Schedule-Id";
inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderAuthorization[] = "Authorization";

inline constexpr char kPrefixService[] = "nelvora-";
inline constexpr char kPrefixForward[] = "nelvora-forward-";
inline constexpr char kPrefixCallback[] = "nelvora-callback-";
inline constexpr char kPrefixFailureCallback[] = "nelvora-failure-callback-";

inline constexpr int64_t kMaxHeadersSize = 102400;
inline constexpr size_t kMaxWorkflowRunIdLength = 450;
inline constexpr size_t kMaxRetryDelayExprLength = 64;
inline constexpr size_t kMaxLabels = 10;
inline constexpr int32_t kDefaultRetries = 3;

// Texts of the refusals.
inline constexpr char kErrEnqueueRunId[] = "Nelvora-Workflow-RunId can not be used with enqueue";
inline constexpr char kErrEnqueueDelay[] =
    "Nelvora-Not-Before/Nelvora-Delay can not be used with enqueue";
inline constexpr char kErrEnqueueFlowControl[] =
    "Nelvora-Flow-Control-Key/Nelvora-Flow-Control-Value can not be used with enqueue";
inline constexpr char kErrWorkflowUrlMandatory[] =
    "Nelvora-Workflow-Url is mandatory for Workflows";
inline constexpr char kErrDedupColon[] = "DeduplicationId cannot contain ':'";
inline constexpr char kErrDedupSpace[] = "DeduplicationId cannot contain empty space";
inline constexpr char kErrFlowValueRequired[] =
    "Nelvora-Flow-Control-Value is required when Nelvora-Flow-Control-Key is set";
inline constexpr char kErrFlowKeyRequired[] =
    "Nelvora-Flow-Control-Key is required when Nelvora-Flow-Control-Value is set";
inline constexpr char kErrRateInt[] = "Nelvora-Flow-Control-Value rate must be an int";
inline constexpr char kErrRatePositive[] = "Nelvora-Flow-Control-Value rate must be greater than 0";
inline constexpr char kErrPeriodParse[] = "error parsing Nelvora-Flow-Control-Value period: ";
inline constexpr char kErrPeriodRange[] =
    "Nelvora-Flow-Control-Value period must be greater than 0, less than a week";
inline constexpr char kErrParallelismInt[] =
    "Nelvora-Flow-Control-Value parallelism must be an int";
inline constexpr char kErrParallelismPositive[] =
    "Nelvora-Flow-Control-Value parallelism must be greater than 0";
inline constexpr char kErrFlowKeys[] =
    "Nelvora-Flow-Control-Value should contain following keys only rate=X, period=Y or "
    "parallelism=Z";
inline constexpr char kErrRetryExprLength[] =
    "retry expression cannot be longer than 64 characters.";
inline constexpr char kErrRetryExprEval[] = "failed to evaluate the retry expression: ";
inline constexpr char kErrMaxLabels[] = "maximum 10 labels are allowed.";
inline constexpr char kErrInvalidCallback[] = "invalid callback url: ";
// Mends: a method or forwarded header that would change the outgoing request's framing.
inline constexpr char kErrInvalidMethod[] =
    "invalid Nelvora-Method header: the method must consist of HTTP token characters only";
inline constexpr char kErrInvalidHeaderName[] = "invalid header name: ";
inline constexpr char kErrInvalidHeaderValue[] = "invalid value of header ";
inline constexpr char kErrNegativeRetries[] =
    "invalid Nelvora-Retries header: the retry count can not be negative";

// Feature names the pipeline reads.
inline constexpr char kFeatureTriggerOnConfig[] = "WF_TriggerOnConfig";
inline constexpr char kFeatureStepConfig[] = "WF_StepConfig";
inline constexpr char kFeatureSkipFromCallback[] = "WF_SkipFromCallback";
inline constexpr char kFeatureNoDelete[] = "WF_NoDelete";
inline constexpr char kFeatureInitialBody[] = "InitialBody";

struct Request {
  UserPtr User;
  std::optional<TimePoint> NotBefore;  // none when not given
  std::chrono::nanoseconds Delay{0};
  int32_t Retries = 0;
  std::string Callback;
  HeaderMap Header;
  std::string Method;
  std::optional<std::string> Body;  // absent stays absent
  std::string DeduplicationId;
  bool ContentBasedDeduplication = false;
  std::string FailureCallback;
  std::string ScheduleId;
  std::string CallerIP;
  std::string QueueName;
  std::string QueueNameWithCreatedAt;
  std::chrono::nanoseconds Timeout{0};
  HeaderMap CallbackHeader;
  HeaderMap FailureCallbackHeader;
  std::string WorkflowRunId;
  std::string WorkflowUrl;
  bool WorkflowInitialCall = false;
  std::string WorkflowCallType;
  int64_t WorkflowCreatedAt = 0;
  bool HideHeaders = false;
  std::map<std::string, bool> FeatureSet;
  std::string FlowControlKey;
  int32_t Rate = 0;
  int32_t Period = 0;
  int32_t Parallelism = 0;
  // Set once by the parser; shared, not copied, by copies of the request.
  std::shared_ptr<const proto::InvokerContext> InvokerContext;
  HeaderMap RawHeaders;
  bool ForwardAllHeaders = false;
  int32_t StepListLength = 0;
  std::string RetryDelayExpr;
  std::vector<std::string> Label;
  std::vector<std::string> RedactFields;
  bool TriggerBySdk = false;
  bool IsWorkflowFailureCallback = false;

  const std::string& BodyText() const;
  bool HasFeature(std::string_view name) const { return FeatureSet.count(std::string(name)) > 0; }
};

// Builds the request. With `prev` set, returns it at once with an empty request. On failure the
// request is empty. `headers` must hold canonical names.
std::pair<Request, ErrOpt> CreateRequest(const ErrOpt& prev, UserPtr user,
                                         std::optional<std::string> body, HeaderMap headers,
                                         const std::string& caller_ip,
                                         const std::string& queue_name,
                                         const std::string& queue_name_with_created_at,
                                         const std::string& schedule_id,
                                         const validation::URLValidator& validator);

// ---- single-header parsers (each returns its default result when `err` is already set) ----

HeaderMap parseRootForwards(ErrOpt& err, const HeaderMap& headers, bool forward_all);
// (time, set)
std::pair<TimePoint, bool> parseNotBefore(ErrOpt& err, const std::string& value,
                                          const proto::User& user);
std::chrono::nanoseconds parseDelay(ErrOpt& err, const std::string& value, const proto::User& user);
std::string parseCallback(ErrOpt& err, const std::string& value,
                          const validation::URLValidator& validator);
std::string parseFailureCallback(ErrOpt& err, const std::string& value,
                                 const validation::URLValidator& validator);
int32_t parseRetries(ErrOpt& err, const std::string& value, const proto::User& user);
std::pair<std::string, bool> parseDeduplication(ErrOpt& err, const std::string& id,
                                                const std::string& content_based);
std::chrono::nanoseconds parseTimeout(ErrOpt& err, const std::string& value,
                                      const proto::User& user);
std::pair<std::optional<std::string>, std::optional<proto::InvokerContext>> parseBody(
    ErrOpt& err, std::optional<std::string> body, const std::string& invoke,
    const proto::User& user);
std::string parseWorkflowRunId(ErrOpt& err, const std::string& value);
int64_t ParseWorkflowCreatedAt(ErrOpt& err, const std::string& run_id, const std::string& value);
bool parseWorkflowInit(ErrOpt& err, const std::string& run_id, const std::string& value);
struct FlowControl {
  std::string Key;
  int32_t Rate = 0;
  int32_t Period = 0;
  int32_t Parallelism = 0;
};
FlowControl parseFlowControl(ErrOpt& err, const std::string& key,
                             const std::vector<std::string>& values);
std::string parseRetryDelayExpr(ErrOpt& err, const std::string& value);
std::vector<std::string> parseLabel(ErrOpt& err, const std::string& value);
std::vector<std::string> parseRedactFields(ErrOpt& err, const std::string& value);
// Mend: only HTTP token characters, so the method can never change the request line.
std::string parseMethod(ErrOpt& err, const std::string& value);

// ---- helpers ----

HeaderMap parseForwards(const HeaderMap& headers, std::string_view prefix,
                        std::string_view replacement);
std::map<std::string, bool> parseFeatureSet(const HeaderMap& headers);
ErrOpt validateHeadersSize(const HeaderMap& headers);
// Mend: refuses names that are not HTTP tokens and values holding CR, LF or NUL, which would
// let outside input add headers or requests to a delivery.
ErrOpt validateHeaderSafety(const HeaderMap& headers);
std::vector<std::string> splitCommaSeperatedValue(std::string_view text);
base::Result<std::pair<std::string, proto::InvokerContext>> parseInvokeBody(std::string_view body);
base::Result<int64_t> bindInt(std::string_view text);
base::Result<int32_t> bindInt32(std::string_view text);
base::Result<bool> bindBool(std::string_view text);

using util::httpconv::IsHttpToken;

// The first value of a header (name canonicalised), empty when absent; all its values.
std::string HeaderValue(const HeaderMap& h, std::string_view name);
std::vector<std::string> HeaderValues(const HeaderMap& h, std::string_view name);

}  // namespace zolvex::publish
