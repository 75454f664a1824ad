// One atomic change of the set of postings the centroid tree routes to (TopologyBatch), the
// new tree shape it produces (apply_topology_batch over a private copy-on-write working tree)
// and its commit: a "commit" record listing both sides, the new records under fresh ids, then
// "root" as the switch; an interrupted commit is rolled back or forward by the next writer.
//
// Batches are owned by one thread. Applying reads the resident cache only. Committing,
// resolving and the host notices run under the index's writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kv/vector/engine/spann/tree/centroid_tree.h"

namespace kv::vector::engine::spann::tree {

struct TreeOp {
  enum class Kind : uint8_t { kCreate, kRetire };
  Kind kind;
  PostingId posting;
  std::vector<float> centroid;
};

struct NewPosting {
  PostingId posting_id;
  std::vector<float> centroid;
  Bytes meta_image;
  Bytes anchor_image;
  std::vector<Bytes> code_chunk_images;
  uint32_t entry_count;
};

struct RetiredPosting {
  PostingId posting_id;
  uint32_t entry_count;
};

struct TopologyBatch {
  std::vector<TreeOp> ops;
  std::vector<NewPosting> created_postings;
  std::vector<RetiredPosting> retired_postings;
  uint64_t commit_seq = 0;
  uint64_t dimension = 0;
  uint64_t next_node_id = 0;
  uint64_t next_posting_id = 0;

  static TopologyBatch start(const CentroidTree& tree);
  PostingId create_posting(std::vector<float> centroid, Bytes meta_image, Bytes anchor_image,
                           std::vector<Bytes> code_chunk_images, uint32_t entry_count);
  void retire_posting(PostingId id, std::vector<float> centroid, uint32_t entry_count);
  bool has_complete_posting_images(uint64_t chunk_entries) const;
};

struct TopologyChanges {
  std::vector<std::pair<uint64_t, NodeLink>> links;
  std::vector<std::pair<uint64_t, Bytes>> payload_images;
  std::vector<std::pair<uint64_t, Bytes>> code_blobs;
  std::vector<ObjectRef> written_payloads;
  std::vector<uint64_t> retired_nodes;
  std::vector<ObjectRef> retired_payloads;
  uint64_t commit_seq = 0;
  uint64_t root = 0;
  uint64_t next_node_id = 0;
  uint64_t next_posting_id = 0;
  uint64_t posting_count = 0;
  uint32_t height = 0;
};

VectorResult<TopologyChanges> apply_topology_batch(CentroidTree& tree, const TopologyBatch& batch);

CommitRecord commit_for(const TopologyChanges& changes, const TopologyBatch& batch);
VectorStatus commit_topology(CentroidTree& tree, const TopologyBatch& batch);
VectorStatus resolve_pending_commit(CentroidTree& tree);
VectorStatus finish_commit(CentroidTree& tree, const CommitRecord& record);

// Notices of tree records changed or deleted outside the engine's own writes.
VectorStatus apply_link(CentroidTree& tree, ByteView key, ByteView value);
VectorStatus apply_root(CentroidTree& tree, ByteView value);
VectorStatus apply_commit(CentroidTree& tree, std::optional<ByteView> value);
void evict_tree_record(CentroidTree& tree, ByteView key);

}  // namespace kv::vector::engine::spann::tree
