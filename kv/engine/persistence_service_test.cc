// The write-behind queue and its loop over the LSM store in memory: sequences, dirty marks,
// batches the store refuses, trimming of the update queue, resets, tasks and loading state.
#include "kv/engine/persistence_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/scope_guard.h"
#include "base/testing/eventually.h"
#include "kv/disk/lsm/lsm_database.h"
#include "kv/shared/sync/deferred_hand_off.h"
#include "kv/store/search_storage.h"

namespace kv::engine {
namespace {

using shared::record::Field;
using namespace std::chrono_literals;

// Forwards to an LSM store in memory; refuses the next `fail` batches.
class FlakyDatabase final : public disk::Database {
 public:
  explicit FlakyDatabase(std::unique_ptr<disk::Database> db, std::atomic<int>& fail)
      : db_(std::move(db)), fail_(fail) {}
  base::Result<disk::ApplyCounts> Apply(const std::vector<Field>& u) override {
    if (on_apply) on_apply(u);
    tries.fetch_add(1);
    if (fail_.load() > 0) {
      fail_.fetch_sub(1);
      return base::Error("disk full");
    }
    return db_->Apply(u);
  }
  bool Exists(std::string_view k) override { return db_->Exists(k); }
  base::Result<std::optional<record::Record>> Load(std::string_view k) override {
    return db_->Load(k);
  }
  base::Result<std::optional<std::string>> LoadField(std::string_view k,
                                                     std::string_view f) override {
    return db_->LoadField(k, f);
  }
  base::Result<bool> ViewField(std::string_view k, std::string_view f,
                               const disk::ViewFieldFunc& fn) override {
    return db_->ViewField(k, f, fn);
  }
  base::Status ViewFields(std::string_view k, const std::vector<std::string>& f,
                          const disk::ViewFieldsFunc& fn) override {
    return db_->ViewFields(k, f, fn);
  }
  base::Result<disk::LoadedFields> LoadFields(std::string_view k,
                                              const disk::FieldLoadOptions& o) override {
    return db_->LoadFields(k, o);
  }
  base::Result<std::string> ForEachKey(const disk::ForEachKeyOpts& o,
                                       const disk::ForEachPredicate& fn) override {
    return db_->ForEachKey(o, fn);
  }
  base::Result<std::string> ForEachField(const disk::ForEachFieldOpts& o,
                                         const disk::ForEachFieldPredicate& fn) override {
    return db_->ForEachField(o, fn);
  }
  base::Status ForEachRecord(const disk::ForEachRecordOpts& o,
                             const disk::ForEachRecordPredicate& fn) override {
    return db_->ForEachRecord(o, fn);
  }
  base::Result<uint64_t> GetNumber(std::string_view n) override { return db_->GetNumber(n); }
  base::Result<uint64_t> Sequence() override { return db_->Sequence(); }
  int64_t Size() override { return db_->Size(); }
  uint64_t DataSize() override { return db_->DataSize(); }
  std::string Dir() override { return db_->Dir(); }
  disk::Options GetOptions() override { return db_->GetOptions(); }
  std::string Type() override { return db_->Type(); }
  std::string Stats() override { return db_->Stats(); }
  base::Status Backup(const std::string& d) override { return db_->Backup(d); }
  disk::UpdateQueue& UpdateQ() override { return db_->UpdateQ(); }
  base::Status Close() override { return db_->Close(); }
  base::Status Sync() override { return db_->Sync(); }
  base::Status SetSequence(uint64_t s) override { return db_->SetSequence(s); }
  base::Status FinalizeFullSync(uint64_t s) override { return db_->FinalizeFullSync(s); }
  base::Status Reset(uint64_t s) override { return db_->Reset(s); }
  base::Status SetNumber(std::string_view n, uint64_t v) override { return db_->SetNumber(n, v); }
  base::Result<int64_t> CalcSize() override { return db_->CalcSize(); }
  base::Status Compact() override { return db_->Compact(); }
  void ReleaseMemory() override {
    released.fetch_add(1);
    db_->ReleaseMemory();
  }
  base::Result<std::unique_ptr<disk::PreparedBatch>> Prepare(
      const std::vector<Field>& u, disk::PreparedBatch* previous,
      const std::function<void()>& settle_previous) override {
    if (on_apply) on_apply(u);
    prepared.fetch_add(1);
    return db_->Prepare(u, previous, settle_previous);
  }
  base::Status Commit(disk::PreparedBatch& b) override {
    tries.fetch_add(1);
    if (fail_commits.load() > 0) {
      fail_commits.fetch_sub(1);
      return base::Error("disk full");
    }
    if (fail_written_commits.load() > 0) {
      fail_written_commits.fetch_sub(1);
      if (auto st = db_->Commit(b); !st.ok()) return st;
      return base::Error("disk full");
    }
    return db_->Commit(b);
  }
  size_t BatchUpdates() const override { return batch_updates.load(std::memory_order_relaxed); }
  std::atomic<int> prepared{0};
  std::atomic<int> released{0};
  // Writes of a batch tried (Apply and Commit), refused or not.
  std::atomic<int> tries{0};
  // The bound the store asks the loop for (0: the loop's own). The loop reads it whenever it
  // wakes, while a test may set it.
  std::atomic<size_t> batch_updates{0};
  // Commits refused before the next succeeds.
  std::atomic<int> fail_commits{0};
  // Commits that write their batch and then fail, as one whose runs failed in part.
  std::atomic<int> fail_written_commits{0};

  // Runs on the loop before each batch is applied.
  std::function<void(const std::vector<Field>&)> on_apply;

 private:
  std::unique_ptr<disk::Database> db_;
  std::atomic<int>& fail_;
};

class Recorder final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const Field& u) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(u);
  }
  std::mutex mu;
  std::vector<Field> seen;
};

class PersistenceServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    PersistenceOptions o;
    o.UpdateHandler = recorder_;
    o.RetryUnit = retry_unit_;
    o.DatabaseFactory =
        [this](const disk::Options& opts) -> base::Result<std::unique_ptr<disk::Database>> {
      auto db = disk::lsm::NewDatabaseWith(opts);
      if (!db.ok()) return db.error();
      auto flaky = std::make_unique<FlakyDatabase>(std::move(*db), fail_);
      flaky_ = flaky.get();
      flaky->on_apply = [this](const std::vector<Field>& u) {
        if (on_apply_) on_apply_(u);
      };
      return std::unique_ptr<disk::Database>(std::move(flaky));
    };
    auto s = PersistenceService::New("test", std::move(o));
    ASSERT_TRUE(s.ok()) << s.error();
    svc_ = std::move(*s);
    svc_->StartLoop();
  }
  void TearDown() override { svc_->StopAndAwait(); }

  // Waits up to 3 s for the idle loop to drop the marks of written updates (it does so at its
  // next look, a few ms after it falls idle), and returns how many are left.
  size_t DirtyCountOnceIdle() {
    for (int i = 0; i < 300 && svc_->DirtyCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    return svc_->DirtyCount();
  }

  // Holds the loop inside the store's write of a first batch (one update of "gate") until the
  // returned promise is set: what is written meanwhile queues behind it.
  std::promise<void> HoldLoop(std::string gate_value = "v") {
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    auto gated = std::make_shared<std::atomic<bool>>(false);
    on_apply_ = [held, gated](const std::vector<Field>&) {
      if (!gated->exchange(true)) held.wait();
    };
    svc_->Write(Field::MainValue("gate", std::move(gate_value)));
    while (!gated->load()) std::this_thread::yield();
    return hold;
  }

  // Holds the loop inside a task, from when it has entered it, until the returned promise is
  // set: what is queued meanwhile waits behind it (a loop that took the task late, on a busy
  // machine, would take what was queued before it with it).
  std::promise<void> HoldLoopInTask() {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> in_task = entered->get_future();
    svc_->RunTask([opened, entered] {
      entered->set_value();
      opened.wait();
    });
    in_task.wait();
    return open;
  }

  // Counts, from now on, the batches of the store that end inside a step (none should).
  std::shared_ptr<std::atomic<int>> CountBatchesEndingInsideAStep() {
    auto cut = std::make_shared<std::atomic<int>>(0);
    on_apply_ = [cut](const std::vector<Field>& batch) {
      if (!batch.empty() && batch.back().grouped_with_next) cut->fetch_add(1);
    };
    return cut;
  }

  // The keys the store was handed from the `from`th update on, each with whether it came known
  // absent.
  std::vector<std::pair<std::string, bool>> KnownAbsentSince(size_t from) {
    std::lock_guard<std::mutex> l(recorder_->mu);
    std::vector<std::pair<std::string, bool>> got;
    for (size_t i = from; i < recorder_->seen.size(); ++i) {
      got.emplace_back(recorder_->seen[i].key, recorder_->seen[i].known_absent);
    }
    return got;
  }

  // The update queue holds `total` updates in sequence order, and each "own<t>" key of `threads`
  // writers ends at its writer's last value, "<t>:<each - 1>".
  void ExpectQueuedInOrderWithOwnKeysLast(uint64_t total, int threads, int each) {
    auto queued =
        svc_->View()->UpdateQ().FetchUpdates(0, static_cast<int64_t>(total) + 10, 1 << 30);
    ASSERT_TRUE(queued.ok());
    ASSERT_EQ(queued->size(), total);
    for (uint64_t i = 0; i < total; ++i) ASSERT_EQ((*queued)[i].seq, i + 1);
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ((*svc_->Load("own" + std::to_string(t)))->value,
                std::to_string(t) + ":" + std::to_string(each - 1));
    }
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::atomic<int> fail_{0};
  std::chrono::milliseconds retry_unit_{250};
  // Set before the first write; called on the loop with every batch.
  std::function<void(const std::vector<Field>&)> on_apply_;
  std::unique_ptr<PersistenceService> svc_;
  FlakyDatabase* flaky_ = nullptr;
};

// Large batches are made ready while the one before is written. Whatever a batch does to the
// keys of the batch before it (recreate, delete, update) lands, the write sequence follows the
// commits, and a refused commit is written again, with what was made ready after it.
TEST_F(PersistenceServiceTest, BatchesMadeReadyWhileTheOneBeforeIsWritten) {
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    on_apply_ = [&](const std::vector<Field>&) {
      if (first.exchange(false)) released.wait();
    };
    // The loop waits in its first batch while 40,000 updates queue behind it: 20,000 keys
    // written, then each deleted or written again, in batches cut at 16,384.
    const std::string p = "r" + std::to_string(fail) + ":";
    svc_->Write(Field::MainValue(p + "first", "x"));
    uint64_t last = 0;
    for (int i = 0; i < 20000; ++i)
      last = svc_->Write(Field::MainValue(p + std::to_string(i), "1"));
    for (int i = 0; i < 20000; ++i) {
      last = svc_->Write(i % 2 ? Field::KeyDelete(p + std::to_string(i))
                               : Field::MainValue(p + std::to_string(i), "2"));
    }
    const int prepared = flaky_->prepared.load();
    flaky_->fail_commits = fail;
    release.set_value();
    ASSERT_TRUE(svc_->AwaitWritten(last, std::chrono::seconds(30)));
    svc_->DrainPendingWrites(true);
    EXPECT_GE(flaky_->prepared.load() - prepared, 2);
    EXPECT_EQ(flaky_->fail_commits.load(), 0);
    EXPECT_EQ(svc_->Metrics().failedBatchWrites.load(), static_cast<uint64_t>(fail));
    EXPECT_EQ(svc_->Metrics().entryCount.load(), 10001 * (fail + 1));
    for (int i : {0, 1, 16383, 16384, 16385, 19998, 19999}) {
      auto r = svc_->Load(p + std::to_string(i));
      ASSERT_TRUE(r.ok());
      if (i % 2) {
        EXPECT_FALSE(r->has_value()) << i;
      } else {
        ASSERT_TRUE(r->has_value()) << i;
        EXPECT_EQ((*r)->value, "2") << i;
      }
    }
  }
}

// A commit that fails after writing some of its batch is written again as it was prepared: the
// keys it wrote before failing are not counted as there before the batch.
TEST_F(PersistenceServiceTest, ACommitThatFailsAfterWritingIsCountedOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  on_apply_ = [&](const std::vector<Field>&) {
    if (first.exchange(false)) released.wait();
  };
  svc_->Write(Field::MainValue("first", "x"));
  uint64_t last = 0;
  for (int i = 0; i < 40000; ++i)
    last = svc_->Write(Field::MainValue("n" + std::to_string(i), "1"));
  flaky_->fail_written_commits = 1;
  release.set_value();
  ASSERT_TRUE(svc_->AwaitWritten(last, std::chrono::seconds(30)));
  svc_->DrainPendingWrites(true);
  EXPECT_EQ(flaky_->fail_written_commits.load(), 0);
  EXPECT_EQ(svc_->Metrics().failedBatchWrites.load(), 1u);
  EXPECT_EQ(svc_->View()->Size(), 40001);
  EXPECT_EQ(svc_->Metrics().storedEntryCount.load(), 40001u);
  EXPECT_EQ((*svc_->Load("n39999"))->value, "1");
}

