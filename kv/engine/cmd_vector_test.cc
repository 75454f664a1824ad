// The vector commands' off-lock mode on a real engine: while an ADD or a read works in the native
// index, other commands on the index (DROP included) run, whole-server operations wait, and the
// index outlives a DROP until the operation lets it go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/command_test_fixture.h"
#include "kv/store/vector_entry.h"
#include "kv/store/vector_store.h"
#include "kv/vector/handle_table.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class VectorCommandsTest : public testing::CommandTest {
 protected:
  VectorCommandsTest() : CommandTest("vectors") {}

  void TearDown() override {
    engine->Store().vectorStore().OpHookForTesting = nullptr;
    CommandTest::TearDown();
  }

  // Runs `fn` once, inside the next native operation on an index, then no more.
  void OnceInsideOperation(std::function<void()> fn) {
    auto once = std::make_shared<std::function<void()>>(std::move(fn));
    engine->Store().vectorStore().OpHookForTesting = [once](std::string_view) {
      if (*once) std::exchange(*once, nullptr)();
    };
  }

  // Runs argv on a client of its own on another thread (the hook's thread holds the command's
  // global hold, so it must not lock again itself).
  std::future<std::string> DoElsewhere(std::vector<std::string> argv) {
    return std::async(std::launch::async, [this, argv] {
      auto c = Authed();
      return Do(*c, argv);
    });
  }
  // The reply of f, or "pending" when it does not come within `wait`.
  static std::string Within(std::future<std::string>& f, std::chrono::milliseconds wait) {
    return f.wait_for(wait) == std::future_status::ready ? f.get() : "pending";
  }
};

TEST_F(VectorCommandsTest, OffLockReleasesTheSlotButNotTheGlobalLock) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
  ASSERT_EQ(Do({"SET", "s", "x"}), kOK);
  std::future<std::string> flush;
  std::string count, set_reply;
  OnceInsideOperation([&] {
    // The ADD's slot is free: a reader of the same index and a writer of another key go on.
    auto c = DoElsewhere({"VECTOR.COUNT", "v"});
    count = Within(c, 20s);
    auto s = DoElsewhere({"SET", "s", "y"});
    set_reply = Within(s, 20s);
    // FLUSHDB needs the global lock exclusively and waits for the ADD.
    flush = DoElsewhere({"FLUSHDB"});
    EXPECT_EQ(Within(flush, 100ms), "pending");
  });
  EXPECT_EQ(Do({"VECTOR.ADD", "v", "b", "VALUES", "2", "3", "4"}), Int(1));
  EXPECT_EQ(count, Int(1));
  EXPECT_EQ(set_reply, kOK);
  EXPECT_EQ(Within(flush, 20s), kOK);
  EXPECT_EQ(Do({"VECTOR.COUNT", "v"}), Int(0));
}

TEST_F(VectorCommandsTest, DropWhileAnAddIsInsideTheIndex) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
  const size_t open = vector::RegisteredKvStores();
  std::string drop, count;
  size_t during = 0;
  OnceInsideOperation([&] {
    auto d = DoElsewhere({"VECTOR.DROP", "v"});
    drop = Within(d, 20s);
    auto c = DoElsewhere({"VECTOR.COUNT", "v"});
    count = Within(c, 20s);
    during = vector::RegisteredKvStores();
  });
  EXPECT_EQ(Do({"VECTOR.ADD", "v", "b", "VALUES", "2", "3", "4"}),
            Err("ERR the write to vector index v did not take effect"));
  EXPECT_EQ(drop, Int(1));
  EXPECT_EQ(count, Int(0)) << "the index is gone from the keyspace at once";
  EXPECT_EQ(during, open) << "the ADD's reference keeps the native index open";
  EXPECT_EQ(vector::RegisteredKvStores(), open - 1) << "freed when the ADD lets it go";
  EXPECT_EQ(Do({"EXISTS", "v"}), Int(0));
}

