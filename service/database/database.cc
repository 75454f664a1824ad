/*
 * Builds a handle on one key-value server, picks the partition each task lands in, deletes a
 * user's keys and reads or prunes the usage counters. New must run first: it creates the
 * partitions and the event writer on one shared client, and the other methods work through these.
 * Tasks go from PutTask or PutScheduleTask through a placement function into a partition. Removal
 * scans keys page by page and hands each page to RemovePage. Counter reads are queued on a
 * pipeline, and their readers fill the caller's structs once Exec runs.
 */
#include "service/database/database.h"

#include <charconv>
#include <thread>

#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/random/random.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::database {

namespace {

constexpr char kPutTaskFailed[] = "failed to put task";
constexpr char kScheduleTaskInPutTask[] = "schedule task is detected in PutTask";
constexpr char kInsertTaskFailed[] = "failed to insert task";
constexpr char kScheduleTaskWithoutId[] = "cannot put schedule task without a scheduleId";
constexpr char kRemovingStreamContent[] = "removing stream content. Deleted: {}";
constexpr char kRemovingKeys[] = "removing keys. deleted: {}";
constexpr char kUnableToLoadUserInfo[] = "unable to load user info";

constexpr int64_t kRemoveScanCount = 200;
// Serves both as the stream length from which trimming starts and as the cap on entries one XTRIM
// may evict, so no single command has to free a huge stream.
constexpr int64_t kStreamTrimStep = 10000;

// The user whose per-user prefix ("zolvex:users:") reads also as the prefix of the keys that
// live outside the per-user space ("zolvex:<user>:..."): the keys of user "users" there look
// like per-user keys of other users (its DLQ "zolvex:users:dlq:failed" like a key of user
// "dlq"), so no walk over another user's prefix may take them.
constexpr std::string_view kAmbiguousUser = "users";

// Accepts a whole decimal number with an optional minus sign and nothing else: "-12" gives -12,
// while "", "+5", "12x" and a value beyond 64 bits are errors.
base::Result<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return base::Error("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  return v;
}

// The keys of a user outside the per-user space: its event streams and its DLQ's keys.
bool IsOutsideUserSpaceKey(std::string_view key, std::string_view user) {
  if (key == ns::EventsStreamKey(user) || key == ns::WorkflowEventsStreamKey(user) ||
      key == ns::DlqStreamKey(user) || key == ns::DlqFailureCallbackKey(user)) {
    return true;
  }
  // An empty last part yields the common prefix of the relation keys. The substr below is clamped
  // to the key's length, so a shorter key simply compares unequal.
  std::string relation_prefix = ns::DlqRelationKey(user, "");
  return key.substr(0, relation_prefix.size()) == relation_prefix;
}

// Queues the four reads of one user's counters, with readers that fill `out`.
void AddUsageMetricsToPipe(redisutil::Pipeline& pipe, std::string_view user,
                           const std::string& today, UsageMetrics* out) {
  // The readers run later, inside the pipeline's Exec, so `out` must stay at the same address
  // until then; `today` is copied into the lambda for the same reason.
  redis::Cmd* hash = pipe.Do({"HGETALL", ns::UsageMetricsKey(user)});
  pipe.Add(hash, [today, out](redis::Cmd& c) -> base::Status {
    if (c.Err() && !c.Err()->Is(redis::Nil())) return *c.Err();
    // The reply is a flat list of name, value, name, value. The map only views strings held by the
    // reply, so it must not outlive this reader.
    std::map<std::string_view, std::string_view> fields;
    const auto& el = c.Value().elements;
    for (size_t i = 0; i + 1 < el.size(); i += 2) fields[el[i].str] = el[i + 1].str;
    const std::pair<const char*, int64_t*> wanted[] = {
        {"DELIVERED", &out->DailyDeliveredMessageCount},
        {"FAILED", &out->DailyFailedMessageCount},
        {"CANCELED", &out->DailyCanceledMessageCount},
        {"ERROR", &out->DailyErrorMessageCount},
        {"RETRY", &out->DailyRetryMessageCount},
        {"RUN_FAILED", &out->DailyRunFailedCount},
        {"RUN_SUCCESS", &out->DailyRunSuccessCount},
        {"RUN_CANCELED", &out->DailyRunCanceledCount},
    };
    for (const auto& [state, field] : wanted) {
      // Fields are named by day and state, such as "<today>:RETRY". A state not counted today has
      // no field and its counter keeps its present value, zero in a fresh struct. A value that is
      // no number fails the read.
      auto it = fields.find(today + ":" + state);
      if (it == fields.end()) continue;
      ZV_ASSIGN_OR_RETURN(*field, ParseInt64(it->second));
    }
    return base::Ok();
  });
  redis::Cmd* count = pipe.Do({"GET", ns::ScheduleCountKey(user)});
  pipe.Add(count, [out](redis::Cmd& c) -> base::Status {
    auto t = c.Text();
    if (!t.ok()) {
      // A user without a stored schedule count is no error: ScheduleCount keeps its default.
      if (t.error().Is(redis::Nil())) return base::Ok();
      return t.error().Wrap(kUnableToLoadUserInfo);
    }
    auto v = ParseInt64(*t);
    if (!v.ok()) return v.error().Wrap(kUnableToLoadUserInfo);
    out->ScheduleCount = *v;
    return base::Ok();
  });
  // XLEN answers 0 for a missing stream, so unlike GET above this needs no case for an absent key.
  redis::Cmd* events = pipe.Do({"XLEN", ns::EventsStreamKey(user)});
  pipe.Add(events, [out](redis::Cmd& c) -> base::Status {
    ZV_ASSIGN_OR_RETURN(out->EventsStreamSize, c.Int());
    return base::Ok();
  });
  redis::Cmd* wf = pipe.Do({"XLEN", ns::WorkflowEventsStreamKey(user)});
  pipe.Add(wf, [out](redis::Cmd& c) -> base::Status {
    ZV_ASSIGN_OR_RETURN(out->WorkflowEventsStreamSize, c.Int());
    return base::Ok();
  });
}

}  // namespace