TEST_F(PersistenceServiceTest, SequencesDirtyMarksAndDrain) {
  EXPECT_EQ(svc_->Write(Field::MainValue("a", "1")), 1u);
  EXPECT_EQ(svc_->Write(Field::MainValue("b", "2")), 2u);
  EXPECT_EQ(svc_->Write(Field::KeyDelete("a")), 3u);
  svc_->DrainPendingWrites(true);
  EXPECT_EQ(svc_->WriteSequence(), 3u);
  EXPECT_FALSE(svc_->IsDirty("a")) << "a written mark is dropped when met";
  EXPECT_FALSE(svc_->Load("a")->has_value());
  EXPECT_EQ((*svc_->Load("b"))->value, "2");
  EXPECT_EQ(svc_->Metrics().entryCount.load(), 1);
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    ASSERT_EQ(recorder_->seen.size(), 3u);
    EXPECT_EQ(recorder_->seen[2].seq, 3u);
  }
  // A replicated update keeps its number; an earlier one drops every mark.
  EXPECT_EQ(svc_->Write(Field{100, "r", std::nullopt, std::string("x")}), 100u);
  EXPECT_EQ(svc_->EnqueueSequence(), 100u);
  EXPECT_EQ(svc_->Write(Field{90, "s", std::nullopt, std::string("y")}), 90u);
  EXPECT_EQ(svc_->EnqueueSequence(), 90u);
}

// The marks: the newest wins whichever arrives last, a mark is dropped only while it is the one
// met, and a purge keeps the marks of updates not yet written.
TEST(DirtyKeysTest, NewestMarkWinsAndPurgeKeepsUnwritten) {
  DirtyKeys d;
  d.Mark("k", 5, false);
  d.Mark("k", 3, true);  // an older writer storing late
  ASSERT_TRUE(d.Find("k"));
  EXPECT_EQ(d.Find("k")->sequence, 5u);
  EXPECT_FALSE(d.Find("k")->deleted);
  d.Mark("k", 7, true);
  EXPECT_TRUE(d.Find("k")->deleted);
  d.DropIf("k", 5);  // a stale drop leaves the newer mark
  EXPECT_TRUE(d.Find("k"));
  for (int i = 0; i < 1000; ++i) d.Mark("key" + std::to_string(i), 10 + i, false);
  EXPECT_EQ(d.Size(), 1001u);
  d.Purge(509);
  EXPECT_EQ(d.Size(), 500u);
  EXPECT_FALSE(d.Find("k"));
  EXPECT_FALSE(d.Find("key499"));
  EXPECT_EQ(d.Find("key500")->sequence, 510u);
  d.DropIf("key500", 510);
  EXPECT_FALSE(d.Find("key500"));
  d.Clear();
  EXPECT_EQ(d.Size(), 0u);
  EXPECT_FALSE(d.Find("key999"));
}

// Writers on several threads mark one key: the key's mark is the newest whichever thread set it,
// a drop of an older sequence leaves a newer mark set from another thread, and a purge clears
// them.
TEST(DirtyKeysTest, MarksOfOneKeyFromManyThreadsGiveTheNewest) {
  DirtyKeys d;
  constexpr int kThreads = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&d, t] {
      for (int i = 0; i < 100; ++i) d.Mark("hot", 1 + t * 100 + i, t == kThreads - 1);
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(d.Find("hot"));
  EXPECT_EQ(d.Find("hot")->sequence, uint64_t{kThreads * 100});
  EXPECT_TRUE(d.Find("hot")->deleted) << "the newest mark's delete flag";
  // Another thread marks it newer: a drop of the older newest leaves that one.
  std::thread([&d] { d.Mark("hot", 5000, false); }).join();
  d.DropIf("hot", kThreads * 100);
  ASSERT_TRUE(d.Find("hot"));
  EXPECT_EQ(d.Find("hot")->sequence, 5000u);
  EXPECT_FALSE(d.Find("hot")->deleted);
  d.DropIf("hot", 5000);
  EXPECT_FALSE(d.Find("hot")) << "every written mark of the key is dropped";
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&d, t] { d.Mark("k", 10 + t, false); }).join();
  }
  d.Purge(10 + kThreads - 2);
  EXPECT_EQ(d.Find("k")->sequence, uint64_t{10 + kThreads - 1});
  d.Purge(100);
  EXPECT_EQ(d.Size(), 0u);
}

// A store that throws while it writes a batch (out of memory) fails that write as an error does:
// the batch is tried again and written, and the loop goes on writing what comes after it.
TEST_F(PersistenceServiceTest, AStoreThatThrowsFailsOneTryOfTheBatch) {
  std::atomic<int> throws{1};
  on_apply_ = [&throws](const std::vector<Field>&) {
    if (throws.fetch_sub(1) > 0) throw std::bad_alloc();
  };
  svc_->Write(Field::MainValue("a", "1"));
  svc_->DrainPendingWrites(false);
  svc_->Write(Field::MainValue("b", "2"));
  svc_->DrainPendingWrites(false);
  for (const auto& [k, v] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    auto r = svc_->Load(k);
    ASSERT_TRUE(r.ok() && r->has_value()) << k;
    EXPECT_EQ((*r)->value, v);
  }
  EXPECT_LE(throws.load(), 0);
}

// Updates of one key in one step leave the mark of the last of them: a field set followed by
// the key's delete marks the key deleted until the batch is written.
TEST_F(PersistenceServiceTest, OneStepOfOneKeyMarksItsLastUpdate) {
  fail_ = 1;  // holds the batch back for the 250 ms of the first retry
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::FieldSet("h", "f", "v"));
    svc_->Write(Field::KeyDelete("h"));
    svc_->Write(Field::MainValue("s", "1"));
    svc_->Write(Field::FieldSet("s", "f", "v"));
  }
  auto h = svc_->IsDirty("h");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->deleted);
  EXPECT_EQ(h->sequence, 2u);
  auto m = svc_->IsDirty("s");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->deleted);
  EXPECT_EQ(m->sequence, 4u);
  EXPECT_FALSE(*svc_->Exists("h"));
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->IsDirty("h"));
  // The loop, idle once the batch is written, drops the marks of everything it wrote: the one
  // of s goes without being met or purged.
  EXPECT_EQ(DirtyCountOnceIdle(), 0u);
  EXPECT_FALSE(svc_->IsDirty("s"));
}

// A step over many keys marks each with the last update of its run, whether the step has few
// runs of one key's updates or more than a step's runs are noted for (each key hashed once).
TEST_F(PersistenceServiceTest, AStepOverManyKeysMarksEachWithItsLastUpdate) {
  uint64_t seq = 0;
  for (int keys : {5, 40}) {
    svc_->DrainPendingWrites(false);
    fail_ = 1;  // holds the step's batch back for the 250 ms of the first retry
    const std::string prefix = "k" + std::to_string(keys) + ":";
    const uint64_t first = seq + 1;
    {
      store::WriteGroup g(*svc_);
      for (int i = 0; i < keys; ++i) {
        svc_->Write(Field::FieldSet(prefix + std::to_string(i), "f", "v"));
        if (i % 2 == 0) svc_->Write(Field::KeyDelete(prefix + std::to_string(i)));
      }
      // The first key again, after the others: its newest mark wins.
      svc_->Write(Field::MainValue(prefix + "0", "last"));
    }
    // Key i's updates follow i + (i + 1) / 2 updates of the keys before it.
    seq = first + keys + (keys + 1) / 2;
    for (int i = 0; i < keys; ++i) {
      auto d = svc_->IsDirty(prefix + std::to_string(i));
      ASSERT_TRUE(d) << prefix << i;
      const uint64_t last = i == 0 ? seq : first + i + (i + 1) / 2 + (i % 2 == 0 ? 1 : 0);
      EXPECT_EQ(d->sequence, last) << prefix << i;
      EXPECT_EQ(d->deleted, i != 0 && i % 2 == 0) << prefix << i;
    }
  }
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->IsDirty("k40:39"));
  EXPECT_EQ((*svc_->Load("k40:0"))->value, "last")
      << "a key written twice in one step ends with its last value";
}

// Within one step, each run of a key's updates learns from the disk key filter whether the key is
// new: a key met again later in the step, or in a later step, is not.
TEST_F(PersistenceServiceTest, AStepsRunsOfNewKeysAreKnownAbsentOnlyTheFirstTime) {
  ASSERT_TRUE(svc_->DiskKeyFilterArmedForTesting());
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::FieldSet("a", "f", "1"));
    svc_->Write(Field::MainValue("a", "meta"));
    svc_->Write(Field::MainValue("b", "1"));
    svc_->Write(Field::MainValue("a", "2"));
    svc_->Write(Field::MainValue("c", "1"));
  }
  svc_->Write(Field::MainValue("b", "2"));
  svc_->DrainPendingWrites(false);
  const std::vector<std::pair<std::string, bool>> want = {{"a", true},  {"a", true}, {"b", true},
                                                          {"a", false}, {"c", true}, {"b", false}};
  EXPECT_EQ(KnownAbsentSince(0), want);
}

// A key known to be missing from the disk (the missing-keys cache: a load found nothing, or its
// last queued update deletes it) is new to the store at its next main value, whatever the disk key
// filter says: that update alone is known absent, in a step of one update or of several, and the
// store's key count stays right. A key the cache does not hold is not.
TEST_F(PersistenceServiceTest, AMainValueOfAKeyKnownMissingIsKnownAbsent) {
  svc_->Write(Field::MainValue("here", "1"));
  svc_->Write(Field::MainValue("kept", "1"));
  svc_->DrainPendingWrites(false);
  // Disarmed, the filter says "may be on disk" of every key.
  svc_->DatabaseForTesting();
  ASSERT_FALSE(svc_->DiskKeyFilterArmedForTesting());
  svc_->AddMissingKey("gone");
  svc_->AddMissingKey("twice");
  svc_->Write(Field::KeyDelete("here"));
  svc_->AddMissingKey("here");
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::FieldSet("twice", "f", "1"));
    svc_->Write(Field::MainValue("twice", "1"));
    svc_->Write(Field::MainValue("twice", "2"));
    svc_->Write(Field::MainValue("gone", "1"));
  }
  svc_->Write(Field::MainValue("here", "2"));
  svc_->Write(Field::MainValue("kept", "2"));
  svc_->Write(Field::MainValue("new", "1"));
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(svc_->MissingKeysCount(), 0u);
  EXPECT_EQ(svc_->View()->Size(), 5) << "here, kept, twice, gone, new";
  const std::vector<std::pair<std::string, bool>> want = {
      {"here", false}, {"twice", false}, {"twice", true}, {"twice", false},
      {"gone", true},  {"here", true},   {"kept", false}, {"new", false}};
  EXPECT_EQ(KnownAbsentSince(2), want);
}

// A key's internal companion written in a step that ends with the key's own update takes no mark:
// the key's mark, of the step's last sequence, covers it. Written anywhere else (after its key,
// or with another key last) it keeps its own.
TEST_F(PersistenceServiceTest, ACompanionWrittenBeforeItsKeyIsCoveredByTheKeysMark) {
  const std::string s_entries = std::string(disk::InternalKeyPrefix()) + "s";
  const std::string t_entries = std::string(disk::InternalKeyPrefix()) + "t";
  const std::string u_entries = std::string(disk::InternalKeyPrefix()) + "u";
  fail_ = 1;  // holds the batch back for the 250 ms of the first retry
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::MainValue(s_entries, "m"));
    svc_->Write(Field::FieldSet(s_entries, "D1", "v"));
    svc_->Write(Field::FieldSet("s", "AH", "h"));
  }
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::FieldSet("t", "AH", "h"));
    svc_->Write(Field::FieldSet(t_entries, "D1", "v"));
  }
  {
    store::WriteGroup g(*svc_);
    svc_->Write(Field::FieldSet(u_entries, "D1", "v"));
    svc_->Write(Field::FieldSet("u", "AH", "h"));
    svc_->Write(Field::FieldSet("us", "AH", "h"));  // ends with another key
  }
  EXPECT_FALSE(svc_->IsDirty(s_entries));
  auto s = svc_->IsDirty("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sequence, 3u);
  auto t = svc_->IsDirty(t_entries);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sequence, 5u);
  auto u = svc_->IsDirty(u_entries);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->sequence, 6u);
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->IsDirty("s"));
  EXPECT_EQ(*svc_->LoadField(s_entries, "D1"), std::optional<std::string>("v"));
}

// Many writers at once: the handler sees the updates in sequence order, the update queue keeps
// each of them in that order, and every key ends with its last update.
TEST_F(PersistenceServiceTest, ConcurrentWritersKeepOneOrder) {
  auto reader = svc_->RegisterQueueReader(0);
  constexpr int kThreads = 8, kEach = 3000;
  std::vector<std::thread> writers;
  std::vector<uint64_t> last_hot(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        svc_->Write(Field::MainValue("own" + std::to_string(t), v));
        if (i % 3 == 0) svc_->Write(Field::FieldSet("hash", v, "x"));
        last_hot[t] = svc_->Write(Field::MainValue("hot", v));
        if (i % 500 == 0) svc_->DrainPendingWrites(false);
      }
    });
  }
  for (auto& w : writers) w.join();
  svc_->DrainPendingWrites(true);
  const uint64_t total = svc_->EnqueueSequence();
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * (2 * kEach + kEach / 3));
  EXPECT_EQ(svc_->WriteSequence(), total);
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    ASSERT_EQ(recorder_->seen.size(), total);
    for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(recorder_->seen[i].seq, i + 1);
  }
  ExpectQueuedInOrderWithOwnKeysLast(total, kThreads, kEach);
  if (HasFatalFailure()) return;
  const int winner =
      static_cast<int>(std::max_element(last_hot.begin(), last_hot.end()) - last_hot.begin());
  EXPECT_EQ((*svc_->Load("hot"))->value, std::to_string(winner) + ":" + std::to_string(kEach - 1));
  EXPECT_EQ(svc_->Metrics().entryCount.load(), kThreads + 1) << "fields count no key";
  svc_->UnregisterQueueReader(reader);
}