TEST_F(VectorCommandsTest, ReadOfAnIndexReplacedMeanwhileIsRedone) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
  // Replaced by an empty index: the GET is answered from the new one.
  OnceInsideOperation([&] {
    auto d = DoElsewhere({"VECTOR.DROP", "v"});
    EXPECT_EQ(Within(d, 20s), Int(1));
    auto c = DoElsewhere({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"});
    EXPECT_EQ(Within(c, 20s), Int(1));
  });
  EXPECT_EQ(Do({"VECTOR.GET", "v", "a"}), kNullArray);
  // Dropped for good: the redone read finds no index.
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
  OnceInsideOperation([&] {
    auto d = DoElsewhere({"VECTOR.DROP", "v"});
    EXPECT_EQ(Within(d, 20s), Int(1));
  });
  EXPECT_EQ(Do({"VECTOR.QUERY", "v", "TOPK", "1", "VALUES", "2", "1", "2"}),
            Err("ERR Index v is not found"));
}

// The persistence loop held while an index is created, written, dropped and created again under
// its name: all of it reaches the disk store in one batch, where the drop still removes the old
// index's records, so that the new index reads none of them back once it reads from there.
TEST_F(VectorCommandsTest, IndexCreatedAgainWithinOneDiskBatchStartsEmpty) {
  {
    PersistenceHold hold(*engine);
    EXPECT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
    EXPECT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
    EXPECT_EQ(Do({"VECTOR.DROP", "v"}), Int(1));
    EXPECT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  }
  engine->Persistence().DrainPendingWrites(false);
  EXPECT_EQ(Do({"VECTOR.GET", "v", "a"}), kNullArray);
  EXPECT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "3", "4"}), Int(1));
  EXPECT_EQ(Do({"VECTOR.COUNT", "v"}), Int(1));
}

TEST_F(VectorCommandsTest, TransactionsKeepTheLock) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  std::future<std::string> drop;
  std::string during;
  OnceInsideOperation([&] {
    // In-lock: a writer of the index waits until EXEC is over.
    drop = DoElsewhere({"VECTOR.DROP", "v"});
    during = Within(drop, 100ms);
  });
  ASSERT_EQ(Do({"MULTI"}), kOK);
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"EXEC"}), Arr({Int(1)}));
  EXPECT_EQ(during, "pending");
  EXPECT_EQ(Within(drop, 20s), Int(1));
}

// An ADD whose native work is done waits for its key's lock again while another command holds
// it: the records it wrote have joined the persistence queue meanwhile, so what anyone writes
// after them still reaches the disk. (Held back, they stalled every later update behind them,
// and with the queue the index's maintenance loop, which the lock's holder may be waiting for:
// the whole server stopped answering writes.)
TEST_F(VectorCommandsTest, AnAddWaitingForItsKeyAgainHoldsNoUpdateBack) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "2", "METRIC", "EUCLIDEAN"}), Int(1));
  ASSERT_EQ(Do({"VECTOR.ADD", "v", "a", "VALUES", "2", "1", "2"}), Int(1));
  std::promise<void> locked, drained, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder;
  OnceInsideOperation([&] {
    // On the ADD's thread, its slot released: another command takes the key's lock and keeps
    // it until the ADD has left the index.
    holder = std::thread([&] {
      const std::string key = "v";
      auto slot = engine->KeySlotLocks(std::span<const std::string>(&key, 1), true);
      slot.Lock();
      locked.set_value();
      engine->Store().vectorStore().DrainOffLockOps(key);
      drained.set_value();
      released.wait();
      slot.Unlock();
    });
    locked.get_future().wait();
  });
  std::future<std::string> add = DoElsewhere({"VECTOR.ADD", "v", "b", "VALUES", "2", "3", "4"});
  drained.get_future().wait();
  // The ADD now waits for the key; a write of another key is numbered after its records. The
  // key must not share the held key's lock slot (slots are picked by a hash seeded per
  // process): the write would wait for the holder, which waits for it.
  std::string other = "other";
  for (int i = 0; engine->Locker().SlotOf(other) == engine->Locker().SlotOf("v"); ++i) {
    other = "other" + std::to_string(i);
  }
  ASSERT_EQ(Do({"SET", other, "x"}), kOK);
  PersistenceService& p = engine->Persistence();
  const uint64_t target = p.EnqueueSequence();
  EXPECT_TRUE(p.AwaitWritten(target, std::chrono::seconds(10)))
      << "written " << p.WriteSequence() << " of " << target;
  release.set_value();
  holder.join();
  EXPECT_EQ(Within(add, 20s), Int(1));
  EXPECT_EQ(Do({"VECTOR.COUNT", "v"}), Int(2));
}

// A small memory target: writes of other keys push the index itself out of memory, and the next
// command loads it back from its records.
class VectorEvictionTest : public VectorCommandsTest {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.StoreCfg.MemoryThreshold = 2 << 20;
    auto e = RedisEngine::New("vector-eviction", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = Authed();
  }
  bool Resident(const std::string& key) { return engine->Store().GetEntry(key).first != nullptr; }
};

