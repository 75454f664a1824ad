// PublisherPipeline: the Pipeline of the public API over the message pipeline's Publisher, its
// pool of message databases and the user store. Requests are parsed by the pipeline's own
// CreateRequest and carried through the handlers in that form; the plain waiters, their
// time-out tasks and the wait-list sizes are read and written in the user's message database
// in the layout the Publisher reads.
//
// Safe for concurrent use: it holds shared references only.
#pragma once

#include <memory>

#include "service/api/public/pipeline.h"
#include "service/publish/publisher.h"
#include "service/users/store.h"

namespace zolvex::api::publicapi {

class PublisherPipeline : public Pipeline {
 public:
  PublisherPipeline(std::shared_ptr<publish::Publisher> publisher,
                    std::shared_ptr<publish::Pool> pool, users::Store* user_store);

  std::pair<Request, MaybeError> CreateRequest(const MaybeError& earlier, UserPtr user,
                                               std::optional<std::string> body,
                                               const Header& headers, std::string caller_ip,
                                               std::string queue, std::string queue_with_created_at,
                                               std::string schedule_id) override;
  std::pair<int64_t, MaybeError> ParseWorkflowCreatedAt(const MaybeError& earlier,
                                                        const std::string& run_id,
                                                        const std::string& value) override;
  PublishResult Publish(const Context& ctx, const std::string& group, const std::string& endpoint,
                        const std::string& destination, const logging::Logger& log,
                        Request req) override;
  std::pair<std::vector<ResponseOrError>, MaybeError> PublishToTopic(const Context& ctx,
                                                                     const std::string& group,
                                                                     const logging::Logger& log,
                                                                     Request req) override;
  base::Result<std::pair<bool, std::string>> Deduplicate(const Context& ctx,
                                                         const std::string& candidate_id,
                                                         const std::string& destination,
                                                         const logging::Logger& log,
                                                         const Request& req) override;
  std::pair<std::vector<NotifyResponse>, MaybeError> Notify(const Context& ctx, UserPtr user,
                                                            const std::string& event_id,
                                                            const std::string& body,
                                                            const logging::Logger& log,
                                                            const std::string& caller_ip) override;
  std::pair<NotifyResponse, MaybeError> NotifyWaiterOrSaveNotification(
      const Context& ctx, UserPtr user, const std::string& run_id, const std::string& event_id,
      const proto::Notification& notification, const logging::Logger& log,
      const std::string& caller_ip) override;
  MaybeError ConsumeNotificationOrSaveWaiter(const Context& ctx, UserPtr user,
                                             const std::string& run_id, int64_t run_created_at,
                                             const std::string& event_id,
                                             const logging::Logger& log,
                                             const proto::Waiter& waiter, int64_t deadline_ms,
                                             const std::string& caller_ip) override;
  std::pair<std::string, MaybeError> PutQueue(const Context& ctx, const proto::User& user,
                                              const std::string& queue) override;
  base::Result<int64_t> WaitListSize(const Context& ctx, const proto::User& user,
                                     const std::string& key) override;
  base::Status AddWaiter(const Context& ctx, const proto::User& user, const std::string& waiter_id,
                         const std::string& event_id, const proto::Waiter& waiter) override;
  base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(
      const Context& ctx, const proto::User& user, const std::string& event_id) override;
  base::Status AddTimeoutTask(const Context& ctx, const proto::User& user,
                              const proto::Task& task) override;
  base::Result<bool> WorkflowRunExists(const Context& ctx, const proto::User& user,
                                       const std::string& run_id) override;
  base::Status CheckDatabase(const proto::User& user) override;

 private:
  std::shared_ptr<publish::Publisher> publisher_;
  std::shared_ptr<publish::Pool> pool_;
  users::Store* user_store_;
};

}  // namespace zolvex::api::publicapi
