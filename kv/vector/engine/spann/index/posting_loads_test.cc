/*
 * Checks the posting loaders against an in-memory store, with records written directly so that
 * each case controls which of them exist. The cases cover filtering and order of live vectors,
 * reads that span several batches, and the difference between an absent record and a malformed
 * one.
 */
#include "kv/vector/engine/spann/index/posting_loads.h"

#include <gtest/gtest.h>

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann::index {
namespace {

TEST(PostingLoadsTest, LiveVectorsAscendingWithAbsentOnesLeftOut) {
  storage::MemoryVectorStore store;
  auto records = std::move(VectorRecords::open(store, 3, 0)).value();
  PostingMeta m = PostingMeta::from_live(3, std::vector<VectorId>{9, 3, 5, 11});
  // Entry 3 holds id 11, which does get a vector record below, so only the removed flag can keep
  // it out of the result. Id 5 is the reverse case: live, but with no vector record.
  m.entries[3].flags = kEntryRemoved;
  m.live_count = 3;
  m.stale_count = 1;
  ASSERT_TRUE(store.set(posting_meta_key(7), m.encode()).ok());
  float v3[] = {3, 3, 3}, v9[] = {9, 9, 9}, v11[] = {1, 1, 1};
  ASSERT_TRUE(records->write_vector(3, v3).ok());
  ASSERT_TRUE(records->write_vector(9, v9).ok());
  ASSERT_TRUE(records->write_vector(11, v11).ok());
  auto got = load_posting_vectors(store, *records, 7);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ids, (std::vector<VectorId>{3, 9}));
  EXPECT_EQ((*got)->vectors, (std::vector<float>{3, 3, 3, 9, 9, 9}));
  EXPECT_FALSE(load_posting_vectors(store, *records, 8)->has_value());
}

TEST(PostingLoadsTest, ManyLiveIdsAreReadInBatches) {
  storage::MemoryVectorStore store;
  auto records = std::move(VectorRecords::open(store, 1, 0)).value();
  std::vector<VectorId> ids;
  // Ids go in from 300 down to 1 and each vector's single float equals its id. Finding i + 1 at
  // position i therefore proves both the sort and the pairing across batch borders; at 128 ids a
  // batch, the reads cover 128, 128 and 44.
  for (VectorId id = 300; id >= 1; --id) {
    ids.push_back(id);
    float v[] = {static_cast<float>(id)};
    ASSERT_TRUE(records->write_vector(id, v).ok());
  }
  ASSERT_TRUE(store.set(posting_meta_key(1), PostingMeta::from_live(1, ids).encode()).ok());
  auto got = std::move(load_posting_vectors(store, *records, 1)).value();
  ASSERT_EQ(got->ids.size(), 300u);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(got->vectors[i], static_cast<float>(i + 1));
}

TEST(PostingLoadsTest, MetaAndAnchor) {
  storage::MemoryVectorStore store;
  auto records = std::move(VectorRecords::open(store, 3, 0)).value();
  EXPECT_FALSE(load_posting_meta(store, 1)->has_value());
  ASSERT_TRUE(store.set(posting_meta_key(1), Bytes(15)).ok());
  EXPECT_EQ(load_posting_meta(store, 1).error(), VectorError::Corrupt("truncated record"));
  EXPECT_FALSE(load_posting_anchor(*records, 1, 4)->has_value());
  float a[] = {1, 2, 3, 4};
  ASSERT_TRUE(store.set(posting_code_chunk_key(1, 0), encode_vector(a)).ok());
  EXPECT_EQ(**load_posting_anchor(*records, 1, 4), (std::vector<float>{1, 2, 3, 4}));
  // The same four-float record is asked for with a padded dimension of 8: a wrong length is an
  // error, not an absent anchor.
  EXPECT_EQ(load_posting_anchor(*records, 1, 8).error(),
            VectorError::Corrupt("vector record has the wrong length"));
}

}  // namespace
}  // namespace kv::vector::engine::spann::index
