// What the write side of the pipeline needs of the data layer: a pool of message databases,
// each with its client, partitions, message and task writes and its event writer, the URL
// groups of the user store, and the workflow-run and waiter operations whose changes are
// atomic in the key-value server.
//
// MessageDb, Pool and EventLog are small interfaces so that the publisher runs on whatever
// holds the databases; RedisMessageDb and StaticPool are the plain implementations on one
// client per database. The workflow and waiter functions each run one WATCH transaction or one
// script, so concurrent callers never see half a change. Everything here may be used by any
// number of threads at once.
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
#include "service/logging/logger.h"
#include "service/partition/partition.h"
#include "service/proto/records.h"
#include "service/types/header_map.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::publish {

using redisutil::Client;
using redisutil::Context;

inline constexpr char kErrDatabaseNotFound[] = "database not found";
inline constexpr char kErrDevDatabaseInProduction[] =
    "development server database accessed in production";

// The event writer of one database (the user's own database writes all of a user's events).
// Writing never fails towards the caller: a failure is logged and the event dropped.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void LogRequested(const Context& ctx, const std::string& user_id, const proto::Message& m,
                            const proto::StepInfo* step, const logging::Logger& log) = 0;
  virtual void LogCreated(const Context& ctx, const std::string& user_id, const proto::Message& m,
                          const logging::Logger& log) = 0;
  virtual void LogActive(const Context& ctx, const std::string& user_id, const proto::Message& m,
                         const logging::Logger& log) = 0;
  virtual void LogDelivered(const Context& ctx, const std::string& user_id, const proto::Message& m,
                            const logging::Logger& log) = 0;
  virtual void LogInvoked(const Context& ctx, const std::string& user_id,
                          int64_t invoker_created_at, const proto::InvokerContext& invoker,
                          const proto::Message& m, const std::string& body,
                          const logging::Logger& log) = 0;
  virtual void LogWorkflowRunStarted(
      const Context& ctx, const std::string& user_id, const std::string& url,
      const std::string& run_id, int64_t created_at, const proto::InvokerContext* invoker,
      int64_t invoker_created_at, const std::vector<std::string>& labels,
      const std::string& caller_ip, const std::string& flow_control_key,
      const std::vector<std::string>& redact_fields, const logging::Logger& log) = 0;
  virtual void LogWaiterAdded(const Context& ctx, const std::string& user_id,
                              const proto::StepInfo& step, const std::string& workflow_url,
                              int64_t created_at, const std::string& run_id,
                              const std::string& caller_ip, const logging::Logger& log) = 0;
};

// Writes the events as stream entries XADD <stream> * event <protobuf>, message events to
// "zolvex:<user>:events" and workflow events to "zolvex:<user>:workflow-events".
class StreamEventLog : public EventLog {
 public:
  explicit StreamEventLog(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void LogRequested(const Context& ctx, const std::string& user_id, const proto::Message& m,
                    const proto::StepInfo* step, const logging::Logger& log) override;
  void LogCreated(const Context& ctx, const std::string& user_id, const proto::Message& m,
                  const logging::Logger& log) override;
  void LogActive(const Context& ctx, const std::string& user_id, const proto::Message& m,
                 const logging::Logger& log) override;
  void LogDelivered(const Context& ctx, const std::string& user_id, const proto::Message& m,
                    const logging::Logger& log) override;
  void LogInvoked(const Context& ctx, const std::string& user_id, int64_t invoker_created_at,
                  const proto::InvokerContext& invoker, const proto::Message& m,
                  const std::string& body, const logging::Logger& log) override;
  void LogWorkflowRunStarted(const Context& ctx, const std::string& user_id, const std::string& url,
                             const std::string& run_id, int64_t created_at,
                             const proto::InvokerContext* invoker, int64_t invoker_created_at,
                             const std::vector<std::string>& labels, const std::string& caller_ip,
                             const std::string& flow_control_key,
                             const std::vector<std::string>& redact_fields,
                             const logging::Logger& log) override;
  void LogWaiterAdded(const Context& ctx, const std::string& user_id, const proto::StepInfo& step,
                      const std::string& workflow_url, int64_t created_at,
                      const std::string& run_id, const std::string& caller_ip,
                      const logging::Logger& log) override;

 private:
  void Message(const Context& ctx, const std::string& user_id, const proto::Message& m,
               proto::EventState state, int64_t next_delivery, const proto::StepInfo* step,
               const logging::Logger& log);
  void Append(const Context& ctx, const std::string& stream, const google::protobuf::Message& e,
              const logging::Logger& log);
  std::shared_ptr<Client> client_;
};

// One message database as the publisher uses it.
class MessageDb {
 public:
  virtual ~MessageDb() = default;
  virtual const std::string& Id() const = 0;
  virtual Client& RedisClient() const = 0;
  virtual EventLog& Events() const = 0;
  virtual const std::vector<std::shared_ptr<partition::Partition>>& Partitions() const = 0;
  partition::Partition& RandomPartition() const;

