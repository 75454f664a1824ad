/*
 * Writes a topology change to the store so that an interruption at any step can be undone or
 * completed. The commit record goes first, then the new records under fresh ids, then the root;
 * the old records are deleted after that, and the commit record last. A commit begins by resolving
 * a leftover record, comparing its sequence with the root's to choose the direction. The remaining
 * functions update the in-memory tree from records changed elsewhere.
 */
#include "kv/vector/engine/spann/chunks.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/topology.h"

namespace kv::vector::engine::spann::tree {
namespace {

VectorStatus delete_node(CentroidTree& tree, uint64_t id) {
  ZV_VEC_TRY(tree.store().delete_key(node_link_key(id)));
  tree.resident().evict(id);
  return {};
}

// The keys are computed from the entry count and not found by a scan, so the count must be the one
// the payload was written with.
VectorStatus delete_payload(CentroidTree& tree, const ObjectRef& p) {
  for (const Key15& k : payload_record_keys(p.id, p.entry_count, tree.dim()))
    ZV_VEC_TRY(tree.store().delete_key(k));
  for (const Key15& k :
       code_record_keys(p.id, p.entry_count, tree.quantizer().rotator.padded_dim()))
    ZV_VEC_TRY(tree.store().delete_key(k));
  return {};
}

VectorStatus delete_posting(CentroidTree& tree, const ObjectRef& p) {
  ZV_VEC_TRY(tree.store().delete_key(centroid_key(p.id)));
  ZV_VEC_TRY(tree.store().delete_key(posting_meta_key(p.id)));
  uint64_t id = p.id;
  ChunkKeyFn key = [id](uint32_t c) { return posting_code_chunk_key(id, c); };
  return delete_chunks(tree.store(), key, p.entry_count, tree.posting_chunk_cap());
}

// Checks the whole image before the first write, so a malformed one stores nothing. With dimension
// 3, 300 entries take 5 + 300 x 12 = 3605 bytes.
VectorStatus write_payload(CentroidTree& tree, uint64_t payload_id, ByteView image) {
  uint64_t d = tree.dim();
  if (image.size() <= 4) return VectorError::Corrupt("centroid tree payload is truncated");
  // Little-endian count, widened before shifting so that a high top byte cannot overflow an int:
  // bytes 44, 1, 0, 0 give 300.
  uint64_t count = uint64_t{image[1]} | uint64_t{image[2]} << 8 | uint64_t{image[3]} << 16 |
                   uint64_t{image[4]} << 24;
  if (image.size() != 5 + count * d * 4)
    return VectorError::Corrupt("centroid tree payload has the wrong length");
  if (image[0] != 1 && image[0] != 2)
    return VectorError::Corrupt("centroid tree payload has unknown kind");
  ZV_VEC_TRY(tree.store().set(node_float_chunk_key(payload_id, 0), image.subspan(0, 5)));
  ChunkKeyFn key = [payload_id](uint32_t c) { return node_float_chunk_key(payload_id, c); };
  return write_chunks(tree.store(), key, image.subspan(5), 4 * d, centroid_chunk_cap(d), false);
}

// Writes the root last. Until then the old root names none of the new ids, so a stop anywhere
// before it leaves the old tree in force.
VectorStatus write_new_records(CentroidTree& tree, const TopologyChanges& changes,
                               const TopologyBatch& batch) {
  storage::VectorStore& store = tree.store();
  uint64_t p = tree.quantizer().rotator.padded_dim();
  for (const auto& [id, image] : changes.payload_images) ZV_VEC_TRY(write_payload(tree, id, image));
  for (const auto& [id, blob] : changes.code_blobs)
    ZV_VEC_TRY(write_node_code_blob(store, id, p, blob));
  for (const auto& [id, link] : changes.links)
    ZV_VEC_TRY(store.set(node_link_key(id), link.encode()));
  for (const NewPosting& np : batch.created_postings) {
    ZV_VEC_TRY(store.set(centroid_key(np.posting_id), encode_centroid(np.centroid)));
    ZV_VEC_TRY(store.set(posting_meta_key(np.posting_id), np.meta_image));
    // The anchor takes chunk 0, which is why the code chunks below are numbered from 1.
    ZV_VEC_TRY(store.set(posting_code_chunk_key(np.posting_id, 0), np.anchor_image));
    for (size_t k = 0; k < np.code_chunk_images.size(); ++k)
      ZV_VEC_TRY(store.set(posting_code_chunk_key(np.posting_id, static_cast<uint32_t>(k + 1)),
                           np.code_chunk_images[k]));
  }
  RootRecord root{changes.commit_seq,      changes.root,
                  changes.height,          changes.next_node_id,
                  changes.next_posting_id, changes.posting_count};
  return store.set(KeyBytes(kRootKey), root.encode());
}

}  // namespace

// Names both sides of the change: the written and created lists serve to undo it, the retired
// lists to complete it. Entry counts are included because the deletions derive their keys from
// them.
CommitRecord commit_for(const TopologyChanges& changes, const TopologyBatch& batch) {
  CommitRecord r;
  r.commit_seq = changes.commit_seq;
  for (const auto& [id, link] : changes.links) r.written_nodes.push_back(id);
  r.retired_nodes = changes.retired_nodes;
  r.written_payloads = changes.written_payloads;
  r.retired_payloads = changes.retired_payloads;
  for (const NewPosting& p : batch.created_postings)
    r.created_postings.push_back({p.posting_id, p.entry_count});
  for (const RetiredPosting& p : batch.retired_postings)
    r.retired_postings.push_back({p.posting_id, p.entry_count});
  return r;
}

// Deletes what the new root no longer uses. It stops at the first failure; the commit record is
// still there, so the work can be repeated.
VectorStatus finish_commit(CentroidTree& tree, const CommitRecord& record) {
  for (uint64_t id : record.retired_nodes) ZV_VEC_TRY(delete_node(tree, id));
  for (const ObjectRef& p : record.retired_payloads) ZV_VEC_TRY(delete_payload(tree, p));
  for (const ObjectRef& p : record.retired_postings) ZV_VEC_TRY(delete_posting(tree, p));
  return {};
}

// Compares sequences to see whether the root was switched. With the root at 7, a record of 8
// stopped before the switch and is undone, a record of 7 got past it and is completed, and others
// are refused.
VectorStatus resolve_pending_commit(CentroidTree& tree) {
  if (!tree.pending_commit()) return {};
  CommitRecord r = *tree.pending_commit();
  uint64_t s = tree.root_state().commit_seq;
  if (r.commit_seq == s + 1) {
    // The unchanged root will hand out these same ids again, so leftovers under them, cached links
    // included, must go before the next batch is written.
    for (uint64_t id : r.written_nodes) ZV_VEC_TRY(delete_node(tree, id));
    for (const ObjectRef& p : r.written_payloads) ZV_VEC_TRY(delete_payload(tree, p));
    for (const ObjectRef& p : r.created_postings) ZV_VEC_TRY(delete_posting(tree, p));
  } else if (r.commit_seq == s) {
    ZV_VEC_TRY(finish_commit(tree, r));
  } else {
    return VectorError::Corrupt("topology commit sequence does not follow root");
  }
  // Removed only after the deletions succeeded; on an earlier failure the record remains and the
  // next call starts over.
  ZV_VEC_TRY(tree.store().delete_key(KeyBytes(kCommitKey)));
  tree.set_pending_commit(std::nullopt);
  return {};
}

// Resolves an earlier commit even if this batch is empty, then checks the batch against the root,
// which resolving leaves unchanged.
VectorStatus commit_topology(CentroidTree& tree, const TopologyBatch& batch) {
  ZV_VEC_TRY(resolve_pending_commit(tree));
  if (batch.ops.empty()) return {};
  if (batch.commit_seq != tree.root_state().commit_seq + 1)
    return VectorError::Corrupt("centroid tree topology batch is stale");
  if (!batch.has_complete_posting_images(tree.posting_chunk_cap()))
    return VectorError::Corrupt("topology batch has an incomplete posting image");
  // Computed before the commit record is written, so a failure here leaves nothing of this batch
  // to undo.
  ZV_VEC_ASSIGN(TopologyChanges changes, apply_topology_batch(tree, batch));
  CommitRecord record = commit_for(changes, batch);
  ZV_VEC_TRY(tree.store().set(KeyBytes(kCommitKey), record.encode()));
  // Set before the new records are written: if one of those writes fails, the next commit finds
  // this record one past the root and rolls it back.
  tree.set_pending_commit(record);
  ZV_VEC_TRY(write_new_records(tree, changes, batch));
  // The in-memory root moves only after the stored one was written.
  tree.set_root_state(RootRecord{changes.commit_seq, changes.root, changes.height,
                                 changes.next_node_id, changes.next_posting_id,
                                 changes.posting_count});
  // Retired ids leave the cache here, while nodes that kept their payload under a new id keep
  // their codes.
  tree.resident().apply_commit(changes.links, changes.code_blobs, changes.retired_nodes);
  // The switch has happened: what follows only tidies and is redone by the next writer.
  if (finish_commit(tree, record).ok() && tree.store().delete_key(KeyBytes(kCommitKey)).ok())
    tree.set_pending_commit(std::nullopt);
  // Reports success even if tidying failed. The pending record then stays set, and as its sequence
  // now equals the root's, the next resolve completes it.
  return {};
}

// Cached codes stay if the new link names the same payload, and are dropped otherwise.
VectorStatus apply_link(CentroidTree& tree, ByteView key, ByteView value) {
  std::optional<uint64_t> id = parse_node_link_key(key);
  if (!id) return VectorError::Corrupt("replicated tree link key has the wrong shape");
  return tree.resident().replace_link(*id, value);
}

// Decodes first, so a malformed value leaves the current root state in place.
VectorStatus apply_root(CentroidTree& tree, ByteView value) {
  ZV_VEC_ASSIGN(RootRecord r, RootRecord::decode(value));
  tree.set_root_state(r);
  return {};
}

// No value means the commit record was deleted, so nothing is pending any more.
VectorStatus apply_commit(CentroidTree& tree, std::optional<ByteView> value) {
  if (!value) {
    tree.set_pending_commit(std::nullopt);
    return {};
  }
  ZV_VEC_ASSIGN(CommitRecord r, CommitRecord::decode(*value));
  tree.set_pending_commit(std::move(r));
  return {};
}

// Keys that are not node links are ignored.
void evict_tree_record(CentroidTree& tree, ByteView key) {
  if (std::optional<uint64_t> id = parse_node_link_key(key)) tree.resident().evict(*id);
}

}  // namespace kv::vector::engine::spann::tree
