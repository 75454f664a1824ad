// The service's handle on one message database: one key-value server of the pool, with its
// identity, its client, its partitions and the event writer bound to it. Everything that reads
// or changes messages, tasks, schedules, queues, waiters, workflow runs and bulk actions of a
// database goes through its Database. The operations are grouped by topic, each topic in a file
// of its own (named beside each group below).
//
// A Database is shared by every task of the service without a lock: its fields never change
// after New, the client is safe for concurrent use, and each change of shared state is a single
// command or a script run atomically in the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/database/bulk_actions.h"
#include "service/database/flow_control.h"
#include "service/database/messages.h"
#include "service/database/queues.h"
#include "service/database/refusal_log.h"
#include "service/database/schedules.h"
#include "service/errors/zolvex_error.h"
#include "service/logging/logger.h"
#include "service/partition/partition.h"
#include "service/proto/records.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::events {
class EventLogger;
}  // namespace zolvex::events

namespace zolvex::database {

// One user's counters as read from this database.
struct UsageMetrics {
  int64_t DailyCanceledMessageCount = 0;
  int64_t DailyDeliveredMessageCount = 0;
  int64_t DailyErrorMessageCount = 0;
  int64_t DailyRetryMessageCount = 0;
  int64_t DailyFailedMessageCount = 0;
  int64_t DailyRunCanceledCount = 0;
  int64_t DailyRunSuccessCount = 0;
  int64_t DailyRunFailedCount = 0;
  int64_t DailyDlqByteSize = 0;
  int64_t DlqMessageCount = 0;
  int64_t ScheduleCount = 0;
  int64_t EventsStreamSize = 0;
  int64_t WorkflowEventsStreamSize = 0;
};

// The connection-pool figures of a database's client, with the pool's configured size.
struct RedisStats {
  redis::PoolStats Stats;
  int PoolSize = 0;
};

class Database {
 public:
  // Builds the partitions, then the event writer on the same client. Contacts no server.
  // `layout`: where each partition keeps its waiting tasks (tests use small ones).
  static std::shared_ptr<Database> New(proto::RedisConfig config, std::shared_ptr<Client> client,
                                       int64_t partitions_per_database, logging::Logger logger,
                                       partition::ReadySetLayout layout = {});
  ~Database();

  const std::string& DatabaseId() const;
  const proto::RedisConfig& RedisConfig() const { return *redisConfig_; }
  Client& RedisClient() const { return *Client_; }
  const std::shared_ptr<Client>& SharedClient() const { return Client_; }
  events::EventLogger& EventLogger() const { return *EventLogger_; }
  const std::vector<std::shared_ptr<partition::Partition>>& Partitions() const {
    return Partitions_;
  }
  const logging::Logger& Logger() const { return logger_; }
  // Which of this database's write refusals to log: a store that refuses every write the same
  // way logs it once per interval, not once per request.
  RefusalLog& Refusals() const { return *refusals_; }
  // The form the flow-control functions take.
  FlowControlDatabase FlowControl() const {
    return FlowControlDatabase{*Client_, static_cast<int64_t>(Partitions_.size())};
  }

  // ---- placement and the handle itself (database.cc) ----
  partition::Partition& PartitionWithHash(std::string_view text) const;
  partition::Partition& PartitionRandom() const;
  // The partition an ordinary task goes to: by flow-control key, else message id, else random.
  partition::Partition& PartitionForTask(const proto::Task& task) const;
  void PutTask(const Context& ctx, const proto::Task& task, const logging::Logger& logger);
  bool PutScheduleTask(const Context& ctx, int64_t due_ms, std::string_view user_id,
                       std::string_view schedule_id, const logging::Logger& logger);
  bool IsStreamKey(std::string_view key, std::string_view user_id) const;
  base::Status RemoveUserContent(const Context& ctx, std::string_view user_id);
  base::Status Shutdown();
  RedisStats GetRedisStats() const;

  // ---- usage metrics (database.cc) ----
  base::Status GetUsageMetrics(const Context& ctx, std::string_view user_id, UsageMetrics* out);
  struct AllUsage {
    std::map<std::string, UsageMetrics> usage;
    std::map<std::string, GlobalParallelism> parallelism;
  };
  std::pair<AllUsage, base::Status> GetAllUsageMetrics(
      const Context& ctx, const std::map<std::string, proto::User>& users);
  base::Status CleanupUsageMetrics(const Context& ctx, std::string_view user_id,
                                   std::string_view cutoff_date);

