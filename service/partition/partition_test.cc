#include "service/partition/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/namespace/keys.h"
#include "service/proto/task.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/flow_scripts.h"
#include "service/util/sync/end_of_batch.h"

namespace zolvex::partition {
namespace {

using util::context::Background;

constexpr int64_t kCount = 4;

// A task of user "u" due at `due`.
proto::Task UserTask(const std::string& id, int64_t due) {
  proto::Task t;
  t.set_messageid(id);
  t.set_userid("u");
  t.set_notbefore(due);
  return t;
}

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    part_ = Partition::New("db", Part("k1"), kCount, client_);
  }
  static int64_t Part(std::string_view key) {
    return static_cast<int64_t>(util::KeyHash(key) % kCount);
  }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }

  // A delivery task whose message exists.
  proto::Task Delivery(const std::string& id, const std::string& key, int rate = 0, int period = 0,
                       int parallelism = 0) {
    proto::Task t = UserTask(id, 1000);
    t.set_flowcontrolkey(key);
    t.set_rate(rate);
    t.set_period(period);
    t.set_parallelism(parallelism);
    EXPECT_FALSE(Do({"SET", ns::MessageKey("u", id), "m"}).Err());
    EXPECT_TRUE(part_->Insert(Background(), t).ok());
    return t;
  }
  // Tasks <prefix>1..<prefix>n of user "u" without a flow-control key, whose messages exist,
  // after the user's global parallelism is pinned at `pinned`. With `first_due`, task i is due at
  // first_due + i.
  std::vector<proto::Task> PinnedGlobalTasks(int n, int64_t first_due = 0, int pinned = 1,
                                             const std::string& prefix = "g") {
    EXPECT_FALSE(Do({"SET", ns::ParallelismMaxKey("u", "$"), std::to_string(-pinned)}).Err());
    std::vector<proto::Task> tasks;
    for (int i = 1; i <= n; ++i) {
      proto::Task t;
      t.set_messageid(prefix + std::to_string(i));
      t.set_userid("u");
      if (first_due != 0) t.set_notbefore(first_due + i);
      EXPECT_FALSE(Do({"SET", ns::MessageKey("u", t.messageid()), "m"}).Err());
      EXPECT_TRUE(part_->Insert(Background(), t).ok());
      tasks.push_back(t);
    }
    return tasks;
  }
  std::vector<std::string> Poll(int64_t limit, std::vector<std::string>* bytes = nullptr) {
    std::vector<std::string> ids;
    base::Status st = part_->ForEachReadyTask(Background(), limit,
                                              [&](const std::string& b, const proto::Task& t) {
                                                ids.push_back(t.messageid());
                                                if (bytes) bytes->push_back(b);
                                              });
    EXPECT_TRUE(st.ok()) << st.error().ToString();
    return ids;
  }
  int64_t Int(std::vector<std::string> args) {
    auto c = Do(std::move(args));
    if (c.Value().type == redis::Reply::Type::kInteger) return c.Value().integer;
    auto t = c.Text();
    return t.ok() ? std::stoll(*t) : 0;
  }
  std::string WaitList(const std::string& key) {
    return ns::FlowControlWaitList(Part(key), "u", key);
  }
  // The keys a claim run names first: the partition's sets, the wakers and the overflow sets.
  std::vector<std::string> ClaimKeys() {
    std::vector<std::string> keys = {part_->SortedSetKey(),
                                     part_->PELKey(),
                                     part_->WakerSetKey(),
                                     part_->OverflowIndexKey(),
                                     std::string(ns::kGlobalWakerKey),
                                     std::string(ns::kAssertKey)};
    for (int64_t i = 0; i < kCount; ++i) keys.push_back(ns::WakerKey(i));
    for (const std::string& k : part_->OverflowSetKeys()) keys.push_back(k);
    return keys;
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<Partition> part_;
};

TEST_F(PartitionTest, InsertWithMessageStoresBothAndTellsTheirFailuresApart) {
  proto::Task t = UserTask("m1", 1000);
  auto out = part_->InsertWithMessage(Background(), t, ns::MessageKey("u", "m1"), "record");
  ASSERT_TRUE(out.message.ok()) << out.message.error();
  ASSERT_TRUE(out.task.ok()) << out.task.error();
  EXPECT_EQ(*Do({"GET", ns::MessageKey("u", "m1")}).Text(), "record");
  EXPECT_EQ(Poll(10), std::vector<std::string>{"m1"});

  // A ready set of the wrong kind refuses the task alone: the caller takes the record back.
  Partition::StoreOutcome bad;
  {
    auto other = Partition::New("db", part_->Sequence() == 0 ? 1 : 0, kCount, client_);
    ASSERT_FALSE(Do({"SET", other->SortedSetKey(), "not a sorted set"}).Err());
    t.set_messageid("m2");
    bad = other->InsertWithMessage(Background(), t, ns::MessageKey("u", "m2"), "record2");
  }
  EXPECT_TRUE(bad.message.ok());
  ASSERT_FALSE(bad.task.ok());
  EXPECT_NE(bad.task.error().ToString().find("failed to insert task"), std::string::npos)
      << bad.task.error();
}

// The insert without waiting, by the placing script (the first insert) and then grouped: the
// companions' outcomes in order, the record and the task stored, and a wrong ready set
// refusing the task alone.
TEST_F(PartitionTest, InsertWithMessageAsyncAnswersAsTheInsertThatWaits) {
  ASSERT_FALSE(Do({"SET", "text", "abc"}).Err());
  auto insert = [&](Partition& p, const std::string& id) {
    proto::Task t = UserTask(id, 1000);
    Partition::Companions with;
    with.before = {{"INCR", "before"}, {"INCR", "text"}};
    with.after = {{"RPUSH", "after", id}};
    std::promise<Partition::StoreOutcome> got;
    p.InsertWithMessageAsync(Background(), t, ns::MessageKey("u", id), "record-" + id,
                             std::move(with),
                             [&](Partition::StoreOutcome out) { got.set_value(std::move(out)); });
    return got.get_future().get();
  };
  for (const std::string id : {"a1", "a2", "a3"}) {
    Partition::StoreOutcome out = insert(*part_, id);
    ASSERT_TRUE(out.message.ok()) << id << " " << out.message.error();
    ASSERT_TRUE(out.task.ok()) << id << " " << out.task.error();
    ASSERT_EQ(out.before.size(), 2u);
    EXPECT_TRUE(out.before[0].ok());
    EXPECT_FALSE(out.before[1].ok());
    ASSERT_EQ(out.after.size(), 1u);
    EXPECT_TRUE(out.after[0].ok());
    EXPECT_EQ(*Do({"GET", ns::MessageKey("u", id)}).Text(), "record-" + id);
  }
  EXPECT_EQ(Int({"GET", "before"}), 3);
  EXPECT_EQ(*Do({"LRANGE", "after", "0", "-1"}).Texts(),
            (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(Poll(10), (std::vector<std::string>{"a1", "a2", "a3"}));

  auto other = Partition::New("db", part_->Sequence() == 0 ? 1 : 0, kCount, client_);
  ASSERT_TRUE(insert(*other, "b1").task.ok());  // by the placing script
  ASSERT_FALSE(Do({"SET", other->SortedSetKey(), "not a sorted set"}).Err());
  Partition::StoreOutcome bad = insert(*other, "b2");  // grouped now
  EXPECT_TRUE(bad.message.ok());
  ASSERT_FALSE(bad.task.ok());
  EXPECT_NE(bad.task.error().ToString().find("failed to insert task"), std::string::npos)
      << bad.task.error();
}

// A partition whose ready set holds 30 tasks: the rest spill over eight overflow sets.
TEST_F(PartitionTest, OverflowSetsHoldTheSpillAndPollsMergeThemInScoreOrder) {
  auto p = Partition::New("db", 2, kCount, client_, nullptr, ReadySetLayout{30, 8});
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // 240 due tasks with scores 1..60 (several tasks per score), inserted in no order, and two
  // that are not due yet.
  std::vector<proto::Task> tasks;
  for (int i = 0; i < 242; ++i) {
    proto::Task t =
        UserTask("s" + std::to_string(i), i < 240 ? 1 + (i * 7) % 60 : now_ms + 3600000);
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", t.messageid()), "m"}).Err());
    ASSERT_TRUE(p->Insert(Background(), t).ok());
    tasks.push_back(t);
  }
  // Inserting the same task again moves nothing and copies nothing.
  ASSERT_TRUE(p->Insert(Background(), tasks[20]).ok());
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), 30);
  EXPECT_EQ(*p->Size(Background()), 242);
  EXPECT_GE(Int({"ZCARD", p->OverflowIndexKey()}), 2);

  // The index may be lost; a worker's start rebuilds it from the sets.
  ASSERT_FALSE(Do({"DEL", p->OverflowIndexKey()}).Err());
  ASSERT_TRUE(p->MovePendingEntryList(Background()).ok());

  std::vector<int64_t> scores;
  std::set<std::string> seen;
  for (int round = 0; round < 20; ++round) {
    std::vector<int64_t> got;
    ASSERT_TRUE(
        p->ForEachReadyTask(Background(), 50, [&](const std::string& b, const proto::Task& t) {
           EXPECT_TRUE(seen.insert(t.messageid()).second);
           got.push_back(t.notbefore());
           EXPECT_TRUE(p->Ack(Background(), b, t).ok());
         }).ok());
    if (got.empty()) break;
    EXPECT_LE(got.size(), 50u);
    scores.insert(scores.end(), got.begin(), got.end());
  }
  ASSERT_EQ(scores.size(), 240u);
  EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end()));
  // Only the two future tasks wait, and the index names only the sets that hold them.
  EXPECT_EQ(*p->Size(Background()), 2);
  int64_t spilled = 0;
  for (const std::string& k : p->OverflowSetKeys()) spilled += Int({"ZCARD", k}) > 0 ? 1 : 0;
  EXPECT_EQ(Int({"ZCARD", p->OverflowIndexKey()}), spilled);
}

