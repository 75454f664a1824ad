// The two renderings of the reports: JSON with the keys in field order (absent keys as the
// report's rules say) and the Prometheus text exposition format.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <functional>
#include <vector>

#include "service/coordinator/metrics.h"
#include "service/metrics/histogram/histogram_json.h"
#include "service/proto/pool.pb.h"

namespace zolvex::coordinator {
namespace {

namespace json = boost::json;
using metrics::histogram::HistogramSummary;

// Turns finished reports into text, either as JSON or in the Prometheus format. The JSON side
// builds object trees that keep the order of insertion, so the order of the statements is the
// order of the output. Keys written through PutIfNonZero are missing when the value is 0, and a
// reader has to take their absence as 0. The Prometheus side feeds samples into an Exposition,
// which groups them by family and prints them at the end. The renderers for one user serve both
// the user report and each user within the node report.
void PutIfNonZero(json::object& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

// Fields with their default value are left out. The url is written as it stands, so the
// credentials must be masked before the report gets here, as GetMetrics does.
json::object ConfigJson(const proto::RedisConfig& c) {
  json::object o;
  if (!c.id().empty()) o["id"] = c.id();
  if (!c.url().empty()) o["url"] = c.url();
  if (c.state() != 0) o["state"] = static_cast<int64_t>(c.state());
  return o;
}

// Keeps two cases apart: an absent map gives null, an empty one gives an empty object.
json::value CountsJson(const std::optional<std::map<std::string, uint64_t>>& m) {
  if (!m.has_value()) return nullptr;
  json::object o;
  for (const auto& [k, v] : *m) o[k] = v;
  return o;
}

json::object UserJson(const UserMetrics& m) {
  json::object o;
  o["found"] = m.Found;
  o["dailyUsed"] = m.DailyUsed;
  PutIfNonZero(o, "dailyCanceledMessageCount", m.DailyCanceledMessageCount);
  PutIfNonZero(o, "dailyDeliveredMessageCount", m.DailyDeliveredMessageCount);
  PutIfNonZero(o, "dailyErrorMessageCount", m.DailyErrorMessageCount);
  PutIfNonZero(o, "dailyRetryMessageCount", m.DailyRetryMessageCount);
  PutIfNonZero(o, "dailyFailedMessageCount", m.DailyFailedMessageCount);
  PutIfNonZero(o, "dailyBandwidthUsed", m.DailyBandwidthUsed);
  PutIfNonZero(o, "dailyUsedWorkflow", m.DailyUsedWorkflow);
  PutIfNonZero(o, "dailyWorkflowRun", m.DailyWorkflowRun);
  if (!m.DailyWorkflowRunPerUrl.empty()) {
    // One inner object of counts per url. The whole key is left out when no url has counts.
    json::object per;
    for (const auto& [url, counts] : m.DailyWorkflowRunPerUrl) {
      json::object c;
      for (const auto& [k, v] : counts) c[k] = v;
      per[url] = std::move(c);
    }
    o["dailyWorkflowRunPerUrl"] = std::move(per);
  }
  // These three keys say "Message", but the values are counts of workflow runs.
  PutIfNonZero(o, "dailyRunCanceledMessageCount", m.DailyRunCanceledCount);
  PutIfNonZero(o, "dailyRunSuccessMessageCount", m.DailyRunSuccessCount);
  PutIfNonZero(o, "dailyRunFailedMessageCount", m.DailyRunFailedCount);
  o["topicCount"] = m.TopicCount;
  o["endpointCount"] = m.EndpointCount;
  o["scheduleCount"] = m.ScheduleCount;
  o["queueCount"] = m.QueueCount;
  o["hibernatedQueueCount"] = m.HibernatedQueueCount;
  o["consumerGroupCount"] = m.ConsumerGroupCount;
  o["orderedConsumerGroupCount"] = m.OrderedConsumerGroupCount;
  o["consumerCount"] = m.ConsumerCount;
  PutIfNonZero(o, "eventsSize", m.EventsStreamSize);
  PutIfNonZero(o, "workflowEventsSize", m.WorkflowEventsStreamSize);
  PutIfNonZero(o, "dlqMessageCount", m.DlqMessageCount);
  o["telemetry"] = CountsJson(m.Telemetry);
  // Written even when both values are 0, as in the report of a single user, which does not fill
  // them.
  o["globalParallelism"] = json::object{{"parallelismMax", m.GlobalParallelism.ParallelismMax},
                                        {"parallelismCount", m.GlobalParallelism.ParallelismCount}};
  PutIfNonZero(o, "dailyReadBytes", m.DailyReadBytes);
  PutIfNonZero(o, "scheduleCountActual", m.ScheduleCountActual);
  return o;
}

// In the plain report the user totals appear as 0, while "activeUserCount" and "users" are missing
// altogether. A reader can't tell a plain report from a detailed one without active users by these
// keys.
json::object MetricsJson(const Metrics& m) {
  json::object o;
  o["timestamp"] = m.Timestamp;
  o["totalUserCount"] = m.TotalUserCount;
  PutIfNonZero(o, "activeUserCount", m.ActiveUserCount);
  o["totalTopics"] = m.TotalTopics;
  o["totalEndpoints"] = m.TotalEndpoints;
  o["totalSchedules"] = m.TotalSchedules;
  o["totalQueues"] = m.TotalQueues;
  o["totalDailyRequest"] = m.TotalDailyRequest;
  o["totalDailyWorkflowRequest"] = m.TotalDailyWorkflowRequest;
  o["totalDailyWorkflowRun"] = m.TotalDailyWorkflowRun;
  o["totalDailyBandwidthUsed"] = m.TotalDailyBandwidthUsed;
  o["backgroundWorkerTasksSize"] = m.BackgroundWorkerTasksSize;
  o["backgroundWorkerInFlight"] = m.BackgroundWorkerInFlight;
  o["backgroundWorkerGoroutineLimit"] = m.BackgroundWorkerLimit;
  o["backgroundWorkerRunning"] = m.BackgroundWorkerRunning;
  o["backgroundWorkerRestarting"] = m.BackgroundWorkerRestart;
  json::object cluster;
  for (const auto& [id, n] : m.Cluster) {
    cluster[id] = json::object{{"id", n.Id},
                               {"startedAt", n.StartedAt},
                               {"lastHeartbeat", n.LastHeartbeat},
                               {"local", n.Local}};
  }
  // Written even when empty, unlike "users" below, so readers can rely on the key.
  o["cluster"] = std::move(cluster);
  if (!m.Users.empty()) {
    json::object users;
    for (const auto& [id, u] : m.Users) users[id] = UserJson(u);
    o["users"] = std::move(users);
  }
  json::object pool;
  for (const auto& [id, d] : m.Pool) {
    json::object e{{"redisConfig", ConfigJson(d.RedisConfig)}};
    // Missing both for a database without active users and for each database in the plain report.
    PutIfNonZero(e, "assignedUserCount", d.AssignedUserCount);
    pool[id] = std::move(e);
  }
  o["pool"] = std::move(pool);
  // The inner "partitions" object is always empty, here and under "consumers". The average is 0 in
  // the plain report, where partition sizes are not read.
  o["partitions"] =
      json::object{{"averagePartitionSize", m.Partitions.AveragePartitionSize},
                   {"workerCount", m.Partitions.WorkerCount},
                   {"availablePermits", m.Partitions.AvailablePermits},
                   {"partitions", json::object{}},
                   {"latencyHistogram", metrics::histogram::ToJson(m.Partitions.LatencyHistogram)},
                   {"sleepHistogram", metrics::histogram::ToJson(m.Partitions.SleepHistogram)}};
  o["consumers"] =
      json::object{{"hibernatedQueueCount", m.Consumers.HibernatedQueueCount},
                   {"consumerGroupCount", m.Consumers.ConsumerGroupCount},
                   {"orderedConsumerGroupCount", m.Consumers.OrderedConsumerGroupCount},
                   {"consumerCount", m.Consumers.ConsumerCount},
                   {"partitions", json::object{}},
                   {"latencyHistogram", metrics::histogram::ToJson(m.Consumers.LatencyHistogram)}};
  json::object stats;
  for (const auto& [name, s] : m.ClientStats) {
    stats[name] = json::object{{"poolHits", s.PoolHits},
                               {"poolMisses", s.PoolMisses},
                               {"poolTimeouts", s.PoolTimeouts},
                               {"poolMaxSize", s.PoolMaxSize},
                               {"poolTotalConns", s.PoolTotalConns},
                               {"poolIdleConns", s.PoolIdleConns},
                               {"poolStaleConns", s.PoolStaleConns}};
  }
  o["redisClientStats"] = std::move(stats);
  // Null means that no telemetry was summarized, as in the plain report; an empty object means
  // that the summary had no entries.
  if (m.Telemetry.has_value()) {
    json::object t;
    for (const auto& [cat, counts] : *m.Telemetry) {
      json::object c;
      for (const auto& [k, v] : counts) c[k] = v;
      t[cat] = std::move(c);
    }
    o["telemetry"] = std::move(t);
  } else {
    o["telemetry"] = nullptr;
  }
  o["httpServer"] = nullptr;
  // Stays an empty object when the node has no DLQ or the DLQ measures no latency, so the key
  // itself is always there.
  json::object dlq;
  if (m.DlqLatencyHistogram.has_value()) {
    dlq["latencyHistogram"] = metrics::histogram::ToJson(*m.DlqLatencyHistogram);
  }
  o["dlqMetrics"] = std::move(dlq);
  return o;
}

// ---- Prometheus text exposition ----

std::string EscapeLabel(std::string_view v) {
  // Backslash, double quote and newline are the characters the format wants escaped in a label
  // value. A raw newline in a user id would end the sample line early, and a raw quote would end
  // the value. Each input character is looked at once, so the backslashes added here are not
  // escaped again: a"b becomes a\"b.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// NaN and the infinities are handled first, because converting them to an integer is undefined.
// Whole numbers below 1e15 are printed as integers, so 42 gives "42" and a Unix time in
// milliseconds keeps all its digits. Other values get 17 significant digits, enough to read back
// the same double: 2.5 gives "2.5", while 0.1 gives "0.10000000000000001".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  // The longest result has 24 characters: a sign, 17 digits, a point and an exponent such as
  // e-308. With the closing zero it fits into 32 bytes.
  char buf[32];
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Collects samples by family, so that every family is written once with its HELP and TYPE
// lines and all its samples together, as the format requires.
class Exposition {
 public:
  // The type and help of a family come from the first call with its name; later calls only add
  // samples, so they must pass the same ones. The suffix goes into the sample's name but not into
  // the lookup, which keeps "_sum" and "_count" in the family of their summary.
  void Add(const std::string& name, const char* type, const char* help, const Labels& labels,
           double value, const std::string& suffix = "") {
    auto it = index_.find(name);
    if (it == index_.end()) {
      it = index_.emplace(name, families_.size()).first;
      families_.push_back(Family{name, type, help, {}});
    }
    // A finished line looks like zolvex_node_users{node="a"} 42, and without labels the braces are
    // left out.
    std::string line = name + suffix;
    if (!labels.empty()) {
      line += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) line += ',';
        line += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + '"';
      }
      line += '}';
    }
    line += ' ' + FormatValue(value) + '\n';
    families_[it->second].samples += line;
  }
  // Gauges may fall as well as rise, as the number of running handlers does. The value passes
  // through a double, so integers beyond 2^53 can lose their last digits.
  void Gauge(const std::string& name, const char* help, const Labels& labels, double value) {
    Add(name, "gauge", help, labels, value);
  }
  // A summary of the last ten minutes of a histogram (nanoseconds).
  void Summary(const std::string& name, const char* help, const Labels& labels,
               const HistogramSummary& s) {
    const std::pair<const char*, int64_t> qs[] = {
        {"0.25", s.P25}, {"0.5", s.P50},     {"0.75", s.P75},     {"0.9", s.P90},
        {"0.99", s.P99}, {"0.999", s.P99_9}, {"0.9999", s.P99_99}};
    // The quantile goes into a copy of the labels, since the sum and count below must not carry
    // it.
    for (const auto& [q, v] : qs) {
      Labels l = labels;
      l.emplace_back("quantile", q);
      Add(name, "summary", help, l, static_cast<double>(v));
    }
    // The sum is rebuilt from the mean: a mean of 200 over 5 samples gives 1000. It is as exact as
    // the mean is, and the multiplication is done in double, so it can't overflow a 64-bit
    // integer. Sum and count cover the same window as the quantiles, so they can fall from one
    // scrape to the next.
    Add(name, "summary", help, labels, static_cast<double>(s.Mean) * s.Count, "_sum");
    Add(name, "summary", help, labels, static_cast<double>(s.Count), "_count");
  }
  // Families come out in the order of their first sample. None is printed without samples, because
  // Add creates a family only when it has a line to put in it.
  std::string Text() const {
    std::string out;
    for (const Family& f : families_) {
      out += "# HELP " + f.name + ' ' + f.help + '\n';
      out += "# TYPE " + f.name + ' ' + f.type + '\n';
      out += f.samples;
    }
    return out;
  }

 private:
  struct Family {
    std::string name;
    // Type and help are kept as pointers and not copied, so callers must pass text that outlives
    // the Exposition, such as string literals.
    const char* type;
    const char* help;
    // The finished sample lines, each with its newline, so Text can append them unchanged.
    std::string samples;
  };
  std::vector<Family> families_;
  // Maps a family name to its position in families_. Positions stay valid when the vector grows
  // and moves its elements; pointers would not.
  std::map<std::string, size_t> index_;
};

// The caller's labels tell the users apart: {user} in the report of one user, {node, user} in the
// node report. There it runs once per user with the same family names, and relies on Exposition to
// gather the samples under one header. Zeros are written here, unlike in the JSON, so a series
// does not vanish when its value drops to 0.
void UserFamilies(Exposition& e, const UserMetrics& m, const Labels& l) {
  const std::string p = "zolvex_user_";
  e.Gauge(p + "found", "Whether the user exists.", l, m.Found ? 1 : 0);
  e.Gauge(p + "daily_requests", "Requests today.", l, m.DailyUsed);
  e.Gauge(p + "daily_canceled_messages", "Messages canceled today.", l,
          m.DailyCanceledMessageCount);
  e.Gauge(p + "daily_delivered_messages", "Messages delivered today.", l,
          m.DailyDeliveredMessageCount);
  e.Gauge(p + "daily_error_messages", "Failed delivery attempts today.", l,
          m.DailyErrorMessageCount);
  e.Gauge(p + "daily_retry_messages", "Retries scheduled today.", l, m.DailyRetryMessageCount);
  e.Gauge(p + "daily_failed_messages", "Messages that failed for good today.", l,
          m.DailyFailedMessageCount);
  e.Gauge(p + "daily_bandwidth_bytes", "Bytes published today.", l, m.DailyBandwidthUsed);
  e.Gauge(p + "daily_workflow_requests", "Workflow requests today.", l, m.DailyUsedWorkflow);
  e.Gauge(p + "daily_workflow_runs", "Workflow runs started today.", l, m.DailyWorkflowRun);
  e.Gauge(p + "daily_run_canceled", "Workflow runs canceled today.", l, m.DailyRunCanceledCount);
  e.Gauge(p + "daily_run_success", "Workflow runs succeeded today.", l, m.DailyRunSuccessCount);
  e.Gauge(p + "daily_run_failed", "Workflow runs failed today.", l, m.DailyRunFailedCount);
  e.Gauge(p + "url_groups", "URL groups.", l, m.TopicCount);
  e.Gauge(p + "endpoints", "Endpoints of all URL groups.", l, m.EndpointCount);
  e.Gauge(p + "schedules", "Schedules by the usage record.", l, m.ScheduleCount);
  e.Gauge(p + "queues", "Queues.", l, m.QueueCount);
  e.Gauge(p + "hibernated_queues", "Queues of the user hibernating on this node.", l,
          m.HibernatedQueueCount);
  e.Gauge(p + "consumer_groups", "Queues of the user supervised on this node.", l,
          m.ConsumerGroupCount);
  e.Gauge(p + "ordered_consumer_groups", "Of those, the ones of parallelism 1.", l,
          m.OrderedConsumerGroupCount);
  e.Gauge(p + "consumers", "Queue consumers of the user on this node.", l, m.ConsumerCount);
  e.Gauge(p + "events_stream_size", "Entries of the event stream.", l, m.EventsStreamSize);
  e.Gauge(p + "workflow_events_stream_size", "Entries of the workflow event stream.", l,
          m.WorkflowEventsStreamSize);
  e.Gauge(p + "dlq_messages", "Messages in the DLQ.", l, m.DlqMessageCount);
  e.Gauge(p + "global_parallelism_max", "Largest global parallelism over the databases.", l,
          m.GlobalParallelism.ParallelismMax);
  e.Gauge(p + "global_parallelism_count", "Global parallelism in use over the databases.", l,
          m.GlobalParallelism.ParallelismCount);
  e.Gauge(p + "daily_read_bytes", "Reply bytes read for the user today on this node.", l,
          m.DailyReadBytes);
  e.Gauge(p + "stored_schedules", "Schedules stored.", l, m.ScheduleCountActual);
  if (m.Telemetry.has_value()) {
    // Each counter becomes a sample of one family, told apart by the "counter" label. The labels
    // are copied in each round, so that one counter's label does not carry over to the next.
    for (const auto& [name, count] : *m.Telemetry) {
      Labels tl = l;
      tl.emplace_back("counter", name);
      e.Gauge(p + "telemetry", "SDK telemetry counters.", tl, static_cast<double>(count));
    }
  }
}

}  // namespace

// The names shift here: the queues counted on this node become ConsumerGroupCount. The QueueCount
// of UserMetrics is a different figure, the user's queues by the store, and is left alone.
void UserMetrics::SetConsumerCounts(const ConsumerCountMetric& c) {
  HibernatedQueueCount = c.HibernatedQueueCount;
  ConsumerGroupCount = c.QueueCount;
  OrderedConsumerGroupCount = c.OrderedQueueCount;
  ConsumerCount = c.ConsumerCount;
}

std::string ToJson(const UserMetrics& m) { return json::serialize(UserJson(m)); }
std::string ToJson(const Metrics& m) { return json::serialize(MetricsJson(m)); }

std::string ToPrometheus(const UserMetrics& m, const std::string& user_id) {
  Exposition e;
  UserFamilies(e, m, {{"user", user_id}});
  return e.Text();
}

// Samples carry the id of the reporting node, so the series of several nodes can be collected side
// by side. User totals are written in the plain report too, where they are 0 because they were not
// gathered, not because there are no users.
std::string ToPrometheus(const Metrics& m, const std::string& node_id) {
  Exposition e;
  const Labels l = {{"node", node_id}};
  const std::string p = "zolvex_node_";
  e.Gauge(p + "users", "All users (detailed report).", l, m.TotalUserCount);
  e.Gauge(p + "active_users", "Users with requests today (detailed report).", l, m.ActiveUserCount);
  e.Gauge(p + "url_groups", "URL groups of the active users.", l, m.TotalTopics);
  e.Gauge(p + "endpoints", "Endpoints of the active users.", l, m.TotalEndpoints);
  e.Gauge(p + "schedules", "Schedules of the active users.", l, m.TotalSchedules);
  e.Gauge(p + "queues", "Queues of the active users.", l, m.TotalQueues);
  e.Gauge(p + "daily_requests", "Requests today.", l, m.TotalDailyRequest);
  e.Gauge(p + "daily_workflow_requests", "Workflow requests today.", l,
          m.TotalDailyWorkflowRequest);
  e.Gauge(p + "daily_workflow_runs", "Workflow runs today.", l, m.TotalDailyWorkflowRun);
  e.Gauge(p + "daily_bandwidth_bytes", "Bytes published today.", l, m.TotalDailyBandwidthUsed);
  e.Gauge(p + "background_tasks", "Entries of the background task stream.", l,
          m.BackgroundWorkerTasksSize);
  e.Gauge(p + "background_in_flight", "Background handlers running.", l,
          m.BackgroundWorkerInFlight);
  e.Gauge(p + "background_limit", "Most background handlers at once.", l, m.BackgroundWorkerLimit);
  e.Gauge(p + "background_running", "Whether the background worker runs.", l,
          m.BackgroundWorkerRunning ? 1 : 0);
  e.Gauge(p + "background_restarting", "Whether the background worker restarts.", l,
          m.BackgroundWorkerRestart ? 1 : 0);
  for (const auto& [id, n] : m.Cluster) {
    // "node" is the one reporting and "member" the one described. With three nodes that see each
    // other, each member has three series, and differences between them show where the nodes'
    // views differ.
    Labels nl = {{"node", node_id}, {"member", id}};
    e.Gauge("zolvex_cluster_node_started_at_ms", "Start of each live node (Unix ms).", nl,
            static_cast<double>(n.StartedAt));
    e.Gauge("zolvex_cluster_node_heartbeat_ms", "Last heartbeat of each live node (Unix ms).", nl,
            static_cast<double>(n.LastHeartbeat));
    e.Gauge("zolvex_cluster_node_local", "Whether the member is this node.", nl, n.Local ? 1 : 0);
  }
  // Outside the loop, so that an empty cluster still yields a sample with the value 0.
  e.Gauge("zolvex_cluster_nodes", "Live nodes.", l, static_cast<double>(m.Cluster.size()));
  for (const auto& [id, d] : m.Pool) {
    // A database without active users gets a 0 here, whereas the JSON leaves the key out.
    e.Gauge("zolvex_pool_assigned_users", "Active users assigned to each pool database.",
            {{"node", node_id}, {"database", id}}, d.AssignedUserCount);
  }
  e.Gauge("zolvex_pool_databases", "Databases of the pool.", l, static_cast<double>(m.Pool.size()));
  e.Gauge(p + "average_partition_size", "Average ready tasks per partition (detailed report).", l,
          m.Partitions.AveragePartitionSize);
  e.Gauge(p + "partition_workers", "Partition workers on this node.", l,
          static_cast<double>(m.Partitions.WorkerCount));
  e.Gauge(p + "worker_available_permits", "Free permits of the workers' executor.", l,
          m.Partitions.AvailablePermits);
  e.Summary(p + "worker_latency_nanoseconds",
            "Delivery latency of the partition workers, last ten minutes.", l,
            m.Partitions.LatencyHistogram.LastTenMinutes);
  e.Summary(p + "worker_sleep_nanoseconds", "Idle sleeps of the partition workers.", l,
            m.Partitions.SleepHistogram.LastTenMinutes);
  e.Gauge(p + "hibernated_queues", "Queues hibernating on this node.", l,
          m.Consumers.HibernatedQueueCount);
  e.Gauge(p + "consumer_groups", "Queues supervised on this node.", l,
          m.Consumers.ConsumerGroupCount);
  e.Gauge(p + "ordered_consumer_groups", "Of those, the ones of parallelism 1.", l,
          m.Consumers.OrderedConsumerGroupCount);
  e.Gauge(p + "consumers", "Queue consumers on this node.", l, m.Consumers.ConsumerCount);
  e.Summary(p + "consumer_latency_nanoseconds", "Delivery latency of the queue consumers.", l,
            m.Consumers.LatencyHistogram.LastTenMinutes);
  for (const auto& [name, s] : m.ClientStats) {
    // The "client" label is the key in ClientStats: the users database, the consensus database or
    // the id of a pool database. Each family thus holds one sample per client.
    Labels cl = {{"node", node_id}, {"client", name}};
    e.Gauge("zolvex_redis_pool_hits", "Connection-pool hits.", cl, s.PoolHits);
    e.Gauge("zolvex_redis_pool_misses", "Connection-pool misses.", cl, s.PoolMisses);
    e.Gauge("zolvex_redis_pool_timeouts", "Connection-pool time-outs.", cl, s.PoolTimeouts);
    e.Gauge("zolvex_redis_pool_max_size", "Configured connection-pool size.", cl, s.PoolMaxSize);
    e.Gauge("zolvex_redis_pool_total_conns", "Open connections.", cl, s.PoolTotalConns);
    e.Gauge("zolvex_redis_pool_idle_conns", "Idle connections.", cl, s.PoolIdleConns);
    e.Gauge("zolvex_redis_pool_stale_conns", "Stale connections removed.", cl, s.PoolStaleConns);
  }
  if (m.Telemetry.has_value()) {
    // The two levels of the map become the labels "category" and "name", so the number of samples
    // is the number of counters over all categories.
    for (const auto& [cat, counts] : *m.Telemetry) {
      for (const auto& [name, count] : counts) {
        e.Gauge(p + "telemetry", "SDK telemetry of the active users.",
                {{"node", node_id}, {"category", cat}, {"name", name}}, static_cast<double>(count));
      }
    }
  }
  // Without a histogram the family is missing entirely, so an absent measurement is not mistaken
  // for a latency of 0.
  if (m.DlqLatencyHistogram.has_value()) {
    e.Summary("zolvex_dlq_append_latency_nanoseconds", "Latency of DLQ appends.", l,
              m.DlqLatencyHistogram->LastTenMinutes);
  }
  // In the plain report there are no users, so no user families are written. In the detailed one
  // each user adds 28 samples, apart from telemetry: 1,000 active users make 28,000 lines.
  for (const auto& [id, u] : m.Users) UserFamilies(e, u, {{"node", node_id}, {"user", id}});
  return e.Text();
}

}  // namespace zolvex::coordinator