// A group (a multi-key command) joins the queue as one step: its updates get consecutive
// sequences in the order written, whatever other writers do meanwhile, and their dirty marks.
TEST_F(PersistenceServiceTest, AGroupOfUpdatesIsOneStep) {
  constexpr int kThreads = 4, kGroups = 500, kEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int g = 0; g < kGroups; ++g) {
        store::WriteGroup group(*svc_);
        for (int i = 0; i < kEach; ++i) {
          std::string k = "t" + std::to_string(t) + ":" + std::to_string(i);
          EXPECT_EQ(svc_->Write(Field::MainValue(k, std::to_string(g))), 0u);
          if (i == kEach - 1) {
            store::WriteGroup nested(*svc_);  // joins the outer group
            svc_->Write(Field::KeyDelete("t" + std::to_string(t) + ":0"));
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const uint64_t total = svc_->EnqueueSequence();
  ASSERT_EQ(total, static_cast<uint64_t>(kThreads) * kGroups * (kEach + 1));
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    ASSERT_EQ(recorder_->seen.size(), total);
    for (uint64_t start = 0; start < total; start += kEach + 1) {
      const std::string owner = recorder_->seen[start].key.substr(0, 2);
      for (int i = 0; i <= kEach; ++i) {
        const Field& f = recorder_->seen[start + i];
        ASSERT_EQ(f.seq, start + i + 1);
        ASSERT_EQ(f.key, owner + ":" + std::to_string(i == kEach ? 0 : i)) << "one group's run";
      }
    }
  }
  svc_->DrainPendingWrites(true);
  EXPECT_FALSE(svc_->Load("t0:0")->has_value()) << "the group's last update wins";
  EXPECT_EQ((*svc_->Load("t3:9"))->value, std::to_string(kGroups - 1));
  // The dirty mark of a grouped update is there once the group ends; the writer's own question
  // about a key it staged queues what the group staged first.
  fail_ = 1;
  {
    store::WriteGroup group(*svc_);
    svc_->Write(Field::MainValue("late", "v"));
    EXPECT_FALSE(svc_->IsDirty("other")) << "a key the group did not write leaves it staged";
    EXPECT_EQ(svc_->EnqueueSequence(), total);
    auto d = svc_->IsDirty("late");
    ASSERT_TRUE(d.has_value()) << "the writer sees its own staged update";
    EXPECT_EQ(d->sequence, total + 1);
  }
  auto d = svc_->IsDirty("late");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sequence, total + 1);
}

// A batch of the loop never ends inside a group: the loop takes a long queue at once, and the
// cut after kBatchUpdates updates would fall inside the group queued last.
TEST_F(PersistenceServiceTest, ABatchNeverEndsInsideAGroup) {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> batches;  // first and last sequence
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  on_apply_ = [&](const std::vector<Field>& b) {
    {
      std::lock_guard<std::mutex> l(mu);
      batches.emplace_back(b.front().seq, b.back().seq);
    }
    held.wait();  // the first batch waits while the test queues the rest behind it
  };
  svc_->Write(Field::MainValue("gate", "v"));
  while (true) {
    std::lock_guard<std::mutex> l(mu);
    if (!batches.empty()) break;
  }
  for (size_t i = 0; i + 2 < kBatchUpdates; ++i) {
    svc_->Write(Field::MainValue("k" + std::to_string(i % 100), "v"));
  }
  const uint64_t first = svc_->EnqueueSequence() + 1;
  {
    store::WriteGroup group(*svc_);
    svc_->Write(Field::MainValue("h", "hash"));
    svc_->Write(Field::FieldSet("h", "f", "v"));
    svc_->Write(Field::FieldSet("idx", "C1", "queue item"));
    svc_->Write(Field::FieldSet("idx", "AD", "1"));
  }
  const uint64_t last = svc_->EnqueueSequence();
  ASSERT_EQ(last, first + 3);
  hold.set_value();
  svc_->DrainPendingWrites(false);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::make_pair(uint64_t{1}, uint64_t{1}));
  for (const auto& [from, to] : batches) {
    EXPECT_FALSE(from > first && from <= last) << "a batch starts inside the group at " << from;
    EXPECT_FALSE(to >= first && to < last) << "a batch ends inside the group at " << to;
  }
  EXPECT_EQ(batches.back().second, last);
}

// A search index file's page reaches the disk store with its size record, and the file leaves
// it whole: each write, and each deletion of its pages, is one step, the size record last.
// Written or deleted one by one, a crash between them left pages that no size record named and
// nothing ever removed.
TEST_F(PersistenceServiceTest, AnIndexFilesWritesAndDeletionsAreOneStepEndingWithItsSizeRecord) {
  store::SearchStorage storage(
      "idx",
      [] {
        return std::string(
            "\x0e"
            "header");
      },
      svc_.get(), nullptr);
  // A page written outside a command: the storage key's main value, the page, the size record.
  const uint64_t written =
      storage.Write("seg.idx", 9, 0, std::make_shared<const std::string>("page-zero"));
  EXPECT_EQ(written, 3u) << "the step's sequence is its last update's";
  // Inside a command's group the sequence comes later, through WhenSequenced.
  uint64_t later = 0;
  ASSERT_TRUE(svc_->BeginGroup());
  EXPECT_EQ(storage.Write("seg.idx", 18, 1, std::make_shared<const std::string>("page-one")),
            shared::directory::kPendingSeq);
  storage.WhenSequenced([&](uint64_t s) { later = s; });
  svc_->EndGroup();
  EXPECT_EQ(later, 6u);
  storage.Delete("seg.idx", 3);
  ASSERT_EQ(svc_->EnqueueSequence(), 10u);
  svc_->DrainPendingWrites(false);
  std::lock_guard<std::mutex> l(recorder_->mu);
  ASSERT_EQ(recorder_->seen.size(), 10u);
  const std::string page_key = store::SearchStorageKey("idx");
  for (size_t i = 0; i < 10; ++i) {
    const Field& f = recorder_->seen[i];
    const bool step_end = i == 2 || i == 5 || i == 9;
    EXPECT_EQ(f.grouped_with_next, !step_end) << "one step each: update " << i;
    EXPECT_EQ(f.key, step_end ? std::string("idx") : page_key) << i;
    if (step_end) {
      EXPECT_EQ(f.field, std::optional<std::string>("AAseg.idx")) << i;
    }
    EXPECT_EQ(f.value.has_value(), i < 6) << "the deletion's updates carry no value: " << i;
  }
}

// The loop cuts its batches at the store's own bound when the store names one, else at
// kBatchUpdates: a long queue taken at once goes to the store in batches of that size.
TEST_F(PersistenceServiceTest, BatchesAreCutAtTheStoresBound) {
  for (size_t bound : {size_t{0}, kBatchUpdates + kBatchUpdates / 2}) {
    SCOPED_TRACE(bound);
    flaky_->batch_updates = bound;
    std::mutex mu;
    std::vector<size_t> sizes;
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    on_apply_ = [&](const std::vector<Field>& b) {
      bool first;
      {
        std::lock_guard<std::mutex> l(mu);
        first = sizes.empty();
        sizes.push_back(b.size());
      }
      if (first) held.wait();  // the queue fills behind the first batch
    };
    svc_->Write(Field::MainValue("gate", "v"));
    while (true) {
      std::lock_guard<std::mutex> l(mu);
      if (!sizes.empty()) break;
    }
    const size_t queued = kBatchUpdates + kBatchUpdates / 4;
    uint64_t last = 0;
    for (size_t i = 0; i < queued; ++i) {
      last = svc_->Write(Field::MainValue("b" + std::to_string(i), std::to_string(bound)));
    }
    hold.set_value();
    ASSERT_TRUE(svc_->AwaitWritten(last, 30s));
    svc_->DrainPendingWrites(false);
    std::lock_guard<std::mutex> l(mu);
    const std::vector<size_t> want =
        bound == 0 ? std::vector<size_t>{1, kBatchUpdates, queued - kBatchUpdates}
                   : std::vector<size_t>{1, queued};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ((*svc_->Load("b" + std::to_string(queued - 1)))->value, std::to_string(bound));
    on_apply_ = nullptr;
  }
}

// The idle loop asks the store to give back its memory once after each burst, when it has stayed
// idle a while, and never for writes that come one at a time: a store in memory flushes its
// memtables then, and a flush at every idle moment would write a table for every few writes.
TEST_F(PersistenceServiceTest, TheStoreGivesBackItsMemoryOnceABurstIsOver) {
  for (int i = 0; i < 20; ++i) {
    const uint64_t seq = svc_->Write(Field::MainValue("one", std::to_string(i)));
    ASSERT_TRUE(svc_->AwaitWritten(seq, 10s));
    std::this_thread::sleep_for(20ms);  // the loop falls idle and looks again
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flaky_->released.load(), 0) << "no burst, nothing to give back";
  uint64_t last = 0;
  for (int i = 0; i < 5000; ++i) last = svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  ASSERT_TRUE(svc_->AwaitWritten(last, 10s));
  EXPECT_TRUE(base::testing::Eventually([&] { return flaky_->released.load() != 0; }, 20s));
  EXPECT_EQ(flaky_->released.load(), 1) << "given back once the loop stayed idle after the burst";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(flaky_->released.load(), 1);
  EXPECT_EQ((*svc_->Load("k4999"))->value, "v");
}

// While writers outrun the store, the loop takes the queue's full chunks, each a batch, and
// leaves the one being filled to fill up: what is queued while it writes them joins that chunk,
// instead of the chunk going to the store half full and the rest after it.
TEST_F(PersistenceServiceTest, AChunkBeingFilledWaitsForTheNextTake) {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::promise<void> first, second;
  std::shared_future<void> first_held = first.get_future().share();
  std::shared_future<void> second_held = second.get_future().share();
  std::atomic<bool> in_second{false};
  on_apply_ = [&](const std::vector<Field>& b) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu);
      sizes.push_back(b.size());
      n = sizes.size();
    }
    if (n == 1) first_held.wait();  // the queue fills behind the first batch
    if (n == 3) {                   // the second full chunk
      in_second = true;
      second_held.wait();
    }
  };
  svc_->Write(Field::MainValue("gate", "v"));
  EXPECT_TRUE(base::testing::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !sizes.empty();
  }));
  // Two full chunks and half of a third.
  for (size_t i = 0; i < 2 * kBatchUpdates + kBatchUpdates / 2; ++i) {
    svc_->Write(Field::MainValue("b" + std::to_string(i), "1"));
  }
  first.set_value();
  EXPECT_TRUE(base::testing::Eventually([&] { return in_second.load(); }, 30s));
  uint64_t last = 0;
  for (size_t i = 0; i < kBatchUpdates / 2; ++i) {
    last = svc_->Write(Field::MainValue("c" + std::to_string(i), "2"));
  }
  second.set_value();
  ASSERT_TRUE(svc_->AwaitWritten(last, 30s));
  svc_->DrainPendingWrites(false);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sizes, (std::vector<size_t>{1, kBatchUpdates, kBatchUpdates, kBatchUpdates}));
  }
  on_apply_ = nullptr;
  EXPECT_EQ((*svc_->Load("b" + std::to_string(2 * kBatchUpdates)))->value, "1");
  EXPECT_EQ((*svc_->Load("c" + std::to_string(kBatchUpdates / 2 - 1)))->value, "2");
}

// A group queues what it staged as soon as its writer depends on the queue: a task or a drain,
// a wait for a sequence, or a question about a key it wrote; WhenSequenced learns the sequence
// of the step. A group as large as a batch goes on in a new step.
TEST_F(PersistenceServiceTest, AGroupIsQueuedBeforeItsWriterDependsOnTheQueue) {
  std::vector<uint64_t> told;
  {
    store::WriteGroup group(*svc_);
    EXPECT_EQ(svc_->Write(Field::MainValue("a", "1")), 0u);
    EXPECT_EQ(svc_->Write(Field::MainValue("b", "2")), 0u);
    EXPECT_TRUE(svc_->WhenSequenced([&](uint64_t s) { told.push_back(s); }));
    EXPECT_EQ(svc_->EnqueueSequence(), 0u);
    svc_->DrainPendingWrites(false);
    EXPECT_EQ(told, std::vector<uint64_t>{2});
    EXPECT_EQ(svc_->WriteSequence(), 2u) << "the drain waited for the staged updates";
    EXPECT_EQ((*svc_->Load("b"))->value, "2");

    EXPECT_EQ(svc_->Write(Field::MainValue("c", "3")), 0u);
    EXPECT_TRUE(svc_->WhenSequenced([&](uint64_t s) { told.push_back(s); }));
    EXPECT_TRUE(svc_->AwaitWritten(3, 10s)) << "a wait queues what it waits for";
    EXPECT_EQ(told, (std::vector<uint64_t>{2, 3}));

    EXPECT_EQ(svc_->Write(Field::MainValue("d", "4")), 0u);
    EXPECT_TRUE(svc_->WhenSequenced([&](uint64_t s) { told.push_back(s); }));
  }
  EXPECT_EQ(told, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_FALSE(svc_->WhenSequenced([](uint64_t) {})) << "outside a group";

  {
    store::WriteGroup group(*svc_);
    for (size_t i = 0; i < kBatchUpdates + 1; ++i) {
      svc_->Write(Field::MainValue("big" + std::to_string(i), "v"));
    }
    EXPECT_EQ(svc_->EnqueueSequence(), 4 + kBatchUpdates) << "a full batch went on its own";
  }
  EXPECT_EQ(svc_->EnqueueSequence(), 5 + kBatchUpdates);
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    const auto& seen = recorder_->seen;
    ASSERT_EQ(seen.size(), 5 + kBatchUpdates);
    EXPECT_FALSE(seen[3 + kBatchUpdates].grouped_with_next) << "the first step ends there";
    EXPECT_TRUE(seen[2 + kBatchUpdates].grouped_with_next);
  }
}

