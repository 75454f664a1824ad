// The names of the service's keys in the key-value servers. Every component finds its data by
// key name alone, so these builders (and the scripts, which build some of the same names) are
// the one definition of the layout. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::ns {

inline constexpr std::string_view UsersKey = "zolvex:users";

// "zolvex:users:<user>:<parts...>"
std::string UserKey(std::string_view user, std::string_view part);

std::string RatePeriodKey(std::string_view user, std::string_view key);
std::string RateCountKey(std::string_view user, std::string_view key);
std::string RateMaxKey(std::string_view user, std::string_view key);
std::string RatePeriodStartKey(std::string_view user, std::string_view key);
std::string ParallelismMaxKey(std::string_view user, std::string_view key);
std::string ParallelismCountKey(std::string_view user, std::string_view key);
std::string FlowControlPausedStateKey(std::string_view user, std::string_view key);
std::string FlowControlPausedStatePrefix(std::string_view user);
std::string FlowControlRegistryKey(std::string_view user);
std::string FlowControlsWithWaitLists(std::string_view user);
std::string GlobalWaitersKey(std::string_view user);
std::string FlowControlWaitList(int64_t partition, std::string_view user, std::string_view key);
std::string TopicsKey(std::string_view user);
std::string UsageKey(std::string_view user);
std::string BandwidthKey(std::string_view user);
std::string WorkflowUsageKey(std::string_view user);
std::string WorkflowRunUsageKey(std::string_view user);
std::string UsageMetricsKey(std::string_view user);
std::string QueuesKey(std::string_view user);
// Stored name -> queue name of the deleted queues whose cancellation is not yet filed.
std::string DeletedQueuesKey(std::string_view user);
std::string OrderedQueueKey(std::string_view user, std::string_view queue_name);
std::string OrderedQueueKeyScanPrefix(std::string_view user);
std::string TelemetryKey(std::string_view user);
std::string ScheduleKey(std::string_view user, std::string_view schedule_id);
std::string ScheduleLastStatesKey(std::string_view user, std::string_view schedule_id,
                                  std::string_view field);
std::string SchedulePausedKey(std::string_view user, std::string_view schedule_id);
std::string ScheduleCountKey(std::string_view user);
std::string ScheduleDeletedRegistryKey(std::string_view user, std::string_view schedule_id);

// The flow-control key of the unbound wait list, and its fixed partition number.
inline constexpr std::string_view kUnboundFlowControlKey = "$";
inline constexpr int64_t kUnboundWaitListPartition = 51;
std::string UnboundWaitList(std::string_view user);

// Keys of the message databases.
std::string PartitionKey(int64_t partition);          // "zolvex:partition:%04d"
std::string PelKey(int64_t partition);                // "zolvex:pel:%04d"
std::string WakerKey(int64_t partition);              // "zolvex:waker:%04d"
std::string PartitionScheduleKey(int64_t partition);  // "zolvex:partition_schedule:%04d"
std::string PelScheduleKey(int64_t partition);        // "zolvex:pel_schedule:%04d"
inline constexpr std::string_view kGlobalWakerKey = "zolvex:waker:global";
inline constexpr std::string_view kAssertKey = "zolvex:assert";
inline constexpr std::string_view kWaitListPrefix = "zolvex:partition:waitlist:";
std::string MessageKey(std::string_view user, std::string_view message_id);
std::string CanceledMessageKey(std::string_view user, std::string_view message_id);
std::string DeduplicationKey(std::string_view user, std::string_view dedup_id);
std::string BulkActionKey(std::string_view user, std::string_view mode, std::string_view id);
std::string BulkActionProcessedKey(std::string_view user, std::string_view mode,
                                   std::string_view id);
std::string BulkActionCompletedAtKey(std::string_view user, std::string_view mode,
                                     std::string_view id);
std::string ActiveBulkActionKey(std::string_view user, std::string_view mode,
                                std::string_view kind);
std::string WorkflowRunKey(std::string_view user, std::string_view run_id);
std::string StepListKey(std::string_view user, std::string_view run_id);
std::string WaitersKey(std::string_view user, std::string_view event_id);
std::string NotificationsKey(std::string_view user, std::string_view run_id,
                             std::string_view event_id);
std::string EventsStreamKey(std::string_view user);          // "zolvex:%s:events"
std::string WorkflowEventsStreamKey(std::string_view user);  // "zolvex:%s:workflow-events"
std::string DlqStreamKey(std::string_view user);             // "zolvex:%s:dlq:failed"
std::string DlqRelationKey(std::string_view user, std::string_view id);
std::string DlqFailureCallbackKey(std::string_view user);

// Keys of the consensus database and the replicated caches.
inline constexpr std::string_view kPoolKey = "redis:pool";
inline constexpr std::string_view kClusterEventsKey = "cluster:events";
inline constexpr std::string_view kClusterNodesKey = "cluster:nodes";
inline constexpr std::string_view kBackgroundTasksKey = "cluster:background:tasks";
std::string ReplicatedCacheStreamKey(std::string_view cache);   // "zolvex:rc:stream:%s"
std::string ReplicatedCacheMarkersKey(std::string_view cache);  // "zolvex:rc:markers:%s"

struct WaitListKeyParts {
  std::string UserId;
  std::string Partition;
  bool OlderGlobalForm = false;
  std::string FlowControlKey;
};
// Splits a wait-list key found by a scan; refuses a key with too few parts.
base::Result<WaitListKeyParts> SplitWaitListKeyParts(std::string_view key);

}  // namespace zolvex::ns
