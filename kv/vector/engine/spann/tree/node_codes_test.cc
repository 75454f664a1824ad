/*
 * Checks node code blobs from layout arithmetic to scores: sizes, a round trip through an
 * in-memory store, the error for each kind of damage, and how near the estimates come to exact
 * distances. Nodes and queries come from fixed seeds, so a run repeats with the same standard
 * library. The scoring tests call prepare_query first and again whenever the query changes, since
 * the scratch keeps the rotated query between calls.
 */
#include "kv/vector/engine/spann/tree/node_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann::tree {
namespace {

// Ids run from 1000 upward in push order, so entry i has id 1000 + i. The same seed gives the same
// rows again.
TreeNode RandomNode(NodeKind kind, uint64_t d, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  TreeNode node(kind, d, 42);
  std::vector<float> row(d);
  for (size_t i = 0; i < n; ++i) {
    for (auto& x : row) x = g(rng);
    node.push(1000 + i, row);
  }
  return node;
}

TEST(NodeCodesTest, LayoutNumbers) {
  quantize::FhtRotator r(100, 0);
  uint64_t p = r.padded_dim();
  // Dimension 100 is padded to 128. An entry is then 64 level bytes plus 20 for the floats, 65536
  // / 84 rounds down to 780, and the header is 6 + 4 * 128 = 518.
  EXPECT_EQ(p, 128u);
  EXPECT_EQ(node_entry_bytes(p), 84u);
  EXPECT_EQ(chunk_cap(p), 780u);
  EXPECT_EQ(node_header_bytes(p), 518u);
  EXPECT_EQ(node_entry_bytes(1), 21u);
  // One entry more than the cap, so there are two entry chunks beside the header.
  EXPECT_EQ(code_record_keys(3, 781, p).size(), 3u);
}

TEST(NodeCodesTest, BlobRoundTripsThroughTheStore) {
  storage::MemoryVectorStore store;
  TreeQuantizer q(100, 7, 4);
  uint64_t p = q.rotator.padded_dim();
  TreeNode node = RandomNode(NodeKind::kInternal, 100, 800, 1);  // two entry chunks
  Bytes blob = encode_node_code_blob(node, q.rotator, q.bits);
  ASSERT_EQ(blob.size(), node_header_bytes(p) + 800 * node_entry_bytes(p));
  ASSERT_TRUE(write_node_code_blob(store, 9, p, blob).ok());
  auto back = load_node_code_blob(store, 9, p, 800);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, blob);
  // Nothing was written under payload 10, so the load succeeds with no value.
  EXPECT_FALSE(load_node_code_blob(store, 10, p, 800)->has_value());
  EXPECT_EQ(load_node_code_blob(store, 9, p, 799).error(),
            VectorError::Corrupt("centroid tree link and code payload counts disagree"));
  EXPECT_EQ(header_shape(blob, p)->count, 800u);
  EXPECT_EQ(*blob_tree_bits(blob, p), 4);
  EXPECT_EQ(blob_reference(blob, p)->size(), p);

  // Index 799 is the last valid one for 800 entries, and 800 below is the first to be refused.
  auto e = code_entry(blob, p, 799);
  ASSERT_TRUE(e.ok());
  float sq = 0;
  for (float x : node.centroid(799)) sq += x * x;
  // Exact equality holds because the encoder adds the same squares in the same order.
  EXPECT_EQ(e->centroid_norm_sq, sq);
  EXPECT_EQ(code_entry(blob, p, 800).error(),
            VectorError::Corrupt("code blob entry is out of range"));
}

TEST(NodeCodesTest, HeaderFailures) {
  storage::MemoryVectorStore store;
  uint64_t p = 8;
  // For p = 8 the header has 38 bytes, so this blob has 37.
  Bytes shortblob(node_header_bytes(p) - 1);
  EXPECT_EQ(write_node_code_blob(store, 1, p, shortblob).error(),
            VectorError::Corrupt("node code blob header is truncated"));
  EXPECT_EQ(header_shape(shortblob, p).error(),
            VectorError::Corrupt("node code blob header is truncated"));
  Bytes bad(node_header_bytes(p), 0);
  bad[0] = 1;
  // Widths 1 to 4 are accepted, so 5 is the first value above the range.
  bad[1] = 5;
  EXPECT_EQ(write_node_code_blob(store, 1, p, bad).error(),
            VectorError::Corrupt("node code blob has an invalid bit width"));
  // Stored directly, because write_node_code_blob refuses this blob and the load check would not
  // be reached.
  ASSERT_TRUE(store.set(node_code_chunk_key(2, 0), shortblob).ok());
  EXPECT_EQ(load_node_code_blob(store, 2, p, 0).error(),
            VectorError::Corrupt("node code blob header has the wrong length"));
  ASSERT_TRUE(store.set(node_code_chunk_key(3, 0), bad).ok());
  EXPECT_EQ(load_node_code_blob(store, 3, p, 0).error(),
            VectorError::Corrupt("node code blob has an invalid bit width"));
}