TEST_F(VectorEvictionTest, EvictedIndexIsLoadedBackFromItsRecords) {
  ASSERT_EQ(Do({"VECTOR.CREATE", "v", "DIM", "8", "METRIC", "EUCLIDEAN"}), Int(1));
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> add{"VECTOR.ADD", "v", "id" + std::to_string(i), "VALUES", "8"};
    for (int j = 0; j < 8; ++j) add.push_back(std::to_string((i * 7 + j * 3) % 50));
    ASSERT_EQ(Do(add), Int(1));
  }
  const std::string get = Do({"VECTOR.GET", "v", "id17"});
  const std::string query = Do({"VECTOR.QUERY", "v", "TOPK", "3", "VALUES", "8", "1", "2", "3", "4",
                                "5", "6", "7", "8", "PROFILE", "PRECISE"});
  ASSERT_EQ(get.substr(0, 4), "*8\r\n");
  const std::string pad(4096, 'x');
  for (int i = 0; i < 20000 && Resident("v"); ++i) {
    ASSERT_EQ(Do({"SET", "pad" + std::to_string(i), pad}), kOK);
    if (i % 500 == 499) std::this_thread::sleep_for(50ms);  // the periodic eviction runs
  }
  ASSERT_FALSE(Resident("v")) << "the index key itself was evicted";
  EXPECT_EQ(Do({"VECTOR.COUNT", "v"}), Int(200));
  ASSERT_TRUE(Resident("v"));
  auto e = std::dynamic_pointer_cast<store::VectorEntry>(engine->Store().GetEntry("v").first);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->context->IsOpen()) << "reopened from the stored records";
  EXPECT_EQ(Do({"VECTOR.GET", "v", "id17"}), get);
  EXPECT_EQ(Do({"VECTOR.QUERY", "v", "TOPK", "3", "VALUES", "8", "1", "2", "3", "4", "5", "6", "7",
                "8", "PROFILE", "PRECISE"}),
            query);
  EXPECT_EQ(Do({"VECTOR.ADD", "v", "new", "VALUES", "8", "0", "0", "0", "0", "0", "0", "0", "0"}),
            Int(1));
}

// A search index with one document next to a vector index, under a memory limit far below the
// search writer's budget: memory counts what the indexes hold, stays below the limit, and every
// vector write takes effect although eviction keeps running.
TEST_F(VectorEvictionTest, WritesTakeEffectBesideASearchIndex) {
  ASSERT_EQ(Do({"SEARCH.CREATE", "xidx", "ON", "STREAM", "xs", "SCHEMA", "title", "TEXT"}), Int(1));
  ASSERT_EQ(Do({"XADD", "xs", "1-0", "title", "hello"}), "$3\r\n1-0\r\n");
  ASSERT_EQ(Do({"SEARCH.WAITINDEXING", "xidx"}), Int(1));
  const uint64_t limit = engine->ConfigRef()->StoreCfg.MemoryThreshold;
  EXPECT_LT(engine->Store().MemoryUsage(), limit) << "one small document";
  ASSERT_EQ(Do({"VECTOR.CREATE", "va", "DIM", "4", "METRIC", "EUCLIDEAN"}), Int(1));
  const std::string pad(2000, 'x');
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Do({"VECTOR.ADD", "va", "v" + std::to_string(i), "VALUES", "4", std::to_string(i),
                  "2", "3", "4"}),
              Int(1))
        << i;
    ASSERT_EQ(Do({"SET", "pad" + std::to_string(i), pad}), kOK);
  }
  EXPECT_EQ(Do({"VECTOR.COUNT", "va"}), Int(50));
  EXPECT_LT(engine->Store().MemoryUsage(), limit);
}

// Vectors added inside one transaction or one script while their index has maintenance queued:
// the index's background maintenance waits until the command's records have joined the
// persistence queue, and every vector is then found by a query with its own values, in memory
// and, on a disk store, after a restart as well. (Maintenance run meanwhile wrote the same
// records, later in time but ahead of the command's in the queue, and lost: vectors that COUNT
// and GET saw were found by no query.)
class VectorGroupedWritesTest : public testing::CommandTest,
                                public ::testing::WithParamInterface<const char*> {
 protected:
  VectorGroupedWritesTest() : CommandTest("vector-grouped") {}
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    Open();
  }
  void TearDown() override {
    if (engine) {
      engine->Store().vectorStore().OpHookForTesting = nullptr;
      engine->Stop();
    }
    engine.reset();
    std::filesystem::remove_all(dir_);
  }
  void Open() {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    // The script below pauses inside a command (the hook) for longer than a script may run.
    o.Config.LuaConfig.Timeout = std::chrono::seconds(60);
    if (*GetParam() != '\0') {
      o.Config.PersistenceCfg.Dir = dir_;
      o.Config.PersistenceCfg.DBType = GetParam();
    }
    auto e = RedisEngine::New("vector-grouped", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = Authed();
  }
  uint64_t Pending(const std::string& name) {
    auto n = engine->Store().vectorStore().PendingMaintenanceJobs(name);
    return n.ok() ? *n : 0;
  }
  // The ids of `vectors` (id, FP32 blob) that a precise query with their own values misses.
  std::vector<std::string> Unreachable(const std::string& name,
                                       const std::vector<std::pair<std::string, std::string>>& vs) {
    std::vector<std::string> lost;
    for (const auto& [id, blob] : vs) {
      const std::string hit = "+" + id + "\r\n";
      bool found = false;
      for (const char* k : {"3", "1000"}) {
        if (Do({"VECTOR.QUERY", name, "TOPK", k, "FP32", blob, "PROFILE", "PRECISE"}).find(hit) !=
            std::string::npos) {
          found = true;
          break;
        }
      }
      if (!found) lost.push_back(id);
    }
    return lost;
  }

  std::string dir_ =
      (std::filesystem::temp_directory_path() / ("zv_vector_grouped_" + std::to_string(::getpid())))
          .string();
};