std::shared_ptr<Database> Database::New(proto::RedisConfig config, std::shared_ptr<Client> client,
                                        int64_t partitions_per_database, logging::Logger logger,
                                        partition::ReadySetLayout layout) {
  // Placement takes hashes modulo the partition count, which can never be zero.
  const int64_t n = partitions_per_database < 1 ? 1 : partitions_per_database;
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Database> db(new Database());
  db->Partitions_.reserve(static_cast<size_t>(n));
  // One group with a slot per partition is shared by all of them, hence its size must be the same
  // clamped n that the partitions get.
  auto wakers = std::make_shared<util::sync::WakerGroup>(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    db->Partitions_.push_back(partition::Partition::New(config.id(), i, n, client, wakers, layout));
  }
  db->EventLogger_ = std::make_shared<events::EventLogger>(client);
  db->logger_ = logger.With({logging::Str("databaseId", config.id())});
  // `config` and `client` are moved from only here, after the partitions, the event writer and the
  // logger have taken what they need; moving either one earlier would hand those an emptied value.
  db->redisConfig_ = std::make_shared<const proto::RedisConfig>(std::move(config));
  db->Client_ = std::move(client);
  return db;
}

Database::~Database() = default;

const std::string& Database::DatabaseId() const { return redisConfig_->id(); }

// ---- placement ----

partition::Partition& Database::PartitionWithHash(std::string_view text) const {
  // With 4 partitions a hash of 10 picks partition 2. The same text lands in the same partition
  // only while the partition count stays the same.
  uint64_t i = util::KeyHash(text) % static_cast<uint64_t>(Partitions_.size());
  return *Partitions_[static_cast<size_t>(i)];
}

partition::Partition& Database::PartitionRandom() const {
  return *Partitions_[static_cast<size_t>(util::random::Uint64n(Partitions_.size()))];
}

partition::Partition& Database::PartitionForTask(const proto::Task& task) const {
  // The flow-control key wins over the message id, so that all tasks sharing a key meet in one
  // partition.
  if (!task.flowcontrolkey().empty()) return PartitionWithHash(task.flowcontrolkey());
  if (!task.messageid().empty()) return PartitionWithHash(task.messageid());
  return PartitionRandom();
}

// Returns nothing: a refused or failed insert is only logged, so the caller cannot tell that the
// task was not stored.
void Database::PutTask(const Context& ctx, const proto::Task& task, const logging::Logger& logger) {
  if (!task.scheduleid().empty()) {
    logger.Error().Err(base::Error(kScheduleTaskInPutTask)).Msg(kPutTaskFailed);
    return;
  }
  base::Status st = PartitionForTask(task).Insert(ctx, task);
  if (!st.ok()) logging::LogError(st.error(), kInsertTaskFailed, logger);
}

