// The outcome routines of one delivery attempt, shared by the files of the task handler
// (task_handler.cc, callbacks.cc, workflow_failure.cc, context_calls.cc) and their tests. Not
// for use outside this directory.
//
// Every routine runs inside one attempt, on the attempt's thread, with the attempt's
// deliveryContext (whose message it may change in place) and delivery logger.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/types/callback.h"
#include "service/util/responsereader/http_response_reader.h"
#include "service/worker/process_context.h"

namespace zolvex::worker {

// A publisher for one publish of the attempt: its calls are not const, and the attempt only
// reads the ProcessContext it refers to.
inline publish::Publisher Publisher(const deliveryContext& dc) { return dc.pc.Publisher; }

// The response of one attempt: read at most once (body limited to the user's MaxMessageSize,
// decompressed), closed when the attempt ends. The status is known without reading the body,
// so a delivered message whose body nobody needs is never read.
class AttemptReader {
 public:
  // `res` may be null (the request failed before a response): status -1, empty header and body.
  AttemptReader(std::unique_ptr<util::HttpResponse> res, std::function<void()> cancel,
                const proto::User& user, const logging::Logger& logger,
                std::chrono::nanoseconds took);
  ~AttemptReader() { Close(); }
  AttemptReader(const AttemptReader&) = delete;
  AttemptReader& operator=(const AttemptReader&) = delete;

  util::HTTPResponseReader::Values Read() { return reader_.Read(); }
  int Status() const { return status_; }
  bool HasResponse() const { return has_response_; }
  std::chrono::nanoseconds Took() const { return took_; }
  // Whole milliseconds of the request, 0 without response.
  int64_t DurationMs() const;
  void Close();

