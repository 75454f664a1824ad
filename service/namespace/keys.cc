/*
 * Builds the names under which the service's data lives in the key-value servers, and takes
 * wait-list names apart again. Most builders go through PerUser, which starts with UsersKey and
 * the user; the event and dlq names go through Join and put the user right after "zolvex";
 * partition numbers are written by Pad4. Colons inside a user, key or id are copied as they are.
 * The literals are the stored layout: after a change to one, data under the former name is no
 * longer found.
 */
#include "service/namespace/keys.h"

#include <cstdio>
#include <vector>

namespace zolvex::ns {

namespace {
// Puts nothing between the parts, so callers write their own colons. Each part must convert to
// std::string_view; a number has to go through Pad4 first.
template <typename... T>
std::string Cat(const T&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}
// Pads with zeros to at least four characters, so the names of partitions 0 to 9999 sort as text
// in number order: 3 gives "0003". A longer number is not cut: 12345 stays "12345".
std::string Pad4(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(n));
  return buf;
}
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // Nothing written yet means no colon, so the result never starts with a separator. An empty
    // part in the middle keeps its colons: "zolvex", "", "events" gives "zolvex::events".
    if (!out.empty()) out.push_back(':');
    out.append(p);
  }
  return out;
}
std::string PerUser(std::string_view user, std::initializer_list<std::string_view> parts) {
  std::string out = Cat(UsersKey, ":", user);
  for (std::string_view p : parts) out.append(":").append(p);
  return out;
}
}  // namespace

std::string UserKey(std::string_view user, std::string_view part) { return PerUser(user, {part}); }

// Cat's temporary string lives until the end of the full expression, so the view in the list stays
// valid while PerUser copies it. Holding such a list in a variable first would leave the view
// dangling.
std::string RatePeriodKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("ratePeriod:", k)});
}
std::string RateCountKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("rateCount:", k)});
}
std::string RateMaxKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("rateMax:", k)});
}
std::string RatePeriodStartKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("ratePeriodStart:", k)});
}
std::string ParallelismMaxKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("parallelismMax:", k)});
}
std::string ParallelismCountKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("parallelismCount:", k)});
}
std::string FlowControlPausedStateKey(std::string_view u, std::string_view k) {
  return PerUser(u, {Cat("flowPaused:", k)});
}
// The part brings its own final colon, so that this text plus a key equals
// FlowControlPausedStateKey.
std::string FlowControlPausedStatePrefix(std::string_view u) { return PerUser(u, {"flowPaused:"}); }
std::string FlowControlRegistryKey(std::string_view u) {
  return PerUser(u, {"flowControlRegistry"});
}
std::string FlowControlsWithWaitLists(std::string_view u) { return PerUser(u, {"waitlists"}); }
std::string GlobalWaitersKey(std::string_view u) { return PerUser(u, {"globalWaiters"}); }
// kWaitListPrefix already ends in a colon, so none is added before the number.
// SplitWaitListKeyParts reads the parts by position, so a change of their order here must be made
// there too.
std::string FlowControlWaitList(int64_t partition, std::string_view u, std::string_view k) {
  return Cat(kWaitListPrefix, Pad4(partition), ":", u, ":", k);
}
std::string UnboundWaitList(std::string_view u) {
  return FlowControlWaitList(kUnboundWaitListPartition, u, kUnboundFlowControlKey);
}
std::string TopicsKey(std::string_view u) { return PerUser(u, {"topics"}); }
std::string UsageKey(std::string_view u) { return PerUser(u, {"usage"}); }
std::string BandwidthKey(std::string_view u) { return PerUser(u, {"bandwith"}); }
std::string WorkflowUsageKey(std::string_view u) { return PerUser(u, {"workflowUsage"}); }
std::string WorkflowRunUsageKey(std::string_view u) { return PerUser(u, {"workflowRun"}); }
std::string UsageMetricsKey(std::string_view u) { return PerUser(u, {"usageMetrics"}); }
std::string QueuesKey(std::string_view u) { return PerUser(u, {"queues"}); }
std::string DeletedQueuesKey(std::string_view u) { return PerUser(u, {"deletedQueues"}); }
std::string OrderedQueueKey(std::string_view u, std::string_view q) {
  return PerUser(u, {"queues", "ordered", q});
}
// The added colon makes this prefix plus a queue name equal to OrderedQueueKey, so what follows
// the prefix in a scanned key is the queue name.
std::string OrderedQueueKeyScanPrefix(std::string_view u) {
  return PerUser(u, {"queues", "ordered"}) + ":";
}
std::string TelemetryKey(std::string_view u) { return PerUser(u, {"telemetry"}); }
// The extra "schedule" part keeps ids apart from the sibling names: an id of "count" gives
// "schedules:schedule:count", not the key of ScheduleCountKey.
std::string ScheduleKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"schedules", "schedule", id});
}
std::string ScheduleLastStatesKey(std::string_view u, std::string_view id, std::string_view field) {
  return PerUser(u, {"schedules", "states", id, "field", field});
}
std::string SchedulePausedKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"schedules", "paused", id});
}
std::string ScheduleCountKey(std::string_view u) { return PerUser(u, {"schedules", "count"}); }
std::string ScheduleDeletedRegistryKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"schedules", "deleted", id});
}

