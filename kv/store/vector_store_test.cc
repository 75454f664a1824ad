#include "kv/store/vector_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "kv/store/redis_db.h"
#include "kv/store/vector_entry.h"
#include "kv/store/vector_test_disk.h"
#include "kv/vector/handle_table.h"

namespace kv::store {
namespace {

using testing::QueuedDisk;

class VectorStoreTest : public ::testing::Test {
 protected:
  QueuedDisk disk;
  RedisDB db{&disk, &disk, false, "t", Config{}};
  VectorStore& vs = db.vectorStore();

  vector::Options Opts(uint64_t dim, vector::Metric m = vector::kMetricEuclidean) {
    return vector::Options{dim, m, nullptr, 0};
  }
  std::shared_ptr<VectorEntry> Entry(const std::string& name) { return *vs.entry(name); }

  // One write through the three steps, as a command outside a script runs it.
  base::Status Add(const std::string& name, const std::string& id, std::vector<float> v) {
    auto w = vs.BeginWrite(name);
    if (!w.ok()) return w.error();
    auto r = w->Upsert(id, v);
    return vs.FinishWrite(*w, r.ok() ? base::Ok() : base::Status(r.error()));
  }
};

TEST_F(VectorStoreTest, CreateExistsAndConfigMismatch) {
  EXPECT_TRUE(*vs.CreateIndex("v", Opts(4), false));
  size_t queued = disk.Queued().size();
  auto again = vs.CreateIndex("v", Opts(4), true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(disk.Queued().size(), queued) << "an existing equal index writes nothing";
  EXPECT_EQ(vs.CreateIndex("v", Opts(8), true).error().Message(),
            "ERR Index v already exists with a different configuration");
  EXPECT_EQ(vs.CreateIndex("v", Opts(4), false).error().Message(), "ERR Index v already exists");
  EXPECT_EQ(vs.CreateIndex("w", Opts(0), false).error().Message(),
            "vector dimension must be between 1 and 32768, got 0");
  EXPECT_FALSE(db.Exists("w"));
  EXPECT_EQ(db.Size(), 1);
}

TEST_F(VectorStoreTest, MissingAndWrongType) {
  EXPECT_FALSE(vs.Info("none")->has_value());
  EXPECT_EQ(*vs.Count("none"), 0u);
  EXPECT_FALSE(*vs.DropIndex("none"));
  EXPECT_EQ(vs.BeginRead("none").error().Message(), "ERR Index none is not found");
  EXPECT_EQ(vs.BeginWrite("none").error().Message(), "ERR Index none is not found");
}

TEST_F(VectorStoreTest, DropDuringAnOffLockWrite) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  ASSERT_TRUE(Add("v", "a", {1, 2}).ok());
  size_t handles = vector::RegisteredKvStores();
  auto w = vs.BeginWrite("v");
  ASSERT_TRUE(w.ok());
  vector::Context* ctx = Entry("v")->context.get();
  // The key lock is released here; another client drops the index.
  EXPECT_TRUE(*vs.DropIndex("v"));
  EXPECT_TRUE(ctx->IsOpen()) << "the write's reference keeps the native index alive";
  auto r = w->Upsert("b", std::vector<float>{3, 4});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "the vector store rejected the write");
  base::Status fin = vs.FinishWrite(*w, base::Status(r.error()));
  EXPECT_EQ(fin.error().Message(), "ERR the write to vector index v did not take effect");
  EXPECT_EQ(vector::RegisteredKvStores(), handles - 1) << "freed at the write's release";
  EXPECT_FALSE(db.Exists("v"));
}

TEST_F(VectorStoreTest, SuccessfulWriteAnsweredAfterReplacement) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  auto w = vs.BeginWrite("v");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*vs.DropIndex("v"));
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  auto r = w->Delete("absent");  // writes nothing
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(vs.FinishWrite(*w, base::Ok()).ok());
}

// Memory upkeep walks keys with their locks taken one at a time; these run inline.
class InlineSession : public KeyLockSession {
 public:
  void WithWriteLock(std::string_view, const std::function<void()>& fn) override { fn(); }
  void WithWriteLocks(const std::vector<std::string>&, const std::function<void()>& fn) override {
    fn();
  }
};

