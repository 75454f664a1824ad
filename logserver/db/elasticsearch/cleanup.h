// Cleanup of the two in-progress indexes of the Elasticsearch event store: deletions for an
// operator's filter, and a periodic deletion of every document older than 15 days. A deletion
// is one asynchronous delete-by-query task that is started and not waited for; the started
// tasks are kept as a list of at most 100 records, newest first, in the consensus database
// ("events-server:index-cleanup:tasks").
//
// Thread safety: every operation of IndexCleanup may run from any thread; the periodic loop is
// one task. The settings are atomic values owned by the caller (the log server's manager) and
// are read when used; they must outlive the IndexCleanup.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"
#include "service/logging/logger.h"
#include "service/redisclient/client.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::db::elasticsearch {

using ::zolvex::util::context::Context;

inline constexpr const char kIndexCleanupTasksKey[] = "events-server:index-cleanup:tasks";
inline constexpr int64_t kIndexCleanupMaxAgeMs = 1296000000;  // 15 days

// Every member is optional; an empty list is an absent one.
struct EventIndexCleanupFilter {
  std::optional<int64_t> RequestsPerSecond;
  std::vector<std::string> UserId, MessageId, Url, TopicName, ScheduleId, QueueName, FlowControlKey,
      Label, CallerIp, Host, Path;
  std::optional<int64_t> FromDate, ToDate;  // Unix ms

  // Checks the rate and the dates, splits single comma-separated list values, and requires at
  // least one property besides the rate.
  base::Status Validate();
  // {"query": {"bool": {"filter": [...]}}}, one clause per given member; refuses nothing.
  boost::json::object Query() const;
  // From the JSON keys of the filter ("userId", "fromDate", ...); unknown keys are ignored.
  static base::Result<EventIndexCleanupFilter> FromJson(const boost::json::value& v);
};

struct WorkflowIndexCleanupFilter {
  std::optional<int64_t> RequestsPerSecond;
  std::vector<std::string> UserId, WorkflowRunId, WorkflowUrl;
  std::optional<int64_t> WorkflowCreatedAt;
  std::vector<std::string> FlowControlKey, Label, CallerIp, Host, Path;
  std::optional<int64_t> FromDate, ToDate;

  base::Status Validate();
  boost::json::object Query() const;
  static base::Result<WorkflowIndexCleanupFilter> FromJson(const boost::json::value& v);
};

// The record of one started cleanup.
struct IndexCleanupEntry {
  std::string TaskId;
  std::string Target;
  boost::json::object Query;
  boost::json::object ToJson() const;  // {"taskId", "target", "query"}
};

struct IndexCleanupSettings {
  const std::atomic<bool>* Enabled = nullptr;               // the periodic job's switch
  const std::atomic<int64_t>* FrequencyMs = nullptr;        // its period
  const std::atomic<int64_t>* RequestsPerSecond = nullptr;  // rate when a cleanup brings none
};

class IndexCleanup {
 public:
  // `client` may be null (the cleanups then fail with "elasticsearch not configured");
  // `prefix` is the store's name prefix, possibly empty.
  IndexCleanup(std::shared_ptr<const ::zolvex::elasticsearch::Client> client,
               std::shared_ptr<redis::Client> consensus, std::string prefix,
               IndexCleanupSettings settings, logging::Logger log);

  // Validates the filter and starts a deletion on prefix + "events_in_progress"; the task id.
  base::Result<std::string> EventIndexCleanup(const Context& ctx, EventIndexCleanupFilter f);
  // The same on prefix + "workflow_events_in_progress".
  base::Result<std::string> WorkflowIndexCleanup(const Context& ctx, WorkflowIndexCleanupFilter f);
  // Starts the deletion with the given rate, or else the current setting (0 sends none).
  base::Result<std::string> StartIndexCleanup(const Context& ctx, const std::string& target,
                                              const boost::json::object& body,
                                              std::optional<int64_t> rate);
  // Pushes the record and trims the list to 100 in one transaction; a failed transaction is
  // only logged ("failed to track index cleanup task").
  base::Status SaveIndexCleanupTask(const Context& ctx, const std::string& target,
                                    const std::string& task_id, const boost::json::object& body);
  // The records, newest first; a record that does not decode is logged and left out.
  base::Result<std::vector<IndexCleanupEntry>> ListIndexCleanupTasks(const Context& ctx);

  // Runs until ctx ends: every period, unless switched off or while any delete-by-query task
  // runs in the cluster, one pass. The first pass comes one period after the start.
  void PeriodicIndexCleanup(const Context& ctx);
  // One pass: both indexes, everything older than 15 days; failures are logged.
  void RunPeriodicIndexCleanup(const Context& ctx);

  const std::string& EventTarget() const { return event_target_; }
  const std::string& WorkflowTarget() const { return workflow_target_; }

 private:
  std::shared_ptr<const ::zolvex::elasticsearch::Client> client_;
  std::shared_ptr<redis::Client> consensus_;
  std::string event_target_, workflow_target_;
  IndexCleanupSettings settings_;
  logging::Logger log_;
};

}  // namespace zolvex::logserver::db::elasticsearch
