/*
 * Tests the janitor against two embedded key-value servers: one holds users, usage counters and
 * cluster events, the other is the only database registered in the pool. The fixture builds the
 * store, notifier, pool and janitor on these servers and captures the log. Each test seeds data,
 * runs the jobs through Start or by a direct call, then checks what is left on the servers and
 * which lines were logged. Tests that use Start call Shutdown before they read the servers, since
 * it waits for the task.
 */
#include "service/janitor/janitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/eventually.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::janitor {
namespace {

using namespace std::chrono_literals;
using util::context::Background;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A consensus and user-store server, one pool database, and the service parts on them.
class JanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(main_kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_);
    store_ = std::move(*users::Store::New(client_, nullptr, "node-a", log_));
    notifier_ = std::move(*notifier::ClusterNotifier::New(client_, 1h, log_));
    pool::Pool::Options o;
    o.consensus = client_;
    o.logger = log_;
    o.credentials = {{"db", db_kv_.Password()}};
    o.connections_per_db = 4;
    pool_ = std::move(*pool::Pool::New(o));
    ASSERT_TRUE(pool_->AddDatabase("db1", db_kv_.URL()).ok());
    db_client_ = *redisutil::NewRedisClient(db_kv_.URL(), 0);
    janitor_ = std::make_unique<Janitor>(*store_, *pool_, *notifier_, log_);
  }
  void TearDown() override {
    (void)janitor_->Shutdown();
    (void)pool_->Shutdown();
  }
  // Retention is 60000 ms, so in the tests below a mark 120000 ms old is stale and one 1000 ms old
  // is not.
  proto::User User(const std::string& id, const std::string& db = "db1") {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_databaseid(db);
    u.mutable_quota()->set_maxdlqretentiontimemillis(60000);
    return u;
  }
  // ASSERT needs a void function, and a failure here leaves only this helper, not the test that
  // called it.
  void Put(const proto::User& u) { ASSERT_TRUE(store_->PutUser(Background(), u).ok()); }
  // Reads the record from the server rather than through store_, so the store's cache cannot hide
  // what was written. On failure it records the error and returns an empty user, which lets the
  // test go on.
  proto::User Stored(const std::string& id) {
    auto u = users::GetUser(Background(), *client_, id);
    EXPECT_TRUE(u.ok() && *u != nullptr) << id;
    return (u.ok() && *u != nullptr) ? **u : proto::User();
  }
  // HKEYS gives no fixed order, so the names are sorted for comparison. A missing key and a failed
  // command both give an empty list.
  std::vector<std::string> Fields(redis::Client& c, const std::string& key) {
    auto f = c.Do(Background(), {"HKEYS", key}).Texts();
    std::vector<std::string> out = f.ok() ? *f : std::vector<std::string>();
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the janitor goes before the pool, notifier and store
  // it refers to, and the servers go last.
  zolvex::testing::EmbeddedKv main_kv_, db_kv_;
  std::shared_ptr<redis::Client> client_, db_client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
  std::unique_ptr<users::Store> store_;
  std::unique_ptr<notifier::ClusterNotifier> notifier_;
  std::unique_ptr<pool::Pool> pool_;
  std::unique_ptr<Janitor> janitor_;
};

TEST_F(JanitorTest, UsagesBeforeTheCutoffGoAndAMissingDatabaseOnlySkipsTheMetrics) {
  auto day = [](int days_ago) {
    return users::UtcDate(std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago));
  };
  // The cutoff day itself is kept, as only earlier dates go: on 10 March the cutoff is 3 March and
  // the field of 2 March is removed.
  const std::string before = day(8), cutoff = day(7), today = day(0);
  Put(User("u1"));
  // No database of this name is added to the pool, so the janitor cannot reach the metrics of u2.
  Put(User("u2", "gone-db"));
  for (const std::string id : {"u1", "u2"}) {
    client_->Do(Background(), {"HSET", ns::UsageKey(id), before, "1", cutoff, "2", today, "3"});
    client_->Do(Background(), {"HSET", ns::BandwidthKey(id), before, "1", today, "2"});
    // Metrics live in the pool database, with the date as a prefix of the field. Those of u2 are
    // put there too, so that the test can see them left alone.
    db_client_->Do(Background(), {"HSET", ns::UsageMetricsKey(id), before + ":delivered", "1",
                                  cutoff + ":delivered", "2"});
  }
  // With periods of an hour no tick comes during the test, so the results are those of the first
  // pass alone.
  janitor_->Start(Periods{1h, 1h});
  ASSERT_TRUE(janitor_->Shutdown().ok());  // returns once the first pass is done
  for (const std::string id : {"u1", "u2"}) {
    EXPECT_EQ(Fields(*client_, ns::UsageKey(id)), (std::vector<std::string>{cutoff, today}));
    EXPECT_EQ(Fields(*client_, ns::BandwidthKey(id)), (std::vector<std::string>{today}));
  }
  EXPECT_EQ(Fields(*db_client_, ns::UsageMetricsKey("u1")),
            (std::vector<std::string>{cutoff + ":delivered"}));
  // Both fields remain, even the old one, while the counters of u2 on the main server were still
  // cleaned above.
  EXPECT_EQ(Fields(*db_client_, ns::UsageMetricsKey("u2")).size(), 2u);
  EXPECT_EQ(sink_->Count("janitor could not find database for user u2"), 1);
  EXPECT_EQ(sink_->Count("janitor could not find database for user u1"), 0);
}