// A group larger than a batch is queued in several steps, and other writers' steps fall between
// them; the store still gets the whole group in one batch (a crash keeps all of it or none),
// with or without deferred queueing (a transaction's).
TEST_F(PersistenceServiceTest, AGroupLargerThanABatchReachesTheStoreInOneBatch) {
  constexpr size_t kGroup = 3 * kBatchUpdates;
  // A loaded machine (or a sanitizer) may pause the group's writer for longer than the loop
  // holds a group that stopped growing.
  PersistenceService::SetOpenGroupHoldForTesting(std::chrono::seconds(30));
  base::ScopeGuard reset([] { PersistenceService::SetOpenGroupHoldForTesting(250ms); });
  std::mutex mu;
  std::vector<size_t> group_batches;  // the group's updates in each batch holding some
  int cut_inside_a_step = 0;
  on_apply_ = [&](const std::vector<Field>& batch) {
    const size_t mine = std::count_if(batch.begin(), batch.end(),
                                      [](const Field& f) { return f.key.starts_with("g"); });
    std::lock_guard<std::mutex> l(mu);
    if (mine != 0) group_batches.push_back(mine);
    if (!batch.empty() && batch.back().grouped_with_next) ++cut_inside_a_step;
  };
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    {
      std::lock_guard<std::mutex> l(mu);
      group_batches.clear();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> others{0};
    std::thread other([&] {
      for (int i = 0; !stop.load(); ++i) {
        svc_->Write(Field::MainValue("o" + std::to_string(i % 1000), "v"));
        others.fetch_add(1);
        if (i % 16 == 15) std::this_thread::sleep_for(50us);
      }
    });
    while (others.load() < 100) std::this_thread::yield();
    {
      store::WriteGroup group(*svc_);
      std::optional<DeferredQueueing> dq;
      if (deferred) dq.emplace(*svc_);
      for (size_t i = 0; i < kGroup; ++i) {
        svc_->Write(Field::MainValue("g" + std::to_string(i), "v"));
        // Room for the other writer's steps between the group's.
        if (i % (kBatchUpdates / 2) == 0) std::this_thread::sleep_for(1ms);
      }
    }
    const int before_end = others.load();
    while (others.load() < before_end + 100) std::this_thread::yield();
    stop = true;
    other.join();
    svc_->DrainPendingWrites(false);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(group_batches, std::vector<size_t>{kGroup});
    EXPECT_EQ(cut_inside_a_step, 0);
  }
  EXPECT_EQ((*svc_->Load("g" + std::to_string(kGroup - 1)))->value, "v");
}

// A writer inside a group queued in several steps may wait for the loop (a write of its own
// earlier step, a drain, a task, a read of its key's mark): the loop writes what the group
// queued so far and the wait returns.
TEST_F(PersistenceServiceTest, AWriterInsideALargeGroupMayWaitForTheLoop) {
  store::WriteGroup group(*svc_);
  size_t n = 0;
  auto write_more = [&] {
    for (const size_t end = n + kBatchUpdates + 10; n < end; ++n) {
      svc_->Write(Field::MainValue("w" + std::to_string(n), "v"));
    }
  };
  write_more();
  ASSERT_NE(svc_->EnqueueSequence(), 0u) << "the group went on in a new step";
  EXPECT_TRUE(svc_->AwaitWritten(svc_->EnqueueSequence(), 10s));
  write_more();
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(svc_->WriteSequence(), n) << "the drain waited for what the group staged";
  write_more();
  std::promise<void> ran;
  svc_->RunTask([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  write_more();
  EXPECT_EQ((*svc_->Load("w" + std::to_string(n - 1)))->value, "v");
  // Another thread's drain while the group is open returns too.
  write_more();
  std::thread([&] { svc_->DrainPendingWrites(false); }).join();
}

// Writers under deferred queueing number their steps under their keys' locks and queue them
// afterwards, in whatever order they get there (some late, some with big steps that wrap the
// ring of waiting slots, some with several steps in one scope, queued together, or first when
// the thread waits for the queue inside the scope): the update handler, the queue and the disk
// still get every update once, in sequence order, and every step whole.
// A writer that finds the queue's lock held leaves its update to the holder only when that
// holder is another writer moving updates into the queue: behind the loop (which takes the
// queue as fast as it fills here) it waits its turn. So once every writer has returned, the
// update handler has seen every update, in order, with nothing left for the loop to move.
TEST_F(PersistenceServiceTest, EveryUpdateIsQueuedOnceItsWritersReturn) {
  // Short rounds: the loop holds the lock most often as it wakes for a burst and falls idle.
  constexpr int kThreads = 4, kEach = 500;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const bool deferred = i % 2 == 0;
          if (deferred) svc_->BeginDeferredQueueing();
          {
            store::WriteGroup group(*svc_);
            svc_->Write(Field::MainValue("k" + std::to_string(t), std::to_string(i)));
            if (i % 3 == 0) svc_->Write(Field::FieldSet("h", std::to_string(t), "x"));
          }
          if (deferred) svc_->EndDeferredQueueing();
        }
      });
    }
    for (auto& w : writers) w.join();
    const uint64_t total = svc_->EnqueueSequence();
    {
      std::lock_guard<std::mutex> l(recorder_->mu);
      ASSERT_EQ(recorder_->seen.size(), total) << "round " << round;
      for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(recorder_->seen[i].seq, i + 1);
    }
  }
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(svc_->WriteSequence(), svc_->EnqueueSequence());
}

TEST_F(PersistenceServiceTest, StepsQueuedAfterTheirLocksKeepSequenceOrder) {
  auto reader = svc_->RegisterQueueReader(0);
  constexpr int kThreads = 8, kEach = 1500;
  std::vector<std::thread> writers;
  std::atomic<uint64_t> big_steps{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        const bool deferred = (i + t) % 4 != 0;
        if (deferred) svc_->BeginDeferredQueueing();
        const int steps = deferred && i % 5 == 1 ? 3 : 1;
        for (int step = 0; step < steps; ++step) {
          store::WriteGroup group(*svc_);
          svc_->Write(Field::MainValue("own" + std::to_string(t), v));
          // Now and then a step longer than the ring.
          const int fields = i % 500 == 7 ? 10000 : i % 3;
          for (int f = 0; f < fields; ++f) {
            svc_->Write(Field::FieldSet("h" + std::to_string(t), std::to_string(f), v));
          }
          if (fields > 1000) big_steps.fetch_add(1);
        }
        // A wait for the queue inside the scope counts the thread's own waiting steps.
        if (steps > 1 && i % 100 == 1) svc_->DrainPendingWrites(false);
        // The keys' locks would be let go here; some writers are slow to go on.
        if (i % 97 == 0) std::this_thread::sleep_for(1ms);
        if (i % 13 == 0) std::this_thread::yield();
        if (deferred) svc_->EndDeferredQueueing();
        if (i % 400 == 0) svc_->DrainPendingWrites(false);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_GT(big_steps.load(), 0u);
  svc_->DrainPendingWrites(true);
  const uint64_t total = svc_->EnqueueSequence();
  EXPECT_EQ(svc_->WriteSequence(), total);
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    ASSERT_EQ(recorder_->seen.size(), total);
    for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(recorder_->seen[i].seq, i + 1);
    // A step is one writer's: its updates are consecutive and only its last ends it.
    for (uint64_t i = 0; i + 1 < total; ++i) {
      const Field& a = recorder_->seen[i];
      const Field& b = recorder_->seen[i + 1];
      if (a.grouped_with_next) {
        ASSERT_EQ(a.value, b.value) << "a step was split at " << a.seq;
      }
    }
  }
  ExpectQueuedInOrderWithOwnKeysLast(total, kThreads, kEach);
  if (HasFatalFailure()) return;
  EXPECT_EQ(DirtyCountOnceIdle(), 0u) << "every mark is of a written update";
  svc_->UnregisterQueueReader(reader);
}

// Short updates are copied into ring slots that keep the strings of updates written before, and
// are filled in the writer's own slots that do too: every kind of update, after every other kind
// in the same slot, arrives whole (no field, value or flag of the slot's last update is left
// behind), batch after batch.
// Their sizes run from nothing to past what is copied into a slot's strings (256 bytes), so that
// each slot carries updates both ways in turn (copied, and moved in); a writer's hint that the
// key's main value is stored arrives with its update.
TEST_F(PersistenceServiceTest, UpdatesCopiedIntoReusedSlotsArriveWhole) {
  auto make = [](int i) {
    const std::string key = "key:" + std::to_string(i % 1000) + std::string(i % 7, 'k');
    switch (i % 5) {
      case 0: {
        Field f = Field::MainValue(key, "value " + std::string(i % 300, 'v'));
        f.known_stored = i % 4 == 0;
        return f;
      }
      case 1:
        return Field::FieldSet(key, "field " + std::to_string(i) + std::string(i % 130, 'f'), "");
      case 2:
        return Field::FieldDelete(key, "");
      case 3:
        return Field::KeyDelete(key);
      default:
        return Field::MainValue(key, "");
    }
  };
  constexpr int kUpdates = 40000;
  for (int i = 0; i < kUpdates; ++i) {
    {
      DeferredQueueing deferred(*svc_);
      store::WriteGroup group(*svc_);
      Field want = make(i);
      // Filled in place in the thread's staged slot (two in three), or in a recycled update.
      if (i % 3 != 0) {
        Field* u = svc_->Staged();
        ASSERT_NE(u, nullptr);
        u->key = want.key;
        u->field = want.field;
        u->value = want.value;
        u->known_stored = want.known_stored;
        svc_->WriteStaged();
      } else {
        Field u = svc_->Recycled();
        u.key = want.key;
        u.field = want.field;
        u.value = want.value;
        u.known_stored = want.known_stored;
        svc_->Write(std::move(u));
      }
    }
    if (i % 9000 == 0) svc_->DrainPendingWrites(false);
  }
  svc_->DrainPendingWrites(true);
  std::lock_guard<std::mutex> l(recorder_->mu);
  ASSERT_EQ(recorder_->seen.size(), static_cast<size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) {
    const Field& got = recorder_->seen[i];
    const Field want = make(i);
    ASSERT_EQ(got.seq, static_cast<uint64_t>(i + 1));
    ASSERT_EQ(got.key, want.key) << i;
    ASSERT_EQ(got.field, want.field) << i;
    ASSERT_EQ(got.value, want.value) << i;
    ASSERT_EQ(got.known_stored, want.known_stored) << i;
    ASSERT_FALSE(got.grouped_with_next) << i;
  }
}

// Large written batches go back to the slots whole, long strings among them: the updates copied
// into those slots afterwards arrive whole, and the store ends at each key's last value.
TEST_F(PersistenceServiceTest, SlotsReusingWholeWrittenBatchesKeepEveryLaterUpdateWhole) {
  auto make = [](int round, int i) {
    // One update in seven holds a value longer than the slots keep room for.
    const std::string value = std::to_string(round) + ":" + std::to_string(i) +
                              std::string(i % 7 == 0 ? 2000 : i % 30, 'v');
    return Field::MainValue("key:" + std::to_string(i) + std::string(i % 5, 'k'), value);
  };
  constexpr int kRounds = 5;
  constexpr int kEach = 6000;
  for (int round = 0; round < kRounds; ++round) {
    // The loop is held on a first batch while the round queues behind it: the round is
    // written as large batches, which the next rounds' copies reuse.
    std::promise<void> hold = HoldLoop(std::to_string(round));
    for (int i = 0; i < kEach; ++i) {
      DeferredQueueing deferred(*svc_);
      store::WriteGroup group(*svc_);
      const Field want = make(round, i);
      Field* u = svc_->Staged();
      ASSERT_NE(u, nullptr);
      u->key = want.key;
      u->value = want.value;
      svc_->WriteStaged();
    }
    hold.set_value();
    svc_->DrainPendingWrites(false);
    on_apply_ = nullptr;
  }
  svc_->DrainPendingWrites(true);
  {
    std::lock_guard<std::mutex> l(recorder_->mu);
    ASSERT_EQ(recorder_->seen.size(), static_cast<size_t>(kRounds * (kEach + 1)));
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kEach; ++i) {
        const Field& got = recorder_->seen[round * (kEach + 1) + 1 + i];
        const Field want = make(round, i);
        ASSERT_EQ(got.key, want.key) << round << " " << i;
        ASSERT_EQ(got.value, want.value) << round << " " << i;
      }
    }
  }
  for (int i = 0; i < kEach; i += 13) {
    auto r = svc_->Load(make(kRounds - 1, i).key);
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
    EXPECT_EQ((*r)->value, make(kRounds - 1, i).value) << i;
  }
}

