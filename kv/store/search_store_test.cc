/*
 * Drives search indexes over hash keys through their whole life: creation, fill, queued writes,
 * commit, rebuild and drop. Hash writes go through the covering indexes and only queue document
 * changes, so a test commits before it counts, except after a fill or rebuild, which commits by
 * itself. Scans run with the default environment and therefore walk the resident keys instead of a
 * disk store.
 */
#include "kv/store/search_store.h"

#include <gtest/gtest.h>

#include "kv/store/config.h"
#include "kv/store/hash_entry.h"
#include "kv/store/hash_store.h"
#include "kv/store/search_test_disk.h"

namespace kv::store {
namespace {

class SearchStoreTest : public ::testing::Test {
 protected:
  SearchStoreTest() : db(&disk, &disk, false, "t", Cfg()), hashes(db) {
    // disk is declared before db, and db before hashes, because each is built on the one before it
    // and must be destroyed first.
    RegisterHashEntryKind();
    RegisterSearchEntryKind();
  }
  static Config Cfg() {
    Config c;
    // Small enough for four one-document hashes to pass it. It survives SetDefaults, as the limit
    // test's error text shows.
    c.MaxSearchDocumentCount = 3;
    c.SetDefaults();
    return c;
  }
  SearchIndexDefinition Def() {
    SearchIndexDefinition d;
    d.Type = IndexType::kHash;
    d.Prefixes = {"u:"};
    d.Fields["name"] = {search::FieldType::kText, false, false, false, ""};
    return d;
  }
  // Names are grouped by index kind with the hash indexes first, so the range up to hashEnd is
  // what a hash write has to feed.
  std::vector<std::string> Covering(const std::string& key) {
    auto idx = db.indexStore().IndexesOf(key);
    return {idx.names.begin(), idx.names.begin() + idx.hashEnd};
  }
  bool HSet(const std::string& key, const std::string& name) {
    // Looked up on each write: before an index exists the list is empty and nothing is queued,
    // which leaves the key for the fill to find.
    auto names = Covering(key);
    std::vector<std::string> pairs{"name", name};
    return hashes.MSet(key, pairs, names).status.ok();
  }
  // Returns false when no index has the name. The wait gets an empty stop callback, so nothing can
  // cut it short.
  bool Commit(const std::string& index) {
    auto pc = PrepareSearchCommit(db, index);
    EXPECT_TRUE(pc);
    if (!pc || !*pc) return false;
    EXPECT_TRUE(WaitSearchCommit(**pc, {}));
    auto r = FinishSearchCommit(db, **pc);
    EXPECT_TRUE(r) << r.error();
    return r && *r;
  }
  // Counts documents matching alice as of the last commit; it does not commit queued changes
  // itself. The index must exist.
  uint64_t Count(const std::string& index) {
    auto s = GetSearcherContext(db, index, false);
    EXPECT_TRUE(s && *s);
    return (*s)->context().Count(R"({"name":"alice"})", false).value();
  }

