/*
 * Tests Database against an embedded key-value server, checking the keys, scores and log lines
 * that its calls leave behind. The fixture opens a Redis client on that server, Make hands this
 * client to a Database, and the tests then inspect the store through the same client with raw
 * commands. Expected key names come largely from the ns helpers, so tests and tested code have to
 * agree on the layout. Log output goes into a capture sink, where the tests count matching text.
 */
#include "service/database/database.h"

#include <gtest/gtest.h>

#include <set>

#include "service/events/event_logger.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::database {
namespace {

using util::context::Background;

// GoogleTest builds a new fixture for each TEST_F, so keys and captured log lines do not carry
// over from one test to the next.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_);
  }
  // The client handed in is the one connected to the embedded server; the URL in cfg names another
  // port. n goes to New unchanged, so a test can pass 0.
  std::shared_ptr<Database> Make(int64_t n) {
    proto::RedisConfig cfg;
    cfg.set_id("db1");
    cfg.set_url("redis://127.0.0.1:1");
    return Database::New(cfg, client_, n, log_);
  }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  // A failed command or a reply that is no integer gives -99, which no count compared here can
  // equal, so the expectation fails instead of passing by chance.
  int64_t Int(std::vector<std::string> args) { return Do(std::move(args)).Int().value_or(-99); }
  // A set makes two snapshots comparable whatever order KEYS lists them in. It holds key names
  // alone, not the values behind them.
  std::set<std::string> AllKeys() {
    auto keys = Do({"KEYS", "*"}).Texts();
    return std::set<std::string>(keys->begin(), keys->end());
  }

  // Declared first so that it is destroyed last: members go in reverse order, and client_ still
  // has its server while it is released.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
};

// An empty id or fck moves PutTask on to its next placement rule. not_before ends up as the score
// of the stored member.
proto::Task MakeTask(std::string id, std::string fck, int64_t not_before = 1000) {
  proto::Task t;
  t.set_messageid(std::move(id));
  t.set_userid("u");
  t.set_flowcontrolkey(std::move(fck));
  t.set_notbefore(not_before);
  return t;
}

TEST_F(DatabaseTest, NewBuildsNumberedPartitionsAndAFieldedLogger) {
  auto db = Make(3);
  ASSERT_EQ(db->Partitions().size(), 3u);
  EXPECT_EQ(db->Partitions()[2]->Id(), "db1:0002");
  EXPECT_EQ(db->Partitions()[2]->SortedSetKey(), "zolvex:partition:0002");
  EXPECT_EQ(db->DatabaseId(), "db1");
  EXPECT_EQ(&db->EventLogger().RedisClient(), client_.get());
  db->Logger().Info().Msg("hello");
  EXPECT_EQ(sink_->Count("\"databaseId\":\"db1\""), 1);
  // A partition count below one would make placement divide by zero.
  EXPECT_EQ(Make(0)->Partitions().size(), 1u);
}

TEST_F(DatabaseTest, PutTaskPlacesByFlowControlKeyThenMessageIdThenAtRandom) {
  {
    // With one partition the placement rules cannot differ: a hash modulo 1 is 0 and a random pick
    // has one choice, so both tasks land in 0000. The flush is needed because the eight-partition
    // database below uses that key too and its totals start from zero.
    auto one = Make(1);
    one->PutTask(Background(), MakeTask("m1", "k"), log_);
    one->PutTask(Background(), MakeTask("", ""), log_);
    EXPECT_EQ(Int({"ZCARD", "zolvex:partition:0000"}), 2);
    Do({"FLUSHALL"});
  }
  auto db = Make(8);
  // Works out the placement independently of PutTask: hash modulo the partition count, then the
  // key name. The 8 has to match Make(8).
  auto partition_of = [](std::string_view text) {
    return ns::PartitionKey(static_cast<int64_t>(util::KeyHash(text) % 8));
  };
  // Ids and keys picked so that the flow-control key and the message id hash apart.
  std::string fck = "key-a", id = "msg-a";
  // If both texts hashed to one partition, the counts below could not show which of them was used.
  // The loop tries key-0, key-1 and so on until they differ.
  for (int i = 0; partition_of(fck) == partition_of(id); ++i) fck = "key-" + std::to_string(i);
  proto::Task with_key = MakeTask(id, fck);
  db->PutTask(Background(), with_key, log_);
  EXPECT_EQ(Int({"ZCARD", partition_of(fck)}), 1);
  EXPECT_EQ(Int({"ZCARD", partition_of(id)}), 0);

  // The member is the serialized task and its score the notBefore value, so a lookup by the exact
  // bytes checks both.
  proto::Task by_id = MakeTask("msg-b", "", 4242);
  db->PutTask(Background(), by_id, log_);
  EXPECT_EQ(Do({"ZSCORE", partition_of("msg-b"), *proto::Marshal(by_id)}).Text().value_or(""),
            "4242");

  // Without either, a random partition: the task lands somewhere, once.
  db->PutTask(Background(), MakeTask("", ""), log_);
  int64_t total = 0;
  for (int p = 0; p < 8; ++p) total += Int({"ZCARD", ns::PartitionKey(p)});
  EXPECT_EQ(total, 3);

  // A schedule's task is refused here, with the error logged and nothing stored.
  proto::Task sched = MakeTask("m", "");
  sched.set_scheduleid("s1");
  db->PutTask(Background(), sched, log_);
  total = 0;
  for (int p = 0; p < 8; ++p) total += Int({"ZCARD", ns::PartitionKey(p)});
  EXPECT_EQ(total, 3);
  EXPECT_EQ(sink_->Count("schedule task is detected in PutTask"), 1);
  EXPECT_EQ(sink_->Count("failed to put task"), 1);
}