TEST_F(JanitorTest, StaleDlqMarksAreClearedWithoutRevertingConcurrentChanges) {
  int64_t now = NowMs();
  proto::User stale = User("stale"), fresh = User("fresh"), raced = User("raced"),
              renewed = User("renewed"), deleted = User("deleted");
  for (proto::User* u : {&stale, &raced, &renewed, &deleted}) u->set_dlqupdatedat(now - 120000);
  fresh.set_dlqupdatedat(now - 1000);  // within the 60 s retention
  for (const auto& u : {stale, fresh, raced, renewed, deleted}) Put(u);
  std::map<std::string, proto::User> listed;
  // This listing is what the janitor is given. It goes out of date on purpose when three of the
  // users are changed below.
  for (const auto& u : {stale, fresh, raced, renewed, deleted}) listed[u.id()] = u;

  // Changes made after the listing, by other nodes.
  proto::User raced_now = raced;
  raced_now.mutable_quota()->set_maxmessagesperday(77);
  Put(raced_now);
  proto::User renewed_now = renewed;
  // The listing still shows a stale mark for this user, but the stored one is new, so it must
  // survive.
  renewed_now.set_dlqupdatedat(NowMs());
  renewed_now.set_dlqtier("paid");
  Put(renewed_now);
  ASSERT_TRUE(store_->DeleteUser(Background(), "deleted").ok());

  // Warm this node's cache, so that a stale copy would show.
  ASSERT_TRUE(store_->GetUser(Background(), "stale").ok());
  janitor_->CleanupStaleDlqUpdatedAt(listed);

  EXPECT_EQ(Stored("stale").dlqupdatedat(), 0);
  EXPECT_EQ((*store_->GetUser(Background(), "stale"))->dlqupdatedat(), 0);  // cache dropped
  EXPECT_EQ(Stored("fresh").dlqupdatedat(), fresh.dlqupdatedat());
  EXPECT_EQ(Stored("raced").dlqupdatedat(), 0);
  EXPECT_EQ(Stored("raced").quota().maxmessagesperday(), 77);  // the other change stays
  EXPECT_EQ(Stored("renewed").dlqupdatedat(), renewed_now.dlqupdatedat());
  EXPECT_EQ(Stored("renewed").dlqtier(), "paid");
  EXPECT_EQ(*users::GetUser(Background(), *client_, "deleted"), nullptr);  // not written back
  // The two are stale and raced. Finding renewed changed or deleted gone is not counted as a
  // failure.
  EXPECT_EQ(sink_->Count("janitor cleared stale DlqUpdatedAt"), 2);
  EXPECT_EQ(sink_->Count("janitor failed to clear stale DlqUpdatedAt"), 0);
}

TEST_F(JanitorTest, RunsItsJobsAtStartAndAtEachTick) {
  Put(User("u1"));
  // A stream id begins with its time in milliseconds, so this event is 25 hours old, one hour past
  // the limit. It has to be added before Notify, because a stream refuses an id lower than its
  // last one.
  std::string old_id = std::to_string(NowMs() - 25 * 3600 * 1000) + "-0";
  client_->Do(Background(), {"XADD", std::string(ns::kClusterEventsKey), old_id, "event", ""});
  notifier_->Notify(Background(), proto::RESYNC_QUEUES);
  janitor_->Start(Periods{150ms, 400ms});
  // Three daily ticks and one weekly one, however slow the machine.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        return sink_->Count("\"message\":\"daily cleanup started\"") >= 3 &&
               sink_->Count("\"message\":\"notifier cleanup took ") >= 3 &&
               sink_->Count("\"message\":\"stale dlq metadata cleanup took ") >= 3 &&
               sink_->Count("\"message\":\"weekly cleanup took ") >= 1 &&
               sink_->Count("\"message\":\"cleanup usages took ") >= 1;
      },
      30s));
  ASSERT_TRUE(janitor_->Shutdown().ok());
  // The first pass trimmed the old event, and the ticks ran their jobs, nested.
  EXPECT_EQ(
      client_->Do(Background(), {"XLEN", std::string(ns::kClusterEventsKey)}).Int().value_or(0), 1);
  EXPECT_GE(sink_->Count("\"message\":\"daily cleanup started\""), 3);
  EXPECT_GE(sink_->Count("\"message\":\"notifier cleanup took "), 3);
  EXPECT_GE(sink_->Count("\"message\":\"stale dlq metadata cleanup took "), 3);
  EXPECT_GE(sink_->Count("\"message\":\"weekly cleanup took "), 1);
  EXPECT_GE(sink_->Count("\"message\":\"cleanup usages took "), 1);
  // The minimum counts above are 3 + 3 + 3 + 1 + 1 = 11 separate lines, all from the janitor's own
  // logger.
  EXPECT_GE(sink_->Count("\"component\":\"janitor\""), 10);
  // Shutdown while the task waits ends it at once.
  Janitor idle(*store_, *pool_, *notifier_, log_);
  // The default periods put the next tick a day away, so after the pause the task should be
  // waiting. Returning within a second shows that Shutdown interrupts that wait.
  idle.Start();
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(idle.Shutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace zolvex::janitor
