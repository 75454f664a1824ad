// The coordinator against real embedded servers: nodes of one test process share the
// consensus and pool databases and place partitions and queues among themselves.
#include "service/coordinator/coordinator.h"

#include <gtest/gtest.h>

#include "service/backgroundworker/background_worker.h"
#include "service/coordinator/test_nodes.h"
#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/redistracker/tracker.h"

namespace zolvex::coordinator {
namespace {

using nodetest::Eventually;
using nodetest::Node;
using nodetest::NodeOptions;
using nodetest::ServingRegistry;
using util::context::Background;
using namespace std::chrono_literals;

constexpr int64_t kPartitions = 12;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster::Cluster::SetExpiryPeriodForTesting(std::chrono::hours(1)); }

  std::unique_ptr<Node> MakeNode(const std::string& id, NodeOptions o = {}) {
    return std::make_unique<Node>(servers_, id, registry_, kPartitions, o);
  }
  void AddDatabase(Node& n) {
    ASSERT_TRUE(n.Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
  }
  // A user of db1 with the given queues (name -> parallelism).
  void AddUser(Node& n, const std::string& id, const std::map<std::string, int>& queues) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_databaseid("db1");
    ASSERT_TRUE(n.Store().PutUser(Background(), u).ok());
    for (const auto& [q, par] : queues) {
      auto [name, err] = n.Store().PutQueue(Background(), id, q, 0, par, std::nullopt);
      ASSERT_FALSE(err.has_value());
    }
  }
  std::set<std::string> AllPartitions() {
    std::set<std::string> out;
    for (int i = 0; i < kPartitions; ++i) {
      char id[32];
      snprintf(id, sizeof id, "db1:%04d", i);
      out.insert(id);
    }
    return out;
  }
  // Every partition has a worker on exactly one of `nodes`, which serves it.
  bool PartitionsSpreadOver(const std::vector<Node*>& nodes) {
    std::map<std::string, std::string> placed;
    for (Node* n : nodes) {
      for (const std::string& id : n->C().WorkerIds()) {
        if (!placed.emplace(id, n->Id()).second) return false;
      }
    }
    std::set<std::string> keys;
    for (const auto& [k, v] : placed) keys.insert(k);
    if (keys != AllPartitions()) return false;
    auto owners = registry_.Owners();
    for (const auto& [k, node] : placed) {
      auto o = owners.find(k);
      if (o == owners.end() || o->second != node) return false;
    }
    return true;
  }

  nodetest::Servers servers_;
  ServingRegistry registry_;
};

TEST_F(CoordinatorTest, ThreeNodesShareWorkAndTakeOverFromAStoppedOne) {
  auto n1 = MakeNode("node-1"), n2 = MakeNode("node-2"), n3 = MakeNode("node-3");
  AddDatabase(*n1);
  std::map<std::string, int> queues;
  for (int i = 0; i < 9; ++i) queues["q" + std::to_string(i)] = 1;
  AddUser(*n1, "user-1", queues);
  for (Node* n : {n1.get(), n2.get(), n3.get()}) n->Start();
  // Each node learns of the others through the cluster and syncs again.
  ASSERT_TRUE(Eventually(
      [&] {
        return PartitionsSpreadOver({n1.get(), n2.get(), n3.get()});
      },
      10s));
  std::map<std::string, int> per_node;
  for (Node* n : {n1.get(), n2.get(), n3.get()}) {
    per_node[n->Id()] = static_cast<int>(n->C().WorkerIds().size());
  }
  EXPECT_EQ(per_node.size(), 3u);
  for (Node* n : {n1.get(), n2.get(), n3.get()}) n->NotifyQueues();
  ASSERT_TRUE(Eventually(
      [&] {
        int served = 0;
        for (Node* n : {n1.get(), n2.get(), n3.get()}) {
          for (const auto& [u, qs] : n->C().SupervisedQueues()) served += qs.size();
        }
        return served == 9 && registry_.Owners().size() == kPartitions + 9;
      },
      10s));

  // Stopping a node: its record stays until it expires (validity 600 ms), then the others take
  // its partitions after their start delay (400 ms + up to 300 ms).
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(n3->C().Shutdown().ok());
  n3.reset();
  ASSERT_TRUE(Eventually([&] { return PartitionsSpreadOver({n1.get(), n2.get()}); }, 10s));
  auto took = std::chrono::steady_clock::now() - stopped;
  // Validity, a heartbeat to notice, the longest start delay and the pool of test threads.
  EXPECT_LT(took, 600ms + 100ms + 700ms + 1500ms);
  for (Node* n : {n1.get(), n2.get()}) n->NotifyQueues();
  ASSERT_TRUE(Eventually(
      [&] {
        int served = 0;
        for (Node* n : {n1.get(), n2.get()}) {
          for (const auto& [u, qs] : n->C().SupervisedQueues()) served += qs.size();
        }
        return served == 9;
      },
      10s));
  EXPECT_EQ(registry_.Overlaps(), 0) << "no partition or queue was served by two nodes at once";
}