  // SET of the message record, without expiry.
  virtual base::Status PutMessage(const Context& ctx, const std::string& user_id,
                                  const proto::Message& m);
  // Inserts a delivery task into its partition's ready set (by flow-control key, else message
  // id); a task carrying a schedule id is refused. The failure is returned so that a publish
  // never answers with the id of a message that has no task.
  virtual base::Status PutTask(const Context& ctx, const proto::Task& task);
  // XADD <stream> * message <task>.
  virtual base::Status Enqueue(const Context& ctx, const std::string& stream,
                               const proto::Task& task);
};

class RedisMessageDb : public MessageDb {
 public:
  RedisMessageDb(std::string id, std::shared_ptr<Client> client, int64_t partitions);
  const std::string& Id() const override { return id_; }
  Client& RedisClient() const override { return *client_; }
  EventLog& Events() const override { return *events_; }
  const std::vector<std::shared_ptr<partition::Partition>>& Partitions() const override {
    return partitions_;
  }

 private:
  std::string id_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<EventLog> events_;
  std::vector<std::shared_ptr<partition::Partition>> partitions_;
};

class Pool {
 public:
  virtual ~Pool() = default;
  virtual base::Result<std::shared_ptr<MessageDb>> GetDatabase(const std::string& id) const = 0;
  // The database at KeyHash(key) modulo the count, in the id-sorted list. REQUIRES: not empty.
  virtual std::shared_ptr<MessageDb> GetDatabaseWithHash(std::string_view key) const = 0;
  // REQUIRES: not empty.
  virtual std::shared_ptr<MessageDb> GetRandomDatabase() const = 0;
};

// A pool whose databases are fixed at construction.
class StaticPool : public Pool {
 public:
  explicit StaticPool(std::vector<std::shared_ptr<MessageDb>> dbs);
  base::Result<std::shared_ptr<MessageDb>> GetDatabase(const std::string& id) const override;
  std::shared_ptr<MessageDb> GetDatabaseWithHash(std::string_view key) const override;
  std::shared_ptr<MessageDb> GetRandomDatabase() const override;