// Polls name the overflow sets only while one is due. A claim that finds a due overflow set it
// was not told of takes only the tasks due before that set's earliest one and asks for another
// survey; the poll that follows names the sets and takes the rest, still in score order.
TEST_F(PartitionTest, ClaimsStopShortOfAnOverflowSetTheyWereNotToldOf) {
  std::vector<std::string> bytes;
  for (const auto& [id, score] :
       std::vector<std::pair<std::string, int64_t>>{{"r1", 1000}, {"r2", 1003}, {"o1", 1002}}) {
    proto::Task t = UserTask(id, score);
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", id), "m"}).Err());
    bytes.push_back(*proto::Marshal(t));
  }
  const std::string& spill = part_->OverflowSetKeys()[3];
  ASSERT_FALSE(Do({"ZADD", part_->SortedSetKey(), "1000", bytes[0], "1003", bytes[1]}).Err());
  ASSERT_FALSE(Do({"ZADD", spill, "1002", bytes[2]}).Err());
  ASSERT_FALSE(Do({"ZADD", part_->OverflowIndexKey(), "1002", spill}).Err());

  // The claim's first keys without the overflow sets.
  std::vector<std::string> keys = ClaimKeys();
  keys.resize(6 + kCount);
  const std::string wl = ns::UnboundWaitList("u");
  for (std::string k : {ns::ParallelismMaxKey("u", "$"), ns::ParallelismCountKey("u", "$"),
                        ns::GlobalWaitersKey("u"), wl, ns::FlowControlsWithWaitLists("u"),
                        ns::FlowControlRegistryKey("u"), WaitSpillKey(wl), WaitSpillList(wl, 1),
                        WaitSpillList(wl, 2)}) {
    keys.push_back(k);
  }
  for (const std::string id : {"r1", "r2", "o1"}) {
    keys.push_back(ns::MessageKey("u", id));
    keys.push_back(ns::CanceledMessageKey("u", id));
  }
  redis::Cmd c = lua::ForEachReadyTaskScript().Run(
      Background(), *client_, keys,
      {"10", std::to_string(part_->Sequence()), std::to_string(kCount), "65536"});
  ASSERT_FALSE(c.Err()) << c.Err()->ToString();
  ASSERT_EQ(c.Value().elements.size(), 3u);
  EXPECT_EQ(c.Value().elements[0].integer, 1);
  EXPECT_EQ(c.Value().elements[1].str, bytes[0]);
  EXPECT_EQ(Int({"ZCARD", spill}), 1);

  EXPECT_EQ(Poll(10), (std::vector<std::string>{"o1", "r2"}));
  EXPECT_EQ(Int({"ZCARD", part_->OverflowIndexKey()}), 0);
  // Nothing due is spilled now: the next poll names no overflow set, and takes a new task.
  proto::Task t = UserTask("r3", 1004);
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "r3"), "m"}).Err());
  ASSERT_TRUE(part_->Insert(Background(), t).ok());
  EXPECT_EQ(Poll(10), std::vector<std::string>{"r3"});
}

// Inserts skip the placing script while the ready set is well below its capacity, and hand over
// to it in time: the ready set ends exactly full, and a repeated task is never copied.
TEST_F(PartitionTest, InsertsFillTheReadySetExactlyThenSpill) {
  auto p = Partition::New("db", 3, kCount, client_, nullptr, ReadySetLayout{10, 2, 3});
  std::vector<proto::Task> tasks;
  for (int i = 0; i < 14; ++i) {
    proto::Task t = UserTask("f" + std::to_string(i), 1000 + i);
    auto out = p->InsertWithMessage(Background(), t, ns::MessageKey("u", t.messageid()), "m");
    ASSERT_TRUE(out.message.ok() && out.task.ok());
    tasks.push_back(t);
  }
  for (int i : {0, 9, 13}) ASSERT_TRUE(p->Insert(Background(), tasks[i]).ok());
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), 10);
  EXPECT_EQ(*p->Size(Background()), 14);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "f13")}), 1);
}

// With a wide margin the grouped inserts read the ready set's size only now and then: the
// inserts between two readings still leave the filling to the placing script, which keeps the
// ready set exactly full, and every insert, reading the sizes or not, tells its companions'
// outcomes.
TEST_F(PartitionTest, InsertsThatReadTheSizesNowAndThenStillStopAtTheCapacity) {
  ASSERT_FALSE(Do({"SET", "text", "abc"}).Err());
  auto p = Partition::New("db", 5, kCount, client_, nullptr, ReadySetLayout{1100, 4, 1000});
  constexpr int kTasks = 1200;
  for (int i = 0; i < kTasks; ++i) {
    proto::Task t = UserTask("w" + std::to_string(i), 1000 + i);
    Partition::Companions with;
    with.before = {{"INCR", "before"}};
    with.after = {{"INCR", "after"}, {"INCR", "text"}};
    auto out =
        p->InsertWithMessage(Background(), t, ns::MessageKey("u", t.messageid()), "m", &with);
    ASSERT_TRUE(out.message.ok() && out.task.ok()) << i;
    ASSERT_EQ(out.before.size(), 1u) << i;
    ASSERT_EQ(out.after.size(), 2u) << i;
    ASSERT_TRUE(out.before[0].ok()) << i;
    ASSERT_TRUE(out.after[0].ok()) << i;
    ASSERT_FALSE(out.after[1].ok()) << i;
  }
  EXPECT_EQ(Int({"GET", "after"}), kTasks);
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), 1100);
  EXPECT_EQ(*p->Size(Background()), kTasks);
}

// Inserts that do not wait, past the ready set's capacity, many at once: the placing scripts of
// concurrent callers share grouped exchanges, each caller gets its own outcome (a refused
// companion its own), and every task is stored once, the ready set exactly full.
TEST_F(PartitionTest, AsyncInsertsPastTheCapacitySpillAndEachTellsItsOwnOutcome) {
  ASSERT_FALSE(Do({"SET", "text", "abc"}).Err());
  auto p = Partition::New("db", 4, kCount, client_, nullptr, ReadySetLayout{10, 4, 2});
  // The ready set is filled first, one insert after another: inserts in flight together all
  // read the same last-seen size, so only the placing script keeps them to the capacity.
  for (int i = 0; i < 10; ++i) {
    proto::Task t = UserTask("full" + std::to_string(i), 100 + i);
    ASSERT_TRUE(p->Insert(Background(), t).ok());
  }
  constexpr int kTasks = 60;
  std::vector<std::promise<Partition::StoreOutcome>> got(kTasks);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int i = c; i < kTasks; i += 4) {
        proto::Task t = UserTask("q" + std::to_string(i), 1000 + i);
        Partition::Companions with;
        with.before = {{"INCR", "spilled"}};
        if (i % 10 == 0) with.after = {{"INCR", "text"}};
        p->InsertWithMessageAsync(
            Background(), t, ns::MessageKey("u", t.messageid()), "r" + std::to_string(i),
            std::move(with),
            [&got, i](Partition::StoreOutcome out) { got[i].set_value(std::move(out)); });
      }
    });
  }
  for (auto& th : callers) th.join();
  for (int i = 0; i < kTasks; ++i) {
    Partition::StoreOutcome out = got[i].get_future().get();
    ASSERT_TRUE(out.message.ok()) << i;
    ASSERT_TRUE(out.task.ok()) << i;
    ASSERT_EQ(out.before.size(), 1u);
    EXPECT_TRUE(out.before[0].ok()) << i;
    ASSERT_EQ(out.after.size(), i % 10 == 0 ? 1u : 0u);
    if (i % 10 == 0) {
      EXPECT_FALSE(out.after[0].ok()) << i;
    }
    EXPECT_EQ(*Do({"GET", ns::MessageKey("u", "q" + std::to_string(i))}).Text(),
              "r" + std::to_string(i));
  }
  EXPECT_EQ(Int({"GET", "spilled"}), kTasks);
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), 10);
  EXPECT_EQ(*p->Size(Background()), kTasks + 10);
}

// Past a full ready set, new tasks go straight to their overflow sets, which the index keeps
// naming by their earliest tasks; the polls take every task once in score order, a repeated
// insert copies nothing, and an index of the wrong kind refuses the task.
TEST_F(PartitionTest, NewTasksPastAFullReadySetGoToTheirIndexedOverflowSets) {
  // Turns of 8 new tasks: the 40 reach every overflow set.
  auto p = Partition::New("db", 6, kCount, client_, nullptr, ReadySetLayout{10, 4, 2, 65536, 8});
  std::vector<proto::Task> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(UserTask("r" + std::to_string(i), 3000 + i));
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", tasks.back().messageid()), "m"}).Err());
    ASSERT_TRUE(p->Insert(Background(), tasks.back()).ok());
  }
  // Scores come in no order (some equal): each set's index entry must follow its earliest.
  constexpr int kNew = 40;
  std::vector<std::promise<Partition::StoreOutcome>> got(kNew);
  for (int i = 0; i < kNew; ++i) {
    proto::Task t = UserTask("n" + std::to_string(i), 2000 + (i * 7 % 20) * 10);
    tasks.push_back(t);
    const std::string key = ns::MessageKey("u", t.messageid());
    if (i % 2 == 0) {
      got[i].set_value(p->InsertWithMessage(Background(), t, key, "m"));
    } else {
      p->InsertWithMessageAsync(Background(), t, key, "m", {},
                                [&got, i](auto out) { got[i].set_value(std::move(out)); });
    }
  }
  for (int i = 0; i < kNew; ++i) {
    Partition::StoreOutcome out = got[i].get_future().get();
    ASSERT_TRUE(out.message.ok() && out.task.ok()) << i;
  }
  for (int i : {10, 25, 49}) ASSERT_TRUE(p->Insert(Background(), tasks[i]).ok());
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), 10);
  EXPECT_EQ(*p->Size(Background()), 10 + kNew);
  int64_t indexed = 0;
  for (const std::string& k : p->OverflowSetKeys()) {
    auto head = *Do({"ZRANGE", k, "0", "0", "WITHSCORES"}).Texts();
    auto score = Do({"ZSCORE", p->OverflowIndexKey(), k});
    if (head.empty()) {
      EXPECT_EQ(score.Value().type, redis::Reply::Type::kNil) << k;
      continue;
    }
    ++indexed;
    EXPECT_EQ(*score.Text(), head[1]) << k;
  }
  EXPECT_EQ(Int({"ZCARD", p->OverflowIndexKey()}), indexed);
  EXPECT_GE(indexed, 2);

  // The task stays in its set unindexed, as the placing script leaves it, until a worker's
  // start rebuilds the index.
  ASSERT_FALSE(Do({"SET", p->OverflowIndexKey(), "not a sorted set"}).Err());
  tasks.push_back(UserTask("bad", 1000));
  Partition::StoreOutcome bad =
      p->InsertWithMessage(Background(), tasks.back(), ns::MessageKey("u", "bad"), "m");
  EXPECT_TRUE(bad.message.ok());
  ASSERT_FALSE(bad.task.ok());
  EXPECT_NE(bad.task.error().ToString().find("failed to insert task"), std::string::npos)
      << bad.task.error();
  ASSERT_FALSE(Do({"DEL", p->OverflowIndexKey()}).Err());
  ASSERT_TRUE(p->MovePendingEntryList(Background()).ok());

  std::vector<int64_t> scores;
  std::set<std::string> seen;
  for (int round = 0; round < 10 && scores.size() < tasks.size(); ++round) {
    ASSERT_TRUE(
        p->ForEachReadyTask(Background(), 16, [&](const std::string& b, const proto::Task& t) {
           EXPECT_TRUE(seen.insert(t.messageid()).second) << t.messageid();
           scores.push_back(t.notbefore());
           EXPECT_TRUE(p->Ack(Background(), b, t).ok());
         }).ok());
  }
  EXPECT_EQ(scores.size(), tasks.size());
  EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end()));

  // The placing script (a new partition's first insert) stores a task that belongs in the ready
  // set and says so, though it cannot read the sizes it answers besides.
  auto fresh = Partition::New("db", 7, kCount, client_, nullptr, ReadySetLayout{10, 4, 2});
  ASSERT_FALSE(Do({"SET", fresh->OverflowIndexKey(), "not a sorted set"}).Err());
  Partition::StoreOutcome first = fresh->InsertWithMessage(Background(), UserTask("first", 1000),
                                                           ns::MessageKey("u", "first"), "m");
  EXPECT_TRUE(first.message.ok());
  EXPECT_TRUE(first.task.ok());
  EXPECT_EQ(Int({"ZCARD", fresh->SortedSetKey()}), 1);
}

