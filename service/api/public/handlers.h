// The route handlers of the public API and the helpers the publishing routes share. Internal to
// service/api/public.
#pragma once

#include <string>
#include <utility>

#include "service/api/public/public.h"

namespace zolvex::api::publicapi {

// Kinds of destination: a URL, or the name of a URL group.
enum class DestinationType { kUrl = 0, kTopic = 1 };

struct Destination {
  std::string Text;
  DestinationType Type = DestinationType::kUrl;
};

inline constexpr char kResponseLocal[] = "zolvex_response";
inline constexpr char kInvalidHeaderValue[] = "invalid utf8 header value: ";

// A URL-group name when it is of resource-name form, else a URL the validator accepts.
std::pair<Destination, MaybeError> GetDestination(std::string text,
                                                  const validation::URLValidator& v);
// The request headers with canonical names, the "nelvora-" query parameters moved into them
// (and out of the query).
Header ProcessQueryParams(server::Ctx& c);
// The destination behind `prefix` in the raw path; a URL keeps the remaining query.
std::tuple<Destination, Header, MaybeError> ParseDestination(const MaybeError& earlier,
                                                             server::Ctx& c,
                                                             const std::string& prefix,
                                                             const validation::URLValidator& v);
MaybeError CheckDailyLimitForPublish(users::Store& store, const Request& req);
// The refusal of a queue name that no queue may have; nothing is read or written.
MaybeError CheckQueueName(const std::string& queue);
// Makes the request's queue when it does not exist yet and gives the request its stored name.
// Called once the request has passed every check, so a refused request leaves no queue behind.
MaybeError PutRequestQueue(Public& api, const Context& ctx, Request& req);
MaybeError CheckWaitListExceeded(Public& api, const Context& ctx, const proto::User& user,
                                 const Request& req);
// The list for a URL group and its status (201, or 500 when an endpoint failed).
std::pair<std::string, int> WrapTopicResponses(const std::vector<ResponseOrError>& list);
void PrepareHeadersForTrigger(Header& h, const std::string& destination);
std::string CallerIp(server::Ctx& c);

namespace handlers {
base::Status Liveness(Public& api, server::Ctx& c);
base::Status Publish(Public& api, server::Ctx& c);
base::Status Enqueue(Public& api, server::Ctx& c);
base::Status Trigger(Public& api, server::Ctx& c);
base::Status Batch(Public& api, server::Ctx& c);
base::Status BatchTrigger(Public& api, server::Ctx& c);
base::Status Notify(Public& api, server::Ctx& c);
base::Status NotifyWorkflowRun(Public& api, server::Ctx& c);
base::Status NotifyWebhook(Public& api, server::Ctx& c);
base::Status Wait(Public& api, server::Ctx& c);
base::Status Waiters(Public& api, server::Ctx& c);
base::Status SigningKeys(Public& api, server::Ctx& c);
base::Status RotateSigningKeys(Public& api, server::Ctx& c);

// Messages (message_routes.cc).
base::Status GetMessage(Public& api, server::Ctx& c);
base::Status CancelMessage(Public& api, server::Ctx& c);
base::Status CancelBulk(Public& api, server::Ctx& c);
base::Status RetryMessageNow(Public& api, server::Ctx& c);
base::Status DecodeMessageId(Public& api, server::Ctx& c);
// URL groups (topic_routes.cc).
base::Status ListTopics(Public& api, server::Ctx& c);
base::Status GetTopic(Public& api, server::Ctx& c);
base::Status DeleteTopic(Public& api, server::Ctx& c);
base::Status AddEndpoints(Public& api, server::Ctx& c);
base::Status RemoveEndpoints(Public& api, server::Ctx& c);
// Queues (queue_routes.cc).
base::Status PutQueue(Public& api, server::Ctx& c);
base::Status PauseQueue(Public& api, server::Ctx& c);
base::Status ResumeQueue(Public& api, server::Ctx& c);
base::Status ListQueues(Public& api, server::Ctx& c);
base::Status GetQueue(Public& api, server::Ctx& c);
base::Status DeleteQueue(Public& api, server::Ctx& c);
// Schedules (schedule_routes.cc).
base::Status PauseSchedules(Public& api, server::Ctx& c);
base::Status ResumeSchedules(Public& api, server::Ctx& c);
base::Status Schedule(Public& api, server::Ctx& c);
base::Status GetSchedule(Public& api, server::Ctx& c);
base::Status ListSchedules(Public& api, server::Ctx& c);
base::Status DeleteSchedule(Public& api, server::Ctx& c);
// Flow control (flowcontrol_routes.cc).
base::Status ListFlowControl(Public& api, server::Ctx& c);
base::Status ListFlowControls(Public& api, server::Ctx& c);
base::Status ResetFlowControlRate(Public& api, server::Ctx& c);
base::Status PauseFlowControl(Public& api, server::Ctx& c);
base::Status ResumeFlowControl(Public& api, server::Ctx& c);
base::Status PinFlowControl(Public& api, server::Ctx& c);
base::Status UnpinFlowControl(Public& api, server::Ctx& c);
base::Status GetGlobalParallelism(Public& api, server::Ctx& c);
base::Status PinGlobalParallelism(Public& api, server::Ctx& c);
base::Status UnpinGlobalParallelism(Public& api, server::Ctx& c);
// Workflow runs (workflow_routes.cc).
base::Status GetWorkflowRun(Public& api, server::Ctx& c);
base::Status DeleteWorkflowRun(Public& api, server::Ctx& c);
base::Status BulkCancelWorkflowRuns(Public& api, server::Ctx& c);
// Bulk actions (bulk_routes.cc).
base::Status ListZolvexBulkActions(Public& api, server::Ctx& c);
base::Status GetZolvexBulkAction(Public& api, server::Ctx& c);
base::Status ListWorkflowBulkActions(Public& api, server::Ctx& c);
base::Status GetWorkflowBulkAction(Public& api, server::Ctx& c);
// The DLQ (dlq_routes.cc).
base::Status GetFailedMessages(Public& api, server::Ctx& c);
base::Status GetFailedMessage(Public& api, server::Ctx& c);
base::Status DeleteFailedMessage(Public& api, server::Ctx& c);
base::Status DeleteFailedMessages(Public& api, server::Ctx& c);
base::Status Retry(Public& api, server::Ctx& c);
base::Status RetryBulk(Public& api, server::Ctx& c);
// The workflow DLQ (workflow_dlq_routes.cc).
base::Status GetFailedWorkflowRuns(Public& api, server::Ctx& c);
base::Status DeleteFailedWorkflowRuns(Public& api, server::Ctx& c);
base::Status RestartWorkflow(Public& api, server::Ctx& c);
base::Status BulkRestartWorkflow(Public& api, server::Ctx& c);
base::Status ResumeWorkflow(Public& api, server::Ctx& c);
base::Status BulkResumeWorkflow(Public& api, server::Ctx& c);
base::Status CallbackWorkflow(Public& api, server::Ctx& c);
base::Status CancelFailureCallback(Public& api, server::Ctx& c);
}  // namespace handlers

}  // namespace zolvex::api::publicapi