// Within one scope of deferred queueing, steps numbered earlier go first while a later group
// has updates staged: past the bound of waiting updates, on a read of a staged key, and before
// an update numbered elsewhere. The staged updates, filled in place or written whole, keep
// their own contents and come after the earlier steps, each step whole.
TEST_F(PersistenceServiceTest, StagedUpdatesKeepTheirOwnContentsWhenEarlierStepsGoFirst) {
  std::vector<Field> want;
  auto stage = [&](const std::string& tag, int n) {
    for (int i = 0; i < n; ++i) {
      Field f = i % 4 == 3 ? Field::MainValue(tag, tag + std::to_string(i))
                           : Field::FieldSet(tag, std::to_string(i), tag);
      want.push_back(f);
      if (i % 2 == 0) {
        Field* u = svc_->Staged();
        ASSERT_NE(u, nullptr);
        u->key = f.key;
        u->field = f.field;
        u->value = f.value;
        svc_->WriteStaged();
      } else {
        svc_->Write(std::move(f));
      }
    }
  };
  {
    DeferredQueueing deferred(*svc_);
    {
      store::WriteGroup group(*svc_);
      stage("a", 400);
    }
    {
      // Past the bound: "a" goes first at the end of this group.
      store::WriteGroup group(*svc_);
      stage("b", 200);
    }
    {
      store::WriteGroup group(*svc_);
      stage("c", 30);
      // A read of a staged key: "b" goes first, then "c" is numbered on its own.
      EXPECT_TRUE(svc_->IsDirty("c").has_value());
      stage("d", 5);
    }
    {
      store::WriteGroup group(*svc_);
      stage("e", 3);
      // An update numbered elsewhere follows what the thread staged and numbered.
      Field numbered = Field::MainValue("f", "f");
      numbered.seq = svc_->EnqueueSequence() + 3 + 1;
      want.push_back(numbered);
      svc_->Write(std::move(numbered));
    }
  }
  svc_->DrainPendingWrites(true);
  std::lock_guard<std::mutex> l(recorder_->mu);
  ASSERT_EQ(recorder_->seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Field& got = recorder_->seen[i];
    ASSERT_EQ(got.seq, i + 1) << i;
    ASSERT_EQ(got.key, want[i].key) << i;
    ASSERT_EQ(got.field, want[i].field) << i;
    ASSERT_EQ(got.value, want[i].value) << i;
  }
  // Steps: a, b, c, d, e and f, each ending at its last update.
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    const bool ends = recorder_->seen[i].key != recorder_->seen[i + 1].key;
    EXPECT_EQ(recorder_->seen[i].grouped_with_next, !ends) << i;
  }
}

// In a pipelined batch that allows it, each request's step takes its ring slots as its scope
// ends and joins the queue with the batch's other steps later: when a request that may not wait
// comes, when the thread waits for a write or submits a task, or when the batch ends. Meanwhile
// its marks count, nothing waits for the thread (another writer's step moves them on, and so
// does another thread's wait for their sequence), and queue order stays sequence order.
TEST_F(PersistenceServiceTest, StepsLeftToTheirBatchJoinTheQueueBeforeAnythingWaitsForThem) {
  using shared::sync::DeferredHandOff;
  auto write = [&](const std::string& key) {
    DeferredQueueing deferred(*svc_);
    store::WriteGroup group(*svc_);
    svc_->Write(Field::MainValue(key, "v"));
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> l(recorder_->mu);
    std::vector<std::string> keys;
    for (const Field& f : recorder_->seen) keys.push_back(f.key);
    return keys;
  };
  using Keys = std::vector<std::string>;
  {
    DeferredHandOff::Batch batch;
    batch.Allow(true);
    write("a");
    write("b");
    EXPECT_EQ(svc_->EnqueueSequence(), 2u);
    EXPECT_TRUE(svc_->IsDirty("a").has_value());
    EXPECT_TRUE(DeferredHandOff::Pending());
    EXPECT_EQ(seen(), Keys{});
    // A request that may not leave its hand-off: the ones before it join first.
    batch.Allow(false);
    EXPECT_FALSE(DeferredHandOff::Pending());
    EXPECT_EQ(seen(), (Keys{"a", "b"}));
    write("c");  // not left: queued at once
    EXPECT_EQ(seen(), (Keys{"a", "b", "c"}));

    batch.Allow(true);
    write("d");
    // Another writer's step comes after it and takes it along.
    std::thread([&] { write("e"); }).join();
    EXPECT_EQ(seen(), (Keys{"a", "b", "c", "d", "e"}));

    write("f");
    // Another thread waiting for the step's write moves it on itself.
    const uint64_t f_seq = svc_->EnqueueSequence();
    bool written = false;
    std::thread([&] { written = svc_->AwaitWritten(f_seq, 10s); }).join();
    EXPECT_TRUE(written);
    EXPECT_EQ(seen().back(), "f");

    // The thread's own wait for a write, and its task.
    write("g");
    EXPECT_TRUE(svc_->AwaitWritten(svc_->EnqueueSequence(), 10s));
    EXPECT_EQ(seen().back(), "g");
    write("h");
    svc_->DrainPendingWrites(false);
    EXPECT_EQ(seen().back(), "h");

    write("i");
    EXPECT_EQ(seen().back(), "h");
  }
  // The batch's end.
  EXPECT_FALSE(DeferredHandOff::Pending());
  EXPECT_EQ(seen(), (Keys{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));

  // A step numbered in a batch and filled after a later writer's step (whose drain stopped at
  // it): that one is not left waiting for the batch.
  std::promise<void> numbered, behind;
  std::thread batcher([&] {
    DeferredHandOff::Batch batch;
    batch.Allow(true);
    {
      DeferredQueueing deferred(*svc_);
      {
        store::WriteGroup group(*svc_);
        svc_->Write(Field::MainValue("j", "v"));
      }
      numbered.set_value();
      behind.get_future().wait();
    }
    EXPECT_EQ(seen().back(), "k");
  });
  numbered.get_future().wait();
  write("k");
  EXPECT_EQ(seen().back(), "i");
  behind.set_value();
  batcher.join();
  const Keys all = seen();
  EXPECT_EQ(all, (Keys{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
  std::lock_guard<std::mutex> l(recorder_->mu);
  for (size_t i = 0; i < recorder_->seen.size(); ++i) EXPECT_EQ(recorder_->seen[i].seq, i + 1);
}

// The write admission's reading of the last sequence: the thread's own last step while its
// batch still holds steps it numbered (short only by what others numbered since), else the
// counter, however recently the thread wrote.
TEST_F(PersistenceServiceTest, ARecentSequenceIsTheThreadsOwnOnlyWhileItsBatchHoldsItsSteps) {
  using shared::sync::DeferredHandOff;
  auto write = [&](const std::string& key) {
    DeferredQueueing deferred(*svc_);
    store::WriteGroup group(*svc_);
    svc_->Write(Field::MainValue(key, "v"));
  };
  auto elsewhere = [&](const std::string& key) { std::thread([&] { write(key); }).join(); };
  write("a");
  elsewhere("b");
  EXPECT_EQ(svc_->RecentEnqueueSequence(), 2u);
  {
    DeferredHandOff::Batch batch;
    batch.Allow(true);
    EXPECT_EQ(svc_->RecentEnqueueSequence(), 2u);
    write("c");
    ASSERT_TRUE(DeferredHandOff::Pending());
    elsewhere("d");
    EXPECT_EQ(svc_->EnqueueSequence(), 4u);
    EXPECT_EQ(svc_->RecentEnqueueSequence(), 3u);
    // The batch's steps join the queue: from then on the counter.
    batch.Allow(false);
    EXPECT_EQ(svc_->RecentEnqueueSequence(), 4u);
    batch.Allow(true);
    write("e");
    EXPECT_EQ(svc_->RecentEnqueueSequence(), 5u);
  }
  elsewhere("f");
  EXPECT_EQ(svc_->RecentEnqueueSequence(), 6u);
  // A batch that numbered nothing itself.
  DeferredHandOff::Batch batch;
  batch.Allow(true);
  elsewhere("g");
  EXPECT_EQ(svc_->RecentEnqueueSequence(), 7u);
}

// A step numbered under its keys' locks and not queued yet: whoever comes next to its keys sees
// their dirty marks (a load from disk waits for the write), and a task or a reset submitted
// meanwhile joins the queue behind it.
TEST_F(PersistenceServiceTest, AStepNumberedButNotQueuedYetCountsForReadersTasksAndResets) {
  svc_->Write(Field::MainValue("k", "old"));
  svc_->Write(Field::MainValue("gone", "old"));
  svc_->DrainPendingWrites(false);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "drain");
    std::promise<uint64_t> numbered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
      svc_->BeginDeferredQueueing();
      {
        store::WriteGroup group(*svc_);
        svc_->Write(Field::MainValue("k", "new"));
        svc_->Write(Field::KeyDelete("gone"));
      }
      numbered.set_value(svc_->EnqueueSequence());
      released.wait();
      svc_->EndDeferredQueueing();
    });
    const uint64_t seq = numbered.get_future().get();
    auto k = svc_->IsDirty("k");
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->sequence, seq - 1);
    EXPECT_FALSE(k->deleted);
    auto gone = svc_->IsDirty("gone");
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(gone->deleted);
    EXPECT_FALSE(*svc_->Exists("gone")) << "the queued delete counts before the disk";
    EXPECT_LT(svc_->WriteSequence(), seq);
    auto behind = std::async(std::launch::async, [&] {
      if (reset) return svc_->ResetSeq(seq);
      svc_->DrainPendingWrites(false);
      return base::Status(base::Ok());
    });
    EXPECT_EQ(behind.wait_for(100ms), std::future_status::timeout)
        << "the task waits for the step numbered before it";
    release.set_value();
    EXPECT_TRUE(behind.get().ok());
    writer.join();
    EXPECT_EQ(svc_->WriteSequence(), seq);
    if (reset) {
      EXPECT_FALSE(svc_->Load("k")->has_value()) << "the reset dropped the step with the rest";
      EXPECT_EQ(svc_->Write(Field::MainValue("k", "after")), seq + 1);
      svc_->DrainPendingWrites(false);
      EXPECT_EQ((*svc_->Load("k"))->value, "after");
    } else {
      EXPECT_EQ((*svc_->Load("k"))->value, "new");
      EXPECT_FALSE(svc_->Load("gone")->has_value());
    }
  }
}

// A burst's dirty marks, more than the loop drops as it falls idle, go once it has stayed idle
// for a while; a write after that is marked and dropped again as usual.
TEST_F(PersistenceServiceTest, ABurstsMarksGoOnceTheLoopStaysIdle) {
  for (int i = 0; i < 6000; ++i) svc_->Write(Field::MainValue("b" + std::to_string(i), "v"));
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(DirtyCountOnceIdle(), 0u);
  const uint64_t seq = svc_->Write(Field::MainValue("b1", "w"));
  ASSERT_TRUE(svc_->AwaitWritten(seq, std::chrono::seconds(10)));
  EXPECT_EQ(DirtyCountOnceIdle(), 0u);
  EXPECT_EQ((*svc_->Load("b1"))->value, "w");
}

