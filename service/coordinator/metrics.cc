// The node and user reports, and the collector that keeps the last full node report.
#include "service/coordinator/metrics.h"

#include "service/coordinator/coordinator.h"
#include "service/coordinator/pipeline_parts.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/masked.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"

namespace zolvex::coordinator {
namespace {

// Builds the node report and the single-user report from the stores, the pool and the counters in
// memory, and refreshes a detailed node report in the background. In the detailed form the active
// users are listed first, because the figures of each pool database are then merged into their
// entries by user id. The first read that fails ends the build with its error, so a caller never
// gets a half-filled report. The collector repeats the detailed build and publishes each result as
// a read-only shared object, which readers copy.
constexpr char kBackgroundTasksKey[] = "cluster:background:tasks";
// The pause between the end of one fetch and the start of the next, not a fixed rhythm: a fetch of
// 70 s makes a cycle of 190 s.
constexpr auto kCollectPeriod = std::chrono::seconds(120);
constexpr auto kSlowCollect = std::chrono::seconds(60);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RedisClientMetrics ClientMetrics(const redis::Client& c) {
  redis::PoolStats s = c.Stats();
  RedisClientMetrics m;
  m.PoolHits = static_cast<uint32_t>(s.Hits);
  m.PoolMisses = static_cast<uint32_t>(s.Misses);
  m.PoolTimeouts = static_cast<uint32_t>(s.Timeouts);
  m.PoolMaxSize = c.Opts().PoolSize;
  m.PoolTotalConns = s.TotalConns;
  m.PoolIdleConns = s.IdleConns;
  m.PoolStaleConns = s.StaleConns;
  return m;
}

// Assigns and does not add, so if two databases report the same user, the figures copied last
// stay. The DLQ count is left out here; GetUserMetrics sets it itself.
void CopyUsage(const database::UsageMetrics& u, UserMetrics& e) {
  e.DailyDeliveredMessageCount = u.DailyDeliveredMessageCount;
  e.DailyFailedMessageCount = u.DailyFailedMessageCount;
  e.DailyRetryMessageCount = u.DailyRetryMessageCount;
  e.DailyErrorMessageCount = u.DailyErrorMessageCount;
  e.DailyCanceledMessageCount = u.DailyCanceledMessageCount;
  e.DailyRunSuccessCount = u.DailyRunSuccessCount;
  e.DailyRunCanceledCount = u.DailyRunCanceledCount;
  e.DailyRunFailedCount = u.DailyRunFailedCount;
  e.ScheduleCount = static_cast<int>(u.ScheduleCount);
  e.EventsStreamSize = u.EventsStreamSize;
  e.WorkflowEventsStreamSize = u.WorkflowEventsStreamSize;
}

int EndpointCount(const users::UserInfo& info) {
  int n = 0;
  for (const auto& t : info.Topics) n += t.endpoints_size();
  return n;
}

}  // namespace

// Adds to the totals in m, so m must be fresh. The user records are moved out through active at
// the end, after their number has been read, and GetMetrics passes them on to the databases.
base::Status Coordinator::populateUserMetrics(const Context& ctx, Metrics& m,
                                              std::map<std::string, proto::User>* active) {
  ZV_ASSIGN_OR_RETURN(users::ActiveUserInfos infos, userStore_->ListActiveUserInfosAndQuotas(ctx));
  m.TotalUserCount = static_cast<int>(infos.UserCount);
  m.ActiveUserCount = static_cast<int>(infos.Users.size());
  metrics::Counts telemetry;
  for (auto& [id, info] : infos.Infos) {
    m.TotalTopics += static_cast<int>(info.Topics.size());
    m.TotalEndpoints += EndpointCount(info);
    m.TotalQueues += static_cast<int>(info.QueueCount);
    m.TotalDailyWorkflowRun += info.WorkflowRunRequests;
    m.TotalDailyWorkflowRequest += info.WorkflowRequests;
    m.TotalDailyRequest += info.Requests;
    m.TotalDailyBandwidthUsed += info.Bandwidth;
    // Counters of the same name add up over the users: 2 and 3 become 5. The user's own entry gets
    // no telemetry, so it renders as null in the node report.
    for (const auto& [name, n] : info.Telemetry) telemetry[name] += n;
    info.Telemetry.clear();
    UserMetrics u;
    u.Found = true;
    u.DailyUsed = info.Requests;
    u.DailyBandwidthUsed = info.Bandwidth;
    u.DailyUsedWorkflow = info.WorkflowRequests;
    u.DailyWorkflowRun = info.WorkflowRunRequests;
    u.TopicCount = static_cast<int>(info.Topics.size());
    u.EndpointCount = EndpointCount(info);
    u.QueueCount = static_cast<int>(info.QueueCount);
    u.SetConsumerCounts(consumerCountMetrics_.userCounts.Get(id).first);
    m.Users[id] = std::move(u);
  }
  m.Telemetry = metrics::SummarizeTelemetry(telemetry, logger_);
  *active = std::move(infos.Users);
  return base::Ok();
}

// Without detailed, the user list stays empty and the user totals, assigned users and average
// partition size stay 0. Even then the consensus database is read, so the plain report can fail
// too.
base::Result<Metrics> Coordinator::GetMetrics(const Context& ctx, bool detailed) {
  Metrics m;
  m.ClientStats["usersDatabase"] = ClientMetrics(userStore_->Client());
  m.ClientStats["consensusDatabase"] = ClientMetrics(*config_.ConsensusDb);
  // A node without a DLQ leaves the histogram absent, and one without a background worker leaves
  // its figures at 0 and false.
  if (Dlq_ != nullptr) m.DlqLatencyHistogram = parts::DlqLatency(*Dlq_);
  if (BackgroundWorker_ != nullptr) {
    parts::BackgroundFigures f = parts::Figures(*BackgroundWorker_);
    m.BackgroundWorkerInFlight = f.in_flight;
    m.BackgroundWorkerLimit = f.limit;
    m.BackgroundWorkerRunning = f.running;
    m.BackgroundWorkerRestart = f.restarting;
  }
  // XLEN answers 0 for a key that does not exist, so a stream not yet created is no error.
  auto xlen = config_.ConsensusDb->Do(ctx, {"XLEN", kBackgroundTasksKey}).Int();
  if (!xlen.ok()) return xlen.error();
  m.BackgroundWorkerTasksSize = *xlen;
  std::map<std::string, proto::User> active;
  // This has to precede the loop over the databases, which fills in only users that already have
  // an entry.
  if (detailed) ZV_RETURN_IF_ERROR(populateUserMetrics(ctx, m, &active));
  for (const proto::Node& n : cluster_->State()) {
    m.Cluster[n.id()] =
        ClusterMetric{n.id(), n.startedat(), n.lastheartbeat(), n.id() == config_.NodeId};
  }
  auto dbs = Pool_->ListDatabases();
  for (const auto& [db_id, db] : dbs) {
    int assigned = 0;
    if (detailed) {
      auto [all, st] = db->GetAllUsageMetrics(ctx, active);
      if (!st.ok()) return st.error();
      for (const auto& [user_id, usage] : all.usage) {
        auto e = m.Users.find(user_id);
        // A user without an entry is skipped, so that no record holding only database figures
        // appears.
        if (e == m.Users.end()) continue;
        CopyUsage(usage, e->second);
        m.TotalSchedules += static_cast<int>(usage.ScheduleCount);
      }
      for (const auto& [user_id, gp] : all.parallelism) {
        auto e = m.Users.find(user_id);
        if (e == m.Users.end()) continue;
        GlobalParallelismMetric& g = e->second.GlobalParallelism;
        // Limits are not additive but use is: two databases reporting 3 of 10 and 4 of 10 give a
        // maximum of 10 and a count of 7.
        g.ParallelismMax = std::max(g.ParallelismMax, gp.ParallelismMax);
        g.ParallelismCount += gp.ParallelismCount;
      }
      for (const auto& [user_id, u] : active) assigned += u.databaseid() == db_id;
    }
    proto::RedisConfig cfg = db->RedisConfig();
    // Only the copy is masked; the database keeps the credentials it connects with.
    cfg.set_url(proto::MaskURLCredentials(cfg.url()));
    m.Pool[db_id] = DatabaseMetrics{cfg, assigned};
    // Pool ids share this map with "usersDatabase" and "consensusDatabase", so a database with one
    // of those ids would replace that entry.
    m.ClientStats[db_id] = ClientMetrics(db->RedisClient());
  }
  if (detailed) {
    int64_t total = 0, count = 0;
    for (const auto& [db_id, db] : dbs) {
      for (const auto& p : db->Partitions()) {
        ZV_ASSIGN_OR_RETURN(int64_t size, p->Size(ctx));
        total += size;
        ++count;
      }
    }
    // Sizes 4, 1 and 5, 0 over four partitions average 2.5; without the cast it would be 2. With
    // no partitions the average stays 0 and nothing is divided by zero.
    if (count > 0) m.Partitions.AveragePartitionSize = static_cast<double>(total) / count;
    for (auto& [user_id, u] : m.Users) {
      u.DailyReadBytes = redistracker::GlobalTracker().Get(user_id);
    }
  }
  m.Partitions.WorkerCount = workers_.Len();
  m.Partitions.AvailablePermits = executor_->Available();
  m.Partitions.LatencyHistogram = workerMetrics_.GetLatencyHistogram();
  m.Partitions.SleepHistogram = workerMetrics_.GetSleepHistogram();
  ConsumerCountMetric c = ConsumerCount();
  m.Consumers.HibernatedQueueCount = c.HibernatedQueueCount;
  m.Consumers.ConsumerGroupCount = c.QueueCount;
  m.Consumers.OrderedConsumerGroupCount = c.OrderedQueueCount;
  m.Consumers.ConsumerCount = c.ConsumerCount;
  m.Consumers.LatencyHistogram = consumerOperationMetrics_.GetLatencyHistogram();
  return m;
}

// An unknown user is not an error: Found is false and the database figures stay 0, while the
// store's and the node's own counts are still filled in. Global parallelism and read bytes are not
// set here.
base::Result<UserMetrics> Coordinator::GetUserMetrics(const Context& ctx,
                                                      const std::string& user_id) {
  ZV_ASSIGN_OR_RETURN(users::UserPtr user, userStore_->GetUserRecord(ctx, user_id));
  ZV_ASSIGN_OR_RETURN(users::UserInfo info, userStore_->GetUserInfo(ctx, user_id));
  UserMetrics m;
  m.SetConsumerCounts(consumerCountMetrics_.userCounts.Get(user_id).first);
  if (user != nullptr) {
    ZV_ASSIGN_OR_RETURN(auto db, Pool_->GetDatabase(user->databaseid()));
    database::UsageMetrics usage;
    ZV_RETURN_IF_ERROR(db->GetUsageMetrics(ctx, user_id, &usage));
    ZV_ASSIGN_OR_RETURN(auto schedules, db->ListUserSchedules(ctx, user_id));
    CopyUsage(usage, m);
    m.DlqMessageCount = usage.DlqMessageCount;
    m.ScheduleCountActual = static_cast<int>(schedules.size());
  }
  m.Found = user != nullptr;
  m.DailyUsed = info.Requests;
  m.DailyBandwidthUsed = info.Bandwidth;
  m.DailyUsedWorkflow = info.WorkflowRequests;
  m.DailyWorkflowRun = info.WorkflowRunRequests;
  m.TopicCount = static_cast<int>(info.Topics.size());
  m.EndpointCount = EndpointCount(info);
  m.QueueCount = static_cast<int>(info.QueueCount);
  // Always set, so a user without counters renders as an empty object and not as null.
  m.Telemetry = std::map<std::string, uint64_t>(info.Telemetry.begin(), info.Telemetry.end());
  return m;
}

// Blocks until the context ends, so it needs a thread of its own. The first fetch runs at once,
// before any pause.
void MetricsCollector::Start(const Context& ctx) {
  logger_.Info().Msg("starting metrics collector");
  fetchAndStoreMetrics(ctx);
  while (ctx.SleepFor(kCollectPeriod)) fetchAndStoreMetrics(ctx);
  logger_.Info().Msg("stopping metrics collector");
}

// On failure the previous report stays in place, and its older timestamp shows its age.
void MetricsCollector::fetchAndStoreMetrics(const Context& ctx) {
  // The steady clock keeps the measured time right when the system time is adjusted.
  auto started = std::chrono::steady_clock::now();
  auto m = coordinator_.GetMetrics(ctx, true);
  if (!m.ok()) {
    logging::LogError(m.error(), "failed to fetch metrics", logger_);
    return;
  }
  auto took = std::chrono::steady_clock::now() - started;
  if (took > kSlowCollect) {
    logger_.Warn().Dur("took", took).Msg("metrics fetch took longer than a minute");
  }
  m->Timestamp = NowMs();
  lastMetrics_.Store(std::make_shared<const Metrics>(std::move(*m)));
}

// Before the first report is stored, this polls once a second. If the context ends meanwhile, the
// caller gets an empty report, recognizable by its timestamp of 0. A stored report is returned
// even on a context that has ended.
Metrics MetricsCollector::Get(const Context& ctx) const {
  while (true) {
    if (auto m = lastMetrics_.Load()) return *m;
    if (!ctx.SleepFor(std::chrono::seconds(1))) return Metrics{};
  }
}

}  // namespace zolvex::coordinator
