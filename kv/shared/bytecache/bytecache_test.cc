/*
 * Exercises both caches through their public methods, using MemoryUsage as the main evidence that
 * costs are added and subtracted exactly. Values are filler of a chosen length, because only size
 * matters to the accounting. Where eviction happens, the tests check the total and not which item
 * went, since the policy picks the victim.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kv/shared/bytecache/kv_cache.h"
#include "kv/shared/bytecache/page_cache.h"

namespace kv::shared::bytecache {
namespace {

Bytes B(size_t n) { return std::make_shared<const std::string>(n, 'x'); }

TEST(ByteCache, DisabledCacheDoesNothing) {
  KvCache c(0);
  EXPECT_FALSE(c.Enabled());
  c.Put(1, "k", B(10));
  EXPECT_EQ(c.Get(1, "k"), nullptr);
  EXPECT_EQ(c.MemoryUsage(), 0);
  // The cast selects the overload, as a bare nullptr would fit both caches.
  Clear(static_cast<KvCache*>(nullptr));
  EXPECT_EQ(MemoryUsage(static_cast<PageCache*>(nullptr)), 0);
}

TEST(ByteCache, KvCostsAndOwners) {
  KvCache c(1 << 20);
  EXPECT_EQ(c.NewOwnerID(), 1u);
  EXPECT_EQ(c.NewOwnerID(), 2u);
  c.Put(1, "", B(0));
  EXPECT_EQ(c.MemoryUsage(), 96);
  c.Put(1, "ab", B(10));
  c.Put(2, "ab", B(10));
  // The empty record costs 96 and the other two 108 each, 312 in all.
  EXPECT_EQ(c.MemoryUsage(), 96 + 2 * (2 + 10 + 96));
  ASSERT_NE(c.Get(2, "ab"), nullptr);
  c.DeleteOwner(1);
  EXPECT_EQ(c.Get(1, "ab"), nullptr);
  EXPECT_EQ(c.MemoryUsage(), 2 + 10 + 96);
  c.Invalidate(2, "ab");
  EXPECT_EQ(c.MemoryUsage(), 0);
}

TEST(ByteCache, EvictsOnlyWhenGrowing) {
  PageCache c(1000);
  c.Put(1, "f", 0, B(600));
  c.Put(1, "f", 1, B(600));  // over capacity: evicts down to <= 1000
  EXPECT_LE(c.MemoryUsage(), 1000);
  // A single item larger than the capacity is stored, then evicted (maybe itself).
  c.Put(2, "g", 0, B(5000));
  EXPECT_LE(c.MemoryUsage(), 1000);
}

TEST(ByteCache, ReplaceWithSmallerNeverEvicts) {
  PageCache c(1000);
  c.Put(1, "f", 0, B(400));
  c.Put(1, "f", 1, B(400));
  // The total falls from 800 to 700; Put evicts only when the new cost exceeds the old one.
  c.Put(1, "f", 1, B(300));
  EXPECT_EQ(c.MemoryUsage(), 700);
  ASSERT_NE(c.Get(1, "f", 0), nullptr);
}

TEST(ByteCache, PageDeleteRanges) {
  PageCache c(1 << 20);
  for (uint32_t p = 0; p < 4; ++p) c.Put(7, "f", p, B(10));
  c.Delete(7, "f", 0);
  EXPECT_EQ(c.MemoryUsage(), 40);
  // The third argument is a count, not a page number: pages 0 and 1 go, page 2 stays.
  c.Delete(7, "f", 2);
  EXPECT_EQ(c.Get(7, "f", 1), nullptr);
  EXPECT_NE(c.Get(7, "f", 2), nullptr);
  c.DeleteDir(7);
  EXPECT_EQ(c.MemoryUsage(), 0);
  c.Put(8, "x", 0, B(5));
  c.Clear();
  EXPECT_EQ(c.Get(8, "x", 0), nullptr);
}

}  // namespace
}  // namespace kv::shared::bytecache
