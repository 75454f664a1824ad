// What the public API needs of the message pipeline and of the message databases: parsing a
// publish request from its headers, publishing to a URL or a URL group, deduplication, waiters
// and notifications, ordered queues, wait-list sizes and time-out tasks. The handlers speak only
// to this interface; PublisherPipeline (service/publish/pipeline) is the implementation over the
// message pipeline's publisher. Requests and answers are the publisher's own types, handed
// through as they are.
//
// Implementations must be safe for concurrent use by every request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/publish/request.h"
#include "service/publish/response.h"
#include "service/util/context/context.h"
#include "service/util/httpconv/header.h"

namespace zolvex::pool {
class Pool;
}  // namespace zolvex::pool
namespace zolvex::publish {
class Publisher;
}  // namespace zolvex::publish

namespace zolvex::api::publicapi {

using util::context::Context;
using Header = util::httpconv::Header;
using UserPtr = std::shared_ptr<const proto::User>;
using MaybeError = std::optional<errors::ZolvexError>;

// A parsed publish request: the settings of its "Nelvora-" headers, its body and its user.
using Request = publish::Request;
// The answer for one stored message, one endpoint of a URL-group fan-out, the workflow run a
// publish started or continued, a waiter and the outcome of notifying it.
using Response = publish::Response;
using ResponseOrError = publish::ResponseOrError;
using WorkflowResponse = publish::WorkflowResponse;
using WaiterView = publish::Waiter;
using NotifyResponse = publish::NotifyResponse;

struct PublishResult {
  Response Resp;
  WorkflowResponse Workflow;
  MaybeError Err;
  // What an asynchronous publish kept for its store (see publish::Publisher::PublishAsync): let
  // go with the answer, on the thread that writes it.
  std::shared_ptr<void> Held;
};

// {"messageId", "url" (omitted when empty), "deduplicated" (omitted when false)}.
std::string Json(const Response& r);
// {"workflowRunId", "workflowCreatedAt", "deduplicated" (omitted when false)}.
std::string Json(const WorkflowResponse& r);
// The waiter; its timeout body (bytes) shown as base64.
std::string Json(const WaiterView& v);
// {"waiter", "messageId", "deduplicated", "error", "workflowRunId", "workflowCreatedAt"}, the
// last four omitted when empty.
std::string Json(const NotifyResponse& n);

class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // Parses the "Nelvora-" settings; an earlier error is handed back at once. `queue` and
  // `queue_with_created_at` are empty outside enqueue; no body is not an empty body.
  virtual std::pair<Request, MaybeError> CreateRequest(const MaybeError& earlier, UserPtr user,
                                                       std::optional<std::string> body,
                                                       Header headers, std::string caller_ip,
                                                       std::string queue,
                                                       std::string queue_with_created_at,
                                                       std::string schedule_id) = 0;
  // The run's creation time from "Nelvora-Workflow-CreatedAt" (0 when absent).
  virtual std::pair<int64_t, MaybeError> ParseWorkflowCreatedAt(const MaybeError& earlier,
                                                                const std::string& run_id,
                                                                const std::string& value) = 0;
  virtual PublishResult Publish(const Context& ctx, const std::string& group,
                                const std::string& endpoint, const std::string& destination,
                                const logging::Logger& log, Request req) = 0;
  // Publish to a destination without waiting for the store: `done` gets Publish's result, on
  // whichever thread finished the store (it must not block for long); it may run before
  // PublishAsync returns. By default, Publish itself.
  virtual void PublishAsync(const Context& ctx, const std::string& destination,
                            const logging::Logger& log, Request req,
                            std::function<void(PublishResult)> done) {
    done(Publish(ctx, "", "", destination, log, std::move(req)));
  }
  virtual std::pair<std::vector<ResponseOrError>, MaybeError> PublishToTopic(
      const Context& ctx, const std::string& group, const logging::Logger& log, Request req) = 0;
  // (duplicate, earlier id) for a request with a deduplication id or content-based dedup.
  virtual base::Result<std::pair<bool, std::string>> Deduplicate(const Context& ctx,
                                                                 const std::string& candidate_id,
                                                                 const std::string& destination,
                                                                 const logging::Logger& log,
                                                                 const Request& req) = 0;

  virtual std::pair<std::vector<NotifyResponse>, MaybeError> Notify(
      const Context& ctx, UserPtr user, const std::string& event_id, const std::string& body,
      const logging::Logger& log, const std::string& caller_ip) = 0;
  virtual std::pair<NotifyResponse, MaybeError> NotifyWaiterOrSaveNotification(
      const Context& ctx, UserPtr user, const std::string& run_id, const std::string& event_id,
      const proto::Notification& notification, const logging::Logger& log,
      const std::string& caller_ip) = 0;
  virtual MaybeError ConsumeNotificationOrSaveWaiter(
      const Context& ctx, UserPtr user, const std::string& run_id, int64_t run_created_at,
      const std::string& event_id, const logging::Logger& log, const proto::Waiter& waiter,
      int64_t deadline_ms, const std::string& caller_ip) = 0;

  // ---- the data layer's part ----

  // The queue's stream name (name and creation time); creates the queue when missing.
  virtual std::pair<std::string, MaybeError> PutQueue(const Context& ctx, const proto::User& user,
                                                      const std::string& queue) = 0;
  // The length of the user's wait list of `key` ("$": the global one).
  virtual base::Result<int64_t> WaitListSize(const Context& ctx, const proto::User& user,
                                             const std::string& key) = 0;
  virtual base::Status AddWaiter(const Context& ctx, const proto::User& user,
                                 const std::string& waiter_id, const std::string& event_id,
                                 const proto::Waiter& waiter) = 0;
  virtual base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(
      const Context& ctx, const proto::User& user, const std::string& event_id) = 0;
  // Puts the waiter's time-out task into a random partition of the user's database.
  virtual base::Status AddTimeoutTask(const Context& ctx, const proto::User& user,
                                      const proto::Task& task) = 0;
  // Whether the run exists; an error when it cannot be read.
  virtual base::Result<bool> WorkflowRunExists(const Context& ctx, const proto::User& user,
                                               const std::string& run_id) = 0;
  // The user's database is known to the pool ("database not found" otherwise).
  virtual base::Status CheckDatabase(const proto::User& user) = 0;

  // ---- stored state: messages, schedules, queues, flow control, workflow runs ----

  // The pool of message databases whose stored records the routes of messages, schedules,
  // queue lags, flow control, workflow runs and bulk actions read and change. None: those
  // routes answer 500.
  virtual pool::Pool* DatabasePool() { return nullptr; }
  // The message pipeline's publisher, for the cancellation of workflow runs and the resume,
  // restart and failure-callback routes of the workflow DLQ. None: those routes answer 500.
  virtual publish::Publisher* MessagePublisher() { return nullptr; }
  // Parses a schedule-creation request (its "Nelvora-" headers and body) into the record to
  // store; nothing is stored.
  virtual std::pair<std::optional<proto::Schedule>, MaybeError> CreateSchedule(
      const std::optional<std::string>& body, const Header& headers, const std::string& caller_ip,
      UserPtr user, const std::string& destination) = 0;
  // Reports the end of a run to the run that invoked it (none: nothing to do).
  virtual MaybeError Invoke(const Context& ctx, const proto::InvokerContext* invoker, UserPtr user,
                            const std::string& body, bool cancelled, bool failed,
                            const logging::Logger& log) = 0;
};

}  // namespace zolvex::api::publicapi
