#include "kv/store/search_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "kv/store/search_entry.h"
#include "kv/store/search_test_disk.h"

namespace kv::store {
namespace {

using namespace std::chrono_literals;
using testing::MemDisk;

const std::string kIndex = "idx";

struct SearchQueueTest : ::testing::Test {
  std::unique_ptr<MemDisk> disk = std::make_unique<MemDisk>();
  std::shared_ptr<SearchEntry> entry;

  SearchEntryEnv Env() {
    SearchEntryEnv env;
    env.persistence = disk.get();
    env.view = disk.get();
    env.uid = "db";
    SearchQueue::Options t;
    t.idler_unit = 1ms;
    t.idler_max = 5ms;
    t.commit_interval = 1h;  // commits only when a test asks
    env.queue_timings = t;
    return env;
  }

  void Make(bool skip_initial_sync = true) { MakeWith(Env(), skip_initial_sync); }
  void MakeWith(const SearchEntryEnv& env, bool skip_initial_sync = true) {
    std::map<std::string, search::FieldOptions> fields;
    fields["name"] = {search::FieldType::kText, false, false, false, ""};
    auto e = SearchEntry::New(env, kIndex, fields, 0, skip_initial_sync);
    ASSERT_TRUE(e) << e.error();
    entry = *e;
  }
  SearchQueue& Q() { return *entry->queue(); }
  search::Context& Ctx() { return *entry->context(); }
  uint32_t NameId() { return entry->schema().Find("name")->ID; }