// Eviction over the memory limit runs while a write works with the index's key lock released:
// the index stays in memory until the write has finished, and the write takes effect.
TEST_F(VectorStoreTest, EvictionPassesOverAnIndexAnOperationHolds) {
  for (bool lfu : {false, true}) {
    Config cfg;
    cfg.MemoryThreshold = 1;
    RedisDB mdb{&disk, &disk, lfu, "m", cfg};
    ASSERT_TRUE(mdb.Init().ok());
    VectorStore& mvs = mdb.vectorStore();
    InlineSession session;
    ASSERT_TRUE(*mvs.CreateIndex("v", Opts(2), false));
    auto w = mvs.BeginWrite("v");
    ASSERT_TRUE(w.ok());
    mdb.EvictIfNeeded(session, false, {}, {});
    EXPECT_TRUE(mdb.GetEntry("v").first) << lfu;
    auto r = w->Upsert("a", std::vector<float>{1, 2});
    ASSERT_TRUE(r.ok()) << lfu << ": " << r.error().Message();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(mvs.FinishWrite(*w, base::Ok()).ok()) << lfu;
    EXPECT_EQ(*mvs.Count("v"), 1u) << lfu;
    // Once no operation holds it, the index may leave memory like any other key.
    mdb.EvictIfNeeded(session, false, {}, {});
    EXPECT_FALSE(mdb.GetEntry("v").first) << lfu;
  }
}

// A write made with its key's lock released, inside its command's group, while another client
// drops the index and makes a new one under the same name: the old index's records are queued
// before the drop's delete, so none of them shows in the new index once all is on disk.
TEST_F(VectorStoreTest, AnOffLockWriteIsQueuedBeforeTheDropThatFollowsIt) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  disk.Flush();
  ASSERT_TRUE(disk.BeginGroup());
  auto w = vs.BeginWrite("v");
  ASSERT_TRUE(w.ok());
  w->RunsOffLock();
  ASSERT_TRUE(*w->Upsert("old", std::vector<float>{1, 2}));
  std::thread other([&] {
    EXPECT_TRUE(*vs.DropIndex("v"));
    EXPECT_TRUE(*vs.CreateIndex("v", Opts(2), false));
    EXPECT_TRUE(Add("v", "new", {3, 4}).ok());
  });
  other.join();
  EXPECT_TRUE(vs.FinishWrite(*w, base::Ok()).ok()) << "done before the drop";
  disk.EndGroup();
  disk.Flush();
  auto get = [&](const std::string& id) {
    auto r = vs.BeginRead("v");
    EXPECT_TRUE(r.ok());
    base::Status op = r->Get(id);
    return vs.FinishRead(*r, op);
  };
  VectorFinish old_id = get("old");
  EXPECT_TRUE(old_id.Err.ok()) << old_id.Err.error().Message();
  EXPECT_FALSE(old_id.Result.Found);
  VectorFinish new_id = get("new");
  ASSERT_TRUE(new_id.Err.ok()) << new_id.Err.error().Message();
  EXPECT_TRUE(new_id.Result.Found);
  EXPECT_EQ(new_id.Result.Values, (std::vector<float>{3, 4}));
  EXPECT_EQ(*vs.Count("v"), 1u);
}

TEST_F(VectorStoreTest, ReadOfAReplacedValueIsNotSame) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  ASSERT_TRUE(Add("v", "a", {1, 2}).ok());
  auto r = vs.BeginRead("v");
  ASSERT_TRUE(r.ok());
  db.DeleteTransient("v");  // evicted meanwhile
  base::Status op = r->Get("a");
  VectorFinish fin = vs.FinishRead(*r, op);
  EXPECT_FALSE(fin.Same);
  EXPECT_TRUE(fin.Err.ok());
}

