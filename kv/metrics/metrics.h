// The plain records in which one key-value server reports its state, and the checkpoints of
// its cumulative counters: Metrics with its client, ACL, command, store and persistence parts.
// Each part of the server fills its own record; PopulateDerivedFields computes the fields that
// follow from others (for checkpoints, which hold only the counters). Plain value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kv/shared/histogram/windowed.h"

namespace kv::metrics {

using shared::histogram::Summary;

// Client and connection figures. Used credits are egress plus ingress, kept apart for the day and
// the month: 30 in and 70 out give 100 used.
struct ClientMetrics {
  int64_t CurrentClientCount = 0;
  int64_t TotalClientCount = 0;
  int64_t IdleClientCount = 0;
  int64_t EvictedClientCount = 0;
  int64_t DailyFailedClientCount = 0;
  int64_t ProxyTLSTermCount = 0;
  int64_t TLSErrorCount = 0;
  int64_t RestConnCount = 0;
  int64_t LastConnCloseTimeSeconds = 0;
  uint64_t DailyIngressCredits = 0;
  uint64_t DailyEgressCredits = 0;
  uint64_t DailyUsedCredits = 0;  // derived
  uint64_t MonthlyIngressCredits = 0;
  uint64_t MonthlyEgressCredits = 0;
  uint64_t MonthlyUsedCredits = 0;  // derived
  int64_t UsedCreditsPerSecond = 0;
  uint64_t PipelineRequests = 0;
  uint64_t RestRequests = 0;
  uint64_t RestAuthFailures = 0;
  uint64_t OverSizeRequests = 0;
  uint64_t RestOverSizeRequests = 0;
  int64_t RequestsPerSecond = 0;
  uint64_t LastMaxResponseLatency = 0;
  Summary ServiceLatency;
  Summary ReadServiceLatency;
  Summary WriteServiceLatency;
  Summary SimpleServiceLatency;
  std::map<std::string, uint64_t> RestCommands;
  // Counts under two levels of string keys; reading with operator[] would insert missing entries
  // at either level.
  std::map<std::string, std::map<std::string, uint64_t>> RestTelemetry;

  // Overwrites both sums from the current inputs, so it can be repeated, and must be called again
  // after an input changes.
  void PopulateDerivedFields();
};

struct AclMetrics {
  int64_t Timestamp = 0;
  int64_t Count = 0;
  std::map<std::string, uint64_t> Logins;
};

// Figures of one script. The Avg fields are ordinary stored values here:
// CommandMetrics::PopulateDerivedFields does not go through LuaSha1Metrics, so whoever fills the
// record sets them as well.
struct LuaShaMetric {
  std::string Sha;
  std::string ScriptName;
  uint64_t Count = 0;
  uint64_t FailureCount = 0;
  uint64_t TimeoutCount = 0;
  uint64_t MemoryLimitCount = 0;
  uint64_t CommandCount = 0;
  uint64_t TotalDurationNs = 0;
  uint64_t MaxDurationNs = 0;
  uint64_t AvgDurationNs = 0;
  uint64_t CommandDurationNs = 0;
  uint64_t AvgCommandDurationNs = 0;
  uint64_t LuaDurationNs = 0;
  uint64_t AvgLuaDurationNs = 0;
  uint64_t TotalAllocatedBytes = 0;
  uint64_t MaxAllocatedBytes = 0;
  uint64_t AvgAllocatedBytes = 0;
};

struct SlowCommand {
  int64_t MinLatency = 0;  // nanoseconds
  int64_t MaxLatency = 0;
  int64_t Count = 0;
};

// Command counters, of which two are computed: reads are whatever was processed and not counted as
// a write. There is no monthly counterpart of the read count.
struct CommandMetrics {
  uint64_t DailyProcessedCommands = 0;
  uint64_t DailyWriteCommands = 0;
  // Processed minus written for the day, so a command that is neither a plain read nor counted as
  // a write still lands here.
  uint64_t DailyReadCommands = 0;  // derived
  uint64_t DailyWeightedCommands = 0;
  uint64_t MonthlyProcessedCommands = 0;
  uint64_t TotalProcessedCommands = 0;
  uint64_t TotalUnknownCommands = 0;
  // Derived from TotalProcessedCommands and WriteCommands, not from the daily pair; both inputs
  // have to cover the same period.
  uint64_t ReadCommands = 0;  // derived
  uint64_t WriteCommands = 0;
  uint64_t ScriptCommands = 0;
  uint64_t PublishCommands = 0;
  uint64_t MonitoredCommands = 0;
  uint64_t KeyspaceNotifications = 0;
  uint64_t SubscribeCommands = 0;
  uint64_t SearchQueryCommands = 0;
  uint64_t ThrottledCommands = 0;
  uint64_t TotalHits = 0;
  uint64_t TotalMisses = 0;
  uint64_t NonQuotaCommands = 0;
  uint64_t MonthlyConsoleCommands = 0;
  uint64_t AuthFailures = 0;
  uint64_t LuaTimeouts = 0;
  std::vector<LuaShaMetric> LuaSha1Metrics;
  uint64_t LuaTotalCommands = 0;
  uint64_t LuaShaCount = 0;
  uint64_t LuaCreditsExceeds = 0;
  int64_t LuaTimeRemaining = 0;
  int32_t BlockedCommands = 0;
  int32_t BlockedOnKeys = 0;
  int32_t SubscriberCount = 0;
  int32_t MonitorCount = 0;
  uint32_t ScanStateSize = 0;
  uint32_t OverSizeEntryAccesses = 0;
  Summary WaitLatency;
  Summary CommandLatency;
  Summary LuaLatency;
  std::map<std::string, uint64_t> CommandSamples;
  std::map<std::string, SlowCommand> SlowCommands;