  search::Document Doc(const std::string& key, const std::string& name = "alice") {
    auto d = search::Document::New(key);
    EXPECT_TRUE(d->AddTextField(NameId(), name));
    return std::move(*d);
  }
  void Add(const std::string& key) { entry->AddDocument(Doc(key)); }
  // A disk-queue item written as an enqueue would, without the queue knowing of it.
  void PutItem(uint64_t seq, const std::string& key) {
    search::Document d = Doc(key);
    disk->Set(SearchStorageKey(kIndex), SearchQueueField(seq),
              ToSearchDiskQueueValue(key, QueueOp::kAdd, &d));
  }
  // WAITINDEXING: everything so far applied and committed.
  base::Status Commit() { return CommitOf(Q()); }
  // The same of another queue (one restored, or made by a test itself).
  base::Status CommitOf(SearchQueue& q) {
    SearchQueue::Commit c = q.PrepareCommit();
    EXPECT_TRUE(q.Wait(c));
    return q.Finish(c).second;
  }
  // The index restored, as after a restart, from what the disk holds now.
  void Restore(SearchEntry& loaded) {
    auto fields = disk->Fields(kIndex);
    ASSERT_TRUE(loaded.setFieldValues(fields));
    ASSERT_TRUE(loaded.FinalizeRestore(Env(), kIndex));
  }
  uint64_t Docs() { return Ctx().NumOfDocuments().value(); }
  uint64_t Stored(const std::string& field) {
    auto v = disk->Get(kIndex, field);
    return v ? ReadBigEndian64(*v) : 0;
  }
};

TEST_F(SearchQueueTest, ChangesAreQueuedOnDiskAppliedAndCommitted) {
  Make();
  EXPECT_EQ(Q().state(), SearchQueue::kNotStarted);
  for (int i = 0; i < 5; ++i) Add("k" + std::to_string(i));
  entry->DeleteDocument("k0");
  entry->UpdateDocument(Doc("k1", "bob"));
  EXPECT_EQ(Q().state(), SearchQueue::kRunning);
  EXPECT_EQ(Stored("AD"), 7u) << "every change is numbered and its end stored";
  EXPECT_EQ(Docs(), 0u) << "nothing is visible before a commit";
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 4u);
  EXPECT_EQ(Ctx().Count(R"({"name":"bob"})", false).value(), 1u);
  EXPECT_EQ(Stored("AC"), 7u);
  EXPECT_EQ(disk->Get(kIndex, "AB"), "R");
  EXPECT_EQ(disk->QueueItems(SearchStorageKey(kIndex)), 0u) << "committed items are deleted";
  EXPECT_EQ(Q().PendingUpdates(), 0u);
  EXPECT_EQ(Q().ApproxDocumentCount(), 4u);
  EXPECT_TRUE(Q().HasWriter());
}

TEST_F(SearchQueueTest, ConcurrentWritersLoseNothingAndCommitsCoverOnlyAppliedItems) {
  Make();
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> writers;
  std::atomic<bool> done{false};
  // Forced commits while the writers run: each deletes exactly what it covered.
  std::thread committer([&] {
    while (!done) {
      EXPECT_TRUE(Commit());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Add("t" + std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  committer.join();
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), uint64_t{kThreads * kEach});
  EXPECT_EQ(Stored("AD"), uint64_t{kThreads * kEach});
  EXPECT_EQ(Stored("AC"), uint64_t{kThreads * kEach});
  EXPECT_EQ(disk->QueueItems(SearchStorageKey(kIndex)), 0u);
  EXPECT_EQ(Q().state(), SearchQueue::kRunning) << "a fetcher that caught up hands back";
}

// A restored queue replays what the disk queue holds above its start, after moving the start
// past what the native index already committed.
TEST_F(SearchQueueTest, RestartReplaysTheDiskQueueFromTheCommittedSequence) {
  struct Case {
    uint64_t native_committed;  // sequence the index was committed at before the restart
    uint64_t docs;              // documents after the replay and one new write
    uint64_t first_kept;        // first item left on disk before the replay
  };
  for (const Case& c : {Case{0, 5, 6}, Case{7, 3, 8}}) {
    SCOPED_TRACE(c.native_committed);
    disk = std::make_unique<MemDisk>();
    Make();
    if (c.native_committed) {
      ASSERT_TRUE(Ctx().Commit(c.native_committed));
      ASSERT_TRUE(Ctx().Reload());
    }
    for (uint64_t s = 6; s <= 9; ++s) PutItem(s, "r" + std::to_string(s));
    SearchQueue::Options o = *Env().queue_timings;
    o.index = kIndex;
    o.ps = disk.get();
    o.pv = disk.get();
    o.context = entry->context();
    o.disk_queue_start = 5;
    o.disk_queue_end = 9;
    o.skip_initial_sync = true;
    auto q = SearchQueue::New(o);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ((*q)->state(), SearchQueue::kNotStarted);
    EXPECT_EQ((*q)->diskBacklog(), 4);
    EXPECT_EQ((*q)->PendingUpdates(), 4u);
    search::Document d = Doc("new");
    (*q)->EnqueueDocument("new", std::move(d), QueueOp::kAdd);
    EXPECT_EQ((*q)->diskQueueStart(), std::max<uint64_t>(5, c.native_committed));
    for (uint64_t s = 6; s < c.first_kept; ++s) {
      EXPECT_FALSE(disk->Get(SearchStorageKey(kIndex), SearchQueueField(s))) << s;
    }
    ASSERT_TRUE(CommitOf(**q));
    EXPECT_EQ(Docs(), c.docs);
    EXPECT_EQ((*q)->diskQueueStart(), 10u);
    EXPECT_EQ(Stored("AC"), 10u);
    ASSERT_TRUE(base::testing::Eventually([&] { return (*q)->state() == SearchQueue::kRunning; }));
    (*q)->Stop();
    entry->Free();
  }
}

TEST_F(SearchQueueTest, ARestoredQueueEndsAfterItemsWrittenPastTheStoredEnd) {
  Make();
  Q().Stop();
  // Items 1 to 3 reached the disk, the stored end only 1 (a crash before the later "AD"s).
  for (uint64_t s = 1; s <= 3; ++s) PutItem(s, "c" + std::to_string(s));
  disk->Set(kIndex, "AD", BigEndian64(1));
  SearchEntry loaded;
  ASSERT_NO_FATAL_FAILURE(Restore(loaded));
  EXPECT_EQ(loaded.queue()->diskQueueEnd(), 3u);
  search::Document d = Doc("c4");
  loaded.AddDocument(std::move(d));
  EXPECT_EQ(Stored("AD"), 4u) << "a new item never overwrites one already there";
  ASSERT_TRUE(CommitOf(*loaded.queue()));
  EXPECT_EQ(loaded.Value()->NumOfDocuments().value(), 4u);
}

// Writers' commands end in another order than their items were numbered, so after a crash the
// disk can hold items above the stored end past one that never got there (its command's step
// did not), and more of them than one read of the disk returns: the end moves over all of them,
// and the gap is a hole. (It stopped at the first gap, or after 1,024 items: the items past it,
// whose keys were kept, never reached the index, and new items overwrote them.)
TEST_F(SearchQueueTest, ARestoredQueueEndsAfterEveryItemPastTheStoredEndAcrossGaps) {
  struct Case {
    const char* name;
    std::vector<uint64_t> items;  // on disk; the stored end is 1
  };
  std::vector<uint64_t> many;
  for (uint64_t s = 1; s <= 1500; ++s) many.push_back(s);
  const Case cases[] = {{"a gap above the end", {1, 3, 4}},
                        {"two gaps above the end", {1, 4, 6, 7}},
                        {"more items than one read", many}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk = std::make_unique<MemDisk>();
    Make();
    Q().Stop();
    for (uint64_t s : c.items) PutItem(s, "g" + std::to_string(s));
    disk->Set(kIndex, "AD", BigEndian64(1));
    SearchEntry loaded;
    ASSERT_NO_FATAL_FAILURE(Restore(loaded));
    EXPECT_EQ(loaded.queue()->diskQueueEnd(), c.items.back());
    loaded.AddDocument(Doc("new"));
    EXPECT_EQ(Stored("AD"), c.items.back() + 1) << "a new item never overwrites one already there";
    ASSERT_TRUE(CommitOf(*loaded.queue()));
    EXPECT_EQ(loaded.Value()->NumOfDocuments().value(), c.items.size() + 1);
    loaded.queue()->Stop();
    entry.reset();
  }
}

// Writers' commands end in another order than their items were numbered, so the last "AD" to
// reach the disk can be below a committed sequence (the end 5 written after the end 6, and both
// items committed). A restored queue numbers new items above every committed one: an item
// numbered at or below counts as committed, so the next forced commit leaves it out, and a
// crash before a later commit loses it.
TEST_F(SearchQueueTest, ARestoredQueueNumbersNewItemsAboveTheCommittedOnes) {
  struct Case {
    const char* name;
    uint64_t stored_start, stored_end, index_committed;
  };
  for (const Case& c : {Case{"the stored end below the stored start", 3, 2, 3},
                        Case{"the stored end below the index's commit", 1, 2, 3}}) {
    SCOPED_TRACE(c.name);
    disk = std::make_unique<MemDisk>();
    Make();
    Q().Stop();
    ASSERT_TRUE(Ctx().Commit(c.index_committed));
    disk->Set(kIndex, "AC", BigEndian64(c.stored_start));
    disk->Set(kIndex, "AD", BigEndian64(c.stored_end));
    SearchEntry loaded;
    ASSERT_NO_FATAL_FAILURE(Restore(loaded));
    loaded.AddDocument(Doc("new"));
    ASSERT_TRUE(CommitOf(*loaded.queue()));
    EXPECT_EQ(Stored("AD"), 4u);
    EXPECT_EQ(Stored("AC"), 4u);
    EXPECT_EQ(loaded.Value()->NumOfDocuments().value(), 1u);
    loaded.queue()->Stop();
    entry.reset();
  }
}

// A crash keeps the steps the disk store had written, in queue order, and drops the rest: the
// disk holds a prefix of the queue, cut between any two steps. Whatever the prefix of several
// commits' writes (segment pages and size records written apart, the metadata, "AC", the item
// deletions, the collection of dropped files), the restored index holds exactly the changes
// committed up to the stored "AC" and those of the items above it, and a change written after
// the restart is committed by the next forced commit.
TEST_F(SearchQueueTest, ARestartAfterACrashAtAnyStepOfTheCommitsHoldsTheChangesOnDisk) {
  // The writer is released whenever it idles: the commit after that numbers its changes as a
  // restart's replay of them does, both starting from the last commit's metadata.
  SearchEntryEnv env = Env();
  env.queue_timings->idle_writer = 0ns;
  MakeWith(env);
  // The change numbered s is changes[s - 1]: a key and its document's text, one word of the
  // key's letters and one 'v' per version ("" once deleted).
  std::vector<std::pair<std::string, std::string>> changes;
  auto write = [&](const std::string& key, int version, QueueOp op) {
    const std::string text = op == QueueOp::kDelete ? "" : key + std::string(version, 'v');
    changes.emplace_back(key, text);
    if (op == QueueOp::kDelete) {
      entry->DeleteDocument(key);
    } else if (op == QueueOp::kAdd) {
      entry->AddDocument(Doc(key, text));
    } else {
      entry->UpdateDocument(Doc(key, text));
    }
  };
  disk->StartRecording();
  for (const char* key : {"ka", "kb", "kc", "kd", "ke"}) write(key, 1, QueueOp::kAdd);
  ASSERT_TRUE(Commit());
  ASSERT_TRUE(Q().TickForTest());
  ASSERT_FALSE(Q().HasWriter());
  // Deletes in the committed segment: the next commit writes its deletions file.
  write("ka", 0, QueueOp::kDelete);
  write("kb", 2, QueueOp::kUpdate);
  write("kf", 1, QueueOp::kAdd);
  ASSERT_TRUE(Commit());
  // A change whose writer's command is still open when a commit is asked for: the command's
  // step (its item, with the key's own records) joins the queue when the command ends.
  ASSERT_TRUE(disk->BeginGroup());
  write("kg", 1, QueueOp::kAdd);
  std::thread committer([&] { EXPECT_TRUE(Commit()); });
  std::this_thread::sleep_for(20ms);  // time for the loop to commit, were it to go ahead
  disk->EndGroup();
  committer.join();
  write("kc", 0, QueueOp::kDelete);
  write("kg", 2, QueueOp::kUpdate);
  write("kh", 1, QueueOp::kAdd);
  ASSERT_TRUE(Commit());
  write("ki", 1, QueueOp::kAdd);  // never committed
  entry->Free();
  entry.reset();
  EXPECT_EQ(disk->QueueItems(SearchStorageKey(kIndex)), 1u) << "every committed item is deleted";

  std::unique_ptr<MemDisk> recorded = std::move(disk);
  const size_t steps = recorded->RecordedSteps();
  for (size_t n = 0; n <= steps; ++n) {
    SCOPED_TRACE("after step " + std::to_string(n) + " of " + std::to_string(steps));
    disk = recorded->CrashedAfter(n);
    const uint64_t committed = Stored("AC");
    std::map<std::string, std::string> want;
    auto take = [&](uint64_t seq) {
      const auto& [key, text] = changes[seq - 1];
      if (text.empty()) {
        want.erase(key);
      } else {
        want[key] = text;
      }
    };
    for (uint64_t s = 1; s <= committed; ++s) take(s);
    for (uint64_t s = committed + 1; s <= changes.size(); ++s) {
      if (disk->Get(SearchStorageKey(kIndex), SearchQueueField(s))) take(s);
    }
    SearchEntry loaded;
    ASSERT_NO_FATAL_FAILURE(Restore(loaded));
    auto commit = [&] { return CommitOf(*loaded.queue()); };
    // Every text once per document that holds it: a missing, stale, doubled or extra document
    // shows.
    auto expect_documents = [&] {
      std::vector<std::string> found, expected;
      for (const auto& [key, text] : want) expected.push_back(text);
      for (const std::string& text : expected) {
        auto hits = loaded.Value()->Count(R"({"name":"\")" + text + R"(\""})", false);
        ASSERT_TRUE(hits) << hits.error();
        found.insert(found.end(), *hits, text);
      }
      EXPECT_EQ(found, expected);
      EXPECT_EQ(loaded.Value()->NumOfDocuments().value(), want.size());
    };
    // A commit of the replay alone (as the ticker's, with no new writes), then one of a write
    // made after the restart.
    auto st = commit();
    ASSERT_TRUE(st) << st.error();
    expect_documents();
    auto after = search::Document::New("after");
    ASSERT_TRUE(after->AddTextField(loaded.schema().Find("name")->ID, "after"));
    loaded.AddDocument(std::move(*after));
    want["after"] = "after";
    st = commit();
    ASSERT_TRUE(st) << st.error();
    expect_documents();
    if (HasFailure()) break;
  }
}

TEST_F(SearchQueueTest, HolesAndCutItemsAreSkippedAndTheQueueGoesOn) {
  Make();
  for (uint64_t s = 1; s <= 4; ++s) PutItem(s, "h" + std::to_string(s));
  disk->Erase(SearchStorageKey(kIndex), SearchQueueField(2));  // never reaches disk
  auto cut = disk->Get(SearchStorageKey(kIndex), SearchQueueField(3));
  disk->Set(SearchStorageKey(kIndex), SearchQueueField(3), cut->substr(0, cut->size() - 3));
  Q().updateDiskQueueEnd(4);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Q().lastDequeued(), 4u) << "the hole and the cut item are stepped over";
  EXPECT_EQ(Docs(), 2u) << "the cut item indexes nothing rather than zero bytes";
  EXPECT_EQ(Stored("AC"), 4u);
}

TEST_F(SearchQueueTest, TheFetcherWaitsForItemsStillOnTheirWayToDisk) {
  Make();
  Q().PrepareCommit();  // running
  // Items reach the disk late: the fetcher must wait for them, not skip them as holes.
  disk->SetLag(true);
  ASSERT_TRUE(Q().StartReindex());
  for (int i = 0; i < 20; ++i) Add("late" + std::to_string(i));
  Q().FinishReindex(0, 0);
  EXPECT_EQ(Q().state(), SearchQueue::kFetchingDisk);
  std::this_thread::sleep_for(20ms);
  disk->Release();
  disk->SetLag(false);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 20u);
}

