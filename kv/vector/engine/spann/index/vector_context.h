// VectorContext: the index façade behind one index handle. Creates or opens an index over a
// record store and runs every operation under the right lock: reads, queries and writes into a
// non-empty tree under the index lock shared (writes of one external id serialised by its
// stripe); the first insert, pending-commit resolution, the drain and the record hooks under
// it exclusively. A fault while the lock is held exclusively poisons it: every later call then
// faults until the index is opened again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kv/vector/engine/spann/index/spann_index.h"
#include "kv/vector/engine/spann/index/stripes.h"
#include "kv/vector/engine/storage/vector_store.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::spann::index {

class VectorContext {
 public:
  static VectorResult<std::unique_ptr<VectorContext>> create(
      std::shared_ptr<storage::VectorStore> store, uint64_t dimension, Metric metric,
      uint64_t write_concurrency);
  static VectorResult<std::unique_ptr<VectorContext>> open(
      std::shared_ptr<storage::VectorStore> store, uint64_t write_concurrency);

  VectorResult<bool> upsert(ByteView external_id, std::span<const float> values);
  VectorResult<bool> remove(ByteView external_id);
  VectorResult<bool> get(ByteView external_id, std::span<float> out);
  VectorResult<std::vector<ScoredExternal>> query(std::span<const float> values, uint64_t top_k,
                                                  const QueryParams& params);
  uint64_t count();
  uint64_t dimension();
  Metric metric();
  uint64_t memory_usage();
  VectorResult<std::pair<uint64_t, uint64_t>> drain_maintenance(uint64_t budget);
  std::pair<uint64_t, uint64_t> maintenance_cursor();

  VectorStatus apply_commit(std::optional<ByteView> value);
  VectorStatus apply_root(ByteView value);
  VectorStatus apply_id_counter(ByteView value);
  VectorStatus apply_live_count(ByteView value);
  VectorStatus apply_maintenance_meta(ByteView value);
  VectorStatus apply_tree_link(ByteView key, ByteView value);
  void evict_tree_record(ByteView key);

  // For tests and tools: the index itself, unlocked.
  SpannIndex& index_unlocked() { return *index_; }
  // For tests: runs `f` with the index lock held exclusively, as a writer would.
  template <typename F>
  void with_write_lock(F&& f) {
    PoisonWriteLock l(lock_);
    f();
  }

 private:
  VectorContext(std::shared_ptr<storage::VectorStore> store, uint64_t write_concurrency)
      : store_(std::move(store)), external_stripes_(write_concurrency) {}

  std::shared_ptr<storage::VectorStore> store_;
  ExternalIdStripes external_stripes_;
  PoisonSharedMutex lock_;
  std::unique_ptr<SpannIndex> index_;
};

}  // namespace kv::vector::engine::spann::index