 private:
  std::vector<std::shared_ptr<MessageDb>> sorted_;
};

// URL groups of the user store.
class TopicStore {
 public:
  virtual ~TopicStore() = default;
  // None when the group does not exist.
  virtual base::Result<std::optional<proto::Topic>> GetTopic(const Context& ctx,
                                                             const std::string& user_id,
                                                             const std::string& name) = 0;
};

// HGET zolvex:users:<user>:topics <name>.
class RedisTopicStore : public TopicStore {
 public:
  explicit RedisTopicStore(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<std::optional<proto::Topic>> GetTopic(const Context& ctx, const std::string& user_id,
                                                     const std::string& name) override;

 private:
  std::shared_ptr<Client> client_;
};

// ---- workflow runs ----

struct AppendRequest {
  std::string MessageId;
  std::string CallType;
  std::string Body;
  bool InitialCall = false;
  int64_t ExpectedCreatedAt = 0;  // 0: any
  types::HeaderMap Headers;
  std::optional<proto::InvokerContext> InvokerContext;
  std::string CallerIp;
};

// (run, new step count); no run and -1 when the call was refused: an initial call that finds a
// run, or a later step whose run is missing, empty, or created at another time.
base::Result<std::pair<std::optional<proto::WorkflowRun>, int64_t>> AppendToWorkflow(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& url,
    const std::string& run_id, const AppendRequest& req);
base::Result<std::optional<proto::WorkflowRun>> GetWorkflowRun(const Context& ctx, Client& client,
                                                               const std::string& user_id,
                                                               const std::string& run_id);
// (run or none, stored bytes)
base::Result<std::pair<std::optional<proto::WorkflowRun>, std::string>> GetWorkflowRunWithRaw(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& run_id);
base::Result<std::optional<proto::WorkflowStep>> GetLastWorkflowStep(const Context& ctx,
                                                                     Client& client,
                                                                     const std::string& user_id,
                                                                     const std::string& run_id);

// ---- schedules ----

// Stores the schedule record and its first firing task (at the cron's next time after `now`)
// in the schedule set of partition KeyHash(schedule id) modulo the partition count.
base::Status PutSchedule(
    const Context& ctx, MessageDb& db, const std::string& user_id, const proto::Schedule& schedule,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// ---- waiters and notifications ----

base::Result<std::map<std::string, proto::Waiter>> FetchWaiters(const Context& ctx, Client& client,
                                                                const std::string& user_id,
                                                                const std::string& event_id);
base::Result<std::map<std::string, proto::Waiter>> FetchWaitersForWorkflowRun(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& event_id,
    const std::string& run_id);
base::Result<std::optional<proto::Waiter>> FetchWaiter(const Context& ctx, Client& client,
                                                       const std::string& user_id,
                                                       const std::string& waiter_id,
                                                       const std::string& event_id);
base::Result<bool> DeleteWaiter(const Context& ctx, Client& client, const std::string& user_id,
                                const std::string& waiter_id, const std::string& event_id);
base::Result<std::vector<proto::Notification>> FetchNotifications(const Context& ctx,
                                                                  Client& client,
                                                                  const std::string& user_id,
                                                                  const std::string& run_id,
                                                                  const std::string& event_id);
base::Result<bool> TryAddNotification(const Context& ctx, Client& client,
                                      const std::string& user_id, const std::string& run_id,
                                      const proto::Notification& n, const std::string& event_id);
base::Result<bool> TryAddWaiter(const Context& ctx, Client& client, const std::string& user_id,
                                const std::string& run_id, const proto::Waiter& waiter,
                                const std::string& event_id, const std::string& sorted_set_key,
                                int64_t timeout_ms, const proto::WorkflowRun& run,
                                const std::string& stored_run);
base::Result<bool> TryConsumeNotification(
    const Context& ctx, Client& client, const std::string& user_id, const std::string& run_id,
    const std::string& event_id, const std::string& notification_id,
    const std::string& sorted_set_key, const proto::Task& task, const proto::Message& m,
    const proto::WorkflowStep& step, const proto::WorkflowRun& run, const std::string& stored_run);
base::Result<bool> TryNotifyWaiter(const Context& ctx, Client& client,
                                   const std::string& sorted_set_key, const std::string& waiter_id,
                                   const std::string& event_id, const proto::Task& task,
                                   const proto::Message& m);
base::Result<bool> TryNotifyWorkflowRun(const Context& ctx, Client& client,
                                        const std::string& run_id, const std::string& event_id,
                                        const std::string& waiter_id,
                                        const std::string& sorted_set_key, const proto::Task& task,
                                        const proto::Message& m, const proto::WorkflowStep& step,
                                        const proto::WorkflowRun& run,
                                        const std::string& stored_run);

}  // namespace zolvex::publish