TEST_F(SearchQueueTest, TheFetcherWaitsForItemsStagedInTheirWritersGroup) {
  Make();
  Q().PrepareCommit();  // running
  ASSERT_TRUE(Q().StartReindex());
  Add("before");
  // A command's writes are numbered only when its group ends: until then the item is neither
  // on disk nor covered by the storage's sequence, and the fetcher must not skip it.
  ASSERT_TRUE(disk->BeginGroup());
  Add("grouped");
  Q().FinishReindex(0, 0);
  ASSERT_EQ(Q().state(), SearchQueue::kFetchingDisk);
  std::this_thread::sleep_for(30ms);  // several of the fetcher's pauses
  disk->EndGroup();
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 2u);
  EXPECT_EQ(Q().lastDequeued(), 2u);
}

// A rebuild drops the changes up to its start, whose keys its scan reads from the disk: first
// it waits for the other commands that still stage such a change, but not for its caller's own
// (which join the queue only after it, inside a transaction).
TEST_F(SearchQueueTest, ARebuildWaitsForOtherCommandsStillStagingItsChanges) {
  Make();
  Q().PrepareCommit();  // running
  // Another thread's command that stages a change to `key` and ends once `finish` is set.
  auto command = [&](const std::string& key, std::shared_future<void> finish) {
    std::promise<void> staged;
    std::future<void> at = staged.get_future();
    std::thread t([this, key, finish, staged = std::move(staged)]() mutable {
      EXPECT_TRUE(disk->BeginGroup());
      Add(key);
      staged.set_value();
      finish.wait();
      disk->EndGroup();
    });
    at.wait();
    return t;
  };
  std::promise<void> finish;
  std::thread writer = command("other", finish.get_future().share());
  auto start = Q().StartReindex();
  ASSERT_TRUE(start);
  std::atomic<bool> waited{false};
  std::thread rebuild([&] {
    EXPECT_TRUE(Q().AwaitOtherCommands(*start, [] { return false; }));
    waited = true;
  });
  std::this_thread::sleep_for(30ms);  // several of the wait's pauses
  EXPECT_FALSE(waited) << "the other command still stages its change";
  finish.set_value();
  writer.join();
  rebuild.join();
  // The caller's own staged change, and a stop.
  ASSERT_TRUE(disk->BeginGroup());
  Add("own");
  EXPECT_TRUE(Q().AwaitOtherCommands(*start + 1, [] { return false; }));
  disk->EndGroup();
  std::promise<void> never;
  std::thread stuck = command("stuck", never.get_future().share());
  EXPECT_FALSE(Q().AwaitOtherCommands(*start + 2, [] { return true; }));
  never.set_value();
  stuck.join();
  Q().FinishReindex(0, 0);
}