  // ---- stored messages, cancellation, retry-now (messages.cc) ----
  base::Status PutMessage(const Context& ctx, std::string_view user_id, const proto::Message& m);
  // PutMessage and the insert of the message's task into its partition, in one transaction,
  // with the caller's companion writes (Partition::InsertWithMessage) when `with` is given.
  partition::Partition::StoreOutcome PutMessageAndTask(
      const Context& ctx, std::string_view user_id, const proto::Message& m,
      const proto::Task& task, const partition::Partition::Companions* with = nullptr);
  // Overwrites only a record that still exists; a missing one is left missing, without error.
  base::Status UpdateMessage(const Context& ctx, std::string_view user_id, const proto::Message& m);
  base::Result<bool> RemoveMessage(const Context& ctx, std::string_view user_id,
                                   std::string_view message_id);
  // Whether the record is still there, without reading it.
  base::Result<bool> HasMessage(const Context& ctx, std::string_view user_id,
                                std::string_view message_id);
  // None, without error, when there is no record.
  base::Result<std::optional<proto::Message>> GetMessage(const Context& ctx,
                                                         std::string_view user_id,
                                                         std::string_view message_id);
  using IdFunc = std::function<base::Status(const std::string& id)>;
  base::Status ForEachMessageId(const Context& ctx, std::string_view user_id, const IdFunc& fn,
                                const logging::Logger& logger);
  base::Status ForEachWorkflowRunId(const Context& ctx, std::string_view user_id, const IdFunc& fn,
                                    const logging::Logger& logger);
  // Reads and removes the message here; `event_db` (the user's own database) logs CANCELED.
  CancelResult CancelMessage(const Context& ctx, std::string_view user_id,
                             std::string_view message_id, Database& event_db,
                             bool skip_workflow_messages, const logging::Logger& logger,
                             bool refuse_workflow_messages, const types::CancelFilter& filter,
                             const std::string& caller_ip);
  // Cancels every matching message but those of workflow runs; the count so far comes with an
  // error.
  std::pair<int64_t, base::Status> CancelAllMessages(const Context& ctx, std::string_view user_id,
                                                     Database& event_db,
                                                     const types::CancelFilter& filter,
                                                     const std::string& caller_ip,
                                                     const logging::Logger& logger);
  base::Status RegisterCanceledMessage(const Context& ctx, std::string_view user_id,
                                       const proto::Message& m);
  base::Result<std::optional<proto::Message>> CheckCanceledRegistry(const Context& ctx,
                                                                    std::string_view user_id,
                                                                    std::string_view message_id);
  base::Status ClearCanceledRegistry(const Context& ctx, std::string_view user_id,
                                     std::string_view message_id);
  static base::Result<std::string> JsonMarshallWorkflow(
      const google::protobuf::RepeatedPtrField<proto::WorkflowStep>& steps);
  // The read every delivery starts with; retries while the record is missing for up to
  // `not_found_window` (20 s for a workflow run or its steps). `user_db` holds the user's
  // workflow runs. A non-empty `record` is the message record as the poll that took the task
  // read it: the first try uses it instead of reading the record again.
  MessageToDeliver GetMessageToDeliver(
      const Context& ctx, const proto::Task& task, Database& user_db,
      std::chrono::nanoseconds not_found_window, const logging::Logger& logger,
      std::chrono::nanoseconds workflow_window = kWorkflowNotFoundWindow,
      std::string_view record = {});
  // Makes the message's waiting task due at once; false when no waiting task was found.
  base::Result<bool> RetryMessageNow(const Context& ctx, std::string_view user_id,
                                     std::string_view message_id);

  // ---- ordered queue streams (queues.cc) ----
  // An existing group is no error.
  base::Status CreateQueueGroup(const Context& ctx, const std::string& stream);
  // The same on an existing stream only (a missing stream is not made); false, without error,
  // when there is no stream.
  base::Result<bool> CreateQueueGroupOnStream(const Context& ctx, const std::string& stream);
  base::Status Enqueue(const Context& ctx, const std::string& stream, const proto::Task& task);
  // PutMessage and Enqueue in one transaction, with the caller's companion writes ahead of the
  // record and behind the entry (as Partition::InsertWithMessage places them; tried once).
  // `task` of the outcome is the entry's.
  partition::Partition::StoreOutcome PutMessageAndEnqueue(
      const Context& ctx, std::string_view user_id, const proto::Message& m,
      const std::string& stream, const proto::Task& task,
      const partition::Partition::Companions& with);
  // Blocks 10 to 20 s; a quiet stream gives an empty list.
  base::Result<std::vector<StreamEntry>> ReadNew(const Context& ctx, const std::string& stream,
                                                 int64_t count);
  // Up to 2000 entries handed out and not yet acknowledged, oldest first.
  base::Result<std::vector<StreamEntry>> PendingEntries(const Context& ctx,
                                                        const std::string& stream);
  // False, without error, when the stream is gone.
  base::Result<bool> Ack(const Context& ctx, const std::string& stream, const std::string& id);
  base::Status TrimDelivered(const Context& ctx, const std::string& stream);
  // (lag, pending); (-1, -1) while the queue has no stream or group.
  base::Result<std::pair<int64_t, int64_t>> GetQueueLag(const Context& ctx,
                                                        const std::string& stream);
  base::Status DeleteStream(const Context& ctx, const std::string& stream);
  // The newest entry's id; empty for an empty or missing stream.
  base::Result<std::string> StreamTail(const Context& ctx, const std::string& stream);
  base::Result<std::string> ZolvexEventsTail(const Context& ctx, std::string_view user_id);
  base::Result<std::string> WorkflowEventsTail(const Context& ctx, std::string_view user_id);

