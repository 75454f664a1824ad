/*
 * Exercises the queue operations through a real client connected to an embedded key-value server,
 * and the XINFO GROUPS parser on replies built by hand. The fixture gives each test a new server,
 * client and Database, and its tests share one queue key name. Raw commands on the same client
 * check or prepare what Database sees. One test waits out a real blocking read, so it takes at
 * least ten seconds.
 */
#include <gtest/gtest.h>

#include "service/database/database.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::database {
namespace {

using util::context::Background;
using Type = redis::Reply::Type;

// Members are destroyed in reverse order of declaration, so kv_ comes first to outlive the client
// and the Database that use it.
class QueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    proto::RedisConfig cfg;
    cfg.set_id("db1");
    db_ = Database::New(cfg, client_, 1, logging::CaptureLogger(sink_));
  }
  // A failed command gives -99, which no count or EXISTS reply can equal, so it cannot pass for a
  // result.
  int64_t Int(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args)).Int().value_or(-99);
  }
  proto::Task Task(const std::string& id) {
    proto::Task t;
    t.set_messageid(id);
    t.set_userid("u");
    return t;
  }
  // Also checks the entry format that Enqueue writes: a single field, named kQueueMessageField,
  // holding a marshalled task.
  std::string MessageIdOf(const StreamEntry& e) {
    EXPECT_EQ(e.Values.size(), 1u);
    EXPECT_EQ(e.Values[0].first, kQueueMessageField);
    proto::Task t;
    EXPECT_TRUE(proto::Unmarshal(e.Values[0].second, &t).ok());
    return t.messageid();
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  std::shared_ptr<Database> db_;
  const std::string q_ = ns::OrderedQueueKey("u", "orders-1700000000000");
};

// Follows three tasks through the whole life of a queue; later steps depend on the acks and reads
// made earlier.
TEST_F(QueuesTest, EntriesAreHandedOutOnceInOrderAndStayPendingUntilAcked) {
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok());
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok()) << "an existing group is fine";
  for (const char* id : {"m1", "m2", "m3"})
    ASSERT_TRUE(db_->Enqueue(Background(), q_, Task(id)).ok());

  // The count of 2 splits the three entries over two reads, which shows that the second read
  // continues after the first.
  auto first = db_->ReadNew(Background(), q_, 2);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(MessageIdOf((*first)[0]), "m1");
  EXPECT_EQ(MessageIdOf((*first)[1]), "m2");
  // Asks for 10 with one entry left, and gets m3 without waiting for more.
  auto second = db_->ReadNew(Background(), q_, 10);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(MessageIdOf((*second)[0]), "m3");

  auto pending = db_->PendingEntries(Background(), q_);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 3u);
  // Comparing ids shows that the pending read returns the original entries, not copies added
  // again.
  EXPECT_EQ((*pending)[0].ID, (*first)[0].ID);

  EXPECT_TRUE(*db_->Ack(Background(), q_, (*first)[0].ID));
  // The entry has already left the pending list, so XACK reports 0 and Ack gives false without an
  // error.
  EXPECT_FALSE(*db_->Ack(Background(), q_, (*first)[0].ID));
  pending = db_->PendingEntries(Background(), q_);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ(MessageIdOf((*pending)[0]), "m2");

  auto lag = db_->GetQueueLag(Background(), q_);
  ASSERT_TRUE(lag.ok()) << lag.error();
  // All three entries were delivered, so nothing lags; m2 and m3 are still unacknowledged.
  EXPECT_EQ(lag->first, 0);
  EXPECT_EQ(lag->second, 2);

  // Trimming never takes an entry that is not acknowledged.
  ASSERT_TRUE(db_->TrimDelivered(Background(), q_).ok());
  pending = db_->PendingEntries(Background(), q_);
  EXPECT_EQ(pending->size(), 2u);
  // The trim is approximate: the acknowledged m1 may stay or go, so a length of 3 or 2 is right,
  // but never less.
  EXPECT_GE(Int({"XLEN", q_}), 2);

  // The stream's tail, then the queue's end.
  auto tail = db_->StreamTail(Background(), q_);
  // The tail is the newest entry, m3, whether or not it has been acknowledged.
  EXPECT_EQ(*tail, (*second)[0].ID);
  ASSERT_TRUE(db_->DeleteStream(Background(), q_).ok());
  EXPECT_EQ(Int({"EXISTS", q_}), 0);
  // This id, m2, was still pending when the stream was deleted. The ack must come back as false,
  // not as a failure.
  auto gone = db_->Ack(Background(), q_, (*first)[1].ID);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_FALSE(*gone);
}

// Once everything is acknowledged XPENDING names no lowest id, so no XTRIM is sent and both
// entries remain.
TEST_F(QueuesTest, TrimDeliveredWithNothingPendingRemovesNothing) {
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok());
  for (const char* id : {"m1", "m2"}) ASSERT_TRUE(db_->Enqueue(Background(), q_, Task(id)).ok());
  auto read = db_->ReadNew(Background(), q_, 10);
  for (const auto& e : *read) ASSERT_TRUE(*db_->Ack(Background(), q_, e.ID));
  ASSERT_TRUE(db_->TrimDelivered(Background(), q_).ok());
  EXPECT_EQ(Int({"XLEN", q_}), 2);
}

