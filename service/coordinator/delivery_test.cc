// Messages published while nodes come and go are delivered by the real partition workers of
// whichever node owns their partition, each exactly once.
#include <gtest/gtest.h>

#include "service/coordinator/test_nodes.h"
#include "service/deliver/test_receiver.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/publish/request.h"
#include "service/publish/test_users.h"
#include "service/util/stream/traverse.h"

namespace zolvex::coordinator {
namespace {

using nodetest::Eventually;
using nodetest::Node;
using nodetest::NodeOptions;
using util::context::Background;
using namespace std::chrono_literals;

// Tests keep their nodes as locals of the test body, so the nodes are destroyed before the
// servers, registry and receiver that the fixture owns. Those are shared by all nodes of a test,
// which lets two nodes see the same databases and lets one registry spot a partition served twice.
class DeliveryTest : public ::testing::Test {
 protected:
  // Six partitions are assumed further down as well: the worker counts, the registry sizes and the
  // loop over the pending hashes all use the literal 6 and must change with it.
  std::unique_ptr<Node> MakeNode(const std::string& id) {
    NodeOptions o;
    o.real_workers = true;
    o.real_supervisors = true;
    return std::make_unique<Node>(servers_, id, registry_, 6, o);
  }
  // A queued message needs both names: `queue` is the one the user chose, `stored_queue` the one
  // PutQueue returned. With both left empty the message goes out without a queue. Failures are
  // recorded with EXPECT, so the caller goes on and gets whatever id the response holds.
  std::string Publish(Node& n, const std::string& path, const std::string& queue = "",
                      const std::string& stored_queue = "") {
    auto user = publish::testusers::Payg("user-1", "db1");
    auto v = *validation::URLValidator::New(true, {}, {});
    auto [r, err] = publish::CreateRequest(std::nullopt, user, std::string("hello"), {}, "10.0.0.1",
                                           queue, stored_queue, "", v);
    EXPECT_FALSE(err);
    auto [resp, wf, perr] =
        n.C().GetPublisher().publish(Background(), "", "", rx_.Url(path), logging::Logger(), r);
    // The streamed text is evaluated only when the expectation fails, so an empty `perr` is not
    // dereferenced here.
    EXPECT_FALSE(perr) << perr->Text();
    return resp.MessageId;
  }
  // Keyed by request path, so size() counts distinct paths and a repeat shows up in the value
  // instead: if /a3 arrives twice among 20 messages, the size is still 20 and the entry for /a3 is
  // 2. Tests therefore publish each message to its own path.
  std::map<std::string, int> Received() {
    std::map<std::string, int> out;
    for (const auto& r : rx_.Requests()) ++out[r.target];
    return out;
  }

  nodetest::Servers servers_;
  nodetest::ServingRegistry registry_;
  deliver::testing::TestReceiver rx_;
};

TEST_F(DeliveryTest, EveryMessageIsDeliveredOnceWhileANodeLeaves) {
  auto n1 = MakeNode("node-1"), n2 = MakeNode("node-2");
  ASSERT_TRUE(n1->Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
  // The node's view of the pool follows the pool's notifications.
  ASSERT_TRUE(Eventually([&] { return n1->Pool().ListDatabases().size() == 1; }, 10s));
  proto::User u = *publish::testusers::Payg("user-1", "db1");
  ASSERT_TRUE(n1->C().UpsertUser(Background(), u, std::nullopt).ok()) << "with signing keys";
  n1->Start();
  n2->Start();
  // Both nodes serve: node 1 alone held every partition until it saw node 2.
  ASSERT_TRUE(Eventually(
      [&] {
        // How the six partitions are split is left open, 4 and 2 pass as well as 3 and 3. The sum
        // alone covers what the coordinators have placed; the registry size adds that six
        // different keys are being served.
        auto a = n1->C().WorkerIds(), b = n2->C().WorkerIds();
        return !a.empty() && !b.empty() && a.size() + b.size() == 6 &&
               registry_.Owners().size() == 6;
      },
      10s));
  for (int i = 0; i < 20; ++i) Publish(*n1, "/a" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return Received().size() == 20; }, 20s));
  // Every delivery is acknowledged before node 2 leaves: a worker stopped in the middle of a
  // delivery leaves its task pending, and the next owner delivers it again (at least once).
  auto pool_client = *redisutil::NewRedisClient(servers_.pool_kv_.URL(), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        // One partition with a pending entry fails the whole pass, and Eventually tries again from
        // partition 0.
        for (int p = 0; p < 6; ++p) {
          char key[32];
          snprintf(key, sizeof key, "zolvex:pel:%04d", p);
          // Redis answers HLEN with 0 for a key that does not exist, so a partition that has
          // received no message passes too.
          if (*pool_client->Do(Background(), {"HLEN", key}).Int() != 0) return false;
        }
        return true;
      },
      10s));
  // Node 2 leaves while messages keep coming; node 1 takes its partitions.
  ASSERT_TRUE(n2->C().Shutdown().ok());
  // Sent after Shutdown has returned, so messages for the partitions node 2 held have to wait
  // until node 1 starts workers for them. The longer limit of the next wait leaves room for that
  // takeover.
  for (int i = 0; i < 20; ++i) Publish(*n1, "/b" + std::to_string(i));
  n2.reset();
  ASSERT_TRUE(Eventually([&] { return Received().size() == 40; }, 30s));
  // The wait above ends with the first copy of the last path. This pause gives a second copy time
  // to arrive before the counts are checked.
  std::this_thread::sleep_for(500ms);
  for (const auto& [path, times] : Received()) EXPECT_EQ(times, 1) << path;
  EXPECT_EQ(registry_.Overlaps(), 0);
  EXPECT_EQ(n1->C().WorkerIds().size(), 6u);
}