  void PopulateDerivedFields();
};

// State of the entries held in memory. The average is MemoryUsage over EntryCount, rounded down:
// 1000 bytes in 3 entries give 333.
struct StoreMetrics {
  int64_t EntryCount = 0;
  uint64_t MemoryUsage = 0;
  // 0 when EntryCount is zero or negative; the check comes before the cast to unsigned, which
  // would turn a negative count into a huge divisor.
  int64_t AverageEntrySize = 0;  // derived
  uint64_t ExpiredEntryCount = 0;
  uint64_t ExpiredFieldCount = 0;
  uint64_t EvictedEntryCount = 0;
  uint64_t IdledEntryCount = 0;
  int64_t StringEntries = 0;
  int64_t ListEntries = 0;
  int64_t SetEntries = 0;
  int64_t SortedSetEntries = 0;
  int64_t HashEntries = 0;
  int64_t StreamEntries = 0;
  int64_t SearchEntries = 0;
  int64_t JsonEntries = 0;
  uint64_t IndexWrites = 0;
  int64_t IndexCount = 0;
  int64_t ExpirationSamples = 0;

  void PopulateDerivedFields();
};

struct Compactions {
  int64_t Running = 0;
  int64_t Completed = 0;
  int64_t DurationMs = 0;
  uint64_t InputMB = 0;
  uint64_t OutputMB = 0;
};

// State of the persistent store. Its average entry size comes from TotalDataSize, not from
// DiskUsage, so the two sizes are not interchangeable.
struct PersistenceMetrics {
  int64_t EntryCount = 0;
  int64_t DiskUsage = 0;
  uint64_t TotalDataSize = 0;
  uint64_t EnqueueSequence = 0;
  uint64_t WriteSequence = 0;
  // 0 for an empty store; otherwise the quotient rounded down.
  int64_t AverageEntrySize = 0;  // derived
  int64_t LoadedEntryCount = 0;
  int64_t StoredEntryCount = 0;
  int64_t DeletedEntryCount = 0;
  int64_t ExpiredEntryCount = 0;
  int64_t EvictedEntryCount = 0;
  int64_t ExpiredFieldCount = 0;
  int64_t PendingEntryCount = 0;
  int64_t PendingEntryMemory = 0;
  uint64_t DailyReadBytes = 0;
  uint64_t DailyWrittenBytes = 0;
  uint64_t MonthlyReadBytes = 0;
  uint64_t MonthlyWrittenBytes = 0;
  uint64_t UpdateQueueSeq = 0;
  int64_t UpdateQueueLen = 0;
  int64_t UpdateQueueSize = 0;
  uint64_t LastMaxQueueLatency = 0;
  int64_t ExpirationSamples = 0;
  int64_t EvictionSamples = 0;
  Summary LoadLatency;
  Summary WriteLatency;
  // The type is qualified because the field has the same name, which hides the type inside this
  // struct.
  metrics::Compactions Compactions;

  void PopulateDerivedFields();
};

inline constexpr const char* kStatusIdle = "Idle";
inline constexpr const char* kStatusActive = "Active";

// One report of a server, put together from the records above. Copying it copies the maps and
// vectors too, so a copy does not change with the original.
struct Metrics {
  // Without an explicit value this is the clock's epoch, not the current time.
  std::chrono::system_clock::time_point Timestamp;
  std::string Status;  // "Idle", "Active", empty in a checkpoint
  ClientMetrics Clients;
  AclMetrics ACL;
  CommandMetrics Commands;
  StoreMetrics InMemory;
  PersistenceMetrics Persistence;

  // Covers clients, commands, persistence and the in-memory store; ACL has no computed fields.
  // Call it after the parts are filled, since it reads their counters as they stand.
  void PopulateDerivedFields();
};

// The network server's latency report.
struct LatencyHistograms {
  Summary LastTenMinutes;
  Summary LastTenMinutesReads;
  Summary LastTenMinutesWrites;
  Summary LastTenMinutesSimple;
};

}  // namespace kv::metrics