// New tasks past a full ready set fill one overflow set a turn at a time, the sets in order, so
// that each turn's inserts meet the same set. A task inserted again is found wherever it waits,
// in its turn's set or in the set a store written before turns named for its bytes, and is
// not copied; the polls take every task once.
TEST_F(PartitionTest, NewTasksFillTheOverflowSetsATurnEach) {
  constexpr int64_t kSets = 3, kTurn = 5, kReady = 4;
  auto p = Partition::New("db", 8, kCount, client_, nullptr,
                          ReadySetLayout{kReady, kSets, 1, 65536, kTurn});
  std::vector<proto::Task> tasks;
  auto add_old = [&](const std::string& id, int64_t due) {
    tasks.push_back(UserTask(id, due));
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", id), "m"}).Err());
  };
  for (int i = 0; i < kReady; ++i) {
    add_old("r" + std::to_string(i), 500);
    ASSERT_TRUE(p->Insert(Background(), tasks.back()).ok());
  }
  // A task an earlier store left in the overflow set its bytes name.
  add_old("old", 700);
  const std::string old_bytes = *proto::Marshal(tasks.back());
  const std::string& old_set = p->OverflowSetKeys()[util::KeyHash(old_bytes) % kSets];
  ASSERT_FALSE(Do({"ZADD", old_set, "700", old_bytes}).Err());
  ASSERT_FALSE(Do({"ZADD", p->OverflowIndexKey(), "700", old_set}).Err());

  auto held_by = [&](const std::string& bytes) {
    std::vector<int64_t> in;
    for (int64_t s = 0; s < kSets; ++s) {
      if (Do({"ZSCORE", p->OverflowSetKeys()[s], bytes}).Value().type ==
          redis::Reply::Type::kString) {
        in.push_back(s);
      }
    }
    return in;
  };
  // Equal scores, so that only the rule of turns orders where they go.
  constexpr int kNew = 2 * kSets * kTurn + 2;
  std::vector<int64_t> where;
  for (int i = 0; i < kNew; ++i) {
    proto::Task t = UserTask("n" + std::to_string(i), 1000);
    tasks.push_back(t);
    const std::string key = ns::MessageKey("u", t.messageid());
    Partition::StoreOutcome out;
    if (i % 2 == 0) {
      out = p->InsertWithMessage(Background(), t, key, "m");
    } else {
      std::promise<Partition::StoreOutcome> got;
      p->InsertWithMessageAsync(Background(), t, key, "m", {},
                                [&got](auto o) { got.set_value(std::move(o)); });
      out = got.get_future().get();
    }
    ASSERT_TRUE(out.message.ok() && out.task.ok()) << i;
    auto in = held_by(*proto::Marshal(t));
    ASSERT_EQ(in.size(), 1u) << i;
    where.push_back(in[0]);
  }
  for (int i = 0; i < kNew; ++i) {
    EXPECT_EQ(where[i], (where[0] + i / kTurn) % kSets) << i;
  }
  EXPECT_EQ(Int({"ZCARD", p->SortedSetKey()}), kReady);
  EXPECT_EQ(Int({"ZCARD", p->OverflowIndexKey()}), kSets);

  // Every task inserted again stays the one copy where it waits.
  for (const proto::Task& t : tasks) ASSERT_TRUE(p->Insert(Background(), t).ok()) << t.messageid();
  EXPECT_EQ(*p->Size(Background()), static_cast<int64_t>(tasks.size()));
  EXPECT_EQ(held_by(old_bytes), std::vector<int64_t>{old_set.back() - '0'});
  for (int i = 0; i < kNew; ++i) {
    EXPECT_EQ(held_by(*proto::Marshal(tasks[kReady + 1 + i])), std::vector<int64_t>{where[i]});
  }

  std::set<std::string> seen;
  for (int round = 0; round < 10 && seen.size() < tasks.size(); ++round) {
    ASSERT_TRUE(
        p->ForEachReadyTask(Background(), 16, [&](const std::string& b, const proto::Task& t) {
           EXPECT_TRUE(seen.insert(t.messageid()).second) << t.messageid();
           EXPECT_TRUE(p->Ack(Background(), b, t).ok());
         }).ok());
  }
  EXPECT_EQ(seen.size(), tasks.size());
  EXPECT_EQ(*p->Size(Background()), 0);
}

TEST_F(PartitionTest, KeysAndNames) {
  auto p = Partition::New("db1", 7, 10, client_);
  EXPECT_EQ(p->Id(), "db1:0007");
  EXPECT_EQ(p->SortedSetKey(), "zolvex:partition:0007");
  EXPECT_EQ(p->PELKey(), "zolvex:pel:0007");
  EXPECT_EQ(p->WakerSetKey(), "zolvex:waker:0007");
  EXPECT_EQ(p->ScheduleSortedSetKey(), "zolvex:partition_schedule:0007");
  EXPECT_EQ(p->SchedulePelKey(), "zolvex:pel_schedule:0007");
}

TEST_F(PartitionTest, RateLimitParksTheThirdTaskUntilTheWindowEnds) {
  Delivery("m1", "k1", 2, 60);
  Delivery("m2", "k1", 2, 60);
  Delivery("m3", "k1", 2, 60);
  // Scores are equal; the ready set orders them by member bytes, which share a prefix.
  EXPECT_EQ(Poll(10), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 1);
  EXPECT_EQ(*part_->Size(Background()), 0);
  EXPECT_EQ(*part_->RateCounter(Background(), "u", "k1"), 2);
  EXPECT_EQ(*part_->Rate(Background(), "u", "k1"), 2);
  EXPECT_EQ(*part_->Period(Background(), "u", "k1"), 60);
  // The waker is armed at the window's end, so a poll now gives nothing.
  int64_t start = *part_->Timestamp(Background(), "u", "k1");
  std::string waker = "\x12\x01u\x3a\x02k1";
  EXPECT_EQ(Int({"ZSCORE", part_->WakerSetKey(), waker}), start + 60);
  EXPECT_TRUE(Poll(10).empty());
  // Move the window back a period: the waker is due and the third task starts.
  ASSERT_FALSE(Do({"SET", ns::RatePeriodStartKey("u", "k1"), std::to_string(start - 60)}).Err());
  ASSERT_FALSE(Do({"ZADD", part_->WakerSetKey(), std::to_string(start - 1), waker}).Err());
  EXPECT_EQ(Poll(10), std::vector<std::string>{"m3"});
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 0);
  EXPECT_EQ(Int({"SISMEMBER", ns::FlowControlsWithWaitLists("u"), "k1"}), 0);
  EXPECT_EQ(*part_->ParallelismCounter(Background(), "u", "k1"), 3);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 3);
}

TEST_F(PartitionTest, ParallelismAckWakesTheWaitList) {
  std::vector<proto::Task> tasks;
  for (int i = 1; i <= 3; ++i) tasks.push_back(Delivery("m" + std::to_string(i), "k1", 0, 0, 1));
  std::vector<std::string> bytes;
  EXPECT_EQ(Poll(10, &bytes), std::vector<std::string>{"m1"});
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 2);
  EXPECT_TRUE(Poll(10).empty());
  // The ack frees the slot and arms the waker; the next poll takes the next waiting task.
  EXPECT_TRUE(*part_->Ack(Background(), bytes[0], tasks[0]));
  EXPECT_FALSE(*part_->Ack(Background(), bytes[0], tasks[0]));  // second ack changes nothing
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
  bytes.clear();
  EXPECT_EQ(Poll(10, &bytes), std::vector<std::string>{"m2"});
  auto counts = *part_->AckAndDeleteMessage(Background(), bytes[0], tasks[1]);
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "m2")}), 0);
  counts = *part_->AckAndDeleteMessage(Background(), bytes[0], tasks[1]);
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 0, 0}));
  // A waiting task whose message was deleted is dropped at the pop, with its marker.
  ASSERT_FALSE(Do({"DEL", ns::MessageKey("u", "m3")}).Err());
  ASSERT_FALSE(Do({"SET", ns::CanceledMessageKey("u", "m3"), "1"}).Err());
  EXPECT_TRUE(Poll(10).empty());
  EXPECT_EQ(Int({"EXISTS", ns::CanceledMessageKey("u", "m3")}), 0);
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

TEST_F(PartitionTest, ConcurrentAcksAreGroupedAndEachCallerGetsItsOwnOutcome) {
  constexpr int kTasks = 240;
  std::vector<proto::Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(
        Delivery("c" + std::to_string(i), i % 3 == 0 ? "" : "k" + std::to_string(i % 2)));
  }
  std::vector<std::string> bytes;
  std::vector<std::string> ids = Poll(kTasks, &bytes);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), kTasks);
  std::vector<proto::Task> taken(kTasks);
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(proto::Unmarshal(bytes[i], &taken[i]).ok());

  // Even ones finish their message, odd ones keep it; a second ack of a task finds nothing. Every
  // third caller does not wait in the queue (its outcome comes to a callback, run by whichever
  // caller sends its run), so waiting and not waiting callers share the runs.
  std::vector<std::vector<int64_t>> got(kTasks), again(kTasks);
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kTasks;) {
        for (auto* out : {&got[i], &again[i]}) {
          if (i % 3 == 2) {
            std::promise<std::vector<int64_t>> told;
            part_->AckAsync(Background(), bytes[i], taken[i], i % 2 == 0, {},
                            [&](base::Result<std::vector<int64_t>> r, auto) {
                              if (!r.ok()) return told.set_value({-1});
                              if (i % 2 != 0) r->resize(1);
                              told.set_value(*r);
                            });
            *out = told.get_future().get();
          } else if (i % 2 == 0) {
            *out = *part_->AckAndDeleteMessage(Background(), bytes[i], taken[i]);
          } else {
            *out = {*part_->Ack(Background(), bytes[i], taken[i]) ? 1 : 0};
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    const std::string& id = taken[i].messageid();
    if (i % 2 == 0) {
      EXPECT_EQ(got[i], (std::vector<int64_t>{1, 1, 0})) << id;
      EXPECT_EQ(again[i], (std::vector<int64_t>{0, 0, 0})) << id;
      EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", id)}), 0) << id;
    } else {
      EXPECT_EQ(got[i], std::vector<int64_t>{1}) << id;
      EXPECT_EQ(again[i], std::vector<int64_t>{0}) << id;
      EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", id)}), 1) << id;
    }
  }
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
  EXPECT_EQ(Int({"EXISTS", ns::ParallelismCountKey("u", "k0")}), 0);
  EXPECT_EQ(Int({"EXISTS", ns::ParallelismCountKey("u", "k1")}), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// Inside a batch scope the acknowledgements only queue; the scope's end sends them, in one run.
TEST_F(PartitionTest, AcksOfABatchGoTogetherAtItsEnd) {
  for (int i = 0; i < 5; ++i) Delivery("b" + std::to_string(i), "");
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(5, &bytes).size(), 5u);
  std::vector<std::vector<int64_t>> got;
  {
    util::sync::EndOfBatch batch;
    for (const std::string& b : bytes) {
      proto::Task t;
      ASSERT_TRUE(proto::Unmarshal(b, &t).ok());
      part_->AckAsync(Background(), b, t, true, {},
                      [&](base::Result<std::vector<int64_t>> r, auto) {
                        got.push_back(r.ok() ? *r : std::vector<int64_t>{-1});
                      });
    }
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 5);
  }
  EXPECT_EQ(got, std::vector<std::vector<int64_t>>(5, {1, 1, 0}));
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
}

// Acknowledgements that do not wait hand their writes to the run: a batch of them, sent to a
// server that lost the script, writes each once (the counters of one field summed) and tells each
// caller its own outcomes.
TEST_F(PartitionTest, AGroupOfAcksThatDoNotWaitCarriesTheirWritesOnce) {
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) Delivery("c" + std::to_string(i), "");
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(kTasks, &bytes).size(), static_cast<size_t>(kTasks));
  ASSERT_FALSE(Do({"SCRIPT", "FLUSH"}).Err());
  std::vector<std::vector<int64_t>> got(kTasks);
  std::vector<std::vector<bool>> told(kTasks);
  {
    util::sync::EndOfBatch batch;
    for (int i = 0; i < kTasks; ++i) {
      proto::Task t;
      ASSERT_TRUE(proto::Unmarshal(bytes[i], &t).ok());
      Partition::Companions with;
      with.before = {{"HINCRBY", "acked", "all", "1"},
                     {"XADD", "acked-events", "*", "id", t.messageid()},
                     {"HINCRBY", "acked", i % 2 == 0 ? "even" : "odd", std::to_string(i)},
                     {"XADD", "acked", "*", "f", "v"}};  // refused: "acked" is a hash
      part_->AckAsync(Background(), bytes[i], t, true, std::move(with),
                      [&, i](base::Result<std::vector<int64_t>> r,
                             std::vector<base::Result<std::string>> with_out) {
                        got[i] = r.ok() ? *r : std::vector<int64_t>{-1};
                        for (const auto& o : with_out) told[i].push_back(o.ok());
                      });
    }
  }
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(got[i], (std::vector<int64_t>{1, 1, 0})) << i;
    EXPECT_EQ(told[i], (std::vector<bool>{true, true, true, false})) << i;
  }
  EXPECT_EQ(Int({"HGET", "acked", "all"}), kTasks);
  EXPECT_EQ(Int({"HGET", "acked", "even"}), 0 + 2 + 4);
  EXPECT_EQ(Int({"HGET", "acked", "odd"}), 1 + 3 + 5);
  EXPECT_EQ(Int({"XLEN", "acked-events"}), kTasks);
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
}