// Order can be checked because the queue has parallelism 1 and one thread publishes the messages
// one after another. With more consumers, a later request could reach the receiver first.
TEST_F(DeliveryTest, AQueueOfTheNodeDeliversInOrder) {
  auto n = MakeNode("node-1");
  ASSERT_TRUE(n->Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
  // The node's view of the pool follows the pool's notifications.
  ASSERT_TRUE(Eventually([&] { return n->Pool().ListDatabases().size() == 1; }, 10s));
  proto::User u = *publish::testusers::Payg("user-1", "db1");
  ASSERT_TRUE(n->C().UpsertUser(Background(), u, std::nullopt).ok());
  auto [stored, qerr] = n->Store().PutQueue(Background(), "user-1", "orders", 0, 1, std::nullopt);
  ASSERT_FALSE(qerr.has_value());
  n->Start();  // its first queue sync starts the supervisor after 300 ms
  for (int i = 0; i < 8; ++i) Publish(*n, "/q" + std::to_string(i), "orders", stored);
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 8; }, 20s));
  // One copy is taken so that all eight comparisons read the same list, in the order of arrival.
  auto reqs = rx_.Requests();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reqs[i].target, "/q" + std::to_string(i));
  EXPECT_EQ(n->C().ConsumerCount().ConsumerCount, 1);
  ASSERT_TRUE(n->C().Shutdown().ok());
  EXPECT_TRUE(n->C().Wait(10s)) << "the supervisor and its consumer end with the node";
}

