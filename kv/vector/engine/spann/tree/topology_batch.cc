/*
 * Collects the creates and retires of one topology change, with the record images of the new
 * postings. The batch takes its sequence and next ids from the root at the start and hands out
 * posting ids locally, so nothing in the tree moves before the commit.
 */
#include <unordered_set>

#include "kv/vector/engine/spann/tree/topology.h"

namespace kv::vector::engine::spann::tree {

// One past the root's sequence; commit_topology refuses the batch if another commit has moved the
// root since.
TopologyBatch TopologyBatch::start(const CentroidTree& tree) {
  TopologyBatch b;
  b.commit_seq = tree.root_state().commit_seq + 1;
  b.dimension = tree.dim();
  b.next_node_id = tree.root_state().next_node_id;
  b.next_posting_id = tree.root_state().next_posting_id;
  return b;
}

PostingId TopologyBatch::create_posting(std::vector<float> centroid, Bytes meta_image,
                                        Bytes anchor_image, std::vector<Bytes> code_chunk_images,
                                        uint32_t entry_count) {
  PostingId id = next_posting_id++;
  // The centroid is copied here and moved only into the op below, so this order matters.
  created_postings.push_back({id, centroid, std::move(meta_image), std::move(anchor_image),
                              std::move(code_chunk_images), entry_count});
  ops.push_back({TreeOp::Kind::kCreate, id, std::move(centroid)});
  return id;
}

void TopologyBatch::retire_posting(PostingId id, std::vector<float> centroid,
                                   uint32_t entry_count) {
  // The entry count decides which chunk keys are deleted later.
  retired_postings.push_back({id, entry_count});
  ops.push_back({TreeOp::Kind::kRetire, id, std::move(centroid)});
}

bool TopologyBatch::has_complete_posting_images(uint64_t chunk_entries) const {
  size_t creates = 0, retires = 0;
  for (const TreeOp& op : ops) (op.kind == TreeOp::Kind::kCreate ? creates : retires)++;
  if (creates != created_postings.size() || retires != retired_postings.size()) return false;
  // Returns before the division below.
  if (chunk_entries == 0) return created_postings.empty();
  std::unordered_set<PostingId> created;
  for (const NewPosting& p : created_postings) {
    if (p.meta_image.empty() || p.anchor_image.empty() || p.entry_count == 0) return false;
    // Rounded up: 250 entries at 100 per chunk need (250 + 99) / 100 = 3 images.
    if (p.code_chunk_images.size() != (p.entry_count + chunk_entries - 1) / chunk_entries)
      return false;
    created.insert(p.posting_id);
  }
  // Keeps the created and retired lists of a commit record apart.
  for (const RetiredPosting& r : retired_postings)
    if (created.count(r.posting_id)) return false;
  return true;
}

}  // namespace kv::vector::engine::spann::tree