// The keyspace as a text: every key with its type and contents (sorted-set members without
// their scores, which are times).
std::string Snapshot(redis::Client& c) {
  auto keys = c.Do(Background(), {"KEYS", "*"});
  std::vector<std::string> names;
  for (const auto& e : keys.Value().elements) names.push_back(e.str);
  std::sort(names.begin(), names.end());
  std::string out;
  auto items = [](const redis::Reply& r, bool sorted) {
    std::vector<std::string> v;
    for (const auto& e : r.elements) v.push_back(e.str);
    if (sorted) std::sort(v.begin(), v.end());
    std::string s;
    for (const auto& x : v) s += " [" + x + "]";
    return s;
  };
  for (const std::string& k : names) {
    const std::string type = c.Do(Background(), {"TYPE", k}).Value().str;
    out += k + " " + type + ":";
    if (type == "string") out += " " + c.Do(Background(), {"GET", k}).Value().str;
    if (type == "hash") out += items(c.Do(Background(), {"HKEYS", k}).Value(), true);
    if (type == "list") out += items(c.Do(Background(), {"LRANGE", k, "0", "-1"}).Value(), false);
    if (type == "set") out += items(c.Do(Background(), {"SMEMBERS", k}).Value(), true);
    if (type == "zset") out += items(c.Do(Background(), {"ZRANGE", k, "0", "-1"}).Value(), false);
    out += "\n";
  }
  return out;
}

// Acknowledgements grouped into one script run leave the store as the same acknowledgements one
// at a time leave it, and answer each task's figures as that would: counters of several users
// and keys (one going negative), a flow-control key with waiting tasks, a global waiter, a task
// named twice, one not pending, messages that are gone and cancel markers. Small batches too,
// whose single PEL entry and message key the run deletes without looking for them first.
TEST_F(PartitionTest, GroupedAcksLeaveWhatOneAtATimeLeaves) {
  zolvex::testing::EmbeddedKv other_kv;
  std::shared_ptr<redis::Client> other = *redisutil::NewRedisClient(other_kv.URL(), 0);
  auto other_part = Partition::New("db", part_->Sequence(), kCount, other);
  struct Case {
    std::string user, id, key;
    bool pending, message, marker, deletes;
  };
  const std::vector<Case> cases = {
      {"u", "a1", "", true, true, false, true},    {"u", "a2", "", true, false, true, true},
      {"u", "a3", "k1", true, true, true, true},   {"u", "a4", "k1", true, true, false, false},
      {"v", "b1", "", true, true, false, true},    {"u", "a1", "", true, true, false, true},
      {"v", "b2", "k2", false, true, false, true}, {"w", "c1", "", true, true, false, true},
  };
  std::vector<proto::Task> tasks;
  std::vector<std::string> bytes;
  for (const Case& c : cases) {
    proto::Task t;
    t.set_userid(c.user);
    t.set_messageid(c.id);
    t.set_flowcontrolkey(c.key);
    tasks.push_back(t);
    bytes.push_back(*proto::Marshal(t));
  }
  auto prepare = [&](redis::Client* c) {
    auto set = [&](std::vector<std::string> args) {
      ASSERT_FALSE(c->Do(Background(), args).Err());
    };
    set({"FLUSHALL"});
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& k = cases[i];
      if (k.pending) set({"HSET", part_->PELKey(), bytes[i], "1000"});
      if (k.message) set({"SET", ns::MessageKey(k.user, k.id), "m"});
      if (k.marker) set({"SET", ns::CanceledMessageKey(k.user, k.id), "1"});
    }
    set({"SET", ns::ParallelismCountKey("u", "$"), "5"});
    set({"SET", ns::ParallelismCountKey("u", "k1"), "2"});
    set({"SET", ns::ParallelismCountKey("v", "$"), "0"});  // goes negative
    set({"SET", ns::ParallelismCountKey("w", "$"), "3"});
    set({"SET", ns::ParallelismMaxKey("w", "$"), "3"});
    set({"ZADD", ns::GlobalWaitersKey("w"), "5", "k9"});
    set({"RPUSH", ns::FlowControlWaitList(part_->Sequence(), "u", "k1"), "waiting"});
  };
  // The cases each batch acknowledges, in order.
  const std::vector<std::vector<size_t>> batches = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {0}, {0, 5}, {1}, {2}, {3}, {6}, {2, 1}, {4, 7}};
  for (const auto& batch : batches) {
    SCOPED_TRACE(::testing::PrintToString(batch));
    prepare(client_.get());
    prepare(other.get());
    // One at a time.
    std::vector<int64_t> one_by_one;
    for (size_t i : batch) {
      std::vector<int64_t> out;
      if (cases[i].deletes) {
        out = *part_->AckAndDeleteMessage(Background(), bytes[i], tasks[i]);
      } else {
        out = {*part_->Ack(Background(), bytes[i], tasks[i]) ? 1 : 0, 0, 0};
      }
      one_by_one.insert(one_by_one.end(), out.begin(), out.end());
    }

    // Grouped: the run the partition makes for a batch.
    std::vector<std::string> args = {std::to_string(part_->Sequence()), std::to_string(kCount)};
    std::set<std::string> reached;
    for (size_t i : batch) {
      const proto::Task& t = tasks[i];
      const bool del = cases[i].deletes;
      const std::vector<std::string> mine = {
          bytes[i],
          t.userid(),
          t.flowcontrolkey(),
          del ? ns::MessageKey(t.userid(), t.messageid()) : "",
          del ? ns::CanceledMessageKey(t.userid(), t.messageid()) : "",
          ns::GlobalWaitersKey(t.userid())};
      args.insert(args.end(), mine.begin(), mine.end());
      for (size_t j = 3; j < mine.size(); ++j) {
        if (!mine[j].empty()) reached.insert(mine[j]);
      }
      if (!t.flowcontrolkey().empty()) {
        reached.insert(ns::ParallelismCountKey(t.userid(), t.flowcontrolkey()));
        reached.insert(ns::FlowControlWaitList(part_->Sequence(), t.userid(), t.flowcontrolkey()));
      }
      reached.insert(std::string(ns::kAssertKey));
      for (const std::string& k : GlobalRoomKeys(t.userid(), kCount)) reached.insert(k);
    }
    std::vector<std::string> keys = {other_part->PELKey(), other_part->WakerSetKey()};
    keys.insert(keys.end(), reached.begin(), reached.end());
    redis::Cmd c = lua::AckManyScript().Run(Background(), *other, keys, args);
    ASSERT_FALSE(c.Err()) << c.Err()->ToString();
    std::vector<int64_t> grouped;
    for (const auto& e : c.Value().elements) grouped.push_back(e.integer);

    EXPECT_EQ(grouped, one_by_one);
    EXPECT_EQ(Snapshot(*other), Snapshot(*client_));
    if (batch.size() == cases.size()) {
      // The case the fixture is for: some of each outcome.
      EXPECT_EQ(one_by_one, (std::vector<int64_t>{1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0,
                                                  1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0}));
    }
  }
}

// An acknowledgement wakes the user's first global waiter only when the room it gave back leaves
// the user below its global limit: alone, grouped, and grouped with a hand-off that finds nothing
// to take (the head it read of the waiters is the one woken).
TEST_F(PartitionTest, AcksWakeTheFirstGlobalWaiterOnlyWithRoomBelowTheLimit) {
  struct Case {
    std::string count, max;  // before the acknowledgement ("" leaves the key out)
    bool waiter, woken;
  };
  const std::vector<Case> cases = {
      {"3", "3", true, true},    {"4", "3", true, false},  {"3", "-3", true, true},
      {"4", "-3", true, false},  {"3", "3", false, false}, {"0", "", true, true},
      {"1001", "", true, false},
  };
  enum Way { kAlone, kGrouped, kGroupedWithHandOff };
  for (Way way : {kAlone, kGrouped, kGroupedWithHandOff}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(way) + " " + k.count + "/" + k.max);
      ASSERT_FALSE(Do({"FLUSHALL"}).Err());
      proto::Task t;
      t.set_userid("u");
      t.set_messageid("m1");
      const std::string b = *proto::Marshal(t);
      ASSERT_FALSE(Do({"HSET", part_->PELKey(), b, "1000"}).Err());
      ASSERT_FALSE(Do({"SET", ns::ParallelismCountKey("u", "$"), k.count}).Err());
      if (!k.max.empty()) {
        ASSERT_FALSE(Do({"SET", ns::ParallelismMaxKey("u", "$"), k.max}).Err());
      }
      if (k.waiter) {
        ASSERT_FALSE(Do({"ZADD", ns::GlobalWaitersKey("u"), "5", "$"}).Err());
      }
      if (way == kAlone) {
        ASSERT_TRUE(*part_->Ack(Background(), b, t));
      } else {
        std::vector<std::string> args = {
            std::to_string(part_->Sequence()), std::to_string(kCount), b, "u", "", "", "",
            ns::GlobalWaitersKey("u")};
        std::vector<std::string> keys = {part_->PELKey(), part_->WakerSetKey(),
                                         ns::GlobalWaitersKey("u"), std::string(ns::kAssertKey)};
        for (const std::string& g : GlobalRoomKeys("u", kCount)) keys.push_back(g);
        if (way == kGroupedWithHandOff) {
          args.push_back("5");
          for (std::string g : {ns::UnboundWaitList("u"), WaitSpillKey(ns::UnboundWaitList("u")),
                                ns::FlowControlsWithWaitLists("u")}) {
            keys.push_back(g);
          }
        }
        redis::Cmd c = lua::AckManyScript().Run(Background(), *client_, keys, args);
        ASSERT_FALSE(c.Err()) << c.Err()->ToString();
        ASSERT_EQ(c.Value().elements.size(), 3u);
        EXPECT_EQ(c.Value().elements[0].integer, 1);
      }
      EXPECT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), k.woken ? 1 : 0);
      EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}),
                std::stoll(k.count) - 1 < 0 ? 0 : std::stoll(k.count) - 1);
    }
  }
}