std::string PartitionKey(int64_t p) { return "zolvex:partition:" + Pad4(p); }
std::string PelKey(int64_t p) { return "zolvex:pel:" + Pad4(p); }
std::string WakerKey(int64_t p) { return "zolvex:waker:" + Pad4(p); }
std::string PartitionScheduleKey(int64_t p) { return "zolvex:partition_schedule:" + Pad4(p); }
std::string PelScheduleKey(int64_t p) { return "zolvex:pel_schedule:" + Pad4(p); }

std::string MessageKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"messages", id});
}
std::string CanceledMessageKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"canceledMessages", id});
}
std::string DeduplicationKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"deduplication", id});
}
std::string BulkActionKey(std::string_view u, std::string_view mode, std::string_view id) {
  return PerUser(u, {"bulkAction", mode, id});
}
std::string BulkActionProcessedKey(std::string_view u, std::string_view mode, std::string_view id) {
  return PerUser(u, {"bulkActionProcessed", mode, id});
}
std::string BulkActionCompletedAtKey(std::string_view u, std::string_view mode,
                                     std::string_view id) {
  return PerUser(u, {"bulkActionCompletedAt", mode, id});
}
std::string ActiveBulkActionKey(std::string_view u, std::string_view mode, std::string_view kind) {
  return PerUser(u, {"activeBulkAction", mode, kind});
}
std::string WorkflowRunKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"workflowRuns", id});
}
std::string StepListKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"stepList", id});
}
std::string WaitersKey(std::string_view u, std::string_view id) {
  return PerUser(u, {"waiters", id});
}
std::string NotificationsKey(std::string_view u, std::string_view run, std::string_view event) {
  return PerUser(u, {"notifications", run, event});
}
std::string EventsStreamKey(std::string_view u) { return Join({"zolvex", u, "events"}); }
std::string WorkflowEventsStreamKey(std::string_view u) {
  return Join({"zolvex", u, "workflow-events"});
}
std::string DlqStreamKey(std::string_view u) { return Join({"zolvex", u, "dlq", "failed"}); }
std::string DlqRelationKey(std::string_view u, std::string_view id) {
  return Join({"zolvex", u, "dlq", "relationPerEntry", id});
}
std::string DlqFailureCallbackKey(std::string_view u) {
  return Join({"zolvex", u, "dlq", "failureCallback"});
}
std::string ReplicatedCacheStreamKey(std::string_view c) { return Cat("zolvex:rc:stream:", c); }
std::string ReplicatedCacheMarkersKey(std::string_view c) { return Cat("zolvex:rc:markers:", c); }

// Cuts at every colon and reads by index: 3 is the partition, 4 the user, 5 the flow-control key.
// Parts 0 to 2 are not compared with kWaitListPrefix, so pass only keys found under it. The result
// holds copies and does not depend on the key's storage.
base::Result<WaitListKeyParts> SplitWaitListKeyParts(std::string_view key) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = key.find(':', start);
    parts.push_back(key.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 5) return base::Error("not a wait list key: " + std::string(key));
  WaitListKeyParts out;
  out.UserId = std::string(parts[4]);
  out.Partition = std::string(parts[3]);
  std::string_view part = parts[3];
  // The length test comes first because size() is unsigned and the subtraction would wrap for a
  // short part. In this form, such as "0003global", Partition keeps the suffix and FlowControlKey
  // stays empty.
  if (part.size() >= 6 && part.substr(part.size() - 6) == "global") {
    out.OlderGlobalForm = true;
    return out;
  }
  // Only now is a sixth part required, since the form handled above is complete with five.
  if (parts.size() < 6) return base::Error("not a wait list key: " + std::string(key));
  out.FlowControlKey = std::string(parts[5]);
  return out;
}

}  // namespace zolvex::ns