TEST_F(VectorStoreTest, ReadsWritesAndRestore) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Add("v", "p" + std::to_string(i), {float(i), 0}).ok());
  }
  auto r = vs.BeginRead("v");
  ASSERT_TRUE(r->Query(std::vector<float>{10.2f, 0}, 3, vector::kProfilePrecise).ok());
  VectorFinish fin = vs.FinishRead(*r, base::Ok());
  ASSERT_TRUE(fin.Same);
  ASSERT_EQ(fin.Result.Hits.size(), 3u);
  EXPECT_EQ(fin.Result.Hits[0].Id, "p10");
  EXPECT_EQ(fin.Result.Hits[1].Id, "p11");
  auto bad = vs.BeginRead("v");
  EXPECT_EQ(bad->Query(std::vector<float>{1, 2, 3}, 3, 0).error().Message(),
            "ERR vector dimension mismatch: expected 2, got 3");
  vs.FinishRead(*bad, base::Ok());
  EXPECT_GT(Entry("v")->MemoryCost(), 0);

  // Evict and load back from the records on disk.
  ASSERT_TRUE(vs.SettleMaintenance("v", 1 << 20).ok());
  disk.Flush();
  db.DeleteTransient("v");
  auto e = std::make_shared<VectorEntry>();
  ASSERT_TRUE(db.RestoreEntry("v", e).ok());
  EXPECT_EQ(*vs.Count("v"), 50u);
  EXPECT_EQ(vs.Info("v")->value().Dimension, 2u);
  ASSERT_TRUE(Add("v", "p50", {50, 0}).ok());
  EXPECT_EQ(*vs.Count("v"), 51u);
}

// One command (a group) creates an index and writes to it: its queries read the records it
// wrote however far persistence gets meanwhile, and the records reach the disk when it ends.
TEST_F(VectorStoreTest, AnIndexBuiltInsideOneGroupReadsItsOwnWrites) {
  auto nearest = [&] {
    auto r = vs.BeginRead("v");
    EXPECT_TRUE(r->Query(std::vector<float>{7.2f, 0}, 2, vector::kProfilePrecise).ok());
    VectorFinish fin = vs.FinishRead(*r, base::Ok());
    EXPECT_EQ(fin.Result.Hits.size(), 2u);
    return fin.Result.Hits.empty() ? std::string() : fin.Result.Hits[0].Id;
  };
  {
    store::WriteGroup group(disk);
    ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(Add("v", "p" + std::to_string(i), {float(i), 0}).ok());
    }
    EXPECT_TRUE(disk.Queued().empty()) << "staged until the group ends";
    disk.Flush();
    ASSERT_TRUE(vs.SettleMaintenance("v", 1 << 20).ok());
    EXPECT_EQ(nearest(), "p7");
  }
  EXPECT_EQ(nearest(), "p7");
  disk.Flush();
  ASSERT_TRUE(vs.SettleMaintenance("v", 1 << 20).ok());
  db.DeleteTransient("v");
  auto e = std::make_shared<VectorEntry>();
  ASSERT_TRUE(db.RestoreEntry("v", e).ok());
  EXPECT_EQ(*vs.Count("v"), 30u);
  EXPECT_EQ(nearest(), "p7");
}

TEST_F(VectorStoreTest, RestoreOfMissingRecordsFails) {
  auto e = std::make_shared<VectorEntry>();
  size_t handles = vector::RegisteredKvStores();
  EXPECT_FALSE(db.RestoreEntry("nothing", e).ok());
  EXPECT_FALSE(db.Exists("nothing"));
  EXPECT_EQ(vector::RegisteredKvStores(), handles);
}

TEST_F(VectorStoreTest, FieldUpdateWithoutNameIsRefused) {
  ASSERT_TRUE(*vs.CreateIndex("v", Opts(2), false));
  auto st = Entry("v")->applyFieldUpdate(shared::record::Field::MainValue("v", "x"), Config{});
  EXPECT_EQ(st.error().Message(), "unexpected field value for vector entry");
  EXPECT_TRUE(Entry("v")
                  ->applyFieldUpdate(shared::record::Field::FieldSet("v", "meta", "x"), Config{})
                  .ok());
}