TEST_F(PartitionTest, MovePendingEntryListAfterAWorkerRestart) {
  for (int i = 1; i <= 3; ++i) Delivery("m" + std::to_string(i), "k1");
  proto::Task plain;  // no key: back through the unbound list
  plain.set_messageid("m4");
  plain.set_userid("u");
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "m4"), "m"}).Err());
  ASSERT_TRUE(part_->Insert(Background(), plain).ok());
  proto::Task waiter;
  waiter.set_waiterid("w1");
  waiter.set_userid("u");
  waiter.set_notbefore(1234);
  ASSERT_TRUE(part_->Insert(Background(), waiter).ok());
  EXPECT_EQ(Poll(10).size(), 5u);
  EXPECT_EQ(Int({"HGET", part_->PELKey(), *proto::Marshal(waiter)}), 1234);  // its notBefore
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 4);
  // The worker dies; the next one moves everything back.
  EXPECT_EQ(*part_->MovePendingEntryList(Background()), 5);
  EXPECT_EQ(Int({"EXISTS", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
  EXPECT_EQ(Int({"EXISTS", ns::ParallelismCountKey("u", "k1")}), 0);
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 3);
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 1);
  EXPECT_EQ(*part_->Size(Background()), 1);  // the waiter task, at its notBefore
  EXPECT_EQ(Int({"ZSCORE", part_->SortedSetKey(), *proto::Marshal(waiter)}), 1234);
  std::vector<std::string> got = Poll(10);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 4);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

TEST_F(PartitionTest, GlobalParallelismParksTasksWithoutKey) {
  PinnedGlobalTasks(2);
  std::vector<std::string> bytes;
  EXPECT_EQ(Poll(10, &bytes), std::vector<std::string>{"g1"});
  EXPECT_EQ(*part_->GlobalWaiters(Background(), "u"), std::vector<std::string>{"$"});
  proto::Task t1;
  ASSERT_TRUE(proto::Unmarshal(bytes[0], &t1).ok());
  EXPECT_TRUE(*part_->Ack(Background(), bytes[0], t1));
  EXPECT_EQ(Poll(10), std::vector<std::string>{"g2"});
  EXPECT_TRUE(part_->GlobalWaiters(Background(), "u")->empty());
}

// Due tasks without a key, of two users past their global limits and with a keyed task between
// them: each user gets as many as its limit (the task's own global parallelism) allows, in due
// order and with their records; the rest wait in order on the user's list, the counters stand at
// the limits, and a waiting task whose message is gone is dropped when its turn comes. Acks
// hand the freed room to the waiting tasks in their order.
TEST_F(PartitionTest, UnboundTasksPastTheGlobalLimitWaitInOrder) {
  std::vector<std::string> order;
  auto add = [&](const std::string& user, const std::string& id, int64_t at, int32_t limit,
                 const std::string& key = "") {
    proto::Task t;
    t.set_userid(user);
    t.set_messageid(id);
    t.set_notbefore(at);
    t.set_globalparallelism(limit);
    t.set_flowcontrolkey(key);
    ASSERT_FALSE(Do({"SET", ns::MessageKey(user, id), "record of " + id}).Err());
    ASSERT_TRUE(part_->Insert(Background(), t).ok());
  };
  for (int i = 0; i < 6; ++i) add("u", "u" + std::to_string(i), 1000 + 2 * i, 3);
  add("u", "keyed", 1005, 3, "k1");
  for (int i = 0; i < 4; ++i) add("v", "v" + std::to_string(i), 1001 + 2 * i, 2);
  ASSERT_FALSE(Do({"DEL", ns::MessageKey("u", "u4")}).Err());

  std::vector<std::string> bytes;
  std::vector<proto::Task> taken;
  std::map<std::string, std::string> records;
  auto poll = [&] {
    std::vector<std::string> ids;
    ASSERT_TRUE(part_
                    ->ForEachReadyTaskWithRecord(
                        Background(), 100,
                        [&](const std::string& b, const proto::Task& t, std::string record) {
                          bytes.push_back(b);
                          taken.push_back(t);
                          ids.push_back(t.messageid());
                          records[t.messageid()] = std::move(record);
                        })
                    .ok());
    order = ids;
  };
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"u0", "v0", "u1", "v1", "u2"}));
  EXPECT_EQ(records["u1"], "record of u1");
  EXPECT_EQ(records["v1"], "record of v1");
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 3);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("v", "$")}), 2);
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 5);
  auto waiting = [&](const std::string& user) {
    std::vector<std::string> ids;
    redis::Cmd list = Do({"LRANGE", ns::UnboundWaitList(user), "0", "-1"});
    for (const auto& e : list.Value().elements) {
      proto::Task t;
      EXPECT_TRUE(proto::Unmarshal(e.str, &t).ok());
      ids.push_back(t.messageid());
    }
    return ids;
  };
  EXPECT_EQ(waiting("u"), (std::vector<std::string>{"u3", "u4", "u5"}));
  EXPECT_EQ(waiting("v"), (std::vector<std::string>{"v2", "v3"}));
  // The keyed task waits behind the global limit too.
  EXPECT_EQ(part_->GlobalWaiters(Background(), "u")->size(), 2u);
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 1);
  EXPECT_EQ(Int({"ZCARD", part_->SortedSetKey()}), 0);

  // Two of u's and one of v's done: u3 and u5 (u4's message is gone), then v2.
  for (size_t i : {0, 2, 1}) {
    auto r = part_->AckAndDeleteMessage(Background(), bytes[i], taken[i]);
    ASSERT_TRUE(r.ok() && (*r)[0] == 1);
  }
  records.clear();
  poll();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"u3", "u5", "v2"}));
  EXPECT_EQ(records["u5"], "record of u5");
  EXPECT_EQ(waiting("u"), std::vector<std::string>{});
  EXPECT_EQ(waiting("v"), std::vector<std::string>{"v3"});
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 3);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// With a hand-off set, an acknowledgement gives the global room it frees straight to the tasks
// waiting on the user's unbound wait list, in their order and as far as the hand-off's room
// allows: they go into the PEL and the counter stays at the limit, the rest wait for a poll
// (the worker is woken only then). Once the list is empty the user's waiter and wait-list entry
// go; a flow-control key's wait list at the head of the global waiters gets nothing handed on.
TEST_F(PartitionTest, AcksHandFreedGlobalRoomToWaitingTasks) {
  ASSERT_FALSE(Do({"SET", ns::ParallelismMaxKey("u", "$"), "-2"}).Err());  // pinned at 2
  auto add = [&](const std::string& id, const std::string& key = "") {
    proto::Task t;
    t.set_userid("u");
    t.set_messageid(id);
    t.set_notbefore(1000 + static_cast<int64_t>(id.back()));
    t.set_flowcontrolkey(key);
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", id), "m"}).Err());
    ASSERT_TRUE(part_->Insert(Background(), t).ok());
  };
  for (int i = 1; i <= 5; ++i) add("h" + std::to_string(i));
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(10, &bytes), (std::vector<std::string>{"h1", "h2"}));

  std::mutex mu;
  std::vector<std::string> handed;
  std::atomic<int64_t> room{1};
  auto handoff = std::make_shared<Partition::HandOff>();
  handoff->room = [&] { return room.load(); };
  handoff->take = [&](std::vector<std::string> raws) {
    std::lock_guard lock(mu);
    for (const std::string& b : raws) {
      proto::Task t;
      EXPECT_TRUE(proto::Unmarshal(b, &t).ok());
      handed.push_back(b);
    }
  };
  handoff->lost = [] { ADD_FAILURE() << "no run was lost"; };
  part_->SetHandOff(handoff);
  auto ids = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& b : handed) {
      proto::Task t;
      EXPECT_TRUE(proto::Unmarshal(b, &t).ok());
      out.push_back(t.messageid());
    }
    return out;
  };
  std::vector<std::vector<int64_t>> outcomes;
  auto ack = [&](const std::string& b) {
    proto::Task t;
    ASSERT_TRUE(proto::Unmarshal(b, &t).ok());
    part_->AckAsync(Background(), b, t, true, {}, [&](base::Result<std::vector<int64_t>> r, auto) {
      outcomes.push_back(r.ok() ? *r : std::vector<int64_t>{-1});
    });
  };
  auto pel = [&](const std::string& b) { return Int({"HEXISTS", part_->PELKey(), b}) == 1; };

  // Both of the first two done, with room for one: h3 is handed on, h4 is left to the poll.
  {
    util::sync::EndOfBatch batch;
    ack(bytes[0]);
    ack(bytes[1]);
  }
  EXPECT_EQ(ids(), std::vector<std::string>{"h3"});
  EXPECT_TRUE(pel(handed[0]));
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 1);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"h4"});
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 2);

  // h3 done: h5, the last one waiting, is handed on and the user waits no more.
  room = 10;
  ack(handed[0]);
  EXPECT_EQ(ids(), (std::vector<std::string>{"h3", "h5"}));
  EXPECT_TRUE(pel(handed[1]));
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 2);
  EXPECT_EQ(Int({"EXISTS", ns::UnboundWaitList("u")}), 0);
  EXPECT_TRUE(part_->GlobalWaiters(Background(), "u")->empty());
  EXPECT_EQ(Int({"SISMEMBER", ns::FlowControlsWithWaitLists("u"), "$"}), 0);

  // A keyed task waits behind the global limit first, then an unbound one: an ack hands
  // nothing on, and the poll takes the keyed task as the waiters' order says.
  add("k6", "k1");
  EXPECT_TRUE(Poll(10).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  add("h7");
  EXPECT_TRUE(Poll(10).empty());
  ack(handed[1]);
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"k6"});

  // Without a hand-off, acknowledgements leave the waiting tasks to the poll.
  part_->SetHandOff(nullptr);
  std::vector<std::string> rest;
  ASSERT_EQ(Int({"HLEN", part_->PELKey()}), 2);
  redis::Cmd pending = Do({"HKEYS", part_->PELKey()});
  for (const auto& e : pending.Value().elements) rest.push_back(e.str);
  for (const std::string& b : rest) ack(b);
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"h7"});
  EXPECT_EQ(outcomes, std::vector<std::vector<int64_t>>(6, {1, 1, 0}));
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// Holds the first acknowledgement script run at the client until released; the later ones go.
class HoldFirstAckRun : public redis::Hook {
 public:
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    return [this, next](const Context& ctx, redis::Cmd& c) {
      const auto& a = c.Args();
      const bool ack = a.size() > 1 && a[0] == "EVALSHA" &&
                       (a[1] == lua::AckScript().Hash() || a[1] == lua::AckManyScript().Hash());
      if (ack && !held.exchange(true)) {
        entered.set_value();
        released.wait();
      }
      return next(ctx, c);
    };
  }
  std::atomic<bool> held{false};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

