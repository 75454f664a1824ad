// PublisherPipeline: the message pipeline as the public API sees it, on the Publisher and the
// data layer. The API speaks the publisher's own request and answer types, so a request parsed
// here reaches the publisher exactly as CreateRequest built it, with whatever the API changed.
//
// Holds shared references only; safe for concurrent use by every request thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/api/public/pipeline.h"
#include "service/pool/pool.h"
#include "service/publish/publisher.h"
#include "service/users/store.h"

namespace zolvex::publish::pipeline {

namespace api = ::zolvex::api::publicapi;

class PublisherPipeline : public api::Pipeline {
 public:
  PublisherPipeline(std::shared_ptr<Publisher> publisher, std::shared_ptr<pool::Pool> pool,
                    std::shared_ptr<users::Store> users);
  // Borrows the store and the pool. REQUIRES: both outlive the pipeline.
  PublisherPipeline(users::Store& users, pool::Pool& pool, validation::URLValidator validator);

  std::pair<api::Request, api::MaybeError> CreateRequest(
      const api::MaybeError& earlier, api::UserPtr user, std::optional<std::string> body,
      api::Header headers, std::string caller_ip, std::string queue,
      std::string queue_with_created_at, std::string schedule_id) override;
  std::pair<int64_t, api::MaybeError> ParseWorkflowCreatedAt(const api::MaybeError& earlier,
                                                             const std::string& run_id,
                                                             const std::string& value) override;
  api::PublishResult Publish(const Context& ctx, const std::string& group,
                             const std::string& endpoint, const std::string& destination,
                             const logging::Logger& log, api::Request req) override;
  void PublishAsync(const Context& ctx, const std::string& destination, const logging::Logger& log,
                    api::Request req, std::function<void(api::PublishResult)> done) override;
  std::pair<std::vector<api::ResponseOrError>, api::MaybeError> PublishToTopic(
      const Context& ctx, const std::string& group, const logging::Logger& log,
      api::Request req) override;
  base::Result<std::pair<bool, std::string>> Deduplicate(const Context& ctx,
                                                         const std::string& candidate_id,
                                                         const std::string& destination,
                                                         const logging::Logger& log,
                                                         const api::Request& req) override;
  std::pair<std::vector<api::NotifyResponse>, api::MaybeError> Notify(
      const Context& ctx, api::UserPtr user, const std::string& event_id, const std::string& body,
      const logging::Logger& log, const std::string& caller_ip) override;
  std::pair<api::NotifyResponse, api::MaybeError> NotifyWaiterOrSaveNotification(
      const Context& ctx, api::UserPtr user, const std::string& run_id, const std::string& event_id,
      const proto::Notification& notification, const logging::Logger& log,
      const std::string& caller_ip) override;
  api::MaybeError ConsumeNotificationOrSaveWaiter(const Context& ctx, api::UserPtr user,
                                                  const std::string& run_id, int64_t run_created_at,
                                                  const std::string& event_id,
                                                  const logging::Logger& log,
                                                  const proto::Waiter& waiter, int64_t deadline_ms,
                                                  const std::string& caller_ip) override;

  std::pair<std::string, api::MaybeError> PutQueue(const Context& ctx, const proto::User& user,
                                                   const std::string& queue) override;
  // A reading younger than kWaitListReuse serves the next callers asking for the same user
  // and key: the size is a guard against runaway wait lists, and under load one list read per
  // publish was a tenth of the publish's cost. Once a reading is older, one caller reads the
  // list again while the others go on with the last reading until the new one is in.
  static constexpr std::chrono::milliseconds kWaitListReuse{10};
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
  pool::Pool* DatabasePool() override { return pool_.get(); }
  Publisher* MessagePublisher() override { return publisher_.get(); }
  std::pair<std::optional<proto::Schedule>, api::MaybeError> CreateSchedule(
      const std::optional<std::string>& body, const api::Header& headers,
      const std::string& caller_ip, api::UserPtr user, const std::string& destination) override;
  api::MaybeError Invoke(const Context& ctx, const proto::InvokerContext* invoker,
                         api::UserPtr user, const std::string& body, bool cancelled, bool failed,
                         const logging::Logger& log) override;

 private:
  base::Result<std::shared_ptr<database::Database>> UserDb(const proto::User& user) const;

  base::Result<int64_t> readWaitListSize(const Context& ctx, const proto::User& user,
                                         const std::string& key);

  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<users::Store> users_;
  struct Reading {
    int64_t size = 0;
    std::chrono::steady_clock::time_point at;
    bool refreshing = false;  // a caller is reading the list again
  };
  std::mutex readings_mu_;
  // Keyed by user id, "\n" and flow-control key.
  std::unordered_map<std::string, Reading> readings_;
  // Names this pipeline's readings in the last one each thread kept (see WaitListSize).
  const uint64_t id_;
};

}  // namespace zolvex::publish::pipeline