// The idle loop refreshes the statistics at most once a second, but a write that falls inside
// that second is counted all the same once it has passed, with no further write or drain.
TEST_F(PersistenceServiceTest, TheStatisticsCatchUpWithAWriteJustAfterTheirRefresh) {
  svc_->Write(Field::MainValue("s1", "v"));
  svc_->DrainPendingWrites(true);
  ASSERT_EQ(svc_->Metrics().entryCount.load(), 1);
  const int64_t refreshed = svc_->Metrics().dataSizeUpdateTime.load();
  svc_->Write(Field::MainValue("s2", "v"));
  // A refresh stores the count before its time: a reading between the two sees the new count
  // with the old time, so both are waited for.
  auto caught_up = [&] {
    return svc_->Metrics().entryCount.load() == 2 &&
           svc_->Metrics().dataSizeUpdateTime.load() > refreshed;
  };
  for (int i = 0; i < 500 && !caught_up(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(svc_->Metrics().entryCount.load(), 2);
  EXPECT_GT(svc_->Metrics().dataSizeUpdateTime.load(), refreshed);
}

// A writer held between numbering its step and queueing it (descheduled, on a loaded machine)
// holds back everything numbered after it, but the writers behind it go on until the ring is
// full: 20,000 updates from four threads finish while it is held, and all of them reach the
// queue in sequence order once it goes on.
TEST_F(PersistenceServiceTest, WritersGoOnBehindAStepNumberedButNotQueued) {
  svc_->DrainPendingWrites(false);
  const uint64_t before = svc_->EnqueueSequence();
  std::promise<void> numbered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread held([&] {
    svc_->BeginDeferredQueueing();
    {
      store::WriteGroup group(*svc_);
      svc_->Write(Field::MainValue("held", "v"));
    }
    numbered.set_value();
    released.wait();
    svc_->EndDeferredQueueing();
  });
  numbered.get_future().wait();
  constexpr int kWriters = 4, kEach = 5000;
  auto others = std::async(std::launch::async, [&] {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          svc_->Write(Field::MainValue("w" + std::to_string(w), std::to_string(i)));
        }
      });
    }
    for (auto& t : writers) t.join();
  });
  EXPECT_EQ(others.wait_for(20s), std::future_status::ready)
      << "writers behind a held step stopped before the ring was full";
  EXPECT_EQ(svc_->WriteSequence(), before) << "nothing after the held step is written";
  release.set_value();
  held.join();
  others.wait();
  svc_->DrainPendingWrites(true);
  const uint64_t total = svc_->EnqueueSequence() - before;
  ASSERT_EQ(total, static_cast<uint64_t>(kWriters * kEach + 1));
  EXPECT_EQ(svc_->WriteSequence(), before + total);
  std::lock_guard<std::mutex> l(recorder_->mu);
  const auto& seen = recorder_->seen;
  ASSERT_EQ(seen.size(), before + total);
  EXPECT_EQ(seen[before].key, "held");
  std::vector<int> next(kWriters, 0);
  for (uint64_t i = before; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].seq, i + 1);
    if (i == before) continue;
    const int w = std::stoi(seen[i].key.substr(1));
    ASSERT_EQ(*seen[i].value, std::to_string(next[w]++)) << "writer " << w;
  }
}

TEST_F(PersistenceServiceTest, ARefusedBatchIsRetriedNeverDropped) {
  fail_ = 2;
  uint64_t seq = svc_->Write(Field::MainValue("k", "v"));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(svc_->WriteSequence(), seq) << "not written while the store refuses";
  auto dirty = svc_->IsDirty("k");
  ASSERT_TRUE(dirty.has_value()) << "readers wait for the refused write";
  EXPECT_EQ(dirty->sequence, seq);
  EXPECT_TRUE(svc_->Metrics().writesFailing.load());
  uint64_t later = svc_->Write(Field::MainValue("k2", "v2"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (svc_->WriteSequence() < later && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(svc_->WriteSequence(), later);
  EXPECT_EQ((*svc_->Load("k"))->value, "v") << "the refused batch was written at last";
  EXPECT_EQ((*svc_->Load("k2"))->value, "v2");
  EXPECT_EQ(svc_->Metrics().failedBatchWrites.load(), 2u);
  EXPECT_FALSE(svc_->Metrics().writesFailing.load());
}

// A reader that answers a client waits out a refusal that passes, but not a store that refuses
// every write (a full disk): it gives up with the store's error once the refusals have lasted
// its bound, and the writes stay queued until the store takes them.
TEST_F(PersistenceServiceTest, AwaitPendingWritesGivesUpOnAStoreThatRefusesEveryWrite) {
  fail_ = 1;  // one refusal; the batch is written again after 250 ms
  svc_->Write(Field::MainValue("k", "v"));
  EXPECT_TRUE(svc_->AwaitPendingWrites(false, 2s).ok());
  EXPECT_EQ((*svc_->Load("k"))->value, "v");

  fail_ = 1 << 30;
  const uint64_t seq = svc_->Write(Field::MainValue("k2", "v2"));
  auto start = std::chrono::steady_clock::now();
  base::Status st = svc_->AwaitPendingWrites(false, 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(st.error().Message().find("refused every write"), std::string::npos) << st.error();
  EXPECT_NE(st.error().Message().find("disk full"), std::string::npos) << st.error();
  EXPECT_LT(svc_->WriteSequence(), seq);
  ASSERT_TRUE(svc_->IsDirty("k2").has_value()) << "still queued";

  fail_ = 0;
  svc_->DrainPendingWrites(false);
  EXPECT_EQ((*svc_->Load("k2"))->value, "v2") << "written once the store takes writes";
  EXPECT_TRUE(svc_->AwaitPendingWrites(false, 300ms).ok());
}

// A flush on a store that refuses every write: the wait for the store gives up with its error
// after the bound, and a reset begun while a refused batch is being retried gives that batch up
// (the reset empties the database after it) instead of waiting for the store forever.
TEST_F(PersistenceServiceTest, AResetGivesUpTheBatchAStoreRefuses) {
  EXPECT_TRUE(svc_->AwaitWritesTaken(10ms).ok()) << "a store taking writes: at once";
  fail_ = 1 << 30;
  const uint64_t seq = svc_->Write(Field::MainValue("k", "v"));
  ASSERT_FALSE(svc_->AwaitPendingWrites(false, 50ms).ok());
  base::Status st = svc_->AwaitWritesTaken(100ms);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("refused every write"), std::string::npos) << st.error();
  ASSERT_TRUE(svc_->IsDirty("k").has_value()) << "the wait changed nothing";

  auto reset = std::async(std::launch::async, [&] { return svc_->ResetSeq(seq + 10); });
  const bool ended = reset.wait_for(5s) == std::future_status::ready;
  fail_ = 0;  // lets a reset stuck behind the batch end, so that the test fails, not hangs
  ASSERT_TRUE(ended) << "the reset waited for the refused batch";
  ASSERT_TRUE(reset.get().ok());
  EXPECT_FALSE(svc_->Load("k")->has_value()) << "the refused batch is not written after the reset";
  EXPECT_GE(svc_->WriteSequence(), seq + 10);
  svc_->Write(Field::MainValue("k2", "v2"));
  svc_->DrainPendingWrites(false);
  EXPECT_EQ((*svc_->Load("k2"))->value, "v2");
}

class PersistenceServiceFastRetryTest : public PersistenceServiceTest {
 protected:
  void SetUp() override {
    retry_unit_ = 1ms;
    PersistenceServiceTest::SetUp();
  }
};

// A stop on a store that refuses every write gives the batches left one span of retries (100
// retry units from the close): the first uses it up, each later one is tried once, so the stop
// ends within it however many batches are queued.
TEST_F(PersistenceServiceFastRetryTest, AStopOnAStoreThatRefusesEveryWriteSharesItsRetries) {
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::map<uint64_t, int> tries;  // by the first sequence of each batch tried after the stop began
  on_apply_ = [&](const std::vector<Field>& b) {
    if (!closing.load() || b.empty()) return;
    std::lock_guard<std::mutex> l(mu);
    ++tries[b.front().seq];
  };
  flaky_->batch_updates = 100;
  fail_ = 1 << 30;
  for (int i = 0; i < 600; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  closing = true;
  const auto start = std::chrono::steady_clock::now();
  svc_->StopAndAwait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_GE(tries.size(), 5u);
  int retried = 0;
  for (const auto& [seq, n] : tries) retried += n > 1;
  EXPECT_LE(retried, 1) << "only the batch being retried when the stop began is tried again";
}

// A waiter wakes when the batch holding its update is written, not on a timer; a bound that
// passes first says not written.
TEST_F(PersistenceServiceTest, AwaitWrittenWakesWhenTheBatchIsWritten) {
  svc_->DrainPendingWrites(false);
  EXPECT_TRUE(svc_->AwaitWritten(svc_->WriteSequence(), 0ms)) << "already written";
  fail_ = 1;  // the first attempt is refused; the retry comes after the 250 ms back-off
  const uint64_t seq = svc_->Write(Field::MainValue("k", "v"));
  EXPECT_FALSE(svc_->AwaitWritten(seq, 20ms)) << "refused, not written yet";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc_->AwaitWritten(seq, 30s));
  EXPECT_GE(svc_->WriteSequence(), seq);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "woken, not timed out";
  // Many waiters at once, each for its own update, all asleep when the batch is written (the
  // store refuses it first): every one of them wakes, not only the first.
  fail_ = 1;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    uint64_t s = svc_->Write(Field::MainValue("w" + std::to_string(i), "v"));
    waiters.emplace_back([&, s] {
      if (svc_->AwaitWritten(s, 30s)) woken.fetch_add(1);
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "each waiter woken, not timed out";
}

// A loop that has fallen asleep is woken by whatever joins the queue next, an update or a task,
// whatever stage of falling asleep it is at: writers one at a time, pausing between their
// writes, each wait for the write it made. A wake-up lost to the handshake leaves the update to
// the loop's next look, 100 ms on (or 10 s on, once it has made its first look): the rounds
// below would take tens of seconds.
TEST_F(PersistenceServiceTest, ASleepingLoopWakesForEachUpdateAndTask) {
  constexpr int kRounds = 300;
  std::atomic<int> unwritten{0}, tasks_run{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        // From nothing to a little past the loop's write of a lone update.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        if (t == 0) {
          const uint64_t seq = svc_->Write(Field::MainValue("wake:" + std::to_string(i), "v"));
          if (!svc_->AwaitWritten(seq, 30s)) unwritten.fetch_add(1);
        } else {
          std::promise<void> ran;
          auto f = ran.get_future();
          ASSERT_TRUE(svc_->SubmitTask("wake", [&] {
            tasks_run.fetch_add(1);
            ran.set_value();
          }));
          f.wait();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unwritten.load(), 0);
  EXPECT_EQ(tasks_run.load(), kRounds);
  // Woken each time, the rounds take well under a second; left to the loop's own looks, 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the loop was not woken";
}

// The backlog flag that spares writers the queue's counters: set once the unwritten updates pass
// the mark (by writers on several threads, while the loop is held), cleared once the loop has
// written them.
TEST_F(PersistenceServiceTest, TheBacklogFlagFollowsTheUnwrittenUpdates) {
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->Backlogged());
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  svc_->RunTask([opened] { opened.wait(); });
  constexpr int kWriters = 4;
  constexpr int kEach = static_cast<int>(kBacklogUpdates / kWriters) + 100;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        svc_->Write(Field::MainValue("k" + std::to_string(w) + ":" + std::to_string(i % 64), "v"));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(svc_->Backlogged());
  open.set_value();
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->Backlogged());
  // Under the mark again, a step that joins the queue leaves it clear.
  svc_->Write(Field::MainValue("after", "v"));
  EXPECT_FALSE(svc_->Backlogged());
}

// Writers past what the queue and its ring of slots hold, while the loop is held: they wait
// (none returns with its update dropped or out of order), and every one of them goes on once the
// loop takes the queue, each update arriving once, in sequence order. The bytes counted as
// queued are those of the updates in the queue, and none once all are written. The queue
// latency metric shows the wait, and only a wait: steps that joined the queue at once leave it
// at zero.
// A writer whose steps of seven updates fill the queue while the loop is held waits for room
// only where a step ends: the loop, let go, takes what is queued, and no batch of it ends
// inside a step (the queue's room is no multiple of seven).
TEST_F(PersistenceServiceTest, AFullQueueCutsNoStepShort) {
  static_assert(kQueueSlots % 7 != 0);
  auto cut = CountBatchesEndingInsideAStep();
  std::promise<void> open = HoldLoopInTask();
  constexpr uint64_t kSteps = kQueueSlots / 7 + 1000;
  std::thread writer([&] {
    for (uint64_t k = 0; k < kSteps; ++k) {
      store::WriteGroup group(*svc_);
      for (int j = 0; j < 7; ++j) {
        svc_->Write(Field::MainValue("s" + std::to_string(j), std::to_string(k)));
      }
    }
  });
  // The writer has numbered past the queue's room, and waits for it.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       svc_->EnqueueSequence() <= kQueueSlots && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(svc_->EnqueueSequence(), kSteps * 7) << "the writer never waited";
  open.set_value();
  writer.join();
  svc_->DrainPendingWrites(true);
  on_apply_ = nullptr;
  EXPECT_EQ(cut->load(), 0);
  EXPECT_EQ(svc_->WriteSequence(), kSteps * 7);
  for (int j = 0; j < 7; ++j) {
    EXPECT_EQ((*svc_->DatabaseForTesting()->Load("s" + std::to_string(j)))->value,
              std::to_string(kSteps - 1));
  }
}

TEST_F(PersistenceServiceTest, WritersHeldByAFullQueueAllGoOnInOrder) {
  for (int i = 0; i < 20000; ++i) svc_->Write(Field::MainValue("quick", std::to_string(i)));
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(svc_->Metrics().maxQueueLatencyNs.load(), 0) << "no step waited";
  const uint64_t before = svc_->EnqueueSequence();
  // The writers start once the loop is inside the task.
  std::promise<void> open = HoldLoopInTask();
  constexpr int kWriters = 6;
  constexpr int kEach = static_cast<int>(kQueueSlots / 4);
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        svc_->Write(Field::MainValue("w" + std::to_string(w), std::to_string(i)));
      }
      done.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(done.load(), kWriters) << "the queue and the ring hold fewer than were written";
  // Each update is "w<digit>" and a value of 1 to 5 digits; the queue fills to kQueueSlots
  // (about 1.3 M updates: a sanitizer build under the whole suite's load took over 10 s).
  (void)base::testing::Eventually([&] { return svc_->PendingBytes() >= kQueueSlots * 3; }, 60s);
  EXPECT_GE(svc_->PendingBytes(), kQueueSlots * 3);
  EXPECT_LE(svc_->PendingBytes(), kQueueSlots * 7);
  // Updates numbered past the queue's room: a writer waits for it from now on.
  (void)base::testing::Eventually(
      [&] { return svc_->EnqueueSequence() - before > kQueueSlots + 100; }, 60s);
  std::this_thread::sleep_for(100ms);
  open.set_value();
  for (auto& t : writers) t.join();
  svc_->DrainPendingWrites(true);
  EXPECT_EQ(svc_->PendingBytes(), 0u);
  const uint64_t total = svc_->EnqueueSequence() - before;
  ASSERT_EQ(total, static_cast<uint64_t>(kWriters) * kEach);
  EXPECT_EQ(svc_->WriteSequence(), before + total);
  std::lock_guard<std::mutex> l(recorder_->mu);
  const auto& seen = recorder_->seen;
  ASSERT_EQ(seen.size(), before + total);
  std::vector<int> next(kWriters, 0);
  for (uint64_t i = before; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].seq, i + 1);
    const int w = std::stoi(seen[i].key.substr(1));
    ASSERT_EQ(*seen[i].value, std::to_string(next[w]++)) << "writer " << w;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ((*svc_->DatabaseForTesting()->Load("w" + std::to_string(w)))->value,
              std::to_string(kEach - 1));
  }
  // The coarse clock's few milliseconds of resolution aside, at least the 100 ms held above.
  EXPECT_GE(svc_->Metrics().maxQueueLatencyNs.load(), 50'000'000) << "the wait is measured";
}