  // ---- bulk actions (bulk_actions.cc) ----
  base::Status PutBulkAction(const Context& ctx, std::string_view user_id,
                             const proto::BulkAction& action);
  base::Result<std::optional<proto::BulkAction>> GetBulkAction(const Context& ctx,
                                                               std::string_view user_id,
                                                               std::string_view mode,
                                                               std::string_view action_id);
  base::Status IncrementBulkActionProcessed(const Context& ctx, std::string_view user_id,
                                            std::string_view mode, std::string_view action_id,
                                            int64_t count);
  base::Status CompleteBulkAction(const Context& ctx, std::string_view user_id,
                                  std::string_view mode, std::string_view action_id,
                                  int64_t completed_at_ms);
  base::Result<bool> RemoveBulkAction(const Context& ctx, std::string_view user_id,
                                      std::string_view mode, std::string_view action_id);
  base::Result<std::optional<BulkActionInfo>> GetBulkActionInfo(const Context& ctx,
                                                                std::string_view user_id,
                                                                std::string_view mode,
                                                                std::string_view action_id);
  // One page: the infos and the next cursor (0 at the end). A page may be empty while the
  // cursor is not yet 0.
  base::Result<std::pair<std::vector<BulkActionInfo>, uint64_t>> ListBulkActions(
      const Context& ctx, std::string_view user_id, std::string_view mode, uint64_t cursor,
      int64_t count);

  // ---- schedules (schedules.cc) ----
  // Stores the schedule with its task at the next fire time, within `max_schedules` for a new
  // one: a BadRequestError for an invalid cron, QuotaExceededError "maxSchedules", or an
  // InternalServerError.
  std::optional<errors::ZolvexError> PutSchedule(const Context& ctx, std::string_view user_id,
                                                 int32_t max_schedules,
                                                 const proto::Schedule& schedule);
  base::Result<std::optional<proto::Schedule>> GetSchedule(const Context& ctx,
                                                           std::string_view user_id,
                                                           std::string_view schedule_id);
  // Puts back the task of a schedule that lost it; true when it was missing.
  base::Result<bool> AddMissingTask(const Context& ctx, std::string_view user_id,
                                    const proto::Schedule& schedule);
  // Its task stays in the schedule set; the deleted marker tells the worker to drop it.
  base::Status DeleteSchedule(const Context& ctx, std::string_view user_id,
                              std::string_view schedule_id);
  base::Status SetLastScheduleStates(const Context& ctx, std::string_view user_id,
                                     std::string_view schedule_id, const LastScheduleState& state);
  LastScheduleStatesRead GetLastScheduleStates(const Context& ctx, std::string_view user_id,
                                               std::string_view schedule_id);
  base::Status UpdateScheduleState(const Context& ctx, std::string_view user_id,
                                   std::string_view schedule_id, std::string_view message_id,
                                   proto::ScheduleState state);
  base::Result<bool> IsSchedulePaused(const Context& ctx, std::string_view user_id,
                                      std::string_view schedule_id);
  base::Status SetSchedulePaused(const Context& ctx, std::string_view user_id,
                                 std::string_view schedule_id, bool paused);
  base::Result<int64_t> LenSchedules(const Context& ctx, std::string_view user_id);
  base::Result<std::vector<proto::Schedule>> ListUserSchedules(const Context& ctx,
                                                               std::string_view user_id);
  // True when a deleted marker was removed.
  base::Result<bool> ClearDeletedScheduleRegistry(const Context& ctx, std::string_view user_id,
                                                  std::string_view schedule_id);

  // ---- waiters and notifications (waiters.cc) ----
  // Free functions over the user database's client (RedisClient()): see waiters.h.

  // ---- workflow runs (workflow_runs.cc) ----
  // Free functions over the user database's client (RedisClient()): see workflow_runs.h.

 private:
  Database() = default;

  // Set once by New; held by pointer so that this header needs only the record's declaration.
  std::shared_ptr<const proto::RedisConfig> redisConfig_;
  std::shared_ptr<Client> Client_;
  std::shared_ptr<events::EventLogger> EventLogger_;
  std::vector<std::shared_ptr<partition::Partition>> Partitions_;
  logging::Logger logger_;
  std::unique_ptr<RefusalLog> refusals_ = std::make_unique<RefusalLog>();
};

}  // namespace zolvex::database
