/*
 * Runs the monitors against an embedded key-value server and checks both the captured log lines
 * and the keys left behind. Each test writes the bookkeeping keys by hand, in states that call for
 * a report or a repair, and then calls a monitor directly. Log lines are counted by substring, so
 * the expected numbers depend on the exact message texts, and the sink is cleared between phases
 * to keep earlier lines out of the count.
 */
#include "service/flowcontrol/monitors.h"

#include <gtest/gtest.h>

#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::flowcontrol {
namespace {

using util::context::Background;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GoogleTest builds a new fixture for each test, so the server, client and sink start out fresh
// and no keys leak from one test into the next.
class MonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }

  // Partitions get the sequence numbers 0 to partitions - 1 and share the fixture's client, so
  // they see the keys that the tests write with Do.
  MonitoredDatabase Db(int64_t partitions) {
    MonitoredDatabase db{"db1", client_, {}};
    for (int64_t i = 0; i < partitions; ++i) {
      db.partitions.push_back(partition::Partition::New("db1", i, partitions, client_));
    }
    return db;
  }
  // Returns void because ASSERT_FALSE needs that. A failed assertion leaves only this helper, and
  // the test body goes on.
  void Do(std::vector<std::string> args) {
    auto cmd = client_->Do(Background(), std::move(args));
    ASSERT_FALSE(cmd.Err()) << *cmd.Err();
  }
  int64_t Int(std::vector<std::string> args) {
    return *client_->Do(Background(), std::move(args)).Int();
  }
  std::string Encode(const proto::Task& t) { return *proto::Marshal(t); }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redisutil::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>();
  logging::Logger log_ = logging::CaptureLogger(sink_);
};

TEST_F(MonitorsTest, AssertionsAreTakenAtMost101AtATime) {
  MonitoredDatabase db = Db(1);
  EXPECT_EQ(CheckAssertions(Background(), db, log_), 0);
  EXPECT_TRUE(sink_->Lines().empty());

  std::vector<std::string> sadd = {"SADD", std::string(ns::kAssertKey)};
  // The texts must differ, since a set would merge equal ones and the count would fall short of
  // 150.
  for (int i = 0; i < 150; ++i) sadd.push_back("broken " + std::to_string(i));
  Do(sadd);
  EXPECT_EQ(CheckAssertions(Background(), db, log_), 101);
  EXPECT_EQ(sink_->Count("Lua assertion message broken "), 101);
  EXPECT_EQ(sink_->Count("There are 49 more assertions found, exiting"), 1);
  // 101 assertion lines and the one about the remaining 49 make 102, each tagged with the database
  // id.
  EXPECT_EQ(sink_->Count("\"db\":\"db1\""), 102);
  EXPECT_EQ(Int({"SCARD", std::string(ns::kAssertKey)}), 49);
  sink_->Clear();
  EXPECT_EQ(CheckAssertions(Background(), db, log_), 49);
  // 49 is below the batch size, so the set is known to be empty and no remainder is logged.
  EXPECT_EQ(sink_->Count("more assertions"), 0);
}

TEST_F(MonitorsTest, OldPelEntriesAreLoggedUpToTheLimit) {
  MonitoredDatabase db = Db(1);
  // 25 hours back, one hour past the 24-hour limit.
  int64_t old = NowMs() - 25 * 3600 * 1000;
  std::vector<std::string> hset = {"HSET", ns::PelKey(0)};
  for (int i = 0; i < 150; ++i) {
    proto::Task t;
    t.set_messageid("m" + std::to_string(i));
    t.set_userid("u");
    hset.push_back(Encode(t));
    hset.push_back(std::to_string(old));
  }
  // An entry from just now must be left out of the total; if it were counted, the remainder below
  // would be 51 and not 50.
  proto::Task fresh;
  fresh.set_messageid("new");
  hset.push_back(Encode(fresh));
  hset.push_back(std::to_string(NowMs()));
  Do(hset);
  Do({"RPUSH", ns::UnboundWaitList("u"), "a", "b"});

  MonitorOldPelEntries(Background(), {{"db1", db}}, log_);
  EXPECT_EQ(sink_->Count("MonitorOldPelEntries: pel entry {"), 100);
  EXPECT_EQ(sink_->Count("older than 1 day on database db1, scheduleId=, waiterId="), 100);
  // The list without a key is measured at its own number, also with one partition.
  EXPECT_EQ(sink_->Count("\"waitListSize\":2"), 100);
  EXPECT_EQ(sink_->Count("MonitorOldPelEntries: 50 more pel entries older than 1 day on database "
                         "db1 are not logged"),
            1);

  // Schedule and waiter entries have no wait list.
  Do({"DEL", ns::PelKey(0)});
  // One entry of each kind: the schedule and the waiter must log -1, and the keyed delivery must
  // log the length 1 of its own list.
  proto::Task sched, waiter, keyed;
  sched.set_scheduleid("s1");
  waiter.set_waiterid("w1");
  keyed.set_userid("u");
  keyed.set_messageid("k1");
  keyed.set_flowcontrolkey("key");
  Do({"HSET", ns::PelKey(0), Encode(sched), std::to_string(old), Encode(waiter),
      std::to_string(old), Encode(keyed), std::to_string(old)});
  Do({"RPUSH", ns::FlowControlWaitList(0, "u", "key"), "x"});
  sink_->Clear();
  MonitorOldPelEntries(Background(), {{"db1", db}}, log_);
  EXPECT_EQ(sink_->Count("\"waitListSize\":-1"), 2);
  EXPECT_EQ(sink_->Count("scheduleId=s1"), 1);
  EXPECT_EQ(sink_->Count("waiterId=w1"), 1);
  // The closing quote in the pattern shows that the key ends the message, so a longer key would
  // not match.
  EXPECT_EQ(sink_->Count("flowControlKey=key\""), 1);
  EXPECT_EQ(sink_->Count("\"waitListSize\":1"), 1);
  EXPECT_EQ(sink_->Count("more pel entries"), 0);

  // A result of the wrong shape is reported, not half-used.
  Do({"HSET", ns::PelKey(0), "not a task", std::to_string(old)});
  sink_->Clear();
  MonitorOldPelEntries(Background(), {{"db1", db}}, log_);
  EXPECT_EQ(sink_->Count("MonitorOldPelEntries: failed to scan pending entry lists of db1: "
                         "failed to unmarshal task"),
            1);
  EXPECT_EQ(sink_->Count("MonitorOldPelEntries: pel entry"), 0);
}