TEST_F(PersistenceServiceTest, DirectReadsSeeQueuedDeletesAndWrites) {
  svc_->Write(Field::MainValue("a", "old"));
  svc_->Write(Field::MainValue("b", "old"));
  svc_->DrainPendingWrites(true);
  // The store refuses the next batches: the delete and the new value wait in the queue.
  fail_ = 3;
  svc_->Write(Field::KeyDelete("a"));
  svc_->Write(Field::MainValue("b", "new"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(svc_->DatabaseForTesting()->Load("a")->has_value()) << "still on disk";
  EXPECT_FALSE(svc_->Load("a")->has_value()) << "a queued delete hides the stored key";
  EXPECT_FALSE(svc_->LoadField("a", "")->has_value());
  EXPECT_EQ((*svc_->Load("b"))->value, "new") << "a whole-key read waits for queued writes";
}

TEST_F(PersistenceServiceTest, TheUpdateQueueKeepsOnlyWhatReadersNeed) {
  auto db = svc_->DatabaseForTesting();
  for (int i = 0; i < 300; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i % 10), "v"));
  svc_->DrainPendingWrites(false);
  auto q = db->UpdateQ().FetchUpdates(0, 1000, 1 << 30);
  ASSERT_TRUE(q.ok());
  EXPECT_LE(q->size(), 1u) << "nobody reads the queue: written updates are trimmed";

  auto reader = svc_->RegisterQueueReader(svc_->WriteSequence() + 1);
  uint64_t first = svc_->WriteSequence() + 1;
  for (int i = 0; i < 50; ++i) svc_->Write(Field::MainValue("r", std::to_string(i)));
  svc_->DrainPendingWrites(false);
  q = db->UpdateQ().FetchUpdates(first, 1000, 1 << 30);
  ASSERT_EQ(q->size(), 50u) << "a reader keeps what it has not acknowledged";
  EXPECT_EQ(q->front().value, "0");
  reader->Acknowledge(first + 40);
  svc_->Write(Field::MainValue("r", "last"));
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(*db->UpdateQ().HeadSequence(), first + 40);
  svc_->UnregisterQueueReader(reader);
}

TEST_F(PersistenceServiceTest, ResetStartsOverAtTheSequence) {
  svc_->Write(Field::MainValue("a", "1"));
  svc_->AddMissingKey("gone");
  ASSERT_TRUE(svc_->ResetSeq(0).ok());
  EXPECT_EQ(svc_->WriteSequence(), 0u);
  EXPECT_EQ(svc_->MissingKeysCount(), 0u) << "the missing-keys cache starts over";
  EXPECT_TRUE(svc_->IsMissingKey("a")) << "the emptied database holds no key the queue carried";
  EXPECT_EQ(svc_->Write(Field::MainValue("b", "2")), 1u);
  EXPECT_FALSE(svc_->IsMissingKey("b"));
  svc_->DrainPendingWrites(false);
  EXPECT_FALSE(svc_->Load("a")->has_value());
  std::lock_guard<std::mutex> l(recorder_->mu);
  bool marker = false;
  for (const Field& f : recorder_->seen) marker |= f.key == std::string(disk::ResetMarkerKey());
  EXPECT_TRUE(marker) << "the update handler sees the reset";
}

// A reset that empties the queue between a writer's wake-up of the sleeping loop and the loop's
// look at the queue must leave the loop ready to be woken again: the reset's own drain, queued
// right after, would otherwise wait for ever.
TEST_F(PersistenceServiceTest, AResetRightAfterAWriteNeverStrandsTheLoop) {
  auto done = std::make_shared<std::promise<void>>();
  std::thread t([this, done] {
    for (int i = 0; i < 2000; ++i) {
      svc_->Write(Field::MainValue("k", std::to_string(i)));
      if (!svc_->ResetSeq(0).ok()) break;
    }
    done->set_value();
  });
  // About 4 ms a round in a plain build, several times that under a sanitizer: the wait only
  // has to tell a slow run from a loop that never wakes.
  const bool finished = done->get_future().wait_for(300s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a reset's drain was never run";
  if (!finished) svc_->StopAndAwait();  // wakes the loop so that the writer can end
  t.join();
}

TEST_F(PersistenceServiceTest, TasksRunInQueueOrder) {
  ASSERT_TRUE(svc_->SetDatabaseSequenceAfterFullSync(42).ok());
  EXPECT_EQ(svc_->EnqueueSequence(), 42u);
  EXPECT_EQ(svc_->WriteSequence(), 42u);
  ASSERT_TRUE(svc_->SetDatabaseNumber("n", 7).ok());
  ASSERT_TRUE(svc_->SetDatabaseNumberIfChanged("n", 7).ok());
  svc_->DrainPendingWrites(false);
  EXPECT_EQ(*svc_->DatabaseForTesting()->GetNumber("n"), 7u);
  svc_->StopAndAwait();
  EXPECT_EQ(svc_->SetDatabaseNumber("n", 8).error().Message(), "database is closed");
  EXPECT_EQ(svc_->Load("a").error().Message(), "database is closed");
}

// Deferred tasks queued behind a held batch, at the end of a take past the store's bound and
// inside one, each run once the updates queued before them are written.
TEST_F(PersistenceServiceTest, DeferredTasksInsideAndAfterALargeTakeFollowTheirUpdates) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside);
    std::promise<void> hold = HoldLoop();
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> seen;  // (queued before the task, written then)
    auto queue = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
    };
    auto task = [&](const std::string& id) {
      const uint64_t before = svc_->EnqueueSequence();
      ASSERT_TRUE(svc_->SubmitTask(id, [&, before] {
        std::lock_guard<std::mutex> l(mu);
        seen.emplace_back(before, svc_->WriteSequence());
      }));
    };
    queue(kBatchUpdates / 2);
    if (inside) task("inside");
    queue(kBatchUpdates + kBatchUpdates / 4);
    task("after");
    hold.set_value();
    svc_->DrainPendingWrites(false);
    on_apply_ = nullptr;
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(seen.size(), inside ? 2u : 1u);
    for (const auto& [before, written] : seen) EXPECT_GE(written, before);
  }
}

// A task that runs at once (RunTask) runs after every update queued before it is written, also
// when the loop takes them in one long queue whose last batch is not full.
TEST_F(PersistenceServiceTest, ATaskRunAtOnceFollowsTheUpdatesQueuedBeforeIt) {
  auto open = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = open->get_future().share();
  svc_->RunTask([opened] { opened.wait(); });
  for (size_t i = 0; i < kBatchUpdates + kBatchUpdates / 2; ++i) {
    svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  }
  const uint64_t queued = svc_->EnqueueSequence();
  std::promise<uint64_t> seen;
  svc_->RunTask([&] { seen.set_value(svc_->WriteSequence()); });
  open->set_value();
  EXPECT_EQ(seen.get_future().get(), queued);
}

// A long queue taken at once comes in chunks of a batch each: tasks that run at once, queued
// inside the first chunk, at its end, inside the second and after the last, each run after
// exactly the updates queued before them are written; a deferred task at a chunk's end follows
// that chunk.
TEST_F(PersistenceServiceTest, TasksAmongTheChunksOfALongTakeFollowTheirUpdates) {
  std::promise<void> hold = HoldLoop();
  size_t written = 0;
  auto queue_to = [&](size_t n) {
    for (; written < n; ++written) {
      svc_->Write(Field::MainValue("k" + std::to_string(written), "v"));
    }
  };
  struct Seen {
    uint64_t before;
    std::shared_ptr<std::promise<uint64_t>> at;
  };
  std::vector<Seen> seen;
  auto run_task = [&] {
    Seen s{svc_->EnqueueSequence(), std::make_shared<std::promise<uint64_t>>()};
    svc_->RunTask([this, p = s.at] { p->set_value(svc_->WriteSequence()); });
    seen.push_back(std::move(s));
  };
  for (size_t at : {kBatchUpdates / 2, kBatchUpdates, kBatchUpdates + kBatchUpdates / 2,
                    2 * kBatchUpdates + kBatchUpdates / 4}) {
    queue_to(at);
    run_task();
  }
  // Deferred, at the end of the third chunk.
  queue_to(3 * kBatchUpdates);
  const uint64_t before_deferred = svc_->EnqueueSequence();
  auto deferred = std::make_shared<std::promise<uint64_t>>();
  ASSERT_TRUE(svc_->SubmitTask("chunk end",
                               [this, deferred] { deferred->set_value(svc_->WriteSequence()); }));
  queue_to(written + kBatchUpdates / 4);
  hold.set_value();
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    std::future<uint64_t> f = seen[i].at->get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), seen[i].before);
  }
  std::future<uint64_t> f = deferred->get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_GE(f.get(), before_deferred);
  svc_->DrainPendingWrites(false);
  on_apply_ = nullptr;
  EXPECT_EQ(svc_->WriteSequence(), svc_->EnqueueSequence());
  EXPECT_EQ((*svc_->Load("k" + std::to_string(written - 1)))->value, "v");
}

