/*
 * Opens a centroid tree from its stored root and commit records, and rebuilds single nodes with
 * their exact float rows on request. A node is put together from two sources: the link, taken
 * through the resident cache, gives the entries and the payload id, and the payload chunks under
 * that id give the kind and the rows. The two must agree on the entry count before the rows are
 * read.
 */
#include "kv/vector/engine/spann/tree/centroid_tree.h"

#include "kv/vector/engine/spann/chunks.h"
#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann::tree {

VectorResult<std::unique_ptr<CentroidTree>> CentroidTree::open(
    storage::VectorStore& store, uint64_t d, Metric metric, const TreeConfig& config,
    uint64_t rotation_seed, uint8_t tree_bits, uint64_t posting_chunk_cap) {
  ZV_VEC_TRY(validate_tree_config(config));
  std::unique_ptr<CentroidTree> t(
      new CentroidTree(store, d, metric, config, rotation_seed, tree_bits, posting_chunk_cap));
  uint8_t buf[kRootRecordBytes];
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r, store.read_exact_into(KeyBytes(kRootKey), buf));
  // A missing root is not an error and leaves root_ as constructed. A shorter record can be found
  // with its own length, hence the length test beside the kind.
  if (r.kind != storage::ReadExactOutcome::Kind::kMissing) {
    if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != kRootRecordBytes)
      return VectorError::Corrupt("tree root has wrong length");
    ZV_VEC_ASSIGN(t->root_, RootRecord::decode(buf));
  }
  Bytes commit;
  ZV_VEC_ASSIGN(bool has_commit, store.read_into(KeyBytes(kCommitKey), commit));
  if (has_commit) {
    ZV_VEC_ASSIGN(CommitRecord c, CommitRecord::decode(commit));
    t->pending_commit_ = std::move(c);
  }
  return t;
}

VectorResult<std::optional<TreeNode>> CentroidTree::load_exact_node(uint64_t node_id) {
  ZV_VEC_ASSIGN(ResidentNodeRef node, resident_.load_link(store_, node_id));
  if (!node) return std::optional<TreeNode>();
  const NodeLink& link = *node->link;
  uint8_t head[5];
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r,
                store_.read_exact_into(node_float_chunk_key(link.payload_id, 0), head));
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing)
    return VectorError::Corrupt("centroid tree exact payload is missing");
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != 5)
    return VectorError::Corrupt("centroid tree payload header has the wrong length");
  if (head[0] != 1 && head[0] != 2)
    return VectorError::Corrupt("centroid tree payload has unknown kind");
  uint32_t count = uint32_t{head[1]} | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 |
                   uint32_t{head[4]} << 24;
  // Checked before the rows are allocated, so a damaged header count cannot set the size of the
  // buffer.
  if (count != link.entries.size())
    return VectorError::Corrupt("centroid tree link and exact payload counts disagree");
  std::vector<float> rows(uint64_t{count} * dim_);
  uint64_t payload = link.payload_id;
  ChunkKeyFn key = [payload](uint32_t c) { return node_float_chunk_key(payload, c); };
  // Chunks are read straight into the float storage, so the stored bytes are taken in the host's
  // own float layout. With 3 entries of dimension 4 this is 48 bytes in rows of 16.
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(rows.data()), 4 * rows.size());
  ZV_VEC_TRY(read_chunks(store_, key, bytes, count, 4 * dim_, centroid_chunk_cap(dim_), false));
  ZV_VEC_ASSIGN(TreeNode n, TreeNode::from_parts(static_cast<NodeKind>(head[0]), dim_, payload,
                                                 link.entries, std::move(rows)));
  return std::optional<TreeNode>(std::move(n));
}

}  // namespace kv::vector::engine::spann::tree