TEST_P(VectorGroupedWritesTest, VectorsAddedInOneTransactionOrScriptAreAllFound) {
  constexpr int kVectors = 1500;
  constexpr int kDim = 8;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0, 1);
  std::vector<std::vector<float>> centers(20, std::vector<float>(kDim));
  for (auto& c : centers) {
    for (float& x : c) x = normal(rng);
  }
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> added;
  for (const std::string mode : {"multi", "eval"}) {
    const std::string name = "v" + mode;
    ASSERT_EQ(Do({"VECTOR.CREATE", name, "DIM", std::to_string(kDim), "METRIC", "EUCLIDEAN"}),
              Int(1));
    auto& vs = added[name];
    for (int i = 0; i < kVectors; ++i) {
      const std::vector<float>& c = centers[rng() % centers.size()];
      std::string blob(kDim * sizeof(float), '\0');
      for (int j = 0; j < kDim; ++j) {
        const float x = c[j] + 0.3f * normal(rng);
        std::memcpy(blob.data() + j * sizeof(float), &x, sizeof(float));
      }
      vs.emplace_back("id" + std::to_string(i), std::move(blob));
    }
    // No maintenance task starts while the command runs; two thirds in, with maintenance
    // queued, it pauses for as long as the background loop takes to run some of it.
    int ops = 0;
    uint64_t queued = 0, left = 0, tasks_before = 0, tasks_during = 0;
    engine->Store().vectorStore().OpHookForTesting = [&](std::string_view) {
      const uint64_t tasks =
          (*engine->Store().vectorStore().entry(name))->maintenance.tasksStarted();
      if (++ops == 1) tasks_before = tasks;
      if (ops == kVectors) tasks_during = tasks - tasks_before;
      if (ops != kVectors * 2 / 3) return;
      queued = left = Pending(name);
      for (auto until = std::chrono::steady_clock::now() + 300ms;
           left >= queued && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(2ms);
        left = Pending(name);
      }
    };
    if (mode == "multi") {
      ASSERT_EQ(Do({"MULTI"}), kOK);
      for (const auto& [id, blob] : vs) {
        ASSERT_EQ(Do({"VECTOR.ADD", name, id, "FP32", blob}), "+QUEUED\r\n");
      }
      std::string all = "*" + std::to_string(kVectors) + "\r\n";
      for (int i = 0; i < kVectors; ++i) all += Int(1);
      EXPECT_EQ(Do({"EXEC"}), all);
    } else {
      std::vector<std::string> eval{
          "EVAL",
          "for i = 1, #ARGV, 2 do redis.call('VECTOR.ADD', KEYS[1], ARGV[i], 'FP32', ARGV[i + 1]) "
          "end return 1",
          "1", name};
      for (const auto& [id, blob] : vs) {
        eval.push_back(id);
        eval.push_back(blob);
      }
      EXPECT_EQ(Do(eval), Int(1));
    }
    engine->Store().vectorStore().OpHookForTesting = nullptr;
    EXPECT_EQ(tasks_during, 0u) << mode << ": maintenance ran beside the command's staged records";
    EXPECT_GT(queued, 0u) << mode;
    EXPECT_EQ(left, queued) << mode;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         Pending(name) > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Pending(name), 0u) << mode;
    EXPECT_EQ(Do({"VECTOR.COUNT", name}), Int(kVectors)) << mode;
    EXPECT_EQ(Unreachable(name, vs), std::vector<std::string>{}) << mode;
  }
  if (*GetParam() == '\0') return;
  engine->Stop();
  engine.reset();
  Open();
  for (const auto& [name, vs] : added) {
    EXPECT_EQ(Do({"VECTOR.COUNT", name}), Int(kVectors)) << name;
    EXPECT_EQ(Unreachable(name, vs), std::vector<std::string>{}) << name << " after a restart";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, VectorGroupedWritesTest, ::testing::Values("", kDBTypeLSM),
                         [](const auto& info) {
                           return std::string(*info.param == '\0' ? "Memory" : "Lsm");
                         });

}  // namespace
}  // namespace kv::engine