TEST_F(PersistenceServiceTest, StopWritesWhatIsQueued) {
  for (int i = 0; i < 2000; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  auto db = svc_->DatabaseForTesting();
  svc_->StopAndAwait();
  EXPECT_EQ(svc_->WriteSequence(), 2000u);
}

// The store in memory writes no log: closing it (a pause) flushes what it holds, and opening
// it again finds the data.
TEST_F(PersistenceServiceTest, AStoreInMemoryKeepsItsDataOverAPause) {
  ASSERT_TRUE(svc_->DatabaseForTesting()->GetOptions().InMemory);
  for (int i = 0; i < 100; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  svc_->Write(Field::FieldSet("h", "f", "1"));
  svc_->StopAndAwait();
  ASSERT_TRUE(svc_->OpenDatabase().ok());
  svc_->StartLoop();
  EXPECT_EQ(svc_->WriteSequence(), 101u);
  EXPECT_EQ((*svc_->Load("k99"))->value, "v");
  EXPECT_EQ(*svc_->LoadField("h", "f"), "1");
}

TEST_F(PersistenceServiceTest, LoadingMarksAndTheMissingKeysCache) {
  auto [wg, fresh] = svc_->MarkKeyLoading("k", false);
  EXPECT_TRUE(fresh);
  auto [same, again] = svc_->MarkKeyLoading("k", false);
  EXPECT_FALSE(again);
  EXPECT_EQ(same, wg);
  auto [forced, taken] = svc_->MarkKeyLoading("k", true);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(wg->Released()) << "a forced load releases the earlier waiters";
  EXPECT_FALSE(svc_->IsLoadCurrent("k", wg));
  svc_->UnmarkLoadingKey("k", wg);
  EXPECT_TRUE(svc_->IsLoadCurrent("k", forced)) << "a stale loader leaves the current mark";
  svc_->UnmarkLoadingKey("k", forced);
  EXPECT_EQ(svc_->LoadingWaitGroup("k"), nullptr);

  for (int i = 0; i <= 10240; ++i) svc_->AddMissingKey("m" + std::to_string(i));
  EXPECT_EQ(svc_->MissingKeysCount(), 10240u);
  EXPECT_TRUE(svc_->IsMissingKey("m10240"));
  svc_->Write(Field::MainValue("m10240", "now stored"));
  EXPECT_FALSE(svc_->IsMissingKey("m10240")) << "writing a main value leaves the cache";
}

// The store's key count follows the keys whatever the queue tells it of them: keys new to the
// store (counted without a read), keys written again, deleted and written anew, keys given
// fields before their main value in one step, and keys carried again after a reset emptied the
// store.
TEST_F(PersistenceServiceTest, TheStoresKeyCountFollowsNewRewrittenAndDeletedKeys) {
  auto expect_count = [&](int64_t want, const char* when) {
    svc_->DrainPendingWrites(false);
    int64_t walked = 0;
    auto walk = svc_->View()->ForEachKey(
        disk::ForEachKeyOpts{}, [&](std::string_view, std::string_view) -> base::Result<bool> {
          ++walked;
          return true;
        });
    ASSERT_TRUE(walk.ok());
    EXPECT_EQ(walked, want) << when;
    EXPECT_EQ(svc_->View()->Size(), want) << when;
  };
  for (int i = 0; i < 50; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "v"));
  {
    store::WriteGroup group(*svc_);
    svc_->Write(Field::FieldSet("h", "f1", "1"));
    svc_->Write(Field::FieldSet("h", "f2", "2"));
    svc_->Write(Field::MainValue("h", "meta"));
    svc_->Write(Field::MainValue("g", "1"));
    svc_->Write(Field::KeyDelete("g"));
  }
  expect_count(51, "new keys");
  for (int i = 0; i < 50; i += 2) svc_->Write(Field::MainValue("k" + std::to_string(i), "w"));
  for (int i = 1; i < 50; i += 2) svc_->Write(Field::KeyDelete("k" + std::to_string(i)));
  svc_->Write(Field::MainValue("k1", "again"));
  svc_->Write(Field::MainValue("g", "back"));
  expect_count(28, "rewritten, deleted and written anew");
  ASSERT_TRUE(svc_->ResetSeq(0).ok());
  for (int i = 0; i < 10; ++i) svc_->Write(Field::MainValue("k" + std::to_string(i), "x"));
  svc_->Write(Field::MainValue("k0", "y"));
  expect_count(10, "carried again after a reset");
}

// Steps of every size from several threads, in pipelined batches, in lone requests and outside
// deferred queueing, with strings short, long and past what the ring's slots keep room for.
struct StepsOfEverySize {
  static constexpr int kThreads = 4, kSteps = 600;
  // (300: past the slots a drainer moves on at a time, which then goes on to the step's end.)
  static constexpr size_t kSizes[] = {1, 2, 3, 10, 64, 65, 130, 2, 300};
  static constexpr size_t kPads[] = {0, 20, 300, 700};
  static size_t SizeOf(int t, int k) { return kSizes[(k + t) % std::size(kSizes)]; }
  static std::string KeyOf(int t, int k, size_t j) {
    return "t" + std::to_string(t) + ":" + std::to_string(k) + ":" + std::to_string(j);
  }
  static std::string ValueOf(int t, int k, size_t j) {
    return std::to_string(t) + ":" + std::to_string(k) + ":" + std::to_string(j) + ":" +
           std::string(kPads[(j + k) % std::size(kPads)], 'v');
  }
  static uint64_t Total() {
    uint64_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < kSteps; ++k) total += SizeOf(t, k);
    }
    return total;
  }
  static void WriteStep(PersistenceService& svc, int t, int k) {
    store::WriteGroup group(svc);
    for (size_t j = 0; j < SizeOf(t, k); ++j) {
      // Filled in place in the thread's buffer, or written whole from a recycled update.
      if (j % 3 != 2) {
        Field* u = svc.Staged();
        ASSERT_NE(u, nullptr);
        u->key = KeyOf(t, k, j);
        u->field.reset();
        u->value = ValueOf(t, k, j);
        svc.WriteStaged();
      } else {
        Field u = svc.Recycled();
        u.key = KeyOf(t, k, j);
        u.field = "f";
        u.value = ValueOf(t, k, j);
        svc.Write(std::move(u));
      }
    }
  }
  static void Write(PersistenceService& svc) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&svc, t] {
        for (int k = 0; k < kSteps;) {
          if (k % 3 == 0) {
            shared::sync::DeferredHandOff::Batch batch;
            batch.Allow(true);
            for (int n = 0; n < 8 && k < kSteps; ++n, ++k) {
              DeferredQueueing deferred(svc);
              WriteStep(svc, t, k);
            }
          } else if (k % 3 == 1) {
            DeferredQueueing deferred(svc);
            WriteStep(svc, t, k++);
          } else {
            WriteStep(svc, t, k++);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // The updates in queue order hold each step whole, its updates in order with their own
  // contents, and each writer's steps in its order; with `flags`, every update of a step but
  // its last says so (grouped_with_next).
  static void Check(const std::vector<Field>& got, bool flags) {
    ASSERT_EQ(got.size(), Total());
    std::vector<int> next_step(kThreads, 0);
    for (size_t i = 0; i < got.size();) {
      int t = -1, k = -1;
      ASSERT_EQ(std::sscanf(got[i].key.c_str(), "t%d:%d:", &t, &k), 2) << got[i].key;
      ASSERT_TRUE(t >= 0 && t < kThreads) << got[i].key;
      ASSERT_EQ(k, next_step[t]++) << "thread " << t << " at sequence " << got[i].seq;
      for (size_t j = 0; j < SizeOf(t, k); ++j, ++i) {
        ASSERT_LT(i, got.size());
        const Field& u = got[i];
        ASSERT_EQ(u.seq, i + 1);
        ASSERT_EQ(u.key, KeyOf(t, k, j));
        ASSERT_EQ(u.field.has_value(), j % 3 == 2) << u.key;
        ASSERT_EQ(u.value, ValueOf(t, k, j)) << u.key;
        if (flags) {
          ASSERT_EQ(u.grouped_with_next, j + 1 < SizeOf(t, k)) << u.key;
        }
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_step[t], kSteps);
  }
};

// Through the update handler, on the writers' threads: each step whole and in order, and no
// batch of the store ends inside one.
TEST_F(PersistenceServiceTest, StepsOfManyUpdatesArriveWholeAndInOrder) {
  auto cut = CountBatchesEndingInsideAStep();
  StepsOfEverySize::Write(*svc_);
  svc_->DrainPendingWrites(true);
  on_apply_ = nullptr;
  EXPECT_EQ(cut->load(), 0);
  std::lock_guard<std::mutex> l(recorder_->mu);
  StepsOfEverySize::Check(recorder_->seen, true);
}

// Without an update handler the loop moves the slots writers filled into the queue itself, and
// writers that find it awake leave theirs to it.
class LoopTakesFilledSlotsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = PersistenceService::New("test", PersistenceOptions{});
    ASSERT_TRUE(s.ok()) << s.error();
    svc_ = std::move(*s);
    svc_->StartLoop();
  }
  void TearDown() override { svc_->StopAndAwait(); }

  // One request of a pipelined batch that may leave its hand-off.
  void WriteInBatch(const std::string& key, const std::string& value) {
    DeferredQueueing deferred(*svc_);
    store::WriteGroup group(*svc_);
    svc_->Write(Field::MainValue(key, value));
  }
  // Whether the loop writes up to `seq` within `max`, watched without moving anything on (as
  // AwaitWritten would). The loop may take everything queued as one batch, which under
  // ThreadSanitizer on a loaded machine takes well over 10 s to write: the tests that check
  // what arrives, not how soon, give it a minute.
  bool WrittenByTheLoop(uint64_t seq, std::chrono::milliseconds max) {
    for (auto until = std::chrono::steady_clock::now() + max; svc_->WriteSequence() < seq;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50us);
    }
    return true;
  }

  std::unique_ptr<PersistenceService> svc_;
};

// Writers on several threads in pipelined batches, now and then pausing so that the loop falls
// idle: every update reaches the store once, in sequence order, with nobody but the loop moving
// them on.
TEST_F(LoopTakesFilledSlotsTest, EveryUpdateLeftToTheLoopIsWrittenInOrder) {
  auto reader = svc_->RegisterQueueReader(0);
  constexpr int kThreads = 6, kEach = 4000, kPerBatch = 16;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach;) {
        shared::sync::DeferredHandOff::Batch batch;
        batch.Allow(true);
        for (int n = 0; n < kPerBatch && i < kEach; ++n, ++i) {
          const std::string v = std::to_string(t) + ":" + std::to_string(i);
          WriteInBatch("own" + std::to_string(t), v);
          WriteInBatch("hot", v);
        }
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      }
    });
  }
  for (auto& w : writers) w.join();
  const uint64_t total = svc_->EnqueueSequence();
  ASSERT_EQ(total, uint64_t{2} * kThreads * kEach);
  ASSERT_TRUE(WrittenByTheLoop(total, 60s)) << "written up to " << svc_->WriteSequence();
  auto queued = svc_->View()->UpdateQ().FetchUpdates(0, static_cast<int64_t>(total) + 10, 1 << 30);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), total);
  for (uint64_t i = 0; i < total; ++i) ASSERT_EQ((*queued)[i].seq, i + 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ((*svc_->Load("own" + std::to_string(t)))->value,
              std::to_string(t) + ":" + std::to_string(kEach - 1));
  }
  EXPECT_EQ((*svc_->Load("hot"))->value, *queued->back().value);
  svc_->UnregisterQueueReader(reader);
}

// Moved on by the loop, with nothing seeing each update as it joins: the update queue holds
// each step whole and in order.
TEST_F(LoopTakesFilledSlotsTest, StepsOfManyUpdatesArriveWholeAndInOrder) {
  auto reader = svc_->RegisterQueueReader(0);
  StepsOfEverySize::Write(*svc_);
  const uint64_t total = StepsOfEverySize::Total();
  ASSERT_EQ(svc_->EnqueueSequence(), total);
  ASSERT_TRUE(WrittenByTheLoop(total, 60s)) << "written up to " << svc_->WriteSequence();
  auto queued = svc_->View()->UpdateQ().FetchUpdates(0, static_cast<int64_t>(total) + 10, 1 << 30);
  ASSERT_TRUE(queued.ok());
  StepsOfEverySize::Check(*queued, false);
  svc_->UnregisterQueueReader(reader);
}

// A batch that ends while the loop sleeps wakes it: each lone write is written long before the
// loop's own next look.
TEST_F(LoopTakesFilledSlotsTest, ABatchEndingWhileTheLoopSleepsWakesIt) {
  constexpr int kRounds = 300;
  std::mt19937 rng(7);
  int late = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    {
      shared::sync::DeferredHandOff::Batch batch;
      batch.Allow(true);
      WriteInBatch("wake:" + std::to_string(i), "v");
    }
    if (!WrittenByTheLoop(svc_->EnqueueSequence(), 30s)) ++late;
  }
  EXPECT_EQ(late, 0);
  // Woken each time, the rounds take well under a second; left to the loop's own looks (every
  // 100 ms at best), 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the loop was not woken";
}

// While the loop is held on a long batch, writers leave it their filled slots only until the
// ring is half full: past that they move the slots into the queue themselves, in order, instead
// of waiting for the loop once the ring has no room left.
TEST(RingBehindABusyLoopTest, WritersFarAheadOfTheLoopMoveTheirSlotsOnThemselves) {
  std::atomic<int> no_failures{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> gated{false};
  PersistenceOptions o;
  o.DatabaseFactory =
      [&](const disk::Options& opts) -> base::Result<std::unique_ptr<disk::Database>> {
    auto db = disk::lsm::NewDatabaseWith(opts);
    if (!db.ok()) return db.error();
    auto flaky = std::make_unique<FlakyDatabase>(std::move(*db), no_failures);
    flaky->on_apply = [&](const std::vector<Field>&) {
      if (!gated.exchange(true)) released.wait();
    };
    return std::unique_ptr<disk::Database>(std::move(flaky));
  };
  auto s = PersistenceService::New("test", std::move(o));
  ASSERT_TRUE(s.ok()) << s.error();
  std::unique_ptr<PersistenceService> svc = std::move(*s);
  svc->StartLoop();
  auto reader = svc->RegisterQueueReader(0);
  svc->Write(Field::MainValue("gate", "v"));
  while (!gated.load()) std::this_thread::yield();
  ASSERT_EQ(svc->PendingBytes(), 0u);

  // Pipelined batches of 16 requests, as a connection serves them.
  int written = 0;
  auto write_batches = [&](int upto) {
    while (written < upto) {
      shared::sync::DeferredHandOff::Batch batch;
      batch.Allow(true);
      for (int n = 0; n < 16 && written < upto; ++n, ++written) {
        DeferredQueueing deferred(*svc);
        store::WriteGroup group(*svc);
        svc->Write(Field::MainValue("k" + std::to_string(written % 5000), std::to_string(written)));
      }
    }
  };
  write_batches(10000);
  EXPECT_EQ(svc->PendingBytes(), 0u) << "a writer moved slots on while the ring had room";
  write_batches(20000);
  EXPECT_GT(svc->PendingBytes(), 0u) << "the slots past half the ring waited for the loop";

  release.set_value();
  const uint64_t total = svc->EnqueueSequence();
  ASSERT_EQ(total, 20001u);
  ASSERT_TRUE(svc->AwaitWritten(total, 30s));
  auto queued = svc->View()->UpdateQ().FetchUpdates(0, static_cast<int64_t>(total) + 10, 1 << 30);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), total);
  for (uint64_t i = 0; i < total; ++i) ASSERT_EQ((*queued)[i].seq, i + 1);
  for (int k : {0, 4999}) {
    EXPECT_EQ((*svc->Load("k" + std::to_string(k)))->value, std::to_string(15000 + k));
  }
  svc->UnregisterQueueReader(reader);
  svc->StopAndAwait();
}

}  // namespace
}  // namespace kv::engine