bool Database::PutScheduleTask(const Context& ctx, int64_t due_ms, std::string_view user_id,
                               std::string_view schedule_id, const logging::Logger& logger) {
  if (schedule_id.empty()) {
    logger.Error().Msg(kScheduleTaskWithoutId);
    return false;
  }
  proto::Task task;
  task.set_userid(std::string(user_id));
  task.set_scheduleid(std::string(schedule_id));
  // Placed by schedule id alone, so a schedule's task goes to the same partition each time. False
  // can mean an error, which is logged, or simply what InsertSchedule reported.
  auto added = PartitionWithHash(schedule_id).InsertSchedule(ctx, due_ms, task);
  if (!added.ok()) {
    logging::LogError(added.error(), kInsertTaskFailed, logger);
    return false;
  }
  return *added;
}

bool Database::IsStreamKey(std::string_view key, std::string_view user_id) const {
  auto starts = [key](const std::string& prefix) { return key.substr(0, prefix.size()) == prefix; };
  return starts(ns::OrderedQueueKeyScanPrefix(user_id)) || starts(ns::EventsStreamKey(user_id)) ||
         starts(ns::WorkflowEventsStreamKey(user_id)) || starts(ns::DlqStreamKey(user_id));
}

// ---- removing a user's content ----

namespace {

// Empties the streams of a page step by step, then deletes every key of the page at once.
base::Status RemovePage(const Context& ctx, Client& client, const Database& db,
                        std::string_view user, std::vector<std::string> keys,
                        const logging::Logger& log) {
  if (keys.empty()) return base::Ok();
  for (const std::string& key : keys) {
    // XLEN and XTRIM fail on a key of another type, so other keys skip the trimming and go
    // straight to DEL.
    if (!db.IsStreamKey(key, user)) continue;
    ZV_ASSIGN_OR_RETURN(int64_t len, client.Do(ctx, {"XLEN", key}).Int());
    // A stream of 25,000 entries is trimmed to about 15,000, then to about 5,000, which is below
    // the step and left to DEL. The length is read again each round because "~" lets the server
    // evict only whole nodes, fewer than asked.
    while (len >= kStreamTrimStep) {
      ZV_ASSIGN_OR_RETURN(int64_t trimmed, client
                                               .Do(ctx, {"XTRIM", key, "MAXLEN", "~", "0", "LIMIT",
                                                         std::to_string(kStreamTrimStep)})
                                               .Int());
      log.Info().Str("userId", user).Str("key", key).Msgf(kRemovingStreamContent, trimmed);
      // A server that trims nothing would never shrink the stream; DEL takes the rest.
      if (trimmed <= 0) break;
      ZV_ASSIGN_OR_RETURN(len, client.Do(ctx, {"XLEN", key}).Int());
    }
  }
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.emplace_back("DEL");
  for (std::string& k : keys) args.push_back(std::move(k));
  // DEL ignores missing keys and counts only those it removed, so callers may name keys that do
  // not exist.
  ZV_ASSIGN_OR_RETURN(int64_t deleted, client.Do(ctx, std::move(args)).Int());
  log.Info().Str("userId", user).Msgf(kRemovingKeys, deleted);
  return base::Ok();
}

}  // namespace