  testing::MemDisk disk;
  RedisDB db;
  HashStore hashes;
};

TEST_F(SearchStoreTest, WritesAreQueuedAndTheDocumentLimitRefusesFurtherWrites) {
  ASSERT_TRUE(HSet("u:0", "alice"));  // before the index: found by the fill
  ASSERT_TRUE(*CreateSearchIndex(db, "idx", Def()));
  ASSERT_TRUE(InitialScan(db, "idx"));
  EXPECT_EQ(Count("idx"), 1u);
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(HSet("u:" + std::to_string(i), "alice"));
  EXPECT_EQ(Count("idx"), 1u) << "searches see the last commit only";
  EXPECT_TRUE(Commit("idx"));
  EXPECT_EQ(Count("idx"), 3u);
  ASSERT_TRUE(HSet("u:3", "alice")) << "at the limit a write is still taken";
  EXPECT_TRUE(Commit("idx"));
  // Four committed documents against a limit of 3 are refused; exactly 3 are not, as the last
  // check shows.
  EXPECT_EQ(db.searchStore().CheckMaxDocumentCount("idx").error().ToString(),
            "ERR Exceeded max document count of 3 for the index idx");
  // Deleting the key removes its document.
  KeyIndexes idx = db.indexStore().IndexesOf("u:3");
  // Only the document's removal is queued here; the hash stays in the keyspace.
  ASSERT_TRUE(db.searchStore().DeleteDocuments("u:3", idx));
  EXPECT_TRUE(Commit("idx"));
  EXPECT_EQ(Count("idx"), 3u);
  EXPECT_TRUE(db.searchStore().CheckMaxDocumentCount("idx"));
}

TEST_F(SearchStoreTest, RewritingACoveredHashQueuesOneUpdate) {
  ASSERT_TRUE(*CreateSearchIndex(db, "idx", Def()));
  ASSERT_TRUE(InitialScan(db, "idx"));
  ASSERT_TRUE(HSet("u:1", "alice"));
  EXPECT_TRUE(Commit("idx"));
  SearchEntry* se = OpenSearchIndex(db, "idx");
  ASSERT_NE(se, nullptr);
  // Taken after the commit, so the difference below comes from the rewrite alone.
  const uint64_t end = se->diskQueueEnd();
  ASSERT_TRUE(HSet("u:1", "bob"));
  EXPECT_EQ(se->diskQueueEnd(), end + 1) << "one update, not a delete and an add";
  EXPECT_TRUE(Commit("idx"));
  EXPECT_EQ(Count("idx"), 0u);
  auto s = GetSearcherContext(db, "idx", false);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->context().Count(R"({"name":"bob"})", false).value(), 1u);
  EXPECT_EQ(se->ApproxDocumentCount(), 1u);
}

TEST_F(SearchStoreTest, ReindexRebuildsAndAPreparedCommitIsTiedToItsValue) {
  ASSERT_TRUE(*CreateSearchIndex(db, "idx", Def()));
  ASSERT_TRUE(InitialScan(db, "idx"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(HSet("u:" + std::to_string(i), "alice"));
  auto r = ReindexSearchIndex(db, "idx");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // No commit is needed before counting, and the rebuild takes all four documents despite the
  // limit of 3.
  EXPECT_EQ(Count("idx"), 4u) << "the rebuild covers every queued change";
  EXPECT_FALSE(*ReindexSearchIndex(db, "missing"));

  // A commit prepared on a value that was dropped and made again reports nothing committed.
  auto pc = PrepareSearchCommit(db, "idx");
  ASSERT_TRUE(pc && *pc);
  ASSERT_TRUE(*DropSearchIndex(db, "idx"));
  // Same name and definition, but a new value, while the prepared commit still holds the dropped
  // one.
  ASSERT_TRUE(*CreateSearchIndex(db, "idx", Def()));
  EXPECT_TRUE(WaitSearchCommit(**pc, {}));
  EXPECT_FALSE(*FinishSearchCommit(db, **pc));
  // The result itself succeeds; the pointer inside it is null.
  EXPECT_FALSE(*PrepareSearchCommit(db, "missing"));
}

TEST_F(SearchStoreTest, DroppingReleasesTheWholeMemoryCost) {
  ASSERT_TRUE(HSet("u:1", "alice"));
  const uint64_t before = db.MemoryUsage();
  ASSERT_TRUE(*CreateSearchIndex(db, "idx", Def()));
  ASSERT_TRUE(InitialScan(db, "idx"));
  ASSERT_TRUE(HSet("u:2", "alice"));
  ASSERT_TRUE(db.searchStore().DeleteDocument("idx", "u:2"));
  EXPECT_TRUE(Commit("idx"));
  auto info = DescribeSearchIndex(db, "idx");
  ASSERT_TRUE(info && *info);
  // The open writer is charged what it holds: a few documents, not its 15 MB budget.
  EXPECT_GT(db.MemoryUsage(), before);
  EXPECT_LT(db.MemoryUsage(), before + 1000000);
  // This hash was added after the baseline was taken, so it must go too before the totals can
  // match; u:1 is in both.
  ASSERT_TRUE(db.Delete("u:2"));
  ASSERT_TRUE(*DropSearchIndex(db, "idx"));
  EXPECT_EQ(db.MemoryUsage(), before);
}

}  // namespace
}  // namespace kv::store