TEST_F(CoordinatorTest, ShutdownStopsWorkersInOrderThenEndsTheLoops) {
  NodeOptions o;
  o.worker_stop_time = 50ms;  // each worker waits for a schedule task in progress
  auto n = MakeNode("solo", o);
  AddDatabase(*n);
  AddUser(*n, "user-1", {{"orders", 2}});
  EXPECT_EQ(n->C().ConsumerCount(), ConsumerCountMetric{}) << "zeros before the first sync";
  n->Start();
  ASSERT_TRUE(Eventually([&] { return n->C().WorkerIds().size() == kPartitions; }, 5s));
  ASSERT_TRUE(Eventually([&] { return registry_.Owners().size() == kPartitions + 1; }, 5s));
  EXPECT_EQ(n->C().ConsumerCount().ConsumerCount, 2);

  ASSERT_TRUE(Eventually([&] { return n->C().GetBackgroundWorker().CurrentStatus().Running; }, 5s));

  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(n->C().Shutdown().ok());
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, kPartitions * 50ms) << "Shutdown waits for every worker, one after another";
  EXPECT_TRUE(n->StartContext().Done()) << "the loops' context ends after the workers stopped";
  auto events = n->Events();
  ASSERT_GE(events.size(), static_cast<size_t>(kPartitions));
  for (const std::string& id : AllPartitions()) {
    EXPECT_EQ(std::count(events.begin(), events.end(), "worker stopped " + id), 1)
        << id << " is stopped once";
  }
  // The supervisors end with the queue loop, which Shutdown does not wait for.
  ASSERT_TRUE(Eventually([&] { return registry_.Owners().empty(); }, 5s));
  EXPECT_TRUE(n->C().Wait(5s));
  EXPECT_FALSE(n->C().GetBackgroundWorker().CurrentStatus().Running);
  EXPECT_EQ(n->Log().Count("Node shutdown"), 1);
  ASSERT_TRUE(n->C().Shutdown().ok());
  EXPECT_EQ(n->Log().Count("Coordinator already shutdown"), 1);
  EXPECT_EQ(n->Log().Count("Shutting down node"), 1);
}

TEST_F(CoordinatorTest, QueueSyncFollowsParallelismPauseAndDeletion) {
  NodeOptions o;
  auto n = MakeNode("solo", o);
  AddDatabase(*n);
  AddUser(*n, "user-1", {{"orders", 2}, {"mail", 1}});
  n->Start();
  auto served = [&] { return n->C().SupervisedQueues()["user-1"]; };
  ASSERT_TRUE(Eventually([&] { return served().size() == 2; }, 5s));
  ASSERT_TRUE(Eventually([&] { return registry_.Owners().size() == kPartitions + 2; }, 5s));
  auto orders = n->Store().GetQueue(Background(), "user-1", "orders").first;
  const std::string orders_key = "user-1/" + orders->name();
  EXPECT_EQ(registry_.Starts(orders_key), 1);

  // Parallelism 2 -> 4: stopped and started again with four, after the start delay.
  n->Store().PutQueue(Background(), "user-1", "orders", 0, 4, std::nullopt);
  n->NotifyQueues();
  ASSERT_TRUE(Eventually([&] { return registry_.Starts(orders_key) == 2; }, 5s));
  ASSERT_TRUE(Eventually([&] { return n->C().ConsumerCount().ConsumerCount == 5; }, 5s));

  // Paused: its supervisor stops; a sync while paused starts nothing; resumed: it starts again.
  n->Store().PutQueue(Background(), "user-1", "orders", 0, std::nullopt, true);
  n->NotifyQueues();
  ASSERT_TRUE(Eventually([&] { return served().size() == 1; }, 5s));
  ASSERT_TRUE(Eventually([&] { return !registry_.Owners().count(orders_key); }, 5s));
  n->NotifyQueues();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(registry_.Starts(orders_key), 2);
  n->Store().PutQueue(Background(), "user-1", "orders", 0, std::nullopt, false);
  n->NotifyQueues();
  ASSERT_TRUE(Eventually([&] { return registry_.Starts(orders_key) == 3; }, 5s));

  // Deleted and created again under the same name: a new stored name, a new supervisor.
  ASSERT_FALSE(n->Store().DeleteQueue(Background(), "user-1", "orders").has_value());
  n->Store().PutQueue(Background(), "user-1", "orders", 0, 1, std::nullopt);
  auto again = n->Store().GetQueue(Background(), "user-1", "orders").first;
  ASSERT_NE(again->name(), orders->name());
  n->NotifyQueues();
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = served();
        return std::find(s.begin(), s.end(), again->name()) != s.end() &&
               std::find(s.begin(), s.end(), orders->name()) == s.end();
      },
      5s));
  ASSERT_TRUE(Eventually([&] { return !registry_.Owners().count(orders_key); }, 5s));

  // A restart asked for by a supervisor that the sync has replaced does nothing.
  auto made = n->SupervisorsMade();
  std::shared_ptr<nodetest::SupervisorHandle> old;
  for (const auto& s : made) {
    if (s->params.queue_name == orders->name()) old = s;
  }
  ASSERT_NE(old, nullptr);
  old->RequestRestart();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(registry_.Starts(orders_key), 3);

  // The user is removed: every supervisor of the user stops.
  ASSERT_TRUE(n->Store().DeleteUser(Background(), "user-1").ok());
  n->NotifyQueues();
  ASSERT_TRUE(Eventually([&] { return served().empty(); }, 5s));
  ASSERT_TRUE(Eventually([&] { return registry_.Owners().size() == kPartitions; }, 5s));
  EXPECT_EQ(n->C().ConsumerCount(), ConsumerCountMetric{});
  EXPECT_EQ(n->Log().Count("stopping and removing all consumers of user since it is deleted, "
                           "user-1"),
            1);
  EXPECT_EQ(registry_.Overlaps(), 0);
}