base::Status Database::RemoveUserContent(const Context& ctx, std::string_view user_id) {
  if (user_id.empty()) return base::Error("cannot remove the content of a user without id");
  const std::string telemetry = ns::TelemetryKey(user_id);
  // Only scan patterns take the escaped id. Comparisons with real key names, and the keys named
  // directly, need the plain one.
  const std::string escaped = redisutil::EscapeScanPattern(user_id);

  // The per-user keys. Ids are escaped so that a pattern character in an id matches itself,
  // and the trailing ":" keeps user "ab" from taking the keys of user "abc".
  std::string per_user = std::string(ns::UsersKey) + ":" + escaped + ":";
  ZV_RETURN_IF_ERROR(redisutil::ScanBatch(
      ctx, *Client_, per_user, "*", kRemoveScanCount,
      [&](const std::vector<std::string>& page) -> base::Status {
        std::vector<std::string> keys;
        keys.reserve(page.size());
        for (const std::string& k : page) {
          // The telemetry key outlives the removal of the user's other content.
          if (k == telemetry || IsOutsideUserSpaceKey(k, kAmbiguousUser)) continue;
          keys.push_back(k);
        }
        return RemovePage(ctx, *Client_, *this, user_id, std::move(keys), logger_);
      },
      logger_));

  // The keys outside the per-user space are named one by one: a pattern "zolvex:<user>:*"
  // would take, for a user named "users", "partition", "pel" or "waker", the keys of every
  // user or the partitions' shared sets.
  ZV_RETURN_IF_ERROR(RemovePage(ctx, *Client_, *this, user_id,
                                {ns::EventsStreamKey(user_id), ns::WorkflowEventsStreamKey(user_id),
                                 ns::DlqStreamKey(user_id), ns::DlqFailureCallbackKey(user_id)},
                                logger_));
  std::string relations =
      redisutil::EscapeScanPattern(ns::DlqRelationKey(user_id, ""));  // ends with ":"
  return redisutil::ScanBatch(
      ctx, *Client_, relations, "*", kRemoveScanCount,
      [&](const std::vector<std::string>& page) -> base::Status {
        return RemovePage(ctx, *Client_, *this, user_id, page, logger_);
      },
      logger_);
}

// The client is shared with the partitions and the event writer, so closing it ends their access
// to the server too.
base::Status Database::Shutdown() {
  Client_->Close();
  return base::Ok();
}

RedisStats Database::GetRedisStats() const {
  RedisStats out;
  out.Stats = Client_->Stats();
  // Without a configured size this reports ten connections per hardware thread, 80 on 8 threads.
  // hardware_concurrency may return 0, which counts as one.
  out.PoolSize = Client_->Opts().PoolSize > 0
                     ? Client_->Opts().PoolSize
                     : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return out;
}

// ---- usage metrics ----

base::Status Database::GetUsageMetrics(const Context& ctx, std::string_view user_id,
                                       UsageMetrics* out) {
  UsageMetrics m;
  redisutil::Pipeline pipe(Client_->Pipeline());
  AddUsageMetricsToPipe(pipe, user_id, events::UTCDate(std::chrono::system_clock::now()), &m);
  base::Status st = pipe.Exec(ctx);
  *out = m;
  return st;
}

std::pair<Database::AllUsage, base::Status> Database::GetAllUsageMetrics(
    const Context& ctx, const std::map<std::string, proto::User>& users) {
  AllUsage all;
  redisutil::Pipeline pipe(Client_->Pipeline());
  const std::string today = events::UTCDate(std::chrono::system_clock::now());
  for (const auto& [id, user] : users) {
    // References to std::map elements stay valid while later users are inserted, so the queued
    // readers can hold these pointers until Exec. Parallelism is read for every user, the counters
    // only for users assigned to this database.
    AddGlobalParallelismToPipe(ctx, pipe, id, &all.parallelism[id]);
    if (user.databaseid() == DatabaseId()) {
      AddUsageMetricsToPipe(pipe, id, today, &all.usage[id]);
    }
  }
  base::Status st = pipe.Exec(ctx);
  // Whatever was read is returned beside the status, so check the status before relying on the
  // figures.
  return {std::move(all), st};
}

base::Status Database::CleanupUsageMetrics(const Context& ctx, std::string_view user_id,
                                           std::string_view cutoff_date) {
  const std::string key = ns::UsageMetricsKey(user_id);
  ZV_ASSIGN_OR_RETURN(auto fields, Client_->Do(ctx, {"HKEYS", key}).Texts());
  std::vector<std::string> args{"HDEL", key};
  for (std::string& f : fields) {
    // The event writer only writes "<date>:<state>"; anything shorter is not ours to judge.
    if (f.size() < 10) continue;
    // Text order equals date order for year-first dates: with cutoff 2024-03-10,
    // "2024-03-09:RETRY" goes and "2024-03-10:RETRY" stays.
    if (std::string_view(f).substr(0, 10) < cutoff_date) args.push_back(std::move(f));
  }
  // Only the command and the key are present, so nothing is old enough; HDEL without a field would
  // be an error.
  if (args.size() == 2) return base::Ok();
  return Client_->Do(ctx, std::move(args)).Status();
}

}  // namespace zolvex::database