TEST_F(SearchQueueTest, ReindexHoldsChangesOnDiskAndReplaysThemAfterwards) {
  Make();
  Add("a");
  Add("b");
  auto start = Q().StartReindex();
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, 2u);
  EXPECT_EQ(Q().state(), SearchQueue::kReindexing);
  EXPECT_EQ(Q().StartReindex().error().ToString(), "ERR reindex is already in progress");
  Add("c");  // during the rebuild: kept on disk
  EXPECT_EQ(Q().PendingUpdates(), 3u);
  EXPECT_EQ(Q().lastDequeued(), 0u);
  // The rebuild itself writes the index: one document, committed at the start sequence.
  ASSERT_TRUE(Ctx().InitReplacingWriter());
  search::Document a = Doc("a");
  ASSERT_TRUE(Ctx().AddDocument(a));
  ASSERT_TRUE(Ctx().Commit(*start));
  ASSERT_TRUE(Ctx().Reload());
  Q().FinishReindex(*start, 1);
  EXPECT_FALSE(disk->Get(SearchStorageKey(kIndex), SearchQueueField(1)))
      << "items the rebuild covers are deleted";
  EXPECT_EQ(Q().PendingUpdates(), 1u) << "c is left to replay";
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 2u) << "a from the rebuild, c replayed; b was not in the rebuild";

  Q().Stop();
  EXPECT_EQ(Q().StartReindex().error().ToString(),
            "READONLY Writes are temporarily rejected due to either database migration, server "
            "upgrade or disk overload");
  Add("dropped");
  EXPECT_EQ(Stored("AD"), 3u) << "a stopped queue drops changes";
}

