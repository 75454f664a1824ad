// ResidentTree: the cache of tree nodes read so far (their links and, once a search needed
// them, their code blobs; never the exact rows), with a running byte figure of what it holds.
// Nodes stay until evicted explicitly.
//
// Thread-safe: lookups take the reader lock, insertions and evictions the writer lock, and no
// storage read happens under either. Handed-out nodes stay valid after eviction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/vector/engine/spann/tree/tree_records.h"
#include "kv/vector/engine/storage/vector_store.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::spann::tree {

struct ResidentNode {
  std::shared_ptr<const NodeLink> link;
  std::shared_ptr<const Bytes> codes;  // null until first needed

  // 8 x ids + 104 without codes; 8 x ids + blob length + 144 with them.
  uint64_t byte_figure() const;
};

using ResidentNodeRef = std::shared_ptr<const ResidentNode>;

class ResidentTree {
 public:
  ResidentTree() = default;
  ResidentTree(const ResidentTree&) = delete;
  ResidentTree& operator=(const ResidentTree&) = delete;

  uint64_t resident_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t size() const;
  ResidentNodeRef find(uint64_t node_id) const;

  void insert(uint64_t node_id, ResidentNodeRef node);
  void evict(uint64_t node_id);

  // The node's link, read from "tn/" and cached on a miss; none when there is no record.
  VectorResult<ResidentNodeRef> load_link(storage::VectorStore& store, uint64_t node_id);
  // The node's code blob, read and cached on first need; null when it has none stored.
  VectorResult<std::shared_ptr<const Bytes>> ensure_node_codes(storage::VectorStore& store,
                                                               uint64_t node_id,
                                                               const ResidentNodeRef& node,
                                                               uint64_t padded_dim);
  VectorStatus replace_link(uint64_t node_id, ByteView link_bytes);
  void apply_commit(const std::vector<std::pair<uint64_t, NodeLink>>& links,
                    const std::vector<std::pair<uint64_t, Bytes>>& blobs,
                    const std::vector<uint64_t>& retired);

 private:
  void insert_locked(uint64_t node_id, ResidentNodeRef node);

  mutable PoisonSharedMutex mu_;
  std::unordered_map<uint64_t, ResidentNodeRef> nodes_;
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace kv::vector::engine::spann::tree