TEST_F(MonitorsTest, WaitListsWithoutWakersAreRearmedAlsoWithOnePartition) {
  MonitoredDatabase db = Db(1);
  // A keyed list with room in its own and the global parallelism.
  Do({"RPUSH", ns::FlowControlWaitList(0, "u", "k"), "t1"});
  Do({"SET", ns::ParallelismMaxKey("u", "k"), "3"});
  // The list without a key, at its fixed number beyond the one partition.
  Do({"RPUSH", ns::UnboundWaitList("v"), "t2"});
  // A list whose user's global parallelism is full.
  Do({"RPUSH", ns::FlowControlWaitList(0, "g", "k"), "t3"});
  // A count of 1 against a maximum of 1 leaves no global room, so the repair may only announce the
  // list as a global waiter.
  Do({"SET", ns::ParallelismMaxKey("g", "$"), "1"});
  Do({"SET", ns::ParallelismCountKey("g", "$"), "1"});
  // A user whose global room is free but whose waiters have no waker.
  Do({"RPUSH", ns::FlowControlWaitList(0, "r", "w"), "t4"});
  Do({"ZADD", ns::GlobalWaitersKey("r"), "1", "w"});
  // An empty list is no list at all; a paused one is left alone.
  Do({"RPUSH", ns::FlowControlWaitList(0, "p", "k"), "t5"});
  Do({"SET", ns::FlowControlPausedStateKey("p", "k"), "true"});

  MonitorWakerTasks(Background(), {{"db1", db}}, log_);
  // The two are u's keyed list and v's list without a key. The lists of g and r wait on global
  // room and the one of p is paused, so none of them gets this message.
  EXPECT_EQ(sink_->Count("MonitorWakerTasks: wait list had no waker, added one. "), 2);
  EXPECT_EQ(sink_->Count("(user:u flowControlKey:k partition:db1:0000 waitlistKey:" +
                         ns::FlowControlWaitList(0, "u", "k") + ")"),
            1);
  EXPECT_EQ(sink_->Count("user:v flowControlKey:$"), 1);
  EXPECT_EQ(Int({"ZCARD", ns::WakerKey(0)}), 2);  // u's key, and r's woken waiter
  EXPECT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), 1);

  EXPECT_EQ(sink_->Count("MonitorWakerTasks: wait list was not announced as a global waiter, "
                         "added it. "),
            1);
  EXPECT_EQ(Int({"ZCARD", ns::GlobalWaitersKey("g")}), 1);

  EXPECT_EQ(sink_->Count("MonitorWakerTasks: global room was empty without wakers, the waiters "
                         "were blocked for user:r on db db1"),
            1);
  EXPECT_EQ(sink_->Count("user:p"), 0);

  // The pool's databases reach the monitors in the same form.
  proto::RedisConfig config;
  config.set_id("db1");
  auto pool_db = database::Database::New(config, client_, 1, logging::Logger());
  // Undoes the repair of v alone, so that the sweep through FromPool has that one list to find
  // again.
  Do({"DEL", std::string(ns::kGlobalWakerKey)});
  sink_->Clear();
  MonitorWakerTasks(Background(), FromPool({{"db1", pool_db}}), log_);
  EXPECT_EQ(sink_->Count("user:v flowControlKey:$ partition:db1:0000"), 1);

  // A second sweep finds nothing left to repair.
  sink_->Clear();
  MonitorWakerTasks(Background(), {{"db1", db}}, log_);
  // Holds only if each repair above left a state that the next sweep accepts, so this also guards
  // against repairs that repeat forever.
  EXPECT_EQ(sink_->Count("MonitorWakerTasks"), 0);
}

}  // namespace
}  // namespace zolvex::flowcontrol