TEST_F(DatabaseTest, PutScheduleTaskKeepsOneMemberPerSchedule) {
  auto db = Make(4);
  std::string set = ns::PartitionScheduleKey(static_cast<int64_t>(util::KeyHash("sch") % 4));
  EXPECT_TRUE(db->PutScheduleTask(Background(), 1000, "u", "sch", log_));
  // The result tells whether a member was added. The second put serializes to the same bytes,
  // because the time is kept in the score and not in the member, so it moves the score from 1000
  // to 2000 and returns false.
  EXPECT_FALSE(db->PutScheduleTask(Background(), 2000, "u", "sch", log_));
  auto members = Do({"ZRANGE", set, "0", "-1", "WITHSCORES"}).Texts();
  ASSERT_EQ(members->size(), 2u);
  proto::Task t;
  ASSERT_TRUE(proto::Unmarshal((*members)[0], &t).ok());
  EXPECT_EQ(t.userid(), "u");
  EXPECT_EQ(t.scheduleid(), "sch");
  EXPECT_EQ(t.messageid(), "");
  EXPECT_EQ((*members)[1], "2000");

  // False stands for a refusal here, not for a member that already exists; the log line tells the
  // two apart.
  EXPECT_FALSE(db->PutScheduleTask(Background(), 1, "u", "", log_));
  EXPECT_EQ(sink_->Count("cannot put schedule task without a scheduleId"), 1);
}

TEST_F(DatabaseTest, IsStreamKeyKnowsTheUsersStreams) {
  auto db = Make(1);
  EXPECT_TRUE(db->IsStreamKey(ns::OrderedQueueKey("u", "q-1"), "u"));
  EXPECT_TRUE(db->IsStreamKey(ns::EventsStreamKey("u"), "u"));
  EXPECT_TRUE(db->IsStreamKey(ns::WorkflowEventsStreamKey("u"), "u"));
  EXPECT_TRUE(db->IsStreamKey(ns::DlqStreamKey("u"), "u"));
  // From here on the answer is no: first a stream key of another user, then keys of the right user
  // that are not stream keys.
  EXPECT_FALSE(db->IsStreamKey(ns::EventsStreamKey("v"), "u"));
  EXPECT_FALSE(db->IsStreamKey(ns::MessageKey("u", "m"), "u"));
  EXPECT_FALSE(db->IsStreamKey(ns::QueuesKey("u"), "u"));
}

// Writes a full set of keys for a user: per-user keys, streams, DLQ keys, telemetry.
void Populate(redis::Client& c, const std::string& u) {
  // A failed ASSERT leaves the lambda, not Populate: the failure is recorded and the later writes
  // still run.
  auto ok = [&](std::vector<std::string> args) {
    ASSERT_FALSE(c.Do(Background(), std::move(args)).Err().has_value());
  };
  ok({"SET", ns::MessageKey(u, "m1"), "x"});
  ok({"SET", ns::ScheduleCountKey(u), "2"});
  ok({"HSET", ns::UsageMetricsKey(u), "2026-01-01:DELIVERED", "1"});
  ok({"SET", ns::TelemetryKey(u), "t"});
  ok({"XADD", ns::OrderedQueueKey(u, "q-1"), "*", "message", "x"});
  ok({"XADD", ns::EventsStreamKey(u), "*", "event", "x"});
  ok({"XADD", ns::WorkflowEventsStreamKey(u), "*", "event", "x"});
  ok({"XADD", ns::DlqStreamKey(u), "*", "m", "x"});
  ok({"SET", ns::DlqRelationKey(u, "e1"), "x"});
  ok({"SET", ns::DlqFailureCallbackKey(u), "x"});
}

