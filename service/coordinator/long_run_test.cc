// A single development node through 25 hours of a fake clock: the periodic loops keep their
// rhythm (assertions, telemetry, the midnight reset, the waker monitor), and the node keeps
// serving although its own heartbeat (24 h apart in development) is older than the validity.
#include <gtest/gtest.h>

#include "service/coordinator/test_nodes.h"
#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"

namespace zolvex::coordinator {
namespace {

using nodetest::Eventually;
using nodetest::Node;
using nodetest::NodeOptions;
using util::context::Background;
using namespace std::chrono_literals;

// Drives coordinator nodes on a fake clock that the test moves by hand, so that hours of periodic
// work pass in little real time. Each test registers a pool database and its users, starts the
// node, and then takes turns between waiting until the loops sleep on the clock and advancing it.
// Results are read back through a separate Redis client and through the node's store, log and
// registry. Advancing while a loop is still at work would let it miss or merge periods, so waiting
// comes first.
TEST(LongRunTest, ADevelopmentNodeKeepsServingFor25Hours) {
  nodetest::Servers servers;
  nodetest::ServingRegistry registry;
  // The node is built later than the clock, the registry and the servers, so it is destroyed
  // before them. The options hold only a pointer to the clock.
  FakeClock clock(std::chrono::system_clock::now());
  NodeOptions o;
  o.heartbeat = 24h;  // the development server's values
  o.validity = 60s;
  o.clock = &clock;
  auto n = std::make_unique<Node>(servers, "dev-node", registry, 4, o);
  ASSERT_TRUE(n->Pool().AddDatabase("db1", servers.pool_kv_.URL()).ok());
  proto::User u;
  u.set_id("user-1");
  u.set_active(true);
  u.set_databaseid("db1");
  ASSERT_TRUE(n->Store().PutUser(Background(), u).ok());
  n->Store().PutQueue(Background(), "user-1", "orders", 0, 1, std::nullopt);
  n->Start();
  // Five owners are the four partitions plus the queue "orders".
  ASSERT_TRUE(Eventually([&] { return registry.Owners().size() == 5; }, 5s));

  auto pool_client = *redisutil::NewRedisClient(servers.pool_kv_.URL(), 0);
  n->C().GetTelemetry().Track(
      "user-1", std::map<std::string, std::string>{{"Nelvora-Telemetry-Sdk", "zolvex-js@1"},
                                                   {"Nelvora-Telemetry-Runtime", "node@20"}});
  redistracker::GlobalTracker().Track("user-1", 1000);

  // Every loop on the fake clock waits before the clock moves on.
  const int loops = 6 + (n->C().GetDlq() != nullptr ? 1 : 0);
  // The count of sleepers alone is not enough: a loop whose time has come but which has not run
  // yet must not pass as waiting.
  auto settle = [&] {
    return Eventually([&] { return clock.Sleepers() == loops && clock.Due() == 0; }, 5s);
  };
  bool telemetry_stored = false, tracker_cleared = false;
  // 150 steps of ten minutes make 25 hours, so a midnight is crossed whatever the time of day at
  // the start.
  for (int step = 0; step < 25 * 6; ++step) {
    ASSERT_TRUE(settle()) << "step " << step << ": " << clock.Sleepers() << " loops waiting";
    // Every two hours, from step 0 to step 144, a new member is added. The step number keeps the
    // members distinct, since a set ignores duplicates.
    if (step % 12 == 0) {
      ASSERT_TRUE(pool_client
                      ->Do(Background(),
                           {"SADD", std::string(ns::kAssertKey), "step " + std::to_string(step)})
                      .Err() == std::nullopt);
    }
    clock.Advance(10min);
    ASSERT_TRUE(settle());
    if (!telemetry_stored) {
      auto info = n->Store().GetUserInfo(Background(), "user-1");
      telemetry_stored = info.ok() && info->Telemetry.count("zolvex-js@1-Runtime-node@20") == 1;
    }
    // Once seen, the reset stays recorded, even if bytes are tracked for the user afterwards.
    tracker_cleared = tracker_cleared || redistracker::GlobalTracker().Get("user-1") == 0;
  }
  EXPECT_TRUE(telemetry_stored) << "telemetry reached the user store within ten minutes";
  EXPECT_TRUE(tracker_cleared) << "the read tracker was cleared at midnight";
  EXPECT_EQ(*pool_client->Do(Background(), {"SCARD", std::string(ns::kAssertKey)}).Int(), 0)
      << "every recorded assertion was taken within 30 s";
  EXPECT_GE(n->Log().Count("MonitorWakerTasks took"), 45);

  // A day on, the node's own heartbeat is 25 hours old: it stays in the live set and keeps
  // every partition and queue, and a new queue is served.
  proto::Node self;
  self.set_id("dev-node");
  self.set_startedat(1);
  // This counts from the real time, while the fake clock by now stands about 25 hours past it. By
  // either clock the heartbeat is far older than the 60 s validity.
  self.set_lastheartbeat(std::chrono::duration_cast<std::chrono::milliseconds>(
                             (std::chrono::system_clock::now() - 25h).time_since_epoch())
                             .count());
  ASSERT_FALSE(
      servers.consensus_
          ->Do(Background(), {"HSET", cluster::kNodesKey, "dev-node", *proto::Marshal(self)})
          .Err()
          .has_value());
  // The pull comes first, so that the expiry check works on the record just written.
  ASSERT_TRUE(n->Membership().PullState(Background()).ok());
  n->Membership().RemoveExpiredNodesFromCluster(Background());
  n->Membership().CheckChanges();
  ASSERT_EQ(n->Membership().State().size(), 1u);
  EXPECT_EQ(
      *servers.consensus_->Do(Background(), {"HEXISTS", cluster::kNodesKey, "dev-node"}).Int(), 1);
  n->Store().PutQueue(Background(), "user-1", "mail", 0, 1, std::nullopt);
  n->NotifyQueues();
  n->PoolEvents().Send(pool::PoolEvent{});
  // The four partitions, "orders" and now "mail".
  ASSERT_TRUE(Eventually([&] { return registry.Owners().size() == 6; }, 5s));
  EXPECT_EQ(n->Log().Count("there is no node"), 0);
  EXPECT_EQ(n->C().WorkerIds().size(), 4u);
  EXPECT_EQ(registry.Overlaps(), 0);
}

TEST(LongRunTest, DlqRetentionIsEnforcedPeriodically) {
  nodetest::Servers servers;
  nodetest::ServingRegistry registry;
  FakeClock clock(std::chrono::system_clock::now());
  NodeOptions o;
  o.clock = &clock;
  o.streams_dlq = true;
  auto n = std::make_unique<Node>(servers, "dev-node", registry, 1, o);
  ASSERT_TRUE(n->Pool().AddDatabase("db1", servers.pool_kv_.URL()).ok());
  // A failed ASSERT in a lambda returns from the lambda only, which is also why it returns void.
  auto add_user = [&](const std::string& id, int64_t retention_ms) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_databaseid("db1");
    u.mutable_quota()->set_maxdlqsize(1000);
    u.mutable_quota()->set_maxdlqretentiontimemillis(retention_ms);
    ASSERT_TRUE(n->Store().PutUser(Background(), u).ok());
  };
  add_user("user-1", 86400000);
  add_user("no-quota", 0);  // a quota without a retention would lose its whole DLQ
  auto db = *redisutil::NewRedisClient(servers.pool_kv_.URL(), 0);
  // A stream id begins with milliseconds since 1970, so "1000-0" is far past the one-day
  // retention, while "*" takes the server's present time. The old entry has to go in first,
  // because XADD refuses an id below the last one.
  for (const char* user : {"user-1", "no-quota"}) {
    // An entry two days old and a fresh one.
    db->Do(Background(), {"XADD", ns::DlqStreamKey(user), "1000-0", "id", "old", "message", ""});
    db->Do(Background(), {"XADD", ns::DlqStreamKey(user), "*", "id", "new", "message", ""});
  }
  n->Start();
  // The same sum as in the test above: six loops and one more for the DLQ.
  const int loops = 7;
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == loops; }, 5s));
  // Both entries are still there while the loops wait for the first time, so the trimming seen
  // below comes from the advance.
  EXPECT_EQ(*db->Do(Background(), {"XLEN", ns::DlqStreamKey("user-1")}).Int(), 2);
  clock.Advance(60s);  // the first cleanup
  ASSERT_TRUE(Eventually(
      [&] {
        return *db->Do(Background(), {"XLEN", ns::DlqStreamKey("user-1")}).Int() == 1;
      },
      5s));
  auto left = db->Do(Background(), {"XRANGE", ns::DlqStreamKey("user-1"), "-", "+"});
  // XRANGE gives each entry as an id followed by its fields, so this is the id of the first entry
  // left.
  EXPECT_NE(left.Value().elements[0].elements[0].str, "1000-0") << "the old entry went";
  EXPECT_EQ(*db->Do(Background(), {"XLEN", ns::DlqStreamKey("no-quota")}).Int(), 2);
}

}  // namespace
}  // namespace zolvex::coordinator