TEST(NodeCodesTest, ScoresFollowTheMetricAndTrackExactDistances) {
  TreeQuantizer q(24, 3, 4);
  uint64_t p = q.rotator.padded_dim();
  TreeNode node = RandomNode(NodeKind::kLeaf, 24, 33, 2);
  Bytes blob = encode_node_code_blob(node, q.rotator, q.bits);
  std::vector<float> query(24);
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (auto& x : query) x = g(rng);
  // The norm comes from the query before rotation, as the scorer expects.
  float v = 0;
  for (float x : query) v += x * x;
  DescentScratch scratch;
  scratch.prepare_query(q.rotator, query);
  auto s = score_node_codes(blob, p, Metric::kEuclidean, scratch, v);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->internal);
  ASSERT_EQ(s->scores.size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    float exact = distance::kernels::l2_sq(query, node.centroid(i));
    // Euclidean scores are negated distances, so that a larger score is nearer. The tolerance
    // grows with the distance: at an exact value of 40 the estimate may be off by 10.5.
    EXPECT_NEAR(-s->scores[i], exact, 0.25f * exact + 0.5f) << i;
  }
  auto dot = score_node_codes(blob, p, Metric::kDotProduct, scratch, v);
  EXPECT_EQ(dot->scores.size(), 33u);
  std::vector<float> zero(24, 0.0f);
  scratch.prepare_query(q.rotator, zero);
  auto cos = score_node_codes(blob, p, Metric::kCosine, scratch, 0.0f);
  // A zero query has no direction, and the cosine score is then exactly 0 for each entry.
  for (float x : cos->scores) EXPECT_EQ(x, 0.0f);

  // A blob with no entries scores to nothing.
  Bytes head = Bytes(blob.begin(), blob.begin() + node_header_bytes(p));
  // Clears the four count bytes, so the header on its own is a complete blob.
  head[2] = head[3] = head[4] = head[5] = 0;
  // The scratch still holds the zero query from the cosine case.
  scratch.prepare_query(q.rotator, query);
  EXPECT_TRUE(score_node_codes(head, p, Metric::kEuclidean, scratch, v)->scores.empty());
  Bytes unknown = head;
  unknown[0] = 3;
  EXPECT_EQ(score_node_codes(unknown, p, Metric::kEuclidean, scratch, v).error(),
            VectorError::Corrupt("centroid tree payload has unknown kind"));
  EXPECT_EQ(score_node_codes({}, p, Metric::kEuclidean, scratch, v).error(),
            VectorError::Corrupt("truncated record"));
  // One byte less leaves the last entry incomplete, and the whole blob is refused, not just that
  // entry.
  Bytes cut(blob.begin(), blob.end() - 1);
  EXPECT_EQ(score_node_codes(cut, p, Metric::kEuclidean, scratch, v).error(),
            VectorError::Corrupt("truncated record"));
}

TEST(NodeCodesTest, EntryAtTheReferenceEstimatesTheQueryDistanceToIt) {
  TreeQuantizer q(8, 1, 2);
  uint64_t p = q.rotator.padded_dim();
  TreeNode node(NodeKind::kLeaf, 8, 1);
  float a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  node.push(1, a);  // a single row is its own routing centroid
  Bytes blob = encode_node_code_blob(node, q.rotator, q.bits);
  auto e = code_entry(blob, p, 0);
  // The row equals the reference, so its residual is zero and so are these factors.
  EXPECT_EQ(e->dot_scale, 0.0f);
  EXPECT_EQ(e->norm_sq, 0.0f);
  std::vector<float> query(8, 1.0f);
  DescentScratch scratch;
  scratch.prepare_query(q.rotator, query);
  // The query is eight ones, hence the squared norm of 8.
  auto s = score_node_codes(blob, p, Metric::kEuclidean, scratch, 8.0f);
  // With a zero residual the distance to the entry is the distance to the reference, which the
  // prepared query already holds as norm_sq.
  EXPECT_EQ(-s->scores[0], scratch.prepared.norm_sq);
}

}  // namespace
}  // namespace kv::vector::engine::spann::tree
