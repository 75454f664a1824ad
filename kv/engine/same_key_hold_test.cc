// The writes a connection pipelines on one key, run under one hold of the key's lock, as the
// persistence queue and the disk store see them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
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

// Records every update the engine queues, in queue order.
class UpdateLog final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const shared::record::Field& u) override {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(u);
  }
  // The steps of the queue that carry updates of `key` since the last call, with the number of
  // the key's updates each carries, and the highest sequence among them.
  std::vector<size_t> StepsOf(const std::string& key, uint64_t* last_seq) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<size_t> steps;
    size_t in_step = 0;
    for (size_t i = taken_; i < seen_.size(); ++i) {
      if (seen_[i].key == key) {
        ++in_step;
        *last_seq = std::max(*last_seq, seen_[i].seq);
      }
      if (!seen_[i].grouped_with_next || i + 1 == seen_.size()) {
        if (in_step != 0) steps.push_back(in_step);
        in_step = 0;
      }
    }
    taken_ = seen_.size();
    return steps;
  }

 private:
  std::mutex mu_;
  std::vector<shared::record::Field> seen_;
  size_t taken_ = 0;
};

class SameKeyHoldTest : public ::testing::Test {
 protected:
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
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = testing::kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.Parallelism = 8;
    o.UpdateHandler = log;
    auto e = RedisEngine::New("hold", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    ASSERT_EQ(Do({"AUTH", testing::kPassword}), kOK);
  }
  void TearDown() override { engine->Stop(); }

  std::string Do(std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(client, argv[0], clients::Args(args.data(), args.size()));
    return client.Response();
  }
  // Runs `first` with `behind` read behind it; all of them must join its hold.
  std::string Run(std::vector<std::string> first, std::vector<std::vector<std::string>> behind) {
    const size_t n = behind.size();
    ReadyFollowers f(std::move(behind));
    clients::Followers::Offered offered(&f);
    std::string reply = Do(std::move(first));
    EXPECT_EQ(f.taken(), n);
    return reply;
  }
  // Writes everything queued to the store and drops every key from memory: what is read next
  // comes from the store.
  void FromDisk() {
    engine->Persistence().DrainPendingWrites(false);
    engine->Lifecycle().EvictAll();
    ASSERT_EQ(engine->Store().Size(), 0);
  }

  std::shared_ptr<UpdateLog> log = std::make_shared<UpdateLog>();
  std::unique_ptr<RedisEngine> engine;
  clients::ByteBufferClient client;
};

// The run's writes reach the queue as one step, numbered before the hold ends (the reply waits
// for the step's last sequence), and the store ends with the last of them.
TEST_F(SameKeyHoldTest, TheWritesOfOneHoldAreOneStepOfTheQueue) {
  std::vector<std::vector<std::string>> behind(4, {"INCR", "c"});
  EXPECT_EQ(Run({"INCR", "c"}, behind), Int(1) + Int(2) + Int(3) + Int(4) + Int(5));
  uint64_t last = 0;
  engine->SyncPersistence();
  EXPECT_EQ(log->StepsOf("c", &last), std::vector<size_t>{5});
  EXPECT_GE(clients::GetContext(client).Exec.Sequence, last);
  FromDisk();
  EXPECT_EQ(Do({"GET", "c"}), Bulk("5"));

  // A write on its own is a step of its own, as ever.
  EXPECT_EQ(Do({"INCR", "c"}), Int(6));
  engine->SyncPersistence();
  EXPECT_EQ(log->StepsOf("c", &last), std::vector<size_t>{1});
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
    log->StepsOf(key, &last);
    EXPECT_EQ(Run(c.first, c.behind), c.replies) << c.first[0];
    engine->SyncPersistence();
    const std::vector<size_t> steps = log->StepsOf(key, &last);
    EXPECT_EQ(steps.size(), 1u) << c.first[0];
    FromDisk();
    EXPECT_EQ(Do(c.check), c.want) << c.first[0];
  }
}

}  // namespace
}  // namespace kv::engine