// While one acknowledgement run is in flight, the acknowledgements queued behind it go out in a
// second run once enough of them wait, without waiting for the first to come back; fewer wait
// for it. Each caller gets its own outcome.
TEST_F(PartitionTest, EnoughQueuedAcksGoOutBesideARunInFlight) {
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) Delivery("s" + std::to_string(i), "");
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(kTasks, &bytes).size(), static_cast<size_t>(kTasks));
  std::vector<proto::Task> tasks(kTasks);
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(proto::Unmarshal(bytes[i], &tasks[i]).ok());
  auto hook = std::make_shared<HoldFirstAckRun>();
  client_->AddHook(hook);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int64_t>> out(kTasks);
  int told = 0;
  auto ack = [&](int i) {
    part_->AckAsync(Background(), bytes[i], tasks[i], true, {},
                    [&, i](base::Result<std::vector<int64_t>> r, auto) {
                      std::lock_guard lock(mu);
                      out[i] = r.ok() ? *r : std::vector<int64_t>{-1};
                      ++told;
                      cv.notify_all();
                    });
  };
  // The first run's sender is held in its exchange.
  std::thread first([&] { ack(0); });
  ASSERT_EQ(hook->entered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  auto told_within = [&](int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return told >= n; });
  };
  // Fifteen queued acknowledgements wait for the run in flight; the sixteenth sends them all.
  for (int i = 1; i < 16; ++i) ack(i);
  EXPECT_FALSE(told_within(1, std::chrono::milliseconds(100)));
  ack(16);
  EXPECT_TRUE(told_within(16, std::chrono::seconds(20)))
      << "the queued acknowledgements waited for the run in flight";
  for (int i = 17; i < kTasks; ++i) ack(i);
  hook->release.set_value();
  first.join();
  ASSERT_TRUE(told_within(kTasks, std::chrono::seconds(60)));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(out[i], (std::vector<int64_t>{1, 1, 0})) << i;
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// A hand-off whose user's global counter was lost (it would go negative) reports it and counts
// only the tasks it hands on, as a give-back followed by a claim would.
TEST_F(PartitionTest, AHandOffAfterALostGlobalCounterCountsOnlyWhatItHandsOn) {
  PinnedGlobalTasks(3, 1000, 2, "h");
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(10, &bytes), (std::vector<std::string>{"h1", "h2"}));
  ASSERT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 1);
  ASSERT_FALSE(Do({"DEL", ns::ParallelismCountKey("u", "$")}).Err());
  std::vector<std::string> handed;
  auto handoff = std::make_shared<Partition::HandOff>();
  handoff->room = [] { return int64_t{10}; };
  handoff->take = [&](std::vector<std::string> raws) {
    for (auto& b : raws) handed.push_back(std::move(b));
  };
  handoff->lost = [] { ADD_FAILURE() << "no run was lost"; };
  part_->SetHandOff(handoff);
  proto::Task t;
  ASSERT_TRUE(proto::Unmarshal(bytes[0], &t).ok());
  std::vector<int64_t> out;
  part_->AckAsync(Background(), bytes[0], t, true, {},
                  [&](base::Result<std::vector<int64_t>> r, auto) { out = r.ok() ? *r : out; });
  part_->SetHandOff(nullptr);
  EXPECT_EQ(out, (std::vector<int64_t>{1, 1, 0}));
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_TRUE(proto::Unmarshal(handed[0], &t).ok());
  EXPECT_EQ(t.messageid(), "h3");
  EXPECT_EQ(Int({"HEXISTS", part_->PELKey(), handed[0]}), 1);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 1);
  EXPECT_EQ(Int({"EXISTS", ns::UnboundWaitList("u")}), 0);
  EXPECT_TRUE(part_->GlobalWaiters(Background(), "u")->empty());
  redis::Cmd asserts = Do({"SMEMBERS", "zolvex:assert"});
  ASSERT_EQ(asserts.Value().elements.size(), 1u);
  EXPECT_EQ(asserts.Value().elements[0].str,
            "global parallelism counter for unbound key is negative on ack_task.lua! u -1");
}

// An acknowledgement is sent while an earlier run's sender is still busy handing its tasks on
// (the next run does not wait for that), and the room that run asked for is not offered again:
// those tasks have not taken their executor permits yet, so the room still looks free.
TEST_F(PartitionTest, AcksBesideAHandOffInProgressDoNotOfferItsRoomAgain) {
  PinnedGlobalTasks(5, 1000, 2, "r");
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(10, &bytes), (std::vector<std::string>{"r1", "r2"}));
  std::vector<proto::Task> tasks(2);
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(proto::Unmarshal(bytes[i], &tasks[i]).ok());

  std::mutex mu;
  std::vector<std::string> handed;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto handoff = std::make_shared<Partition::HandOff>();
  handoff->room = [] { return int64_t{1}; };
  handoff->take = [&](std::vector<std::string> raws) {
    bool first;
    {
      std::lock_guard lock(mu);
      first = handed.empty();
      for (std::string& b : raws) {
        proto::Task t;
        EXPECT_TRUE(proto::Unmarshal(b, &t).ok());
        handed.push_back(t.messageid());
      }
    }
    if (!first) return;
    entered.set_value();
    released.wait();
  };
  handoff->lost = [] { ADD_FAILURE() << "no run was lost"; };
  part_->SetHandOff(handoff);

  // r1's run hands r3 on (one slot came back) and its sender stays busy with it.
  std::vector<int64_t> first_out;
  std::thread first([&] {
    part_->AckAsync(Background(), bytes[0], tasks[0], true, {},
                    [&](base::Result<std::vector<int64_t>> r, auto) {
                      first_out = r.ok() ? *r : std::vector<int64_t>{-1};
                    });
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // r2's acknowledgement goes meanwhile; the one free permit is r3's, so this run hands nothing
  // on.
  auto second = std::async(std::launch::async, [&] {
    return part_->AckAndDeleteMessage(Background(), bytes[1], tasks[1]);
  });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the second run waited for the first one's sender";
  release.set_value();
  first.join();
  auto second_out = second.get();
  ASSERT_TRUE(second_out.ok());
  EXPECT_EQ(*second_out, (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(first_out, (std::vector<int64_t>{1, 1, 0}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handed, std::vector<std::string>{"r3"});
  }
  // r3 holds one slot; r4 is the poll's.
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 1);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"r4"});
  part_->SetHandOff(nullptr);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// The claim runs under the keys its caller names. A waiting task whose message key was not named
// stays at the head of its list, its waker stays due and the claim asks for another survey,
// which names the key and takes the task.
TEST_F(PartitionTest, ClaimLeavesWhatItWasNotToldOfForTheNextSurvey) {
  std::vector<proto::Task> tasks = PinnedGlobalTasks(2);
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(10, &bytes), std::vector<std::string>{"g1"});
  ASSERT_TRUE(*part_->Ack(Background(), bytes[0], tasks[0]));
  ASSERT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), 1);

  std::vector<std::string> keys = ClaimKeys();
  for (std::string k :
       {ns::ParallelismMaxKey("u", "$"), ns::ParallelismCountKey("u", "$"),
        ns::GlobalWaitersKey("u"), ns::UnboundWaitList("u"), ns::FlowControlsWithWaitLists("u"),
        ns::FlowControlRegistryKey("u"), WaitSpillKey(ns::UnboundWaitList("u")),
        WaitSpillList(ns::UnboundWaitList("u"), 1), WaitSpillList(ns::UnboundWaitList("u"), 2)}) {
    keys.push_back(k);
  }
  redis::Cmd c = lua::ForEachReadyTaskScript().Run(
      Background(), *client_, keys,
      {"10", std::to_string(part_->Sequence()), std::to_string(kCount), "65536"});
  ASSERT_FALSE(c.Err()) << c.Err()->ToString();
  ASSERT_EQ(c.Value().elements.size(), 1u);
  EXPECT_EQ(c.Value().elements[0].integer, 1);
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 1);
  EXPECT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), 1);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);

  EXPECT_EQ(Poll(10), std::vector<std::string>{"g2"});
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 1);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// The claim reads a task the caller decoded by its bytes only: the ready set's task changed since
// (here its user), it is decoded in the claim and handled as what it now is. A task whose bytes
// hold more than the record's known fields is decoded there too, and refused as the decoder
// refuses it.
TEST_F(PartitionTest, ClaimDecodesWhatChangedSinceItsCallerReadIt) {
  ASSERT_FALSE(Do({"SET", ns::ParallelismMaxKey("u", "$"), "-1"}).Err());
  ASSERT_FALSE(Do({"SET", ns::ParallelismCountKey("u", "$"), "1"}).Err());
  proto::Task now = UserTask("x1", 1000);
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "x1"), "m"}).Err());
  ASSERT_TRUE(part_->Insert(Background(), now).ok());
  // As the caller read it: the same message, of user "v" who has room.
  proto::Task read = now;
  read.set_userid("v");
  const std::string read_bytes = *proto::Marshal(read);

  std::vector<std::string> keys = ClaimKeys();
  for (const std::string u : {"u", "v"}) {
    const std::string wl = ns::UnboundWaitList(u);
    for (std::string k :
         {ns::ParallelismMaxKey(u, "$"), ns::ParallelismCountKey(u, "$"), ns::GlobalWaitersKey(u),
          wl, ns::FlowControlsWithWaitLists(u), ns::FlowControlRegistryKey(u), WaitSpillKey(wl),
          WaitSpillList(wl, 1), WaitSpillList(wl, 2), ns::MessageKey(u, "x1"),
          ns::CanceledMessageKey(u, "x1")}) {
      keys.push_back(k);
    }
  }
  redis::Cmd c = lua::ForEachReadyTaskScript().Run(
      Background(), *client_, keys,
      {"10", std::to_string(part_->Sequence()), std::to_string(kCount), "65536", "1", read_bytes,
       "v", "x1", "", "", "", "", ""});
  ASSERT_FALSE(c.Err()) << c.Err()->ToString();
  ASSERT_EQ(c.Value().elements.size(), 1u);  // nothing taken: u has no room
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 1);
  EXPECT_EQ(Int({"ZCARD", part_->SortedSetKey()}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("v", "$")}), 0);
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);

  // Field 13 is no field of a task.
  ASSERT_FALSE(Do({"SET", ns::ParallelismCountKey("u", "$"), "0"}).Err());
  ASSERT_FALSE(Do({"DEL", ns::UnboundWaitList("u")}).Err());
  proto::Task odd = UserTask("x2", 1000);
  std::string odd_bytes = *proto::Marshal(odd) + std::string("\x68\x01", 2);
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "x2"), "m"}).Err());
  ASSERT_FALSE(Do({"ZADD", part_->SortedSetKey(), "1000", odd_bytes}).Err());
  base::Status st =
      part_->ForEachReadyTask(Background(), 10, [](const std::string&, const proto::Task&) {});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().ToString().find("Unknown field: 13Task"), std::string::npos)
      << st.error().ToString();
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
}

