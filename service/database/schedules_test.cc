/*
 * Runs the schedule operations of Database against an embedded key-value server and checks both
 * their answers and the keys they leave behind. The fixture's helpers send raw commands through
 * the same client, so a test can look at scores and expiries, or store a damaged value on purpose.
 * Each test gets a fresh fixture and carries nothing over from another, but the steps inside a
 * test build on each other, so their order matters.
 */
#include "service/database/schedules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/database/database.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::database {
namespace {

using util::context::Background;

// ScheduleSet takes the hash modulo this number, so it must be the same count that Database::New
// is given, or the tests would look in the wrong set.
constexpr int64_t kPartitions = 4;

// Uses the system clock because fire times are Unix times, which a steady clock could not be
// compared with.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The default expression fires on every whole five minutes, so its time in milliseconds is a
// multiple of 300000.
proto::Schedule Sched(const std::string &id,
                      const std::string &cron = "*/5 * * * *") {
  proto::Schedule s;
  s.set_id(id);
  s.set_cron(cron);
  s.set_destination("https://target/" + id);
  return s;
}

class SchedulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    proto::RedisConfig config;
    config.set_id("db");
    db_ = Database::New(config, client_, kPartitions, logging::Logger());
  }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  // -100 is no answer of the commands used here, so after a failed command the caller's own
  // comparison fails too.
  int64_t Int(std::vector<std::string> args) {
    auto n = Do(std::move(args)).Int();
    EXPECT_TRUE(n.ok());
    return n.value_or(-100);
  }
  // A missing key and a failed command both give an empty text; a test that has to tell them apart
  // uses Do.
  std::string Text(std::vector<std::string> args) {
    return Do(std::move(args)).Text().value_or("");
  }
  // Finds the set without asking the Database. With four partitions, a hash of 10 leads to set 2.
  static std::string ScheduleSet(const std::string &id) {
    return ns::PartitionScheduleKey(
        static_cast<int64_t>(util::KeyHash(id) % kPartitions));
  }
  // Sorted set members are compared byte by byte, so this must fill the same fields as PutSchedule
  // or ZSCORE would not find the task.
  static std::string TaskBytes(const std::string &user, const std::string &id) {
    proto::Task t;
    t.set_userid(user);
    t.set_scheduleid(id);
    return *proto::Marshal(t);
  }
  // A failed ASSERT leaves only this helper, and the test that called it runs on.
  void Put(const proto::Schedule &s, int32_t max = 100) {
    auto err = db_->PutSchedule(Background(), "u", max, s);
    ASSERT_FALSE(err.has_value()) << err->Text();
  }
  std::string State(const std::string &schedule, const std::string &field) {
    return Text({"GET", ns::ScheduleLastStatesKey("u", schedule, field)});
  }

  // Declared before the client and the Database, and so destroyed after the fixture has let go of
  // both.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<Database> db_;
};

