// The writes a connection pipelines on one key, run under one hold of the key's lock, as the
// persistence queue and the disk store see them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/cmd_hash.h"
#include "kv/engine/cmd_list.h"
#include "kv/engine/cmd_set.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/engine/hold_test_fixture.h"
#include "kv/store/hash_entry.h"
#include "kv/store/list_entry.h"
#include "kv/store/set_entry.h"
#include "kv/store/string_entry.h"
#include "kv/store/zset_entry.h"

namespace kv::engine {
namespace {

using testing::Bulk;
using testing::Int;
using testing::kOK;
using testing::ReadyFollowers;

// The steps of the queue among `updates` that carry updates of `key`, with the number of the
// key's updates each carries; `last_seq` rises to the highest sequence among them.
std::vector<size_t> StepsOf(const std::vector<shared::record::Field>& updates,
                            const std::string& key, uint64_t* last_seq) {
  std::vector<size_t> steps;
  size_t in_step = 0;
  for (size_t i = 0; i < updates.size(); ++i) {
    if (updates[i].key == key) {
      ++in_step;
      *last_seq = std::max(*last_seq, updates[i].seq);
    }
    if (!updates[i].grouped_with_next || i + 1 == updates.size()) {
      if (in_step != 0) steps.push_back(in_step);
      in_step = 0;
    }
  }
  return steps;
}

class SameKeyHoldTest : public testing::HoldTest {
 protected:
  SameKeyHoldTest() = default;
  explicit SameKeyHoldTest(std::shared_ptr<testing::QueuedUpdates> updates)
      : HoldTest(std::move(updates)) {}
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterSetEntryKind();
    store::RegisterHashEntryKind();
    store::RegisterListEntryKind();
    store::RegisterSortedSetEntryKind();
    for (auto handlers : {StringCommandHandlers(), SetCommandHandlers(), HashCommandHandlers(),
                          ListCommandHandlers()}) {
      for (const NamedHandler& h : handlers) testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
};

// The run's writes reach the queue as one step, numbered before the hold ends (the reply waits
// for the step's last sequence), and the store ends with the last of them.
TEST_F(SameKeyHoldTest, TheWritesOfOneHoldAreOneStepOfTheQueue) {
  std::vector<std::vector<std::string>> behind(4, {"INCR", "c"});
  EXPECT_EQ(Run({"INCR", "c"}, behind), Int(1) + Int(2) + Int(3) + Int(4) + Int(5));
  uint64_t last = 0;
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(StepsOf(log->TakeNew(), "c", &last), std::vector<size_t>{5});
  EXPECT_GE(clients::GetContext(*client).Exec.Sequence, last);
  FromDisk();
  EXPECT_EQ(Do({"GET", "c"}), Bulk("5"));

  // A write on its own is a step of its own, as ever.
  EXPECT_EQ(Do({"INCR", "c"}), Int(6));
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(StepsOf(log->TakeNew(), "c", &last), std::vector<size_t>{1});
}

// A hold whose writes outgrow a batch of the queue reaches it as more than one step; the reply
// still waits for the last of them.
TEST_F(SameKeyHoldTest, AHoldSplitIntoStepsWaitsForItsLastStep) {
  auto hset = [](int from) {
    std::vector<std::string> argv{"HSET", "big"};
    for (int i = from; i < from + 20000; ++i) {
      argv.push_back("f" + std::to_string(i));
      argv.push_back("v");
    }
    return argv;
  };
  EXPECT_EQ(Run(hset(0), {hset(20000)}), Int(20000) + Int(20000));
  uint64_t last = 0;
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_GT(StepsOf(log->TakeNew(), "big", &last).size(), 1u);
  EXPECT_GE(clients::GetContext(*client).Exec.Sequence, last);
  FromDisk();
  EXPECT_EQ(Do({"HLEN", "big"}), Int(40000));
}

// A write in the hold that finds its key gone (an earlier write of the run deleted it) must not
// read back the copy the store still holds: the deletion is queued before the key is looked for.
TEST_F(SameKeyHoldTest, AKeyDeletedEarlierInTheHoldIsNotReadBackFromTheStore) {
  ASSERT_EQ(Do({"SADD", "s", "a", "b"}), Int(2));
  FromDisk();
  EXPECT_EQ(Run({"SREM", "s", "a"}, {{"SREM", "s", "b"}, {"SREM", "s", "b"}, {"SREM", "s", "a"}}),
            Int(1) + Int(1) + Int(0) + Int(0));
  EXPECT_EQ(Do({"EXISTS", "s"}), Int(0));
  FromDisk();
  EXPECT_EQ(Do({"EXISTS", "s"}), Int(0));
  EXPECT_EQ(Do({"SADD", "s", "c"}), Int(1));
  EXPECT_EQ(Do({"SMEMBERS", "s"}), "*1\r\n" + Bulk("c"));
}

// Each single-key write runs the same writes of its key behind it under its hold, in order, each
// with its own reply, and they reach the queue as one step.
TEST_F(SameKeyHoldTest, EachSingleKeyWriteRunsItsRepeatsInOneHold) {
  struct Case {
    std::vector<std::string> first;
    std::vector<std::vector<std::string>> behind;
    std::string replies;
    std::vector<std::string> check;
    std::string want;
  };
  const std::string one = Int(1), zero = Int(0);
  const Case cases[] = {
      {{"SET", "s", "a"}, {{"SET", "s", "b"}}, kOK + std::string(kOK), {"GET", "s"}, Bulk("b")},
      {{"DECRBY", "n", "2"}, {{"DECRBY", "n", "3"}}, Int(-2) + Int(-5), {"GET", "n"}, Bulk("-5")},
      {{"RPUSH", "l", "a"}, {{"RPUSH", "l", "b"}}, one + Int(2), {"LINDEX", "l", "1"}, Bulk("b")},
      {{"HSETNX", "h", "f", "1"},
       {{"HSETNX", "h", "f", "2"}, {"HSETNX", "h", "g", "3"}},
       one + zero + one,
       {"HGET", "h", "f"},
       Bulk("1")},
      {{"HINCRBY", "h", "i", "2"},
       {{"HINCRBY", "h", "i", "5"}},
       Int(2) + Int(7),
       {"HGET", "h", "i"},
       Bulk("7")},
      {{"HINCRBYFLOAT", "h", "x", "1.5"},
       {{"HINCRBYFLOAT", "h", "x", "1"}},
       Bulk("1.5") + Bulk("2.5"),
       {"HGET", "h", "x"},
       Bulk("2.5")},
      {{"HDEL", "h", "f"},
       {{"HDEL", "h", "f"}, {"HDEL", "h", "g"}},
       one + zero + one,
       {"HLEN", "h"},
       Int(2)},
  };
  for (const Case& c : cases) {
    const std::string key = c.first[1];
    uint64_t last = 0;
    StepsOf(log->TakeNew(), key, &last);
    EXPECT_EQ(Run(c.first, c.behind), c.replies) << c.first[0];
    EXPECT_TRUE(engine->SyncPersistence().ok());
    const std::vector<size_t> steps = StepsOf(log->TakeNew(), key, &last);
    EXPECT_EQ(steps.size(), 1u) << c.first[0];
    FromDisk();
    EXPECT_EQ(Do(c.check), c.want) << c.first[0];
  }
}

// The same engine with nothing reading the queue update by update (no update handler).
class UnreadQueueHoldTest : public SameKeyHoldTest {
 protected:
  UnreadQueueHoldTest() : SameKeyHoldTest(nullptr) {}
  uint64_t Numbered() { return engine->Persistence().EnqueueSequence(); }
};

// A main value that the next write of the hold replaces by another main value of its key is
// left out of the step: the hold's INCRs and SETs number one update, and the store ends as it
// would with all of them: the last value, the last expiry, the key counted once (the counts
// come from the first write's hint that the key was not stored). Field updates between main
// values keep every update.
TEST_F(UnreadQueueHoldTest, AMainValueTheNextOneReplacesIsLeftOut) {
  // With the disk key filter off, the store counts a new key by its first write's hint.
  engine->Persistence().DatabaseForTesting();
  uint64_t before = Numbered();
  std::vector<std::vector<std::string>> behind(4, {"INCR", "c"});
  EXPECT_EQ(Run({"INCR", "c"}, behind), Int(1) + Int(2) + Int(3) + Int(4) + Int(5));
  EXPECT_EQ(Numbered(), before + 1);
  EXPECT_GE(clients::GetContext(*client).Exec.Sequence, before + 1);

  before = Numbered();
  EXPECT_EQ(Run({"SET", "s", "a", "EX", "100"}, {{"SET", "s", "b"}}), kOK + std::string(kOK));
  EXPECT_EQ(Numbered(), before + 1);

  // A hash read back from the disk keeps its fields on the store (a new one over the store in
  // memory keeps them in memory, and queues none).
  ASSERT_EQ(Do({"HSET", "h", "e", "0"}), Int(1));
  FromDisk();
  before = Numbered();
  EXPECT_EQ(Run({"HSET", "h", "f", "1"}, {{"HSET", "h", "g", "2"}}), Int(1) + Int(1));
  EXPECT_GE(Numbered(), before + 2);

  FromDisk();
  EXPECT_EQ(Do({"DBSIZE"}), Int(3));
  EXPECT_EQ(Do({"GET", "c"}), Bulk("5"));
  EXPECT_EQ(Do({"GET", "s"}), Bulk("b"));
  EXPECT_EQ(Do({"TTL", "s"}), Int(-1));
  EXPECT_EQ(Do({"HGET", "h", "f"}), Bulk("1"));
  EXPECT_EQ(Do({"HGET", "h", "g"}), Bulk("2"));
}

// While a reader of the update queue is registered, every update of the hold reaches the queue,
// each with its own sequence; once it is gone, replaced main values are left out again.
TEST_F(UnreadQueueHoldTest, AQueueReaderGetsEveryUpdate) {
  PersistenceService& p = engine->Persistence();
  auto reader = p.RegisterQueueReader(Numbered() + 1);
  const uint64_t from = Numbered() + 1;
  std::vector<std::vector<std::string>> behind(2, {"INCR", "c"});
  EXPECT_EQ(Run({"INCR", "c"}, behind), Int(1) + Int(2) + Int(3));
  EXPECT_EQ(Numbered(), from + 2);
  p.DrainPendingWrites(false);
  auto queued = p.View()->UpdateQ().FetchUpdates(from, 10, 1 << 20);
  ASSERT_TRUE(queued.ok()) << queued.error();
  ASSERT_EQ(queued->size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*queued)[i].seq, from + i);
    EXPECT_EQ((*queued)[i].key, "c");
    EXPECT_TRUE((*queued)[i].IsMainValue());
  }
  p.UnregisterQueueReader(reader);

  // A new key: its first write is queued whole, the two after it replace it in the step.
  const uint64_t before = Numbered();
  EXPECT_EQ(Run({"INCR", "d"}, {{"INCR", "d"}, {"INCR", "d"}}), Int(1) + Int(2) + Int(3));
  EXPECT_EQ(Numbered(), before + 1);
}

}  // namespace
}  // namespace kv::engine