 private:
  bool has_response_ = false;
  int status_ = -1;
  std::chrono::nanoseconds took_{0};
  util::HTTPResponseReader reader_;
  bool closed_ = false;
};

// Response bodies stored on a message are cut to this many bytes.
inline constexpr size_t kMaxStoredResponseBody = 512000;
inline constexpr int64_t kDefaultMaxWorkflowContextSize = 104857600;
inline constexpr int64_t kDefaultMaxWorkflowSteps = 1000;
inline constexpr int64_t kGlobalWorkflowEntryLimit = 10000;
inline constexpr int64_t kMaxInvokeDepth = 100;

inline constexpr char kHeaderNonRetryable[] = "Nelvora-NonRetryable-Error";
inline constexpr int kStatusNonRetryable = 489;
inline constexpr char kHeaderWorkflowFailureCallback[] = "Nelvora-Workflow-Failure-Callback";
inline constexpr char kHeaderFailureCallbackNotFound[] =
    "Nelvora-Workflow-Failure-Callback-Notfound";
inline constexpr char kHeaderWorkflowSdkVersion[] = "Nelvora-Workflow-Sdk-Version";
inline constexpr char kHeaderWorkflowSdk[] = "Nelvora-Workflow-Sdk";
inline constexpr char kHeaderWorkflowCallback[] = "Nelvora-Workflow-Callback";
inline constexpr char kHeaderFlowControlKey[] = "Nelvora-Flow-Control-Key";
inline constexpr char kFeatureDetectTrigger[] = "WF_DetectTrigger";
inline constexpr char kFeatureTriggerRest[] = "WF_TriggerRest";
inline constexpr char kStateCancelled[] = "CANCELLED";

// ---- task handler ----
struct DeliveryAttempt {
  std::unique_ptr<AttemptReader> reader;
  std::optional<base::Error> err;
  std::optional<ierrors::ErrHostBlocked> host_blocked;
};
DeliveryAttempt deliverAndGetResponse(const Context& ctx, deliveryContext& dc,
                                      const logging::Logger& logger);
void success(const Context& ctx, AttemptReader& reader, deliveryContext& dc,
             const logging::Logger& logger);
void error_(const Context& ctx, AttemptReader& reader, const base::Error& err, deliveryContext& dc,
            const logging::Logger& logger);
std::string retry(const Context& ctx, AttemptReader& reader, const base::Error& err,
                  const ierrors::ErrHostBlocked* host_blocked, deliveryContext& dc,
                  const logging::Logger& logger);
void fail(const Context& ctx, AttemptReader& reader, deliveryContext& dc,
          const logging::Logger& logger);
bool cancelledByActiveRequest(const Context& ctx, deliveryContext& dc,
                              const logging::Logger& logger);
std::optional<base::Error> exceedsWorkflowLimit(const proto::WorkflowRun& run,
                                                const proto::Message& message,
                                                const proto::User& user,
                                                const logging::Logger& logger);
std::optional<base::Error> failTrigger(const proto::Message& message,
                                       const util::httpconv::Header& response_header);
std::optional<base::Error> failIncompatibleTriggerRest(
    const proto::Message& message, const util::httpconv::Header& response_header);
void successSchedule(const Context& ctx, deliveryContext& dc, const logging::Logger& logger);
void failSchedule(const Context& ctx, deliveryContext& dc, const logging::Logger& logger);
logging::Logger populateLogger(const proto::User& user, const proto::Message& message,
                               const logging::Logger& logger);
logging::Logger populateLoggerWithResponse(const std::optional<base::Error>& err,
                                           const proto::Task& task, AttemptReader& reader,
                                           const logging::Logger& logger);

// ---- callbacks, failure callbacks and the DLQ hand-off ----
void callback(const Context& ctx, AttemptReader& reader, const std::optional<base::Error>& err,
              deliveryContext& dc, const logging::Logger& logger);
std::string dlqAndFailureCallback(const Context& ctx, AttemptReader& reader,
                                  proto::WorkflowRun* run, deliveryContext& dc,
                                  const logging::Logger& logger);
void failureCallback(const Context& ctx, AttemptReader& reader, proto::WorkflowRun* run,
                     const std::string& dlq_id, deliveryContext& dc, const logging::Logger& logger);
std::string storeFailInDlq(const Context& ctx, deliveryContext& dc, const logging::Logger& logger);
void storeCallbackInDlq(const Context& ctx, const std::string& url,
                        const proto::HeaderMap& header_map, types::CallbackMessage cb,
                        const base::Error& err, deliveryContext& dc, const logging::Logger& logger);
// A callback that could not be published, recorded as a failed message of its own: the message
// is built from the callback's request and logged REQUESTED, CREATED and ERROR (the error's text
// kept as its response). None when no message can be built (logged with `marshal_log`).
// `queue_name` is the queue the callback's request names ("" for none); `keep_run_created_at`
// stamps the run's creation time on the message, as workflow callbacks carry it.
std::optional<proto::Message> logUnpublishedCallback(
    const Context& ctx, const std::string& url, const proto::HeaderMap& header_map,
    types::CallbackMessage cb, const std::string& queue_name, const base::Error& err,
    deliveryContext& dc, const logging::Logger& logger, const char* marshal_log,
    bool keep_run_created_at);
void modifyWorkflowDlqMessage(proto::WorkflowRun* run, deliveryContext& dc,
                              const logging::Logger& logger);
// The callback message's body cut to the user's MaxMessageSize (0: empty, negative: whole).
std::string cutToMaxMessageSize(const std::string& body, const proto::User& user);

// ---- workflow failure handling ----
std::string dlqAndFailureCallbackForWorkflow(const Context& ctx, AttemptReader& reader,
                                             deliveryContext& dc, const logging::Logger& logger);
void logWorkflowCallbackError(const Context& ctx, const std::string& url,
                              const proto::HeaderMap& header_map, types::CallbackMessage cb,
                              const base::Error& err, deliveryContext& dc,
                              const logging::Logger& logger);
void registerFailureCallbackInProgress(const Context& ctx, const std::string& dlq_id,
                                       const std::string& failure_callback_message_id,
                                       deliveryContext& dc, const logging::Logger& logger);
void registerFailureCallbackSuccess(const Context& ctx, deliveryContext& dc,
                                    const logging::Logger& logger);
void deleteFailureCallbackRelation(const Context& ctx, deliveryContext& dc,
                                   const logging::Logger& logger);
void registerFailureCallbackFail(const Context& ctx, const std::string& own_dlq_id,
                                 deliveryContext& dc, const logging::Logger& logger);

// ---- workflow context calls ----
bool isCallbackOfWorkflowContextCall(const proto::Message& message);
std::optional<base::Error> publishToWorkflow(const Context& ctx, const UserPtr& user,
                                             const proto::Message& message,
                                             const types::CallbackMessage& cb, deliveryContext& dc,
                                             const logging::Logger& logger);
// (step body, header map, error)
std::tuple<std::string, util::httpconv::Header, std::optional<base::Error>>
getCallBackBodyAndHeader(const proto::Message& message, const types::CallbackMessage& cb);

}  // namespace zolvex::worker