TEST_F(SchedulesTest, StoredWithItsTaskAndNextTimeAndCounted) {
  // Taken before the put: the fire time is strictly later than the moment of the call, and so
  // later than this.
  const int64_t before = NowMillis();
  Put(Sched("s1"));
  auto got = db_->GetSchedule(Background(), "u", "s1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->destination(), "https://target/s1");
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 1);

  // The task sits in the schedule set of the partition the id hashes to, at the
  // next fire time: a whole multiple of five minutes, within five minutes from
  // now.
  auto score = Do({"ZSCORE", ScheduleSet("s1"), TaskBytes("u", "s1")}).Text();
  ASSERT_TRUE(score.ok());
  int64_t next = std::stoll(*score);
  EXPECT_GT(next, before);
  EXPECT_LE(next, before + 5 * 60 * 1000);
  EXPECT_EQ(next % (5 * 60 * 1000), 0);
  EXPECT_EQ(State("s1", "next"), *score);

  // Stored again: replaced, not counted twice, one member with the latest
  // score.
  proto::Schedule changed = Sched("s1", "0 0 1 1 *");
  // Fires once a year, at midnight on 1 January, so a score left over from the five-minute
  // expression would be noticed.
  Put(changed);
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 1);
  EXPECT_EQ(Int({"ZCARD", ScheduleSet("s1")}), 1);
  int64_t yearly =
      std::stoll(Text({"ZSCORE", ScheduleSet("s1"), TaskBytes("u", "s1")}));
  EXPECT_GT(yearly, next);
  EXPECT_EQ((*db_->GetSchedule(Background(), "u", "s1"))->cron(), "0 0 1 1 *");

  // A schedule that never ran answers its next time and nothing else.
  LastScheduleStatesRead read =
      db_->GetLastScheduleStates(Background(), "u", "s1");
  ASSERT_TRUE(read.status.ok()) << read.status.error().ToString();
  ASSERT_TRUE(read.state.has_value());
  EXPECT_EQ(read.state->NextScheduleTime, yearly);
  EXPECT_EQ(read.state->LastScheduleTime, 0);
  EXPECT_TRUE(read.state->LastMessageIDs.empty());
  EXPECT_TRUE(read.state->Error.empty());
  EXPECT_TRUE(read.state->LastScheduleStates.empty());
  EXPECT_FALSE(read.paused);

  Put(Sched("s2"));
  Put(Sched("s3"));
  // Written past the Database under another user, this record must not show up in the list for
  // "u".
  ASSERT_TRUE(
      Do({"SET", ns::ScheduleKey("other", "s9"), *proto::Marshal(Sched("s9"))})
          .Status()
          .ok());
  auto list = db_->ListUserSchedules(Background(), "u");
  ASSERT_TRUE(list.ok());
  // Compared as a set, because a scan promises no order.
  std::set<std::string> ids;
  for (const auto &s : *list)
    ids.insert(s.id());
  EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 3);
  // Neither an unknown user nor an unknown schedule is an error: the count is 0 and the optional
  // is empty.
  EXPECT_EQ(*db_->LenSchedules(Background(), "nobody"), 0);
  EXPECT_FALSE(db_->GetSchedule(Background(), "u", "none")->has_value());
  // A pattern character in a user id matches only itself.
  EXPECT_TRUE(db_->ListUserSchedules(Background(), "*")->empty());
}

TEST_F(SchedulesTest, CronAndQuotaRefusals) {
  struct Case {
    const char *cron;
    bool ok;
  } cases[] = {
      {"0 9 * * 1-7", true},  // read as 0-6: every day
      {"0 9 * * 7", false},   // Sunday as 7 alone is no day
      {"@daily", false},      // descriptors are refused
      {"* * * * * *", false}, // no seconds field
      {"CRON_TZ=America/New_York 30 2 * * *", true},
      {"TZ=Nowhere/City 0 0 * * *", false},
      {"", false},
  };
  // The cases share the id "c", so an accepted one replaces the accepted one before it.
  for (const auto &c : cases) {
    auto err = db_->PutSchedule(Background(), "u", 100, Sched("c", c.cron));
    EXPECT_EQ(!err.has_value(), c.ok) << c.cron;
    if (err) {
      EXPECT_TRUE(err->Is<errors::BadRequestError>()) << c.cron;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(err->Text().rfind("Invalid cron expression ", 0), 0u)
          << err->Text();
    }
  }
  // A refused cron writes nothing of its own.
  EXPECT_EQ((*db_->GetSchedule(Background(), "u", "c"))->cron(),
            "CRON_TZ=America/New_York 30 2 * * *");
  // Brings the count back to 0, so the ten schedules below fill the maximum exactly.
  ASSERT_TRUE(db_->DeleteSchedule(Background(), "u", "c").ok());

  for (int i = 0; i < 10; ++i)
    Put(Sched("q" + std::to_string(i)), 10);
  auto refused = db_->PutSchedule(Background(), "u", 10, Sched("q10"));
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->Is<errors::QuotaExceededError>());
  EXPECT_EQ(refused->As<errors::QuotaExceededError>()->Quota, "maxSchedules");
  EXPECT_EQ(refused->As<errors::QuotaExceededError>()->Limit, 10);
  EXPECT_FALSE(db_->GetSchedule(Background(), "u", "q10")->has_value());
  // The record alone would not show a task that was added before the refusal, so the set is
  // checked as well.
  EXPECT_TRUE(Do({"ZSCORE", ScheduleSet("q10"), TaskBytes("u", "q10")})
                  .Err()
                  ->Is(redis::Nil()));
  // Replacing one of the ten is no new schedule.
  Put(Sched("q3", "0 * * * *"), 10);
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 10);
}

