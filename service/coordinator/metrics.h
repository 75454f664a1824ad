// The node and user reports of the coordinator, as the admin API serves them: Metrics (what the
// node runs: cluster, pool, partitions, consumers, key-value client pools, background worker,
// DLQ, and in the detailed form every active user) and UserMetrics (one user's consumption).
// Both render as JSON objects with the keys in field order, and as the Prometheus text
// exposition format (version 0.0.4) for scrapers.
//
// The records are plain values: build one on one thread, then share it read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/coordinator/placement.h"
#include "service/metrics/histogram/windowed_histogram.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"

namespace zolvex::coordinator {

using metrics::histogram::Histograms;

struct ClusterMetric {
  std::string Id;
  int64_t StartedAt = 0;
  int64_t LastHeartbeat = 0;
  bool Local = false;
};

struct DatabaseMetrics {
  proto::RedisConfig RedisConfig;  // the url's password masked
  int AssignedUserCount = 0;
};

struct PartitionsMetric {
  double AveragePartitionSize = 0;
  uint64_t WorkerCount = 0;
  int AvailablePermits = 0;
  Histograms LatencyHistogram;
  Histograms SleepHistogram;
};

struct ConsumersMetrics {
  int HibernatedQueueCount = 0;
  int ConsumerGroupCount = 0;
  int OrderedConsumerGroupCount = 0;
  int ConsumerCount = 0;
  Histograms LatencyHistogram;
};

struct RedisClientMetrics {
  uint32_t PoolHits = 0, PoolMisses = 0, PoolTimeouts = 0;
  int PoolMaxSize = 0;
  uint32_t PoolTotalConns = 0, PoolIdleConns = 0, PoolStaleConns = 0;
};

struct GlobalParallelismMetric {
  int64_t ParallelismMax = 0;
  int64_t ParallelismCount = 0;
};

struct UserMetrics {
  bool Found = false;
  int64_t DailyUsed = 0;
  int64_t DailyCanceledMessageCount = 0;
  int64_t DailyDeliveredMessageCount = 0;
  int64_t DailyErrorMessageCount = 0;
  int64_t DailyRetryMessageCount = 0;
  int64_t DailyFailedMessageCount = 0;
  int64_t DailyBandwidthUsed = 0;
  int64_t DailyUsedWorkflow = 0;
  int64_t DailyWorkflowRun = 0;
  std::map<std::string, std::map<std::string, int64_t>> DailyWorkflowRunPerUrl;
  int64_t DailyRunCanceledCount = 0;
  int64_t DailyRunSuccessCount = 0;
  int64_t DailyRunFailedCount = 0;
  int TopicCount = 0;
  int EndpointCount = 0;
  int ScheduleCount = 0;
  int QueueCount = 0;
  int HibernatedQueueCount = 0;
  int ConsumerGroupCount = 0;
  int OrderedConsumerGroupCount = 0;
  int ConsumerCount = 0;
  int64_t EventsStreamSize = 0;
  int64_t WorkflowEventsStreamSize = 0;
  int64_t DlqMessageCount = 0;
  std::optional<std::map<std::string, uint64_t>> Telemetry;  // null when absent
  GlobalParallelismMetric GlobalParallelism;
  int64_t DailyReadBytes = 0;
  int ScheduleCountActual = 0;

  // Copies the four per-node consumer figures.
  void SetConsumerCounts(const ConsumerCountMetric& c);
};

struct Metrics {
  int64_t Timestamp = 0;
  int TotalUserCount = 0;
  int ActiveUserCount = 0;
  int TotalTopics = 0;
  int TotalEndpoints = 0;
  int TotalSchedules = 0;
  int TotalQueues = 0;
  int64_t TotalDailyRequest = 0;
  int64_t TotalDailyWorkflowRequest = 0;
  int64_t TotalDailyWorkflowRun = 0;
  int64_t TotalDailyBandwidthUsed = 0;
  int64_t BackgroundWorkerTasksSize = 0;
  int BackgroundWorkerInFlight = 0;
  int BackgroundWorkerLimit = 0;
  bool BackgroundWorkerRunning = false;
  bool BackgroundWorkerRestart = false;
  std::map<std::string, ClusterMetric> Cluster;
  std::map<std::string, UserMetrics> Users;
  std::map<std::string, DatabaseMetrics> Pool;
  PartitionsMetric Partitions;
  ConsumersMetrics Consumers;
  std::map<std::string, RedisClientMetrics> ClientStats;
  std::optional<std::map<std::string, std::map<std::string, uint64_t>>> Telemetry;
  // The DLQ's own report: its append-latency histogram when it measures one.
  std::optional<Histograms> DlqLatencyHistogram;
};

std::string ToJson(const UserMetrics& m);
std::string ToJson(const Metrics& m);

// Prometheus text: the node's figures labelled {node="<id>"}, each user's {user="<id>"}.
std::string ToPrometheus(const Metrics& m, const std::string& node_id);
std::string ToPrometheus(const UserMetrics& m, const std::string& user_id);

}  // namespace zolvex::coordinator