TEST_F(SearchQueueTest, RollbackLeavesChangesForALaterReplay) {
  Make();
  Add("a");
  ASSERT_TRUE(Q().StartReindex());
  Add("b");
  Q().RollbackReindex();
  EXPECT_EQ(Q().state(), SearchQueue::kNotStarted);
  EXPECT_EQ(Q().diskBacklog(), 2);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 2u);
}

TEST_F(SearchQueueTest, InitialSyncHoldsChangesAndAForcedCommitWaitsForIt) {
  Make(false);
  EXPECT_EQ(Q().state(), SearchQueue::kNotStartedSyncing);
  EXPECT_EQ(Q().StartReindex().error().ToString(), "ERR reindex is already in progress");
  Add("during");
  EXPECT_EQ(Q().state(), SearchQueue::kRunningSyncing);
  EXPECT_TRUE(Q().TickForTest()) << "no commit while the fill runs";
  EXPECT_EQ(Stored("AC"), 0u);
  SearchQueue::Commit c = Q().PrepareCommit();
  std::atomic<bool> waited{false};
  std::thread w([&] {
    EXPECT_TRUE(Q().Wait(c));
    waited = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waited) << "the wait lasts as long as the fill";
  // The fill: one document of its own.
  ASSERT_TRUE(Ctx().InitWriter());
  search::Document d = Doc("existing");
  ASSERT_TRUE(Ctx().TryAddDocument(d));
  ASSERT_TRUE(Ctx().Commit(0));
  Q().FinalizeInitialSync(1);
  w.join();
  auto [requested, st] = Q().Finish(c);
  EXPECT_TRUE(requested);
  ASSERT_TRUE(st);
  EXPECT_EQ(Docs(), 2u);
}

TEST_F(SearchQueueTest, AWaitEndsWhenItsCallerStops) {
  Make(false);
  Add("x");  // held back by the pending fill
  SearchQueue::Commit c = Q().PrepareCommit();
  std::atomic<bool> stop{false};
  std::thread w([&] { EXPECT_FALSE(Q().Wait(c, [&] { return stop.load(); })); });
  std::this_thread::sleep_for(10ms);
  stop = true;
  w.join();
}

TEST_F(SearchQueueTest, TicksCommitOnlyWithAWriterAndReleaseAnIdleOne) {
  Make();
  EXPECT_TRUE(Q().TickForTest());
  EXPECT_FALSE(Q().HasWriter());
  Add("a");
  ASSERT_TRUE(base::testing::Eventually([&] { return Q().lastDequeued() == 1; }));
  ASSERT_TRUE(Q().TickForTest());
  EXPECT_EQ(Docs(), 1u) << "a tick commits what was applied";
  EXPECT_TRUE(Q().HasWriter()) << "a writer busy in the last 300 s stays";

  // With no idle allowance the next tick releases the writer, everything being committed.
  SearchEntryEnv env = Env();
  env.queue_timings->idle_writer = 0ns;
  std::map<std::string, search::FieldOptions> fields;
  fields["name"] = {search::FieldType::kText, false, false, false, ""};
  auto e = SearchEntry::New(env, "idle", fields, 0, true);
  ASSERT_TRUE(e);
  search::Document d = Doc("b");
  (*e)->AddDocument(std::move(d));
  ASSERT_TRUE(base::testing::Eventually([&] { return (*e)->queue()->lastDequeued() == 1; }));
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE((*e)->queue()->TickForTest());
  EXPECT_FALSE((*e)->queue()->HasWriter());
}

TEST_F(SearchQueueTest, AFailedCommitStartsOverFromTheDiskQueue) {
  std::atomic<int> failures{1};
  SearchEntryEnv env = Env();
  env.queue_timings->before_commit = [&]() -> base::Status {
    if (failures.fetch_sub(1) > 0) return base::Error("disk full");
    return base::Ok();
  };
  MakeWith(env);
  Add("a");
  Add("b");
  EXPECT_EQ(Commit().error().ToString(), "disk full");
  EXPECT_EQ(Stored("AC"), 0u) << "nothing is claimed committed";
  EXPECT_EQ(disk->QueueItems(SearchStorageKey(kIndex)), 2u);
  // The queue resets and replays its disk queue; later changes join in. (A commit asked for
  // while the reset runs is answered with an error; the next one goes through.)
  Add("c");
  ASSERT_TRUE(base::testing::Eventually([&] { return Commit().ok() && Docs() == 3; }));
  EXPECT_EQ(Stored("AC"), 3u);
  EXPECT_EQ(disk->QueueItems(SearchStorageKey(kIndex)), 0u);
}

TEST_F(SearchQueueTest, TheLoopCommitsOnItsTicker) {
  SearchEntryEnv env = Env();
  env.queue_timings->commit_interval = 20ms;
  MakeWith(env);
  Add("a");
  ASSERT_TRUE(base::testing::Eventually([&] { return Docs() == 1; }));
  EXPECT_EQ(Stored("AC"), 1u);
}

TEST_F(SearchQueueTest, ResetKeepsTheDiskQueueForTheNextStart) {
  Make();
  Add("a");
  Add("b");
  Q().Reset();
  EXPECT_EQ(Q().state(), SearchQueue::kNotStarted);
  EXPECT_EQ(Q().diskBacklog(), 2);
  EXPECT_EQ(Q().lastDequeued(), 0u);
  Q().MaybeStartLoop(false);  // a search replays the backlog
  ASSERT_TRUE(Commit());
  EXPECT_EQ(Docs(), 2u);
}

}  // namespace
}  // namespace kv::store