// A poll that finds only a global waker whose user has no room left (here the room was taken
// after the acknowledgement woke the waiters) takes nothing and changes nothing: the waker stays
// due and the tasks stay waiting in order, for the poll after the room comes back.
// A claim taking the heads of a wait list reads their records and needs a head's cancel marker
// only to drop a head whose record is gone: with the marker named that head goes with it and the
// claim takes the next one; without, the claim stops at it for the next survey and leaves the
// marker and the heads behind it.
TEST_F(PartitionTest, ClaimNeedsAHeadsMarkerOnlyToDropItsRecordlessHead) {
  const std::string wl = ns::FlowControlWaitList(part_->Sequence(), "u", "k1");
  const std::string unbound = ns::UnboundWaitList("u");
  std::vector<std::string> bytes;
  for (const std::string id : {"h1", "h2", "h3"}) {
    proto::Task t;
    t.set_userid("u");
    t.set_messageid(id);
    t.set_flowcontrolkey("k1");
    bytes.push_back(*proto::Marshal(t));
  }
  for (bool marker_named : {false, true}) {
    SCOPED_TRACE(marker_named);
    ASSERT_FALSE(Do({"FLUSHALL"}).Err());
    ASSERT_FALSE(Do({"RPUSH", wl, bytes[0], bytes[1], bytes[2]}).Err());
    ASSERT_FALSE(Do({"SADD", ns::FlowControlsWithWaitLists("u"), "k1"}).Err());
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "h1"), "record of h1"}).Err());
    ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "h3"), "record of h3"}).Err());
    ASSERT_FALSE(Do({"SET", ns::CanceledMessageKey("u", "h2"), "1"}).Err());
    ASSERT_TRUE(part_->AddWakerTask(Background(), "u", "k1", 0, false).ok());

    std::vector<std::string> keys = ClaimKeys();
    for (std::string k :
         {ns::ParallelismMaxKey("u", "$"), ns::ParallelismCountKey("u", "$"),
          ns::GlobalWaitersKey("u"), unbound, ns::FlowControlsWithWaitLists("u"),
          ns::FlowControlRegistryKey("u"), WaitSpillKey(unbound), ns::RateMaxKey("u", "k1"),
          ns::RatePeriodKey("u", "k1"), ns::RateCountKey("u", "k1"),
          ns::RatePeriodStartKey("u", "k1"), ns::ParallelismMaxKey("u", "k1"),
          ns::ParallelismCountKey("u", "k1"), ns::FlowControlPausedStateKey("u", "k1"), wl,
          WaitSpillKey(wl), ns::MessageKey("u", "h1"), ns::MessageKey("u", "h2"),
          ns::MessageKey("u", "h3")}) {
      keys.push_back(k);
    }
    if (marker_named) keys.push_back(ns::CanceledMessageKey("u", "h2"));
    redis::Cmd c = lua::ForEachReadyTaskScript().Run(
        Background(), *client_, keys,
        {"10", std::to_string(part_->Sequence()), std::to_string(kCount), "65536"});
    ASSERT_FALSE(c.Err()) << c.Err()->ToString();
    const auto& e = c.Value().elements;
    std::vector<std::string> taken;
    for (size_t i = 1; i + 1 < e.size(); i += 2) taken.push_back(e[i].str + "|" + e[i + 1].str);
    ASSERT_FALSE(e.empty());
    if (marker_named) {
      EXPECT_EQ(e[0].integer, 0);
      EXPECT_EQ(taken, (std::vector<std::string>{bytes[0] + "|record of h1",
                                                  bytes[2] + "|record of h3"}));
      EXPECT_EQ(Int({"EXISTS", ns::CanceledMessageKey("u", "h2")}), 0);
      EXPECT_EQ(Int({"LLEN", wl}), 0);
      EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "k1")}), 2);
    } else {
      EXPECT_EQ(e[0].integer, 1);
      EXPECT_EQ(taken, std::vector<std::string>{bytes[0] + "|record of h1"});
      EXPECT_EQ(Int({"EXISTS", ns::CanceledMessageKey("u", "h2")}), 1);
      EXPECT_EQ(Do({"LRANGE", wl, "0", "-1"}).Value().elements[0].str, bytes[1]);
      EXPECT_EQ(Int({"LLEN", wl}), 2);
      EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "k1")}), 1);
    }
    EXPECT_EQ(Int({"HLEN", part_->PELKey()}), static_cast<int64_t>(taken.size()));
    EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
  }
}

TEST_F(PartitionTest, PollWithoutGlobalRoomLeavesTheWaitersForTheNextOne) {
  std::vector<proto::Task> tasks = PinnedGlobalTasks(3, 1000);
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(10, &bytes), std::vector<std::string>{"g1"});
  ASSERT_TRUE(*part_->Ack(Background(), bytes[0], tasks[0]));
  ASSERT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), 1);
  ASSERT_FALSE(Do({"SET", ns::ParallelismCountKey("u", "$"), "1"}).Err());

  EXPECT_TRUE(Poll(10).empty());
  EXPECT_EQ(Int({"ZCARD", std::string(ns::kGlobalWakerKey)}), 1);
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 2);
  EXPECT_EQ(*part_->GlobalWaiters(Background(), "u"), std::vector<std::string>{"$"});

  ASSERT_FALSE(Do({"SET", ns::ParallelismCountKey("u", "$"), "0"}).Err());
  EXPECT_EQ(Poll(10), std::vector<std::string>{"g2"});
  EXPECT_EQ(Int({"LLEN", ns::UnboundWaitList("u")}), 1);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 1);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// The poll hands each task its message record as it read it on taking the task, whether the
// task came from the ready set or off a wait list; a large record is left for the caller to read.
TEST_F(PartitionTest, PollHandsEachTaskItsOwnRecord) {
  for (int i = 1; i <= 3; ++i) Delivery("r" + std::to_string(i), "k1", 0, 0, 2);
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "r2"), std::string(70000, 'x')}).Err());
  std::vector<std::string> bytes;
  std::map<std::string, std::string> records;
  auto poll = [&] {
    ASSERT_TRUE(part_
                    ->ForEachReadyTaskWithRecord(
                        Background(), 10,
                        [&](const std::string& b, const proto::Task& t, std::string record) {
                          bytes.push_back(b);
                          records[t.messageid()] = std::move(record);
                        })
                    .ok());
  };
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "r1"), "record of r1"}).Err());
  ASSERT_FALSE(Do({"SET", ns::MessageKey("u", "r3"), "record of r3"}).Err());
  poll();
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"r1", "record of r1"}, {"r2", ""}}));
  proto::Task first;
  ASSERT_TRUE(proto::Unmarshal(bytes[0], &first).ok());
  ASSERT_TRUE(*part_->Ack(Background(), bytes[0], first));
  records.clear();
  poll();  // r3 comes off the wait list
  EXPECT_EQ(records, (std::map<std::string, std::string>{{"r3", "record of r3"}}));
}