// A queue without a supervisor, one paused from its creation and one paused after it ran, still
// has its waiting messages cancelled when it is deleted: none stays stored, none is delivered.
TEST_F(DeliveryTest, DeletingAPausedQueueCancelsItsWaitingMessages) {
  auto n = MakeNode("node-1");
  ASSERT_TRUE(n->Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
  ASSERT_TRUE(Eventually([&] { return n->Pool().ListDatabases().size() == 1; }, 10s));
  proto::User u = *publish::testusers::Payg("user-1", "db1");
  ASSERT_TRUE(n->C().UpsertUser(Background(), u, std::nullopt).ok());
  auto [held, herr] = n->Store().PutQueue(Background(), "user-1", "held", 0, 1, true);
  ASSERT_FALSE(herr.has_value());
  auto [ran, rerr] = n->Store().PutQueue(Background(), "user-1", "ran", 0, 1, std::nullopt);
  ASSERT_FALSE(rerr.has_value());
  n->Start();
  // Of the two queues just "ran" is supervised, since "held" was created paused. Indexing the
  // returned map also works before the first sync: a missing user yields an empty entry of size 0.
  ASSERT_TRUE(Eventually([&] { return n->C().SupervisedQueues()["user-1"].size() == 1; }, 10s));
  n->Store().PutQueue(Background(), "user-1", "ran", 0, std::nullopt, true);
  n->NotifyQueues();
  // The check is on the whole map, so the user's entry must be gone too, not merely left with no
  // queues. Publishing starts after this, when no supervisor is left that could deliver the
  // messages.
  ASSERT_TRUE(Eventually([&] { return n->C().SupervisedQueues().empty(); }, 10s));

  std::vector<std::string> ids;
  for (const auto& [name, stored] : {std::pair{"held", held}, std::pair{"ran", ran}}) {
    for (int i = 0; i < 3; ++i) {
      ids.push_back(Publish(*n, "/" + stored + std::to_string(i), name, stored));
    }
  }
  auto found = n->Pool().GetDatabase("db1");
  ASSERT_TRUE(found.ok());
  std::shared_ptr<database::Database> db = *found;
  // Shows that all six records exist before the deletion; without it, their absence later would
  // prove nothing about the cancelling.
  for (const std::string& id : ids) {
    ASSERT_TRUE(db->GetMessage(Background(), "user-1", id)->has_value());
  }

  for (const char* name : {"held", "ran"}) {
    ASSERT_FALSE(n->Store().DeleteQueue(Background(), "user-1", name).has_value());
  }
  n->NotifyQueues();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& id : ids) {
          auto m = db->GetMessage(Background(), "user-1", id);
          // A failed lookup counts as not finished, so a read error is retried and is not mistaken
          // for a removed record.
          if (!m.ok() || m->has_value()) return false;
        }
        return true;
      },
      10s));
  auto pool_client = *redisutil::NewRedisClient(servers_.pool_kv_.URL(), 0);
  for (const std::string& stored : {held, ran}) {
    EXPECT_EQ(
        *pool_client->Do(Background(), {"EXISTS", ns::OrderedQueueKey("user-1", stored)}).Int(), 0);
  }
  // One line is expected per queue, each with its own 3 messages. The pending part is 0 because no
  // consumer had taken any of them.
  EXPECT_TRUE(Eventually(
      [&] {
        return n->Log().Count(
                   "cancelled messages when deleting stream = totalCancelled 3, pendingCancelled "
                   "0") == 2;
      },
      5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(rx_.Requests().empty()) << "a cancelled message is never delivered";
}

// A queue created, filled and deleted before any sync never had a supervisor or an owner: the
// deletion's note still has its messages cancelled, once, and the note goes with them.
TEST_F(DeliveryTest, DeletingAQueueNoSyncHasSeenCancelsItsMessages) {
  auto n = MakeNode("node-1");
  ASSERT_TRUE(n->Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
  ASSERT_TRUE(Eventually([&] { return n->Pool().ListDatabases().size() == 1; }, 10s));
  proto::User u = *publish::testusers::Payg("user-1", "db1");
  ASSERT_TRUE(n->C().UpsertUser(Background(), u, std::nullopt).ok());
  // The queue is not paused, so a sync would have given it a supervisor. None runs, because the
  // node is started only after the deletion; publishing and deleting work on the unstarted node.
  auto [stored, qerr] = n->Store().PutQueue(Background(), "user-1", "brief", 0, 1, std::nullopt);
  ASSERT_FALSE(qerr.has_value());
  // Elements of a braced list are evaluated left to right, so ids[0] belongs to /b0 and ids[1] to
  // /b1.
  std::vector<std::string> ids{Publish(*n, "/b0", "brief", stored),
                               Publish(*n, "/b1", "brief", stored)};
  auto db = *n->Pool().GetDatabase("db1");
  for (const std::string& id : ids) {
    ASSERT_TRUE(db->GetMessage(Background(), "user-1", id)->has_value());
  }
  ASSERT_FALSE(n->Store().DeleteQueue(Background(), "user-1", "brief").has_value());
  // Deleting it again, or a queue that never was, notes nothing more.
  ASSERT_FALSE(n->Store().DeleteQueue(Background(), "user-1", "brief").has_value());
  ASSERT_FALSE(n->Store().DeleteQueue(Background(), "user-1", "never").has_value());
  auto notes = n->Store().ListDeletedQueues(Background(), "user-1");
  ASSERT_TRUE(notes.ok());
  // Three deletions without an error leave a single note, which maps the stored name to the user's
  // name for the queue.
  EXPECT_EQ(*notes, (std::map<std::string, std::string>{{stored, "brief"}}));

  n->Start();
  ASSERT_TRUE(Eventually(
      [&] {
        return n->Log().Count(
                   "cancelled messages when deleting stream = totalCancelled 2, pendingCancelled "
                   "0") == 1;
      },
      10s));
  for (const std::string& id : ids) {
    auto m = db->GetMessage(Background(), "user-1", id);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->has_value()) << "the cancelled message's record is removed";
  }
  auto pool_client = *redisutil::NewRedisClient(servers_.pool_kv_.URL(), 0);
  EXPECT_EQ(*pool_client->Do(Background(), {"EXISTS", ns::OrderedQueueKey("user-1", stored)}).Int(),
            0);
  EXPECT_TRUE(n->Store().ListDeletedQueues(Background(), "user-1")->empty());
  // Counts CANCELED events per message id over the user's whole event stream. If the reply can't
  // be parsed the map comes back empty, which differs from `once`, so a polling caller tries
  // again.
  auto cancelled = [&] {
    std::map<std::string, int> out;
    auto r = pool_client->Do(Background(), {"XRANGE", ns::EventsStreamKey("user-1"), "-", "+"});
    auto entries = stream::ParseEntries(r.Value());
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      for (const auto& [f, v] : e.Values) {
        proto::Event ev;
        if (f == "event" && proto::Unmarshal(v, &ev).ok() && ev.state() == proto::CANCELED) {
          ++out[ev.messageid()];
        }
      }
    }
    return out;
  };
  // Comparing whole maps rejects a missing message, a foreign id and a double cancel alike: a
  // second event for ids[0] would make its count 2.
  const std::map<std::string, int> once{{ids[0], 1}, {ids[1], 1}};
  EXPECT_TRUE(Eventually([&] { return cancelled() == once; }, 5s));
  // Later syncs file nothing more for it.
  n->NotifyQueues();
  std::this_thread::sleep_for(300ms);
  // Together with the second reading of the events below, this shows that the extra sync started
  // no other cancel run for the queue.
  EXPECT_EQ(n->Log().Count("cancelling with 0 entries in the PEL"), 1);
  EXPECT_TRUE(rx_.Requests().empty()) << "a cancelled message is never delivered";
  EXPECT_EQ(cancelled(), once);
}

}  // namespace
}  // namespace zolvex::coordinator
