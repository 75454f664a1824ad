/*
 * Checks what single writes leave in the store and in the queue: the records after a first insert,
 * the reuse of slots in a posting, and the conditions that queue maintenance. The tests go around
 * the context and call the index directly where they need exact ids or made-up metadata, then read
 * the stored records back. They run on one thread, so these calls need no lock.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/vector/engine/spann/index/posting_loads.h"
#include "kv/vector/engine/spann/index/vector_context.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/map_store_for_test.h"

namespace kv::vector::engine::spann::index {
namespace {

using Vec = std::vector<float>;

// Members are initialised in the order written: the context needs the store, and ix refers to the
// index owned by the context. Reordering them would use members before they exist.
struct Fixture {
  std::shared_ptr<testing::MapStore> store = std::make_shared<testing::MapStore>();
  std::unique_ptr<VectorContext> ctx =
      std::move(VectorContext::create(store, 4, Metric::kEuclidean, 1)).value();
  SpannIndex& ix = ctx->index_unlocked();

  // The id given out last, which is the first posting as long as just one has been created.
  uint64_t FirstPosting() { return ix.tree().root_state().next_posting_id - 1; }
  uint64_t Queued() {
    auto [h, t] = ix.maintenance_cursor();
    return t - h;
  }
  PostingMeta Meta(uint64_t p) { return **load_posting_meta(*store, p); }
};

TEST(WritePathTest, FirstVectorCreatesOnePosting) {
  Fixture f;
  ASSERT_TRUE(*f.ctx->upsert(AsBytes("a"), Vec{1, 2, 3, 4}));
  auto snap = f.store->snapshot();
  // Little-endian, 1 + 4 * 256: the next id to reserve, although one id is in use. The explicit
  // length keeps the zero bytes in the string.
  EXPECT_EQ(snap.at("idseq"), std::string("\x01\x04\0\0\0\0\0\0", 8));  // 1025
  EXPECT_EQ(snap.at("live"), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(f.ix.tree().root_state().posting_count, 1u);
  PostingMeta m = f.Meta(f.FirstPosting());
  EXPECT_EQ(m.live_count, 1u);
  ASSERT_EQ(m.entries.size(), 1u);
  // Deleting an unknown id writes nothing.
  size_t writes = f.store->writes();
  EXPECT_FALSE(*f.ctx->remove(AsBytes("zz")));
  EXPECT_EQ(f.store->writes(), writes);
}

TEST(WritePathTest, AppendSkipsLiveIdsAndReusesRemovedSlots) {
  Fixture f;
  ASSERT_TRUE(f.ctx->upsert(AsBytes("a"), Vec{1, 2, 3, 4}).ok());
  uint64_t p = f.FirstPosting();
  Vec v{1, 1, 1, 1};
  // Ids 50 and 51 are internal ones chosen by hand, far from the one the insert received, so they
  // add two entries to the existing one.
  AppendItem items[] = {{50, v}, {51, v}};
  auto m = f.ix.append_many_to_posting_anchored(p, items, nullptr);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->entries.size(), 3u);
  size_t writes = f.store->writes();
  auto again = f.ix.append_many_to_posting_anchored(p, std::span(items, 1), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries.size(), 3u);
  EXPECT_EQ(f.store->writes(), writes);  // already live: nothing written
  ASSERT_TRUE(f.ctx->remove(AsBytes("a")).ok());
  PostingMeta after = f.Meta(p);
  EXPECT_EQ(after.stale_count, 1u);
  AppendItem reuse[] = {{52, v}};
  auto r = f.ix.append_many_to_posting_anchored(p, reuse, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries.size(), 3u);
  // The removed vector held slot 0. The new id takes it over, so the posting stays at 3 entries
  // and its stale count returns to 0.
  EXPECT_EQ(r->entries[0].id, 52u);
  EXPECT_EQ(r->stale_count, 0u);
  auto missing = f.ix.append_many_to_posting_anchored(999, reuse, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail(), "append target posting is not in the tree");
}

TEST(WritePathTest, TriggerPolicy) {
  Fixture f;
  ASSERT_TRUE(f.ctx->upsert(AsBytes("a"), Vec{1, 2, 3, 4}).ok());
  uint64_t p = f.FirstPosting();
  uint64_t queued = f.Queued();
  // Builds metadata whose counts agree with its entries: live ones first, removed ones after, ids
  // from 1. No pending bit is set.
  auto meta_with = [](uint32_t live, uint32_t stale) {
    PostingMeta m;
    m.dimension = 4;
    for (uint32_t i = 0; i < live + stale; ++i)
      m.entries.push_back({i + 1, static_cast<uint8_t>(i < live ? 0 : kEntryRemoved)});
    m.live_count = live;
    m.stale_count = stale;
    m.fragment_count = 1;
    return m;
  };
  // 50 of 100 removed: the ratio test is inclusive. One posting only: no merge.
  ASSERT_TRUE(f.ix.schedule_maintenance(p, meta_with(50, 50)).ok());
  EXPECT_EQ(f.Queued(), queued + 1);
  EXPECT_EQ(f.Meta(p).pending_jobs, kPendingCompact);
  // The bit is set: the same trigger queues nothing more.
  ASSERT_TRUE(f.ix.schedule_maintenance(p, f.Meta(p)).ok());
  EXPECT_EQ(f.Queued(), queued + 1);
  // Oversized: a split, once.
  PostingMeta big = meta_with(300, 0);
  ASSERT_TRUE(f.ix.schedule_maintenance(p, big).ok());
  EXPECT_EQ(f.Queued(), queued + 2);
  EXPECT_EQ(f.Meta(p).pending_jobs, kPendingSplit);
  // No live entry: only a compaction, whatever else holds.
  PostingMeta empty = meta_with(0, 300);
  ASSERT_TRUE(f.ix.schedule_maintenance(p, empty).ok());
  EXPECT_EQ(f.Queued(), queued + 3);
  EXPECT_EQ(f.Meta(p).pending_jobs, kPendingCompact);
  // The first job sits under "j/" + 1 and "mqueue" holds head 1, tail 4 ... little-endian.
  auto snap = f.store->snapshot();
  // The job number in the key is big-endian, with the 1 in the last byte, so that keys sort in
  // queue order; the numbers in the queue record are not.
  EXPECT_TRUE(snap.count(std::string("j/\0\0\0\0\0\0\0\x01", 10)));
  EXPECT_EQ(snap.at("mqueue").substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  // A budget of 2 with 3 queued runs 2 and reports 1 left.
  auto r = f.ctx->drain_maintenance(2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(r->second, 1u);
  // A budget of 0 runs nothing but still reports the job that is left.
  auto zero = f.ctx->drain_maintenance(0);
  EXPECT_EQ(zero->first, 0u);
  EXPECT_EQ(zero->second, 1u);
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
