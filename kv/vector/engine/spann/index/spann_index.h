// SpannIndex: the in-memory state of one open index (rotation, centroid tree, id state, live
// count, maintenance queue bounds, posting stripes) and the operations on it: the write path,
// the query, the maintenance queue and its jobs. Every record goes through the VectorStore.
//
// Locking is the caller's (the index façade): queries, gets and writes into a non-empty tree
// with no pending commit may run side by side under the façade's reader lock; the first insert,
// pending-commit resolution, the drain and the record hooks run under its writer lock. Inside,
// writers take posting stripes, then the leaf locks (id, live count, queue bounds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/quantize/rabitq.h"
#include "kv/vector/engine/quantize/rotation.h"
#include "kv/vector/engine/spann/config.h"
#include "kv/vector/engine/spann/index/records.h"
#include "kv/vector/engine/spann/index/stripes.h"
#include "kv/vector/engine/spann/maintenance_job.h"
#include "kv/vector/engine/spann/posting_codes.h"
#include "kv/vector/engine/spann/posting_meta.h"
#include "kv/vector/engine/spann/tree/centroid_tree.h"
#include "kv/vector/engine/storage/vector_store.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::spann::index {

struct ScoredExternal {
  Bytes id;
  float score;
};

// One scanned posting entry, ordered by (lower bound, posting, slot).
struct PoolEntry {
  uint64_t posting;
  uint64_t slot;
  VectorId vector;
  float estimate;
  float lower_bound;
};

// The entries with the smallest lower bounds seen so far, of at most `cap` distinct vectors: a
// vector stored in several postings is met once per copy, and copies counted against the cap
// crowded out other vectors, leaving fewer candidates than the top k asked for.
class RerankPool {
 public:
  explicit RerankPool(uint64_t cap);
  uint64_t cap() const { return cap_; }
  size_t size() const { return heap_.size(); }
  bool full() const { return distinct_ >= cap_; }
  // The largest lower bound held. REQUIRES: not empty.
  float worst_lower_bound() const { return heap_.front().lower_bound; }
  void push(const PoolEntry& e);
  std::vector<PoolEntry> take() && { return std::move(heap_); }

 private:
  uint64_t cap_;
  std::vector<PoolEntry> heap_;
  // Copies held per vector, and the number of vectors held.
  std::unordered_map<VectorId, uint32_t> copies_;
  uint64_t distinct_ = 0;
};

// The candidates worth an exact check: one per vector (its best estimate), those that can
// still reach the top k, at most max(top_k, max_fetch) by estimate.
std::vector<PoolEntry> select_for_rerank(RerankPool pool, uint64_t top_k, uint64_t max_fetch);

struct AppendItem {
  VectorId id;
  std::span<const float> vector;
};

class SpannIndex {
 public:
  static VectorResult<std::unique_ptr<SpannIndex>> assemble(storage::VectorStore& store,
                                                            uint64_t dimension, Metric metric,
                                                            const SpannConfig& config,
                                                            uint64_t live_count,
                                                            uint64_t write_concurrency);
  SpannIndex(const SpannIndex&) = delete;
  SpannIndex& operator=(const SpannIndex&) = delete;

  uint64_t dimension() const { return dimension_; }
  Metric metric() const { return metric_; }
  const SpannConfig& config() const { return config_; }
  const quantize::FhtRotator& rotator() const { return rotator_; }
  tree::CentroidTree& tree() { return *tree_; }
  VectorRecords& records() { return *records_; }
  const PostingIdStripes& posting_stripes() const { return stripes_; }
  bool tree_empty() const { return tree_->root_state().height == 0; }
  bool commit_pending() const { return tree_->pending_commit().has_value(); }

  // The checks of a vector to be stored, in order; reads and writes nothing.
  VectorStatus validate_vector(std::span<const float> v) const;

  // Upsert of a validated vector; true when the external id was new. `exclusive`: the caller
  // holds the index exclusively (any pending commit resolved); otherwise the tree is not empty.
  VectorResult<bool> upsert(ByteView external_id, std::span<const float> v, bool exclusive);
  VectorResult<bool> remove(ByteView external_id);
  VectorResult<std::vector<ScoredExternal>> query(std::span<const float> q, uint64_t top_k,
                                                  const QueryParams& params);

  // Runs up to `budget` queued jobs: (jobs run, jobs still queued). Exclusive.
  VectorResult<std::pair<uint64_t, uint64_t>> drain_maintenance(uint64_t budget);
  std::pair<uint64_t, uint64_t> maintenance_cursor() const;
  VectorStatus apply_maintenance_meta(ByteView value);

  // The posting append shared by the write path and maintenance; returns the posting's
  // metadata as stored.
  VectorResult<PostingMeta> append_many_to_posting_anchored(uint64_t posting,
                                                            std::span<const AppendItem> items,
                                                            const std::vector<float>* anchor);
  VectorStatus schedule_maintenance(uint64_t posting, PostingMeta meta);
  VectorStatus recheck_posting(uint64_t posting);

  uint64_t heap_bytes() const { return 4 * rotator_.signs().size() + tree_->heap_bytes(); }

 private:
  SpannIndex(storage::VectorStore& store, uint64_t d, Metric metric, const SpannConfig& config,
             uint64_t write_concurrency);

  VectorResult<VectorId> insert_vector(ByteView e, std::span<const float> v, bool is_new);
  VectorResult<VectorId> bootstrap_first_vector(ByteView e, std::span<const float> v, bool is_new);
  VectorStatus publish(ByteView e, VectorId id, std::span<const uint64_t> postings, bool is_new);
  // Removes a vector; a replaced one keeps its "x/" record, which already names the new id.
  VectorStatus remove_vector(VectorId id, ByteView e, bool leaving);
  quantize::EncodedCode encode_against(std::span<const float> v, std::span<const float> anchor,
                                       std::vector<float>& rotated) const;

  VectorStatus push_job(const MaintenanceJob& job);
  VectorResult<std::optional<MaintenanceJob>> read_head_job();
  VectorStatus pop_job();
  VectorResult<bool> enqueue_job(PostingMeta& meta, uint8_t bit, const MaintenanceJob& job);
  VectorStatus run_job(const MaintenanceJob& job);
  VectorStatus clear_pending_bit(uint64_t posting, uint8_t bit);
  VectorResult<std::optional<std::vector<float>>> load_centroid(uint64_t posting);
  VectorStatus replace_location(VectorId id, uint64_t old_posting, uint64_t new_posting);
  VectorStatus retire_posting_now(uint64_t posting);
  VectorStatus split_job(uint64_t posting);
  VectorStatus merge_job(uint64_t posting);
  VectorStatus compact_job(uint64_t posting);
  VectorStatus reassign_job(uint64_t posting, const std::vector<std::vector<float>>& triggers);

  VectorStatus scan_posting(uint64_t posting, std::span<const float> rotated_query,
                            const QueryParams& params, RerankPool& pool);

  storage::VectorStore& store_;
  quantize::FhtRotator rotator_;
  CodeLayout layout_;
  std::unique_ptr<tree::CentroidTree> tree_;
  std::unique_ptr<VectorRecords> records_;
  PostingIdStripes stripes_;
  uint64_t dimension_;
  SpannConfig config_;
  Metric metric_;
  mutable PoisonMutex queue_mu_;
  uint64_t queue_head_ = 1;
  uint64_t queue_tail_ = 1;
};

}  // namespace kv::vector::engine::spann::index