// Covers two separate paths to {-1, -1}: the server's error for a missing key, and an empty group
// list for a stream that has only entries.
TEST_F(QueuesTest, LagOfAQueueWithoutStreamOrGroup) {
  auto lag = db_->GetQueueLag(Background(), q_);
  ASSERT_TRUE(lag.ok()) << lag.error();
  EXPECT_EQ(*lag, (std::pair<int64_t, int64_t>{-1, -1}));
  // A stream with entries but no group yet.
  ASSERT_TRUE(db_->Enqueue(Background(), q_, Task("m1")).ok());
  lag = db_->GetQueueLag(Background(), q_);
  ASSERT_TRUE(lag.ok());
  EXPECT_EQ(*lag, (std::pair<int64_t, int64_t>{-1, -1}));
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok());
  lag = db_->GetQueueLag(Background(), q_);
  // The group starts at id 0, so the entry added before it counts as undelivered: lag 1, pending
  // 0.
  EXPECT_EQ(lag->first, 1);
  EXPECT_EQ(lag->second, 0);
}

TEST_F(QueuesTest, TailsOfEmptyAndMissingStreams) {
  EXPECT_EQ(*db_->StreamTail(Background(), "nothing"), "");
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok());  // MKSTREAM: empty stream
  // The stream key exists here but holds no entries, unlike the missing key above; both must give
  // an empty string.
  EXPECT_EQ(*db_->StreamTail(Background(), q_), "");
  EXPECT_EQ(*db_->ZolvexEventsTail(Background(), "u"), "");
  auto id = client_->Do(Background(), {"XADD", ns::EventsStreamKey("u"), "*", "event", "x"}).Text();
  // Two entries go into this stream so that returning the oldest instead of the newest would fail.
  // The different ids also show that the two tail methods read different keys.
  client_->Do(Background(), {"XADD", ns::WorkflowEventsStreamKey("u"), "*", "event", "x"});
  auto id2 =
      client_->Do(Background(), {"XADD", ns::WorkflowEventsStreamKey("u"), "*", "event", "y"})
          .Text();
  EXPECT_EQ(*db_->ZolvexEventsTail(Background(), "u"), *id);
  EXPECT_EQ(*db_->WorkflowEventsTail(Background(), "u"), *id2);
}

// The group must exist first, as XREADGROUP fails at once without it.
TEST_F(QueuesTest, ReadNewOnAQuietStreamGivesNothingAfterItsBlock) {
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), q_).ok());
  auto start = std::chrono::steady_clock::now();
  auto got = db_->ReadNew(Background(), q_, 10);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_GE(waited, std::chrono::seconds(10));
  // The block is below 20 seconds, which leaves about one second for the call itself.
  EXPECT_LT(waited, std::chrono::seconds(21));
}

// These three builders make replies without a server, so the parser can be given forms that a
// server would not normally send.
redis::Reply Text(std::string s) {
  redis::Reply r;
  r.type = Type::kString;
  r.str = std::move(s);
  return r;
}
redis::Reply Integer(int64_t v) {
  redis::Reply r;
  r.type = Type::kInteger;
  r.integer = v;
  return r;
}
redis::Reply Array(std::vector<redis::Reply> el) {
  redis::Reply r;
  r.type = Type::kArray;
  r.elements = std::move(el);
  return r;
}

// A default-constructed reply serves as the null value. The trailing "odd" key has no value and
// must be ignored, although the same unknown key with a value would be refused.
TEST(XInfoGroupsParse, ReadsEveryFieldAndRefusesWhatItDoesNotKnow) {
  std::vector<redis::Reply> group = {Text("name"),
                                     Text("group"),
                                     Text("consumers"),
                                     Integer(1),
                                     Text("pending"),
                                     Integer(2),
                                     Text("last-delivered-id"),
                                     Text("5-0"),
                                     Text("entries-read"),
                                     redis::Reply(),
                                     Text("lag"),
                                     redis::Reply(),
                                     Text("odd")};
  auto got = ParseXInfoGroups(Array({Array(group)}));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "group");
  EXPECT_EQ((*got)[0].Consumers, 1);
  EXPECT_EQ((*got)[0].Pending, 2);
  EXPECT_EQ((*got)[0].LastDeliveredID, "5-0");
  EXPECT_EQ((*got)[0].EntriesRead, 0);  // null
  EXPECT_EQ((*got)[0].Lag, -1);         // null: the server cannot tell

  // Each case breaks one thing and expects the exact error text. The last has a valid name pair
  // before the unknown key, which shows that a group read halfway is not returned.
  struct Case {
    redis::Reply reply;
    std::string error;
  } cases[] = {
      {Text("x"), "unexpected type from XINFO GROUPS"},
      {Array({Text("x")}), "unexpected type from XINFO GROUPS for GROUP"},
      {Array({Array({})}), "unexpected type from XINFO GROUPS for GROUP"},
      {Array({Array({Integer(1), Integer(2)})}),
       "redis: unexpected type from XINFO GROUPS for GROUP key field"},
      {Array({Array({Text("name"), Integer(2)})}),
       "redis: unexpected type from XINFO GROUPS for GROUP Name field"},
      {Array({Array({Text("pending"), Text("2")})}),
       "redis: unexpected type from XINFO GROUPS for GROUP Pending field"},
      {Array({Array({Text("entries-read"), Text("2")})}),
       "redis: unexpected type from XINFO GROUPS for GROUP EntriesRead field: string"},
      {Array({Array({Text("lag"), Text("2")})}),
       "redis: unexpected type from XINFO GROUPS for GROUP Lag field"},
      {Array({Array({Text("name"), Text("g"), Text("colour"), Text("red")})}),
       "redis: unexpected key \"colour\" in XINFO GROUPS reply"},
  };
  for (const Case& c : cases) {
    auto r = ParseXInfoGroups(c.reply);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().ToString(), c.error);
  }
}

}  // namespace
}  // namespace zolvex::database
