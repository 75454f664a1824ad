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

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/database/flow_control.h"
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

class Database {
 public:
  // Builds the partitions, then the event writer on the same client. Contacts no server.
  static std::shared_ptr<Database> New(proto::RedisConfig config, std::shared_ptr<Client> client,
                                       int64_t partitions_per_database, logging::Logger logger);
  ~Database();

  const std::string& DatabaseId() const { return redisConfig_.id(); }
  const proto::RedisConfig& RedisConfig() const { return redisConfig_; }
  Client& RedisClient() const { return *Client_; }
  const std::shared_ptr<Client>& SharedClient() const { return Client_; }
  events::EventLogger& EventLogger() const { return *EventLogger_; }
  const std::vector<std::shared_ptr<partition::Partition>>& Partitions() const {
    return Partitions_;
  }
  const logging::Logger& Logger() const { return logger_; }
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
  std::string GetRedisStats() const;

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

  // ---- ordered queue streams (queues.cc) ----

  // ---- bulk actions (bulk_actions.cc) ----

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

  proto::RedisConfig redisConfig_;
  std::shared_ptr<Client> Client_;
  std::shared_ptr<events::EventLogger> EventLogger_;
  std::vector<std::shared_ptr<partition::Partition>> Partitions_;
  logging::Logger logger_;
};

}  // namespace zolvex::database
