/*
 * Tests the node cache and the opening of a stored centroid tree, both over an in-memory store.
 * The cache tests write link records straight to the store or insert nodes by hand, then check
 * lookups together with the running byte figure, which must match what is held after inserts,
 * replacements and evictions. The last test writes root, commit and payload records by hand, opens
 * a tree over them, and then damages the payload header step by step to pin the exact error for
 * each case.
 */
#include "kv/vector/engine/spann/tree/resident_tree.h"

#include <gtest/gtest.h>

#include <thread>

#include "kv/vector/engine/spann/chunks.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/centroid_tree.h"
#include "kv/vector/engine/spann/tree/node_codes.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann::tree {
namespace {

// ASSERT_TRUE returns only from this helper, so after a failed write the calling test is marked
// failed but runs on.
void PutLink(storage::MemoryVectorStore& s, uint64_t node_id, const NodeLink& link) {
  ASSERT_TRUE(s.set(node_link_key(node_id), link.encode()).ok());
}

TEST(ResidentTreeTest, ByteFigures) {
  storage::MemoryVectorStore s;
  NodeLink link{5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  PutLink(s, 3, link);
  ResidentTree t;
  ResidentNodeRef n = *t.load_link(s, 3);
  ASSERT_TRUE(n);
  // Ten ids and no codes: 8 x 10 + 104 = 184.
  EXPECT_EQ(t.resident_bytes(), 184u);
  EXPECT_EQ(*t.load_link(s, 3), n);  // a hit does not read or count again

  // The same node with a 1000-byte code blob.
  auto with_codes = std::make_shared<ResidentNode>();
  with_codes->link = n->link;
  with_codes->codes = std::make_shared<const Bytes>(1000, 0);
  t.insert(3, with_codes);
  // Inserting under an id already held replaces the node and its bytes: 8 x 10 + 1000 + 144 =
  // 1224, with the former 184 taken off again.
  EXPECT_EQ(t.resident_bytes(), 1224u);
  // Evicting an id that is not held must leave the figure alone, or it would drift away from the
  // nodes.
  t.evict(99);
  EXPECT_EQ(t.resident_bytes(), 1224u);
  t.evict(3);
  EXPECT_EQ(t.resident_bytes(), 0u);
  // A missing record gives an ok result holding a null node, and the miss itself is not cached.
  EXPECT_FALSE(*t.load_link(s, 4));
  EXPECT_EQ(t.size(), 0u);
}

TEST(ResidentTreeTest, EnsureNodeCodesLoadsOnce) {
  storage::MemoryVectorStore s;
  TreeQuantizer q(4, 0, 4);
  uint64_t p = q.rotator.padded_dim();
  TreeNode node(NodeKind::kLeaf, 4, 8);
  float a[] = {1, 2, 3, 4}, b[] = {4, 3, 2, 1};
  node.push(11, a);
  node.push(12, b);
  Bytes blob = encode_node_code_blob(node, q.rotator, q.bits);
  // The blob is stored under payload id 8 while the link sits under node id 2, so the codes can be
  // found only through the payload id in the link.
  ASSERT_TRUE(write_node_code_blob(s, 8, p, blob).ok());
  PutLink(s, 2, node.link());
  ResidentTree t;
  ResidentNodeRef n = *t.load_link(s, 2);
  uint64_t before = t.resident_bytes();
  auto codes = t.ensure_node_codes(s, 2, n, p);
  ASSERT_TRUE(codes.ok());
  ASSERT_TRUE(*codes);
  EXPECT_EQ(**codes, blob);
  // The figure goes from 8 x ids + 104 to 8 x ids + blob + 144, a rise of the blob size plus 40.
  EXPECT_EQ(t.resident_bytes(), before + blob.size() + 40);
  // This compares pointers: the cache and the caller share one blob.
  EXPECT_EQ(t.find(2)->codes, *codes);

  // Payload 77 has no blob in the store, which comes back as null and not as an error.
  PutLink(s, 5, NodeLink{77, {1}});
  ResidentNodeRef none = *t.load_link(s, 5);
  EXPECT_FALSE(*t.ensure_node_codes(s, 5, none, p));
}

TEST(ResidentTreeTest, CommitsCarryCodesOfRenumberedNodes) {
  ResidentTree t;
  auto seven = std::make_shared<ResidentNode>();
  seven->link = std::make_shared<const NodeLink>(NodeLink{7, {1, 2}});
  seven->codes = std::make_shared<const Bytes>(Bytes{9, 9});
  t.insert(7, seven);
  // Node 7 returns as node 9 with the same payload id 7, so its cached codes must move along,
  // although the commit retires 7 and brings no blob for 9. Node 10 takes its codes from the blob
  // list.
  t.apply_commit({{9, NodeLink{7, {1, 2, 3}}}, {10, NodeLink{10, {4}}}}, {{10, Bytes{1}}}, {7});
  EXPECT_FALSE(t.find(7));
  ASSERT_TRUE(t.find(9));
  EXPECT_EQ(*t.find(9)->codes, (Bytes{9, 9}));
  EXPECT_EQ(*t.find(10)->codes, (Bytes{1}));
  EXPECT_EQ(t.resident_bytes(), t.find(9)->byte_figure() + t.find(10)->byte_figure());

  // Codes belong to a payload: a link that still names payload 7 keeps them, one that names
  // payload 8 drops them.
  ASSERT_TRUE(t.replace_link(9, NodeLink{7, {1}}.encode()).ok());
  EXPECT_TRUE(t.find(9)->codes);
  ASSERT_TRUE(t.replace_link(9, NodeLink{8, {1}}.encode()).ok());
  EXPECT_FALSE(t.find(9)->codes);
  EXPECT_EQ(t.replace_link(9, Bytes(3)).error(), VectorError::Corrupt("truncated record"));
}

TEST(ResidentTreeTest, ConcurrentSearchesShareTheCache) {
  storage::MemoryVectorStore s;
  for (uint64_t id = 1; id <= 64; ++id) PutLink(s, id, NodeLink{id, {id, id + 1}});
  ResidentTree t;
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < 50; ++round) {
        for (uint64_t id = 1; id <= 64; ++id) {
          ResidentNodeRef n = *t.load_link(s, id);
          ASSERT_EQ(n->link->payload_id, id);
          // The threads evict the same id in different rounds, so loads, repeated inserts and
          // evictions overlap: id 1 goes in round 16 on thread 0 and in round 15 on thread 1.
          if ((id + th + round) % 17 == 0) t.evict(id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Once the threads are joined, the figure must equal the sum over the nodes still held; an
  // insert counted twice in a race would show here.
  uint64_t expect = 0;
  for (uint64_t id = 1; id <= 64; ++id)
    if (auto n = t.find(id)) expect += n->byte_figure();
  EXPECT_EQ(t.resident_bytes(), expect);
}

TEST(CentroidTreeTest, OpenAndExactNodes) {
  storage::MemoryVectorStore s;
  auto t = CentroidTree::open(s, 3, Metric::kEuclidean, TreeConfig{}, 0, 4, 256);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->root_state(), RootRecord{});
  EXPECT_EQ((*t)->root_state().next_node_id, 1u);
  EXPECT_FALSE((*t)->pending_commit().has_value());
  EXPECT_EQ(
      CentroidTree::open(s, 3, Metric::kEuclidean, TreeConfig{4, 3, 1, 1}, 0, 4, 256).error(),
      VectorError::InvalidConfig("min_node_entries must be at most half of max_node_entries"));

  // One byte short and one byte long: five 8-byte fields and the 4-byte height make 44.
  for (size_t len : {43, 45}) {
    storage::MemoryVectorStore bad;
    ASSERT_TRUE(bad.set(KeyBytes(kRootKey), Bytes(len)).ok());
    EXPECT_EQ(CentroidTree::open(bad, 3, Metric::kEuclidean, TreeConfig{}, 0, 4, 256).error(),
              VectorError::Corrupt("tree root has wrong length"));
  }

  RootRecord root{2, 5, 1, 6, 3, 2};
  ASSERT_TRUE(s.set(KeyBytes(kRootKey), root.encode()).ok());
  // Sequence 3 is one past the root's 2, as when a commit stops before its root is written; open
  // keeps it pending and does not resolve it.
  CommitRecord c{3, {5}, {}, {}, {}, {}, {}};
  ASSERT_TRUE(s.set(KeyBytes(kCommitKey), c.encode()).ok());
  TreeNode node(NodeKind::kLeaf, 3, 5);
  for (uint64_t i = 0; i < 300; ++i) {
    float row[3] = {float(i), 1, 2};
    node.push(i + 1, row);
  }
  Bytes payload = node.encode_payload();
  // The 5-byte header (kind, then entry count) goes to chunk 0 by itself; the rows that follow are
  // 3 floats, 12 bytes each.
  ASSERT_TRUE(s.set(node_float_chunk_key(5, 0), ByteView(payload).subspan(0, 5)).ok());
  ChunkKeyFn key = [](uint32_t ch) { return node_float_chunk_key(5, ch); };
  ASSERT_TRUE(
      write_chunks(s, key, ByteView(payload).subspan(5), 12, centroid_chunk_cap(3), false).ok());
  ASSERT_TRUE(s.set(node_link_key(5), node.link().encode()).ok());

  auto opened =
      std::move(CentroidTree::open(s, 3, Metric::kEuclidean, TreeConfig{}, 0, 4, 256)).value();
  EXPECT_EQ(opened->root_state(), root);
  EXPECT_EQ(opened->pending_commit(), std::optional<CommitRecord>(c));
  auto exact = opened->load_exact_node(5);
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->entries(), node.entries());
  EXPECT_EQ((*exact)->centroids(), node.centroids());
  EXPECT_FALSE(opened->load_exact_node(6)->has_value());
  EXPECT_EQ(opened->heap_bytes(), opened->resident_bytes() + 4 * 16);

  // The count 44 + 1 x 256 = 300 agrees with the link, so it is the kind byte 3 that gets refused.
  ASSERT_TRUE(s.set(node_float_chunk_key(5, 0), Bytes{3, 44, 1, 0, 0}).ok());
  opened->resident().evict(5);
  EXPECT_EQ(opened->load_exact_node(5).error(),
            VectorError::Corrupt("centroid tree payload has unknown kind"));
  ASSERT_TRUE(s.set(node_float_chunk_key(5, 0), Bytes{1, 45, 1, 0, 0}).ok());  // 301 entries
  EXPECT_EQ(opened->load_exact_node(5).error(),
            VectorError::Corrupt("centroid tree link and exact payload counts disagree"));
  ASSERT_TRUE(s.set(node_float_chunk_key(5, 0), Bytes{1, 44, 1, 0}).ok());
  EXPECT_EQ(opened->load_exact_node(5).error(),
            VectorError::Corrupt("centroid tree payload header has the wrong length"));
  ASSERT_TRUE(s.delete_key(node_float_chunk_key(5, 0)).ok());
  EXPECT_EQ(opened->load_exact_node(5).error(),
            VectorError::Corrupt("centroid tree exact payload is missing"));
}

}  // namespace
}  // namespace kv::vector::engine::spann::tree
