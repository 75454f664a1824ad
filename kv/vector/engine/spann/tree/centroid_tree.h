// CentroidTree: the in-memory side of an index's centroid tree: the root state, the tree
// configuration, the tree quantizer, the pending topology commit and the resident node cache.
// Opening reads only "root" and "commit"; nodes are read on demand.
//
// The root state and the pending commit are read under the index's reader lock and changed
// only under its writer lock; the resident cache has its own lock.
#pragma once

#include <cstdint>
#include <optional>

#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/spann/config.h"
#include "kv/vector/engine/spann/tree/node_codes.h"
#include "kv/vector/engine/spann/tree/resident_tree.h"
#include "kv/vector/engine/spann/tree/tree_node.h"
#include "kv/vector/engine/spann/tree/tree_records.h"
#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::spann::tree {

class CentroidTree {
 public:
  static VectorResult<std::unique_ptr<CentroidTree>> open(storage::VectorStore& store, uint64_t d,
                                                          Metric metric, const TreeConfig& config,
                                                          uint64_t rotation_seed, uint8_t tree_bits,
                                                          uint64_t posting_chunk_cap);

  CentroidTree(const CentroidTree&) = delete;
  CentroidTree& operator=(const CentroidTree&) = delete;

  const RootRecord& root_state() const { return root_; }
  const std::optional<CommitRecord>& pending_commit() const { return pending_commit_; }
  const TreeQuantizer& quantizer() const { return quantizer_; }
  const TreeConfig& config() const { return config_; }
  uint64_t dim() const { return dim_; }
  Metric metric() const { return metric_; }
  uint64_t posting_chunk_cap() const { return posting_chunk_cap_; }
  ResidentTree& resident() { return resident_; }
  storage::VectorStore& store() { return store_; }
  // Changed only by the topology commit and the host's notices, under the writer lock.
  void set_root_state(const RootRecord& r) { root_ = r; }
  void set_pending_commit(std::optional<CommitRecord> c) { pending_commit_ = std::move(c); }

  // The node with its exact rows; none when it has no link record.
  VectorResult<std::optional<TreeNode>> load_exact_node(uint64_t node_id);

  uint64_t resident_bytes() const { return resident_.resident_bytes(); }
  uint64_t heap_bytes() const {
    return resident_bytes() + 4 * quantizer_.rotator.signs().capacity();
  }

 private:
  CentroidTree(storage::VectorStore& store, uint64_t d, Metric metric, const TreeConfig& config,
               uint64_t seed, uint8_t bits, uint64_t posting_chunk_cap)
      : store_(store),
        quantizer_(d, seed, bits),
        dim_(d),
        config_(config),
        posting_chunk_cap_(posting_chunk_cap),
        metric_(metric) {}

  storage::VectorStore& store_;
  TreeQuantizer quantizer_;
  std::optional<CommitRecord> pending_commit_;
  RootRecord root_;
  uint64_t dim_;
  TreeConfig config_;
  ResidentTree resident_;
  uint64_t posting_chunk_cap_;
  Metric metric_;
};

}  // namespace kv::vector::engine::spann::tree