// Sixteen clients creating schedules at once never pass the maximum.
TEST_F(SchedulesTest, ConcurrentCreationsStayWithinTheQuota) {
  // 16 clients with 4 schedules each make 64 attempts for 25 places, so 25 are created and 39
  // refused, whichever thread is faster.
  constexpr int kClients = 16, kEach = 4, kMax = 25;
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and turn make each id distinct, such as "3-1". A repeated id would replace a
        // schedule and not count against the maximum.
        auto err = db_->PutSchedule(
            Background(), "u", kMax,
            Sched(std::to_string(t) + "-" + std::to_string(i)));
        if (!err) {
          created++;
        } else if (err->Is<errors::QuotaExceededError>()) {
          refused++;
        } else {
          // Counted apart, so that a server error cannot pass for a quota refusal.
          other++;
        }
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(created.load(), kMax);
  EXPECT_EQ(refused.load(), kClients * kEach - kMax);
  EXPECT_EQ(other.load(), 0);
  // The counter and the records are separate keys, so both have to show 25.
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), kMax);
  EXPECT_EQ(db_->ListUserSchedules(Background(), "u")->size(),
            static_cast<size_t>(kMax));
}

TEST_F(SchedulesTest, PausedResumedAndDeleted) {
  Put(Sched("s"));
  EXPECT_FALSE(*db_->IsSchedulePaused(Background(), "u", "s"));
  ASSERT_TRUE(db_->SetSchedulePaused(Background(), "u", "s", true).ok());
  EXPECT_TRUE(*db_->IsSchedulePaused(Background(), "u", "s"));
  EXPECT_TRUE(db_->GetLastScheduleStates(Background(), "u", "s").paused);
  ASSERT_TRUE(db_->SetSchedulePaused(Background(), "u", "s", false).ok());
  EXPECT_FALSE(*db_->IsSchedulePaused(Background(), "u", "s"));
  // Resuming removes the marker; a stored "false" would also read as not paused, so the key itself
  // is checked.
  EXPECT_EQ(Int({"EXISTS", ns::SchedulePausedKey("u", "s")}), 0);
  // Paused once more, to give the deletion a marker to remove.
  ASSERT_TRUE(db_->SetSchedulePaused(Background(), "u", "s", true).ok());

  LastScheduleState run;
  run.LastMessageIDs = {"m1"};
  run.LastScheduleTime = 5;
  // An hour ahead, which keeps the state of m1 from expiring before it is checked below.
  run.NextScheduleTime = NowMillis() + 3600 * 1000;
  run.LastScheduleStates = {{"m1", "IN_PROGRESS"}};
  ASSERT_TRUE(db_->SetLastScheduleStates(Background(), "u", "s", run).ok());
  // A second schedule shows that the deletion lowers the count by one and not to zero.
  Put(Sched("keep"));

  ASSERT_TRUE(db_->DeleteSchedule(Background(), "u", "s").ok());
  EXPECT_FALSE(db_->GetSchedule(Background(), "u", "s")->has_value());
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 1);
  for (const char *f : {"next", "last", "ids", "error"}) {
    EXPECT_EQ(Int({"EXISTS", ns::ScheduleLastStatesKey("u", "s", f)}), 0) << f;
  }
  EXPECT_EQ(Int({"EXISTS", ns::SchedulePausedKey("u", "s")}), 0);
  int64_t ttl = Int({"PTTL", ns::ScheduleDeletedRegistryKey("u", "s")});
  // The marker is kept for 365 days. The upper bound is that life in full, and the lower one
  // allows for the time since it was set.
  EXPECT_GT(ttl, 364LL * 24 * 3600 * 1000);
  EXPECT_LE(ttl, 365LL * 24 * 3600 * 1000);
  // The task stays for the worker, which drops it on the marker.
  EXPECT_TRUE(
      Do({"ZSCORE", ScheduleSet("s"), TaskBytes("u", "s")}).Text().ok());
  // The outcome of a single message is not deleted with its schedule and goes by its own expiry.
  EXPECT_EQ(Text({"GET", ns::ScheduleLastStatesKey("u", "s", "m1")}),
            "IN_PROGRESS");

  // Writes for a deleted schedule change nothing.
  ASSERT_TRUE(db_->SetLastScheduleStates(Background(), "u", "s", run).ok());
  // m2 belongs to no recorded run, so a key for it could come only from this call.
  ASSERT_TRUE(
      db_->UpdateScheduleState(Background(), "u", "s", "m2", proto::FAIL).ok());
  ASSERT_TRUE(db_->SetSchedulePaused(Background(), "u", "s", true).ok());
  // EXISTS answers how many of its keys are there, so 0 covers all three.
  EXPECT_EQ(Int({"EXISTS", ns::ScheduleLastStatesKey("u", "s", "next"),
                 ns::ScheduleLastStatesKey("u", "s", "m2"),
                 ns::SchedulePausedKey("u", "s")}),
            0);

  // Deleting again, or a schedule that never was, neither counts down nor
  // marks.
  ASSERT_TRUE(db_->DeleteSchedule(Background(), "u", "s").ok());
  ASSERT_TRUE(db_->DeleteSchedule(Background(), "u", "never").ok());
  // The schedule "keep" is still stored, so a count of 1 shows that neither call lowered it.
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 1);
  EXPECT_EQ(Int({"EXISTS", ns::ScheduleDeletedRegistryKey("u", "never")}), 0);

  // True while the marker is there, then false once the first call has removed it.
  EXPECT_TRUE(*db_->ClearDeletedScheduleRegistry(Background(), "u", "s"));
  EXPECT_FALSE(*db_->ClearDeletedScheduleRegistry(Background(), "u", "s"));

  // The last schedule of a user whose counter reads 0 leaves no counter key.
  ASSERT_TRUE(Do({"SET", ns::ScheduleCountKey("u"), "0"}).Status().ok());
  // Counting down from 0 would give -1. The deletion still succeeds, and the key is gone rather
  // than left negative.
  ASSERT_TRUE(db_->DeleteSchedule(Background(), "u", "keep").ok());
  EXPECT_EQ(Int({"EXISTS", ns::ScheduleCountKey("u")}), 0);
  EXPECT_EQ(*db_->LenSchedules(Background(), "u"), 0);
}

