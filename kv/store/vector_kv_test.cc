/*
 * Follows records through the places vectorKV can serve them from: the overlay, then the shared
 * cache or the disk store. One QueuedDisk acts as both write queue and read view, so a test
 * chooses when writes become durable by calling Flush, and a following drain lets the overlay drop
 * them. Where a read was served from shows in the disk's views counter, which stays put for
 * overlay and cache hits.
 */
#include "kv/store/vector_kv.h"

#include <gtest/gtest.h>

#include "kv/store/vector_test_disk.h"

namespace kv::store {
namespace {

using testing::QueuedDisk;

class VectorKVTest : public ::testing::Test {
 protected:
  QueuedDisk disk;
  std::shared_ptr<shared::bytecache::KvCache> cache =
      std::make_shared<shared::bytecache::KvCache>(1 << 20);
  // Declared after disk and cache because it is built from them, and so that it is destroyed
  // before the disk it refers to.
  vectorKV kv{"sk", disk, disk, cache};

  // (found, bytes) through the exact cached read.
  std::pair<bool, std::string> Read(std::string_view key, bool cached = true) {
    // Test values must fit in these 64 bytes, because the returned string is built from the buffer
    // with the reported length.
    uint8_t buf[64];
    auto r = cached ? kv.ReadExact(key, buf) : kv.ReadExactUncached(key, buf);
    EXPECT_TRUE(r.ok());
    if (!r->found) return {false, ""};
    return {true, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(r->length))};
  }
};

TEST_F(VectorKVTest, OverlayThenCacheThenDisk) {
  ASSERT_TRUE(kv.Set("a", "one"));
  ASSERT_TRUE(kv.SetUncached("v/1", "bulk"));
  EXPECT_EQ(Read("a"), std::make_pair(true, std::string("one")));
  EXPECT_GT(kv.overlayBytes(), 0);
  int views = disk.views;
  EXPECT_EQ(Read("v/1", false), std::make_pair(true, std::string("bulk")));
  EXPECT_EQ(disk.views, views) << "served from the overlay";
  disk.Flush();
  kv.drain();
  EXPECT_EQ(kv.overlayBytes(), 0);
  EXPECT_EQ(Read("a"), std::make_pair(true, std::string("one")));
  EXPECT_EQ(disk.views, views) << "durable cacheable record served from the cache";
  EXPECT_EQ(Read("v/1", false), std::make_pair(true, std::string("bulk")));
  EXPECT_EQ(disk.views, views + 1) << "uncached record read from the disk store";
  auto q = disk.Queued();
  EXPECT_TRUE(q.empty());
}

TEST_F(VectorKVTest, DeleteHidesTheDiskCopyUntilWritten) {
  disk.PutOnDisk("sk", "a", "old");
  // This cacheable read may leave "old" in the cache, so the delete below has to hide that copy as
  // well as the disk one.
  EXPECT_EQ(Read("a").second, "old");
  ASSERT_TRUE(kv.Delete("a"));
  EXPECT_FALSE(Read("a").first);
  std::string got;
  auto r = kv.ReadInto("a", [&](std::string_view b) {
    got.assign(b);
    return base::Ok();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  disk.Flush();
  kv.drain();
  // The overlay's delete marker may be gone by now; the answer must still hold from the cache and
  // the disk.
  EXPECT_FALSE(Read("a").first);
}

TEST_F(VectorKVTest, NewerSequenceWins) {
  kv.applyFieldUpdate("k", std::string_view("new"), 100);
  // Arrival order does not decide: 90 comes after 100 but is lower, so the entry keeps "new".
  kv.applyFieldUpdate("k", std::string_view("older"), 90);
  EXPECT_EQ(Read("k").second, "new");
  kv.applyFieldUpdate("k", std::string_view("same"), 100);
  EXPECT_EQ(Read("k").second, "same") << "an equal sequence replaces";
}

TEST_F(VectorKVTest, FillDoesNotCacheAValueOlderThanAWrite) {
  disk.PutOnDisk("sk", "k", "disk");
  // The hook runs in the middle of the first Read, after the overlay and cache have missed, so the
  // write completes and drains before that read can cache what it found.
  disk.on_view = [&] {
    disk.on_view = nullptr;
    ASSERT_TRUE(kv.Set("k", "fresh"));
    disk.Flush();
    kv.drain();  // "fresh" leaves the overlay for the cache
  };
  EXPECT_EQ(Read("k").second, "disk");  // the read began before the write
  EXPECT_EQ(Read("k").second, "fresh") << "the older disk value must not replace it";
}

TEST_F(VectorKVTest, BatchReadFlags) {
  ASSERT_TRUE(kv.Set("k1", "ab"));
  ASSERT_TRUE(kv.Set("k2", "abc"));
  ASSERT_TRUE(kv.Delete("k3"));
  disk.PutOnDisk("sk", "k3", "zz");  // deleted in the overlay: hidden
  disk.PutOnDisk("sk", "k4", "cd");
  disk.PutOnDisk("sk", "k5", "c");
  uint8_t values[10] = {};
  // Starting at 9, a value no result uses, exposes any flag the call fails to set.
  uint8_t found[5] = {9, 9, 9, 9, 9};
  // The ten key bytes split into five keys of two, and the value of key i goes to offset i * 2, so
  // k4 (i = 3) lands at 6.
  ASSERT_TRUE(kv.ReadExactManyUncached("k1k2k3k4k5", 2, 2, values, found).ok());
  // 1 is a value of exactly two bytes, 0 is absent or deleted, and 2 is present with another
  // length: "abc" in the overlay, "c" on disk.
  EXPECT_EQ(std::vector<uint8_t>(found, found + 5), (std::vector<uint8_t>{1, 2, 0, 1, 2}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(values), 2), "ab");
  EXPECT_EQ(values[2], 0) << "an overlay entry of the wrong length is not copied";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(values + 6), 2), "cd");
}

TEST_F(VectorKVTest, CloseRefusesWritesAndEmptiesTheOverlay) {
  ASSERT_TRUE(kv.Set("a", "1"));
  kv.close();
  EXPECT_TRUE(kv.isClosed());
  EXPECT_FALSE(kv.Set("b", "2"));
  EXPECT_FALSE(kv.Delete("a"));
  EXPECT_EQ(kv.overlayBytes(), 0);
  // The write of "a" was never flushed, so emptying the overlay leaves no copy to find.
  EXPECT_FALSE(Read("a").first) << "only the disk store is seen after close";
}

TEST_F(VectorKVTest, FreshStoreIgnoresAPredecessorsRecords) {
  disk.PutOnDisk("sk", "x/old", "stale");  // left by an index whose delete is still queued
  // The main record's sequence is the threshold: until it is written, a miss in the overlay is
  // answered without trusting the disk.
  uint64_t first = disk.Write(shared::record::Field::MainValue("sk", "main"));
  kv.startFresh(first);
  ASSERT_TRUE(kv.Set("root", "r"));
  EXPECT_FALSE(Read("x/old").first);
  EXPECT_EQ(Read("root").second, "r");
  disk.Flush();
  // No delete of "x/old" was queued in this test, so its return shows that disk reads are on
  // again.
  EXPECT_EQ(Read("x/old").second, "stale") << "once written, the disk is this store's own";
}

// A write staged in a group has no sequence until the group ends: it stays in the overlay
// however far persistence gets meanwhile, and leaves it once its own sequence is written.
TEST_F(VectorKVTest, AGroupedWriteStaysUntilItsSequenceIsWritten) {
  disk.PutOnDisk("sk", "old", "stale");
  ASSERT_TRUE(kv.Set("before", "b"));
  {
    store::WriteGroup group(disk);
    ASSERT_TRUE(kv.SetUncached("v/1", "grouped"));
    ASSERT_TRUE(kv.Delete("old"));
    disk.Flush();  // writes "before" only: the group's updates are not queued yet
    kv.drain();
    EXPECT_EQ(Read("v/1", false).second, "grouped");
    EXPECT_FALSE(Read("old").first);
    ASSERT_TRUE(kv.Set("before", "again"));  // a later write replaces an overlay entry
    ASSERT_TRUE(kv.Set("twice", "1"));
    ASSERT_TRUE(kv.Set("twice", "2"));  // the same group's later write: no race
  }
  disk.Flush(disk.EnqueueSequence() - 1);
  kv.drain();
  EXPECT_EQ(Read("v/1", false).second, "grouped") << "its sequence is not written yet";
  disk.Flush();
  kv.drain();
  EXPECT_EQ(kv.overlayBytes(), 0);
  // With the overlay empty, this uncached record has to come from disk, and "old" stays hidden
  // because its delete was written too.
  EXPECT_EQ(Read("v/1", false).second, "grouped");
  EXPECT_FALSE(Read("old").first);
  EXPECT_EQ(Read("before").second, "again");
  const int views = disk.views;
  EXPECT_EQ(Read("twice").second, "2");
  EXPECT_EQ(disk.views, views) << "served from the cache";
}

TEST_F(VectorKVTest, LargeFieldsAreStoredCompacted) {
  std::string key(40000, 'k');
  ASSERT_TRUE(kv.Set(key, "v"));
  auto q = disk.Queued();
  ASSERT_EQ(q.size(), 1u);
  // Smaller than the key alone, so the queued field cannot hold the key verbatim, yet the read
  // below still finds it by the original key.
  EXPECT_LT(q[0].field->size(), key.size());
  EXPECT_EQ(Read(key).second, "v");
}

}  // namespace
}  // namespace kv::store