// Eight threads add and query off the "key lock" (a mutex standing for the slot lock, held only
// for the begin and finish steps) while another drops and re-creates the index.
TEST_F(VectorStoreTest, ConcurrentOffLockOperationsAcrossDrops) {
  std::mutex key_lock;
  {
    std::lock_guard l(key_lock);
    ASSERT_TRUE(*vs.CreateIndex("v", Opts(4), false));
  }
  std::atomic<int> unexpected{0};
  auto allowed = [](const std::string& m) {
    return m == "ERR Index v is not found" ||
           m == "ERR the write to vector index v did not take effect";
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::uniform_real_distribution<float> u(-1, 1);
      for (int i = 0; i < 150; ++i) {
        std::vector<float> v{u(rng), u(rng), u(rng), u(rng)};
        std::unique_lock l(key_lock);
        auto w = vs.BeginWrite("v");
        if (!w.ok()) {
          if (!allowed(w.error().Message())) ++unexpected;
          continue;
        }
        l.unlock();
        auto r = w->Upsert("t" + std::to_string(t) + "-" + std::to_string(i), v);
        l.lock();
        base::Status fin = vs.FinishWrite(*w, r.ok() ? base::Ok() : base::Status(r.error()));
        if (!fin.ok() && !allowed(fin.error().Message())) ++unexpected;
        auto rd = vs.BeginRead("v");
        if (!rd.ok()) continue;
        l.unlock();
        base::Status op = rd->Query(v, 5, vector::kProfileFast);
        l.lock();
        VectorFinish f = vs.FinishRead(*rd, op);
        if (!f.Err.ok() && !allowed(f.Err.error().Message())) ++unexpected;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard l(key_lock);
    ASSERT_TRUE(*vs.DropIndex("v"));
    ASSERT_TRUE(*vs.CreateIndex("v", Opts(4), false));
    disk.Flush();
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(unexpected.load(), 0);
  std::lock_guard l(key_lock);
  EXPECT_TRUE(vs.Count("v").ok());
}

// Little-endian and big-endian 64-bit numbers, for hand-made engine records.
std::string LE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string BE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[7 - i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Queues `n` maintenance jobs by hand behind the index's back: compaction jobs of a posting that
// does not exist (each finds nothing to do), then the queue bounds, handed to the index as a
// changed record.
void QueueIdleJobs(VectorEntry& e, uint64_t n) {
  auto [head, tail] = *e.context->MaintenanceCursor();
  for (uint64_t seq = tail; seq < tail + n; ++seq) {
    ASSERT_TRUE(e.kv->Set("j/" + BE64(seq), "\x04" + LE64(uint64_t{1} << 40)));
  }
  std::string bounds = LE64(head) + LE64(tail + n);
  ASSERT_TRUE(e.kv->Set("mqueue", bounds));
  ASSERT_TRUE(e.context->SetMetaFieldValue("mqueue", bounds).ok());
}

// A write that leaves more than 1,024 maintenance jobs queued runs 8 of them before it answers;
// one that leaves 1,024 runs none. The backlog is made while the background loop is stopped.
TEST_F(VectorStoreTest, WriteOverALongBacklogDrainsAFewJobsInline) {
  struct Case {
    uint64_t backlog, left;
  } cases[] = {{kInlineDrainPending, kInlineDrainPending},
               {kInlineDrainPending + 1, kInlineDrainPending + 1 - kInlineDrainJobs}};
  for (const Case& c : cases) {
    std::string name = "v" + std::to_string(c.backlog);
    ASSERT_TRUE(*vs.CreateIndex(name, Opts(2), false));
    ASSERT_TRUE(Add(name, "a", {1, 2}).ok());
    std::shared_ptr<VectorEntry> e = Entry(name);
    e->maintenance.stop();
    ASSERT_EQ(*vs.PendingMaintenanceJobs(name), 0u);
    QueueIdleJobs(*e, c.backlog);
    ASSERT_EQ(*vs.PendingMaintenanceJobs(name), c.backlog);
    ASSERT_TRUE(Add(name, "b", {3, 4}).ok());
    EXPECT_EQ(*vs.PendingMaintenanceJobs(name), c.left) << "backlog " << c.backlog;
  }
}

TEST(VectorMaintenanceTest, KickStopPause) {
  QueuedDisk disk;
  RedisDB db{&disk, &disk, false, "t", Config{}};
  ASSERT_TRUE(*db.vectorStore().CreateIndex("v", vector::Options{2, 1, nullptr, 0}, false));
  auto e = *db.vectorStore().entry("v");
  vectorMaintenance& m = e->maintenance;
  // A long queue keeps the first task running while the second kick looks.
  QueueIdleJobs(*e, 4096);
  m.kick();
  m.kick();
  EXPECT_EQ(m.tasksStarted(), 1u);
  m.pause();
  EXPECT_EQ(m.state(), vectorMaintenance::kIdle);
  m.pause();  // idle: returns at once
  m.kick();
  m.stop();
  uint64_t started = m.tasksStarted();
  m.kick();
  EXPECT_EQ(m.tasksStarted(), started) << "a stopped loop starts nothing";
  EXPECT_EQ(m.state(), vectorMaintenance::kStopped);
}

}  // namespace
}  // namespace kv::store