TEST_F(SchedulesTest, RunStatesAndMessageOutcomes) {
  Put(Sched("s"));
  // A fast delivery finished before the run was recorded: its final state
  // stays.
  ASSERT_TRUE(
      db_->UpdateScheduleState(Background(), "u", "s", "m1", proto::FAIL).ok());
  LastScheduleState run;
  run.LastMessageIDs = {"m1", "m2", "m3"};
  run.LastScheduleTime = 1234;
  run.NextScheduleTime = NowMillis() + 3600 * 1000;
  run.Error = "one failed";
  run.LastScheduleStates = {
      {"m1", "IN_PROGRESS"}, {"m2", "IN_PROGRESS"}, {"m3", "IN_PROGRESS"}};
  ASSERT_TRUE(db_->SetLastScheduleStates(Background(), "u", "s", run).ok());
  // The usual order: the outcome of m2 arrives after its run was recorded and replaces
  // IN_PROGRESS.
  ASSERT_TRUE(
      db_->UpdateScheduleState(Background(), "u", "s", "m2", proto::SUCCESS)
          .ok());
  // An expired state reads as succeeded.
  ASSERT_TRUE(
      Do({"DEL", ns::ScheduleLastStatesKey("u", "s", "m3")}).Status().ok());

  LastScheduleStatesRead read =
      db_->GetLastScheduleStates(Background(), "u", "s");
  ASSERT_TRUE(read.status.ok()) << read.status.error().ToString();
  ASSERT_TRUE(read.state.has_value());
  EXPECT_EQ(read.state->LastMessageIDs, run.LastMessageIDs);
  EXPECT_EQ(read.state->LastScheduleTime, 1234);
  EXPECT_EQ(read.state->NextScheduleTime, run.NextScheduleTime);
  EXPECT_EQ(read.state->Error, "one failed");
  // m1 kept its early FAIL, m2 was updated, and m3 has no key left and falls back to SUCCESS.
  EXPECT_EQ(read.state->LastScheduleStates,
            (std::map<std::string, std::string>{
                {"m1", "FAIL"}, {"m2", "SUCCESS"}, {"m3", "SUCCESS"}}));
  EXPECT_EQ(State("s", "ids"), R"(["m1","m2","m3"])");
  // Message states live until a minute after the next run.
  int64_t ttl = Int({"PTTL", ns::ScheduleLastStatesKey("u", "s", "m2")});
  // 3600000 ms to the next run and 60000 more make 3660000 at most; the lower bound leaves a
  // minute for the time the test takes.
  EXPECT_GT(ttl, 3600 * 1000);
  EXPECT_LE(ttl, 3600 * 1000 + 60000);

  // A next time already past: states expire after a minute. A run without a
  // last time leaves the last one; no ids are written as null.
  LastScheduleState late;
  // Counted from this time, a minute's life would have ended nine minutes ago, so the expiry has
  // to be counted from now.
  late.NextScheduleTime = NowMillis() - 10 * 60 * 1000;
  // m4 is given as a state but not as an id. Its key is written, yet the read goes by the ids and
  // does not return it.
  late.LastScheduleStates = {{"m4", "IN_PROGRESS"}};
  ASSERT_TRUE(db_->SetLastScheduleStates(Background(), "u", "s", late).ok());
  ttl = Int({"PTTL", ns::ScheduleLastStatesKey("u", "s", "m4")});
  // Leaves five seconds between the write and this check.
  EXPECT_GT(ttl, 55000);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(State("s", "last"), "1234");
  EXPECT_EQ(State("s", "ids"), "null");
  read = db_->GetLastScheduleStates(Background(), "u", "s");
  ASSERT_TRUE(read.status.ok());
  EXPECT_TRUE(read.state->LastMessageIDs.empty());
  EXPECT_TRUE(read.state->LastScheduleStates.empty());

  // Values that do not read: the first error, no state.
  ASSERT_TRUE(Do({"SET", ns::ScheduleLastStatesKey("u", "s", "next"), "soon"})
                  .Status()
                  .ok());
  read = db_->GetLastScheduleStates(Background(), "u", "s");
  EXPECT_FALSE(read.status.ok());
  EXPECT_FALSE(read.state.has_value());
  // Makes the next time readable again, so that the pause marker is the only bad value in the read
  // that follows.
  ASSERT_TRUE(Do({"SET", ns::ScheduleLastStatesKey("u", "s", "next"), "1"})
                  .Status()
                  .ok());
  ASSERT_TRUE(
      Do({"SET", ns::SchedulePausedKey("u", "s"), "maybe"}).Status().ok());
  // Both readers parse the marker with ParseBoolText, so neither takes an unknown word for not
  // paused.
  EXPECT_FALSE(db_->GetLastScheduleStates(Background(), "u", "s").status.ok());
  EXPECT_FALSE(db_->IsSchedulePaused(Background(), "u", "s").ok());
  // SetSchedulePaused passes "true", but the other accepted forms have to read as paused too.
  ASSERT_TRUE(Do({"SET", ns::SchedulePausedKey("u", "s"), "1"}).Status().ok());
  EXPECT_TRUE(*db_->IsSchedulePaused(Background(), "u", "s"));
}

TEST_F(SchedulesTest, MissingTaskIsPutBack) {
  Put(Sched("s"));
  // False, because the task that Put stored is still in its set.
  EXPECT_FALSE(*db_->AddMissingTask(Background(), "u", Sched("s")));
  ASSERT_TRUE(
      Do({"ZREM", ScheduleSet("s"), TaskBytes("u", "s")}).Status().ok());
  EXPECT_TRUE(*db_->AddMissingTask(Background(), "u", Sched("s")));
  // The member put back has the same bytes as the one removed, and there is just one.
  EXPECT_EQ(Int({"ZCARD", ScheduleSet("s")}), 1);
  // The expression comes from the schedule passed in, so this fails although the stored record has
  // a good one.
  EXPECT_FALSE(
      db_->AddMissingTask(Background(), "u", Sched("s", "not cron")).ok());
}

} // namespace
} // namespace zolvex::database