// Deleted queues get one cancel task each across the cluster, filed by their owner, whether a
// supervisor served them or not (paused); so do the queues of a deleted user.
TEST_F(CoordinatorTest, EveryDeletedQueueGetsOneCancelTaskPausedOrNot) {
  NodeOptions o;
  o.no_background_worker = true;  // the filed tasks stay in the stream to be counted
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* id : {"node-1", "node-2", "node-3"}) nodes.push_back(MakeNode(id, o));
  AddDatabase(*nodes[0]);
  AddUser(*nodes[0], "user-1", {{"r0", 1}, {"r1", 1}, {"r2", 1}});
  AddUser(*nodes[0], "user-2", {});
  auto paused = [&](const std::string& user, const std::string& q) {
    auto [name, err] = nodes[0]->Store().PutQueue(Background(), user, q, 0, 1, true);
    EXPECT_FALSE(err.has_value());
    return name;
  };
  std::map<std::string, std::string> deleted;  // stored name -> user
  for (int i = 0; i < 6; ++i) deleted[paused("user-1", "p" + std::to_string(i))] = "user-1";
  deleted[paused("user-2", "only")] = "user-2";
  const std::string kept = paused("user-1", "kept");
  deleted[nodes[0]->Store().GetQueue(Background(), "user-1", "r0").first->name()] = "user-1";
  for (auto& n : nodes) n->Start();
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& n : nodes) {
          if (n->Membership().State().size() != 3) return false;
        }
        return true;
      },
      10s));
  // One sync more on every node, begun after the call: what it owns is placed by what it sees
  // now. A node's syncs run one at a time, so the first sync ended after a wake-up may be one
  // already running before it (begun with fewer nodes in view, or before a deletion); the one
  // ended after the second wake-up began after the first.
  auto sync_all = [&] {
    for (int round = 0; round < 2; ++round) {
      std::vector<int> before;
      for (auto& n : nodes) before.push_back(n->Log().Count("queues synced"));
      for (auto& n : nodes) n->NotifyQueues();
      for (size_t i = 0; i < nodes.size(); ++i) {
        ASSERT_TRUE(
            Eventually([&] { return nodes[i]->Log().Count("queues synced") > before[i]; }, 5s));
      }
    }
  };
  sync_all();

  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(
        nodes[0]->Store().DeleteQueue(Background(), "user-1", "p" + std::to_string(i)).has_value());
  }
  ASSERT_FALSE(nodes[0]->Store().DeleteQueue(Background(), "user-1", "r0").has_value());
  ASSERT_TRUE(nodes[0]->Store().DeleteUser(Background(), "user-2").ok());
  sync_all();
  sync_all();  // a later sync files nothing more

  auto r = servers_.consensus_->Do(Background(),
                                   {"XRANGE", std::string(ns::kBackgroundTasksKey), "-", "+"});
  ASSERT_FALSE(r.Err());
  std::map<std::string, int> filed;  // stored name -> tasks
  for (const auto& e : r.Value().elements) {
    std::map<std::string, std::string> f;
    const auto& kv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) f[kv[i].str] = kv[i + 1].str;
    EXPECT_EQ(f["type"], "cancel_queue");
    auto d = deleted.find(f["queue_name"]);
    ASSERT_NE(d, deleted.end()) << f["queue_name"] << " was not deleted";
    EXPECT_EQ(f["user_id"], d->second);
    ++filed[f["queue_name"]];
  }
  for (const auto& [name, user] : deleted) EXPECT_EQ(filed[name], 1) << user << " " << name;
  EXPECT_FALSE(filed.count(kept));
}