TEST_F(DatabaseTest, RemoveUserContentTakesOnlyThatUsersKeys) {
  auto db = Make(2);
  // Users whose names are prefixes of each other, or read as the shared key spaces.
  const std::vector<std::string> users = {"ab",  "abc", "users", "partition",
                                          "pel", "dlq", "waker", "a*"};
  const std::vector<std::string> shared = {"zolvex:partition:0000",
                                           "zolvex:pel:0000",
                                           "zolvex:waker:0000",
                                           "zolvex:waker:global",
                                           "zolvex:partition_schedule:0001",
                                           "zolvex:assert",
                                           "zolvex:rc:stream:users"};
  for (const std::string& victim : users) {
    SCOPED_TRACE("removing " + victim);
    Do({"FLUSHALL"});
    for (const std::string& u : users) Populate(*client_, u);
    for (const std::string& k : shared) Do({"SET", k, "shared"});
    std::set<std::string> before = AllKeys();

    ASSERT_TRUE(db->RemoveUserContent(Background(), victim).ok());

    std::set<std::string> after = AllKeys();
    EXPECT_TRUE(after.count(ns::TelemetryKey(victim))) << "telemetry survives";
    std::set<std::string> expected;
    {
      // What Populate wrote for everyone else, the victim's telemetry, and the shared keys.
      Do({"FLUSHALL"});
      // The expected set comes from replaying the writes without the victim, not from filtering
      // the old snapshot by name, so it needs no second reading of the key layout. The replay
      // overwrites the store, which is why the snapshot after the removal is taken first.
      for (const std::string& u : users) {
        if (u != victim) Populate(*client_, u);
      }
      for (const std::string& k : shared) Do({"SET", k, "shared"});
      expected = AllKeys();
      expected.insert(ns::TelemetryKey(victim));
    }
    EXPECT_EQ(after, expected);
    EXPECT_LT(after.size(), before.size());
  }
  EXPECT_FALSE(db->RemoveUserContent(Background(), "").ok());
}

TEST_F(DatabaseTest, RemoveUserContentEmptiesLargeStreamsInSteps) {
  auto db = Make(1);
  const std::string stream = ns::EventsStreamKey("big");
  ASSERT_FALSE(Do({"EVAL",
                   "for i = 1, tonumber(ARGV[1]) do redis.call('XADD', KEYS[1], '*', 'event', "
                   "'x') end return 1",
                   "1", stream, "25000"})
                   .Err()
                   .has_value());
  ASSERT_EQ(Int({"XLEN", stream}), 25000);
  Do({"SET", ns::MessageKey("big", "m"), "x"});
  ASSERT_TRUE(db->RemoveUserContent(Background(), "big").ok());
  EXPECT_EQ(Int({"EXISTS", stream}), 0);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("big", "m")}), 0);
  // 25000 entries shrink by at most 10000 per step while 10000 or more are left.
  EXPECT_EQ(sink_->Count("removing stream content. Deleted: "), 2);
  // The stream goes from 25000 to 15000 and then to 5000, which is below the limit, so two steps
  // report 10000 and the remainder goes without a further step.
  EXPECT_EQ(sink_->Count("removing stream content. Deleted: 10000"), 2);
  EXPECT_GE(sink_->Count("removing keys. deleted: "), 1);
}

