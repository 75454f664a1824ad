// Membership over a real embedded server: one node alone, a second node joining and leaving,
// a record that does not decode, duplicate records of one node, and a node with a heartbeat
// longer than the validity that never drops itself.
#include "service/cluster/cluster.h"

#include <gtest/gtest.h>

#include "service/proto/cluster.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::cluster {
namespace {

using namespace std::chrono_literals;
using util::context::Background;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }
  std::unique_ptr<Cluster> Node(const std::string& id, std::shared_ptr<Events> ev,
                                std::chrono::nanoseconds hb, std::chrono::nanoseconds valid) {
    auto c = Cluster::New(client_, logging::Logger(), id, ev, hb, valid);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
  }
  static std::vector<std::string> Ids(const Cluster& c) {
    std::vector<std::string> out;
    for (const auto& n : c.State()) out.push_back(n.id());
    return out;
  }
  testing::EmbeddedKv kv_;
  std::shared_ptr<redisutil::Client> client_;
};

TEST_F(ClusterTest, NodesJoinAndLeaveWithOneEventEach) {
  auto ev = std::make_shared<Events>(100);
  auto a = Node("a", ev, 24h, 400ms);  // loops never run in the test: steps are driven by hand
  ASSERT_TRUE(a);
  EXPECT_EQ(Ids(*a), std::vector<std::string>{"a"});
  EXPECT_EQ(a->NodeCount(), 1);
  EXPECT_EQ(ev->Size(), 1u);
  auto ev_b = std::make_shared<Events>(100);
  auto b = Node("b", ev_b, 24h, 400ms);
  ASSERT_TRUE(a->PullState(Background()).ok());
  a->CheckChanges();
  a->CheckChanges();  // no second event for the same change
  EXPECT_EQ(Ids(*a), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->NodeCount(), 2);
  EXPECT_EQ(ev->Size(), 2u);
  // b stops pushing; past its validity it leaves a's live set; a never leaves its own.
  b->Cancel();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(a->PullState(Background()).ok());
  a->CheckChanges();
  EXPECT_EQ(Ids(*a), std::vector<std::string>{"a"});
  EXPECT_EQ(a->NodeCount(), 1);
  EXPECT_EQ(ev->Size(), 3u);
  // The expiry loop removes b's record but never a's own, however old its heartbeat.
  a->RemoveExpiredNodesFromCluster(Background());
  auto fields = client_->Do(Background(), {"HKEYS", kNodesKey}).Texts();
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(*fields, std::vector<std::string>{"a"});
}

TEST_F(ClusterTest, RecordsAreKeyedByTheirOwnIdAndBadOnesFailTheStart) {
  proto::Node n;
  n.set_id("x");
  n.set_lastheartbeat(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      60000);
  std::string bytes = *proto::Marshal(n);
  ASSERT_FALSE(client_->Do(Background(), {"HSET", kNodesKey, "f1", bytes, "f2", bytes}).Err());
  auto ev = std::make_shared<Events>(100);
  auto a = Node("a", ev, 24h, 0ns);
  ASSERT_TRUE(a);
  EXPECT_EQ(Ids(*a), (std::vector<std::string>{"a", "x"})) << "two fields, one node";
  ASSERT_FALSE(client_->Do(Background(), {"HSET", kNodesKey, "bad", "\xff\xff\xff"}).Err());
  auto c = Cluster::New(client_, logging::Logger(), "c", ev, 24h, 0ns);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().ToString().rfind("failed to unmarshal node state: ", 0), 0u)
      << c.error();
}

TEST_F(ClusterTest, LoopsRunOnTheirOwn) {
  auto ev = std::make_shared<Events>(100);
  auto a = Node("a", ev, 50ms, 2s);
  auto b = Node("b", std::make_shared<Events>(100), 50ms, 2s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (a->NodeCount() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(a->NodeCount(), 2);
  EXPECT_EQ(ev->Size(), 2u);
}

}  // namespace
}  // namespace zolvex::cluster
