// StandInPipeline: a Pipeline without the message pipeline's publisher, for a node whose
// publisher is not wired yet (PublisherPipeline is the full one). It works on one message database
// (the development server's), and does for real what the API's routes need: it parses the
// publish headers the routes depend on (enqueue restrictions, forwards, delay and not-before,
// retries, callbacks, deduplication id, timeout, body size, workflow headers, flow control,
// labels, redact fields), stores each message with its task in a partition of the database or
// its entry in the queue's stream, deduplicates through the deduplication store, keeps waiters
// and notifications, and continues a waiter on notify by publishing the notification to the
// waiter's URL. Workflow runs are kept only as far as their creation (the trigger route).
//
// Safe for concurrent use: it holds only immutable settings and the thread-safe client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/api/public/pipeline.h"
#include "service/partition/partition.h"
#include "service/redisclient/client.h"
#include "service/users/store.h"
#include "service/validation/url_validator.h"

namespace zolvex::api::publicapi {

inline constexpr int64_t kStandInPartitions = 4;

class StandInPipeline : public Pipeline {
 public:
  // `database_id` names the one database `client` reaches; `validator` checks callback URLs.
  StandInPipeline(std::string database_id, std::shared_ptr<redis::Client> client,
                  users::Store* user_store, validation::URLValidator validator,
                  int64_t partitions = kStandInPartitions);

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
  partition::Partition& PartitionFor(std::string_view text) const;
  // Continues one waiter with `body`: publishes it to the waiter's URL with its headers.
  NotifyResponse ContinueWaiter(const Context& ctx, const proto::User& user,
                                const proto::Waiter& waiter, const std::string& body,
                                const logging::Logger& log, const std::string& caller_ip);

  std::string database_id_;
  std::shared_ptr<redis::Client> client_;
  users::Store* user_store_;
  validation::URLValidator validator_;
  std::vector<std::shared_ptr<partition::Partition>> partitions_;
};

}  // namespace zolvex::api::publicapi