TEST_F(CoordinatorTest, SupervisorRestartRunsOnTheQueueLoop) {
  auto n = MakeNode("solo");
  AddDatabase(*n);
  AddUser(*n, "user-1", {{"orders", 3}});
  n->Start();
  ASSERT_TRUE(Eventually([&] { return registry_.Owners().size() == kPartitions + 1; }, 5s));
  auto made = n->SupervisorsMade();
  const size_t count = made.size();
  const std::string key = "user-1/" + made.back()->params.queue_name;
  ASSERT_EQ(registry_.Starts(key), 1);
  made.back()->RequestRestart();
  // Restarted at once, with the same parallelism.
  ASSERT_TRUE(Eventually([&] { return registry_.Starts(key) == 2; }, 2s));
  ASSERT_EQ(n->SupervisorsMade().size(), count + 1);
  EXPECT_EQ(n->SupervisorsMade().back()->params.parallelism, 3);
  EXPECT_EQ(registry_.Overlaps(), 0);
}

TEST_F(CoordinatorTest, SyncsDuringTheStartDelayKeepThePendingSupervisor) {
  auto n = MakeNode("solo");  // consumers start 300 ms after their sync
  AddDatabase(*n);
  AddUser(*n, "user-1", {{"orders", 1}});
  n->Start();
  // Queue syncs every 100 ms, as busy queue changes bring them: the supervisor still starts.
  auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    n->NotifyQueues();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(n->SupervisorsMade().size(), 1u);
  EXPECT_EQ(registry_.Starts("user-1/" + n->SupervisorsMade()[0]->params.queue_name), 1);
}

TEST_F(CoordinatorTest, PoolEventsDuringAWorkerSyncCoalesceIntoOneMoreSync) {
  NodeOptions o;
  o.worker_build_time = 100ms;  // the first sync takes 1.2 s
  auto n = MakeNode("solo", o);
  AddDatabase(*n);  // a pool event, beside the cluster's first event
  n->Start();
  ASSERT_TRUE(Eventually([&] { return n->C().WorkerIds().size() >= 2; }, 5s));
  for (int i = 0; i < 10; ++i) n->PoolEvents().Send(pool::PoolEvent{});
  ASSERT_TRUE(Eventually([&] { return n->Log().Count("workers synced") >= 2; }, 5s));
  std::this_thread::sleep_for(500ms);
  // The slow sync, then one more for everything that arrived meanwhile.
  EXPECT_EQ(n->Log().Count("workers synced"), 2);
}

TEST_F(CoordinatorTest, WithoutBackgroundWorkerNeitherItNorTheOldPelMonitorRuns) {
  // The loops on the clock show which loops run: one fewer without the background worker.
  auto waiting = [&](bool no_background_worker) {
    FakeClock clock(std::chrono::system_clock::now());
    NodeOptions o;
    o.clock = &clock;
    o.no_background_worker = no_background_worker;
    auto n = MakeNode(no_background_worker ? "without" : "with", o);
    n->Start();
    std::this_thread::sleep_for(300ms);
    int sleepers = clock.Sleepers();
    bool started = n->C().GetBackgroundWorker().CurrentStatus().Started;
    n.reset();
    return std::make_pair(sleepers, started);
  };
  auto [with, bg_started] = waiting(false);
  auto [without, bg_not_started] = waiting(true);
  EXPECT_EQ(with, without + 1);
  EXPECT_TRUE(bg_started);
  EXPECT_FALSE(bg_not_started);
}

TEST_F(CoordinatorTest, NowIsThePlainClockOffSingleNodeMode) {
  NodeOptions o;
  o.single_node_mode = true;
  auto n = MakeNode("solo", o);
  auto before = std::chrono::system_clock::now();
  auto now = n->C().Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace zolvex::coordinator