// Writes of the caller's own go in the acknowledgement's exchange, ahead of it, once, whether the
// acknowledgement runs alone or grouped with others; each caller gets its own writes' outcomes.
TEST_F(PartitionTest, AcksCarryTheCallersWritesAndTellTheirOutcomes) {
  constexpr int kTasks = 24;
  std::vector<proto::Task> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(Delivery("w" + std::to_string(i), ""));
  std::vector<std::string> bytes;
  ASSERT_EQ(Poll(100, &bytes).size(), static_cast<size_t>(kTasks));
  std::vector<std::thread> threads;
  std::vector<std::vector<base::Result<std::string>>> outcomes(kTasks);
  std::vector<std::vector<int64_t>> counts(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      proto::Task t;
      ASSERT_TRUE(proto::Unmarshal(bytes[i], &t).ok());
      Partition::Companions with;
      // Counters of one field may go summed; each caller is still told its own outcome, and a
      // refused increment (the last caller's) leaves the others counted.
      with.before = {{"HINCRBY", "counts", i % 2 == 0 ? "even" : "odd", std::to_string(i + 1)},
                     {"XADD", "events", "*", "id", t.messageid()},
                     {"HSET", "not-a-stream", "f", "v"},
                     {"XADD", "not-a-stream", "*", "f", "v"},
                     {"HINCRBY", "counts", "all", i == kTasks - 1 ? "x" : "1"}};
      counts[i] = *part_->AckAndDeleteMessage(Background(), bytes[i], t, &with, &outcomes[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(counts[i], (std::vector<int64_t>{1, 1, 0}));
    ASSERT_EQ(outcomes[i].size(), 5u);
    EXPECT_TRUE(outcomes[i][0].ok());
    EXPECT_TRUE(outcomes[i][1].ok());
    EXPECT_NE(outcomes[i][1]->find('-'), std::string::npos);  // the entry id
    EXPECT_TRUE(outcomes[i][2].ok());
    EXPECT_FALSE(outcomes[i][3].ok());  // a refused write is told, the others still go
    EXPECT_EQ(outcomes[i][4].ok(), i != kTasks - 1);
  }
  EXPECT_EQ(Int({"XLEN", "events"}), kTasks);
  EXPECT_EQ(Int({"HGET", "counts", "even"}), kTasks * kTasks / 4);  // 1 + 3 + ... + 23
  EXPECT_EQ(Int({"HGET", "counts", "odd"}), kTasks * (kTasks + 2) / 4);
  EXPECT_EQ(Int({"HGET", "counts", "all"}), kTasks - 1);
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);

  // A server that lost the script: the acknowledgement runs it again, the writes go once.
  proto::Task last = Delivery("w-last", "");
  bytes.clear();
  ASSERT_EQ(Poll(10, &bytes).size(), 1u);
  ASSERT_FALSE(Do({"SCRIPT", "FLUSH"}).Err());
  Partition::Companions with;
  with.before = {{"XADD", "events", "*", "id", "w-last"}};
  std::vector<base::Result<std::string>> out;
  EXPECT_EQ(*part_->AckAndDeleteMessage(Background(), bytes[0], last, &with, &out),
            (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(Int({"XLEN", "events"}), kTasks + 1);
}

// Workers of one partition polling at once while tasks arrive and go: every task is taken once,
// and the parallelism limit of a key is never passed.
TEST_F(PartitionTest, ConcurrentPollsTakeEachTaskOnceWithinTheLimits) {
  constexpr int kTasks = 600;
  constexpr int kLimit = 3;
  auto other = Partition::New("db", Part("k1"), kCount, *redisutil::NewRedisClient(kv_.URL(), 0));
  std::mutex mu;
  std::map<std::string, int> taken;
  std::atomic<int> in_flight{0}, worst{0}, done{0};
  std::atomic<bool> failed{false};
  auto poller = [&](Partition& p) {
    while (done.load() < kTasks && !failed.load()) {
      std::vector<std::pair<std::string, proto::Task>> got;
      base::Status st = p.ForEachReadyTask(
          Background(), 16,
          [&](const std::string& b, const proto::Task& t) { got.emplace_back(b, t); });
      if (!st.ok()) failed = true;
      for (auto& [b, t] : got) {
        if (t.flowcontrolkey() == "k1") {
          int now = ++in_flight;
          for (int w = worst.load(); now > w && !worst.compare_exchange_weak(w, now);) {
          }
        }
        {
          std::lock_guard lock(mu);
          ++taken[t.messageid()];
        }
        if (t.flowcontrolkey() == "k1") --in_flight;
        if (!p.AckAndDeleteMessage(Background(), b, t).ok()) failed = true;
        ++done;
      }
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread a(poller, std::ref(*part_)), b(poller, std::ref(*other));
  for (int i = 0; i < kTasks; ++i) {
    Delivery("p" + std::to_string(i), i % 2 == 0 ? "k1" : "", 0, 0, i % 2 == 0 ? kLimit : 0);
  }
  a.join();
  b.join();
  ASSERT_FALSE(failed.load());
  EXPECT_EQ(taken.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, n] : taken) EXPECT_EQ(n, 1) << id;
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_EQ(*part_->Size(Background()), 0);
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 0);
  EXPECT_EQ(Int({"HLEN", part_->PELKey()}), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

TEST_F(PartitionTest, PauseAndResume) {
  ASSERT_TRUE(part_->PauseFlowControl(Background(), "u", "k1").ok());
  Delivery("m1", "k1");
  EXPECT_TRUE(Poll(10).empty());
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k1"), 1);
  // The repair of a paused key changes nothing.
  EXPECT_EQ(*part_->RepairFlowControlWaker(Background(), "u", "k1"), "");
  ASSERT_TRUE(part_->ResumeFlowControl(Background(), "u", "k1").ok());
  EXPECT_EQ(Int({"EXISTS", ns::FlowControlPausedStateKey("u", "k1")}), 0);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"m1"});
}

TEST_F(PartitionTest, PinUnpinAndRepair) {
  ASSERT_TRUE(part_->PinFlowControl(Background(), "u", "k1", 3, -1, -1).ok());
  EXPECT_EQ(*part_->Parallelism(Background(), "u", "k1"), -3);
  EXPECT_TRUE(part_->Rate(Background(), "u", "k1").error().Is(redis::Nil()));
  Delivery("m1", "k1", 0, 0, 10);
  EXPECT_EQ(Poll(10), std::vector<std::string>{"m1"});
  EXPECT_EQ(*part_->Parallelism(Background(), "u", "k1"), -3);  // a task never overrides a pin
  ASSERT_TRUE(part_->PinFlowControl(Background(), "u", "k1", -1, 5, 30).ok());
  EXPECT_EQ(*part_->Rate(Background(), "u", "k1"), -5);
  EXPECT_EQ(*part_->Period(Background(), "u", "k1"), 30);
  ASSERT_TRUE(part_->UnpinFlowControl(Background(), "u", "k1", true, true).ok());
  EXPECT_EQ(*part_->Parallelism(Background(), "u", "k1"), 3);
  EXPECT_EQ(*part_->Rate(Background(), "u", "k1"), 5);
  EXPECT_GT(Int({"TTL", ns::ParallelismMaxKey("u", "k1")}), 600000);
  // A wait list without a waker is found and re-armed.
  ASSERT_FALSE(Do({"RPUSH", WaitList("k1"), "x"}).Err());
  ASSERT_FALSE(Do({"DEL", part_->WakerSetKey()}).Err());
  std::string fix = *part_->RepairFlowControlWaker(Background(), "u", "k1");
  EXPECT_EQ(fix.rfind("wait list had no waker, added one. waitListLength:1 parallelism:1/3 ", 0),
            0u)
      << fix;
  EXPECT_EQ(*part_->RepairFlowControlWaker(Background(), "u", "k1"), "");
  ASSERT_TRUE(part_->ResetFlowControlRate(Background(), "u", "k1").ok());
  EXPECT_EQ(*part_->RateCounter(Background(), "u", "k1"), 0);
}

TEST_F(PartitionTest, SchedulesAndScriptFlush) {
  proto::Task s;
  s.set_scheduleid("s1");
  s.set_userid("u");
  EXPECT_TRUE(*part_->InsertSchedule(Background(), 1000, s));
  EXPECT_FALSE(*part_->InsertSchedule(Background(), 1000, s));
  ASSERT_FALSE(Do({"SCRIPT", "FLUSH"}).Err());
  std::vector<std::string> bytes;
  ASSERT_TRUE(part_
                  ->ForEachReadyScheduleTask(Background(), 10,
                                             [&](const std::string& b, const proto::Task& t) {
                                               EXPECT_EQ(t.scheduleid(), "s1");
                                               bytes.push_back(b);
                                             })
                  .ok());
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(*part_->MovePendingScheduleEntryList(Background()), 1);
  EXPECT_EQ(Int({"ZSCORE", part_->ScheduleSortedSetKey(), bytes[0]}), 1000);
  ASSERT_FALSE(Do({"SCRIPT", "FLUSH"}).Err());
  EXPECT_TRUE(Poll(10).empty());  // the ready script through EVAL after NOSCRIPT
}

TEST_F(PartitionTest, WakerTasksAreTheServiceEncoding) {
  EXPECT_EQ(*part_->AddWakerTask(Background(), "u", "k", 5, false), 1);
  EXPECT_EQ(*part_->AddWakerTask(Background(), "u", "k", 9, true), 0);
  // The waker the pin script writes is the same member.
  ASSERT_TRUE(part_->PinFlowControl(Background(), "u", "k", 1, -1, -1).ok());
  auto members = *Do({"ZRANGE", part_->WakerSetKey(), "0", "-1"}).Texts();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0], std::string("\x12\x01u\x3a\x01k", 6));
  proto::Task t;
  ASSERT_TRUE(proto::Unmarshal(members[0], &t).ok());
  EXPECT_EQ(*proto::Marshal(t), members[0]);
  EXPECT_EQ(*part_->RemoveWakerTask(Background(), "u", "k"), 1);
  EXPECT_EQ(*part_->AddWakerTask(Background(), "u", "$", 0, false), 1);
  EXPECT_EQ(Int({"ZCARD", "zolvex:waker:global"}), 1);
}

// A key-value server that refuses any record past 8 KB, as the real one does past its limit: a
// wait list of a few hundred tasks in one key would fail every claim that reads it.
class SmallRecordPartitionTest : public ::testing::Test {
 protected:
  static constexpr int64_t kCapacity = 50;

  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    part_ =
        Partition::New("db", 0, 1, client_, nullptr, ReadySetLayout{kCapacity, 16, 10, kCapacity});
  }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  int64_t Int(std::vector<std::string> args) {
    auto c = Do(std::move(args));
    if (c.Value().type == redis::Reply::Type::kInteger) return c.Value().integer;
    auto t = c.Text();
    return t.ok() ? std::stoll(*t) : 0;
  }
  // `count` due delivery tasks of user u, one a millisecond, with flow-control key `key`.
  void AddDue(int count, const std::string& key, int parallelism) {
    for (int i = 0; i < count; ++i) {
      proto::Task t;
      t.set_userid("u");
      t.set_messageid(key + std::to_string(i));
      t.set_notbefore(1000 + i);
      t.set_flowcontrolkey(key);
      t.set_parallelism(parallelism);
      ASSERT_FALSE(Do({"SET", ns::MessageKey("u", t.messageid()), "m"}).Err());
      ASSERT_TRUE(part_->Insert(Background(), t).ok());
    }
  }
  // The largest list under the wait list's own key and its spill's, in tasks.
  int64_t LongestList(const std::string& wait_list) {
    int64_t most = Int({"LLEN", wait_list});
    std::string cursor = "0";
    do {
      redis::Cmd c = Do({"SCAN", cursor, "MATCH", WaitSpillKey(wait_list) + ":*", "COUNT", "1000"});
      cursor = c.Value().elements[0].str;
      for (const auto& k : c.Value().elements[1].elements) {
        most = std::max(most, Int({"LLEN", k.str}));
      }
    } while (cursor != "0");
    return most;
  }
  // Polls (claims of up to 128 tasks) and acknowledges until `total` tasks were taken and done,
  // checking after each poll that every task not yet done is due, waiting or running, and that
  // no list holds more than the capacity (the two a restart puts back may go past it). Midway,
  // once, the tasks taken are left unacknowledged and moved back as a restarted worker moves
  // them: they are taken again first. Answers the ids in the order first taken, and checks that
  // the ones put back were taken again next.
  std::vector<std::string> Drain(const std::string& wait_list, int64_t total) {
    std::vector<std::string> order;
    std::set<std::string> done, put_back, again;
    std::vector<std::pair<std::string, proto::Task>> running;
    for (int round = 0; round < 10000 && static_cast<int64_t>(done.size()) < total; ++round) {
      running.clear();
      base::Status st = part_->ForEachReadyTask(
          Background(), 400, [&](const std::string& b, const proto::Task& t) {
            if (put_back.erase(t.messageid()) == 1) {
              again.insert(t.messageid());
            } else {
              EXPECT_EQ(put_back.size(), 0u) << t.messageid() << " came before a task put back";
              order.push_back(t.messageid());
            }
            running.emplace_back(b, t);
          });
      EXPECT_TRUE(st.ok()) << st.error().ToString();
      if (!st.ok()) break;
      EXPECT_LE(LongestList(wait_list), kCapacity + 2);
      EXPECT_EQ(*WaitListLength(Background(), *client_, wait_list) + *part_->Size(Background()) +
                    static_cast<int64_t>(running.size()),
                total - static_cast<int64_t>(done.size()));
      if (again.empty() && put_back.empty() && order.size() > static_cast<size_t>(total / 2) &&
          !running.empty()) {
        for (const auto& r : running) put_back.insert(r.second.messageid());
        EXPECT_EQ(*part_->MovePendingEntryList(Background()), static_cast<int64_t>(running.size()));
        continue;
      }
      for (const auto& [b, t] : running) {
        auto r = part_->AckAndDeleteMessage(Background(), b, t);
        EXPECT_TRUE(r.ok() && (*r)[0] == 1);
        EXPECT_TRUE(done.insert(t.messageid()).second) << t.messageid() << " done twice";
      }
    }
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(put_back.empty());
    return order;
  }
  static std::vector<std::string> Ids(const std::string& key, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(key + std::to_string(i));
    return ids;
  }

  zolvex::testing::EmbeddedKv kv_{{.max_entry_size = 8192}};
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<Partition> part_;
};

// 400 due tasks of a user who may run 2 at a time wait in a wait list of at most 50 tasks and
// its spill; they leave it in order, each exactly once, through a worker restart, and nothing is
// left behind. With the whole wait list in one key, the first claim past about 150 waiting
// tasks would fail with the server's record limit, and so would every claim after it.
TEST_F(SmallRecordPartitionTest, WaitListsPastTheirCapacitySpillAndLeaveInOrder) {
  ASSERT_FALSE(Do({"SET", ns::ParallelismMaxKey("u", "$"), "2"}).Err());
  AddDue(400, "", 0);
  const std::string unbound = ns::UnboundWaitList("u");
  EXPECT_EQ(Drain(unbound, 400), Ids("", 400));
  EXPECT_EQ(Int({"EXISTS", unbound, WaitSpillKey(unbound)}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "$")}), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}

// The same for a flow-control key whose parallelism is 2: its tasks never overtake each other.
TEST_F(SmallRecordPartitionTest, FlowControlWaitListsSpillAndKeepTheirOrder) {
  AddDue(300, "k", 2);
  const std::string wl = ns::FlowControlWaitList(0, "u", "k");
  EXPECT_EQ(Drain(wl, 300), Ids("k", 300));
  EXPECT_EQ(*part_->WaitListSize(Background(), "u", "k"), 0);
  EXPECT_EQ(Int({"EXISTS", wl, WaitSpillKey(wl)}), 0);
  EXPECT_EQ(Int({"GET", ns::ParallelismCountKey("u", "k")}), 0);
  EXPECT_EQ(Int({"SCARD", "zolvex:assert"}), 0);
}
}  // namespace
}  // namespace zolvex::partition