TEST_F(DatabaseTest, UsageMetricsReadTodaysCountersOnly) {
  auto db = Make(1);
  UsageMetrics m;
  m.DlqMessageCount = 7;  // overwritten: the DLQ side fills it, not this read
  ASSERT_TRUE(db->GetUsageMetrics(Background(), "nobody", &m).ok());
  EXPECT_EQ(m.DlqMessageCount, 0);
  EXPECT_EQ(m.DailyDeliveredMessageCount, 0);
  EXPECT_EQ(m.EventsStreamSize, 0);

  const std::string today = events::UTCDate(std::chrono::system_clock::now());
  const std::string key = ns::UsageMetricsKey("u");
  // The 2000-01-01 field shares the hash with today's fields: adding up the days would give 105
  // delivered instead of 5.
  Do({"HSET",
      key,
      today + ":DELIVERED",
      "5",
      today + ":FAILED",
      "1",
      today + ":CANCELED",
      "2",
      today + ":ERROR",
      "3",
      today + ":RETRY",
      "4",
      today + ":RUN_FAILED",
      "6",
      today + ":RUN_SUCCESS",
      "7",
      today + ":RUN_CANCELED",
      "8",
      "2000-01-01:DELIVERED",
      "100"});
  Do({"SET", ns::ScheduleCountKey("u"), "9"});
  Do({"XADD", ns::EventsStreamKey("u"), "*", "event", "x"});
  Do({"XADD", ns::EventsStreamKey("u"), "*", "event", "x"});
  Do({"XADD", ns::WorkflowEventsStreamKey("u"), "*", "event", "x"});
  ASSERT_TRUE(db->GetUsageMetrics(Background(), "u", &m).ok());
  EXPECT_EQ(m.DailyDeliveredMessageCount, 5);
  EXPECT_EQ(m.DailyFailedMessageCount, 1);
  EXPECT_EQ(m.DailyCanceledMessageCount, 2);
  EXPECT_EQ(m.DailyErrorMessageCount, 3);
  EXPECT_EQ(m.DailyRetryMessageCount, 4);
  EXPECT_EQ(m.DailyRunFailedCount, 6);
  EXPECT_EQ(m.DailyRunSuccessCount, 7);
  EXPECT_EQ(m.DailyRunCanceledCount, 8);
  EXPECT_EQ(m.ScheduleCount, 9);
  EXPECT_EQ(m.EventsStreamSize, 2);
  EXPECT_EQ(m.WorkflowEventsStreamSize, 1);

  // A counter that is not a number stops the reading with an error; earlier fields stay read.
  Do({"HSET", key, today + ":CANCELED", "many"});
  UsageMetrics bad;
  EXPECT_FALSE(db->GetUsageMetrics(Background(), "u", &bad).ok());
  EXPECT_EQ(bad.DailyDeliveredMessageCount, 5);
  EXPECT_EQ(bad.DailyCanceledMessageCount, 0);
}

TEST_F(DatabaseTest, GetAllUsageMetricsReadsParallelismForAllAndUsageForOwnUsers) {
  auto db = Make(1);
  std::map<std::string, proto::User> users;
  // Make gives the database the id db1, so usage gets an entry for this user alone. Parallelism
  // covers both users, even this one, which has no parallelism keys stored.
  users["mine"].set_databaseid("db1");
  users["theirs"].set_databaseid("db2");
  Do({"SET", ns::ScheduleCountKey("mine"), "3"});
  // A negative limit means pinned, with the magnitude as the limit: -5 has to come back as 5 with
  // the flag set.
  Do({"SET", ns::ParallelismMaxKey("theirs", "$"), "-5"});
  Do({"SET", ns::ParallelismCountKey("theirs", "$"), "2"});
  auto [all, st] = db->GetAllUsageMetrics(Background(), users);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(all.usage.size(), 1u);
  EXPECT_EQ(all.usage["mine"].ScheduleCount, 3);
  EXPECT_EQ(all.parallelism.size(), 2u);
  EXPECT_EQ(all.parallelism["theirs"].ParallelismMax, 5);
  EXPECT_EQ(all.parallelism["theirs"].ParallelismCount, 2);
  EXPECT_TRUE(all.parallelism["theirs"].IsPinnedParallelism);
}

TEST_F(DatabaseTest, CleanupUsageMetricsKeepsTheCutOffDayAndLater) {
  auto db = Make(1);
  const std::string key = ns::UsageMetricsKey("u");
  // The dates sit around the cut-off: the 5th and 6th go, the 7th itself stays.
  Do({"HSET", key, "2026-12-05:DELIVERED", "1", "2026-12-06:ERROR", "1", "2026-12-07:DELIVERED",
      "1", "2026-12-08:RETRY", "1"});
  ASSERT_TRUE(db->CleanupUsageMetrics(Background(), "u", "2026-12-07").ok());
  auto fields = Do({"HKEYS", key}).Texts();
  std::set<std::string> got(fields->begin(), fields->end());
  EXPECT_EQ(got, (std::set<std::string>{"2026-12-07:DELIVERED", "2026-12-08:RETRY"}));
  // Nothing to remove sends nothing and fails nothing; a missing hash is no error.
  EXPECT_TRUE(db->CleanupUsageMetrics(Background(), "u", "2026-12-07").ok());
  EXPECT_TRUE(db->CleanupUsageMetrics(Background(), "none", "2026-12-07").ok());
}

TEST_F(DatabaseTest, ShutdownClosesTheClient) {
  auto db = Make(1);
  // Read before Shutdown, which closes the client that the fixture shares with the database.
  EXPECT_GT(db->GetRedisStats().PoolSize, 0);
  EXPECT_TRUE(db->Shutdown().ok());
  EXPECT_TRUE(client_->Closed());
}

}  // namespace
}  // namespace zolvex::database
