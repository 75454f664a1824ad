/*
 * Puts locking and record checks in front of the index, which does the actual work. Creating and
 * opening both check the metadata first, then build a context without an index and hand it out
 * once the index has been assembled over the same store. Upsert and remove test the tree's state
 * under the shared lock and, if it does not allow a shared write, drop that lock and start again
 * under the exclusive one. The stripes matter just to calls that share the lock.
 */
#include "kv/vector/engine/spann/index/vector_context.h"

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/topology.h"

namespace kv::vector::engine::spann::index {

VectorResult<std::unique_ptr<VectorContext>> VectorContext::create(
    std::shared_ptr<storage::VectorStore> store, uint64_t dimension, Metric metric,
    uint64_t write_concurrency) {
  SpannConfig config;
  ZV_VEC_TRY(config.validate());
  if (dimension < 1 || dimension > kMaxDimension) return VectorError::InvalidDimension(dimension);
  SpannMetadata meta{dimension, metric, config};
  // Open looks for this record and reports a missing index without it, so a failed write here must
  // end the creation.
  ZV_VEC_TRY(store->set(KeyBytes(kMetaKey), meta.encode()));
  std::unique_ptr<VectorContext> ctx(new VectorContext(store, write_concurrency));
  ZV_VEC_ASSIGN(ctx->index_,
                SpannIndex::assemble(*store, dimension, metric, config, 0, write_concurrency));
  return ctx;
}

VectorResult<std::unique_ptr<VectorContext>> VectorContext::open(
    std::shared_ptr<storage::VectorStore> store, uint64_t write_concurrency) {
  Bytes raw;
  ZV_VEC_ASSIGN(bool found, store->read_into(KeyBytes(kMetaKey), raw));
  if (!found) return VectorError::IndexMissing();
  ZV_VEC_ASSIGN(SpannMetadata meta, SpannMetadata::decode(raw));
  // Stored metadata goes through the same config and dimension checks as the arguments of create,
  // before any of it shapes the index.
  ZV_VEC_TRY(meta.config.validate());
  if (meta.dimension < 1 || meta.dimension > kMaxDimension)
    return VectorError::InvalidDimension(meta.dimension);
  // The live count is handed to the assembled index; create passes 0 instead. A malformed count
  // record makes the open fail.
  ZV_VEC_ASSIGN(uint64_t live, VectorRecords::read_live_count(*store));
  std::unique_ptr<VectorContext> ctx(new VectorContext(store, write_concurrency));
  ZV_VEC_ASSIGN(ctx->index_, SpannIndex::assemble(*store, meta.dimension, meta.metric, meta.config,
                                                  live, write_concurrency));
  return ctx;
}

VectorResult<bool> VectorContext::upsert(ByteView external_id, std::span<const float> values) {
  {
    PoisonReadLock l(lock_);
    // The test and the write share one lock scope, so no exclusive holder can change the tree
    // between them.
    if (!index_->tree_empty() && !index_->commit_pending()) {
      ZV_VEC_TRY(index_->validate_vector(values));
      StripeGuard g = external_stripes_.lock(external_id);
      return index_->upsert(external_id, values, false);
    }
  }
  // The shared lock is gone by now, since waiting for the exclusive one while holding it would
  // deadlock. Another thread may have filled the tree in the gap, so this path cannot assume it is
  // still empty. No stripe is needed: nobody else is inside.
  PoisonWriteLock l(lock_);
  return index_->upsert(external_id, values, true);
}

VectorResult<bool> VectorContext::remove(ByteView external_id) {
  {
    PoisonReadLock l(lock_);
    if (!index_->tree_empty() && !index_->commit_pending()) {
      StripeGuard g = external_stripes_.lock(external_id);
      return index_->remove(external_id);
    }
  }
  PoisonWriteLock l(lock_);
  // A leftover commit is settled before the removal, so that it works on a tree with nothing half
  // applied. An empty tree also takes this path.
  ZV_VEC_TRY(tree::resolve_pending_commit(index_->tree()));
  return index_->remove(external_id);
}

VectorResult<bool> VectorContext::get(ByteView external_id, std::span<float> out) {
  PoisonReadLock l(lock_);
  if (out.size() != index_->dimension())
    return VectorError::DimensionMismatch(index_->dimension(), out.size());
  // Writers of this id may hold the index lock shared too; the stripe keeps the read from falling
  // in the middle of their update.
  StripeGuard g = external_stripes_.lock(external_id);
  return index_->records().read_vector(external_id, out);
}

VectorResult<std::vector<ScoredExternal>> VectorContext::query(std::span<const float> values,
                                                               uint64_t top_k,
                                                               const QueryParams& params) {
  PoisonReadLock l(lock_);
  return index_->query(values, top_k, params);
}

uint64_t VectorContext::count() {
  PoisonReadLock l(lock_);
  return index_->records().count();
}

uint64_t VectorContext::dimension() {
  PoisonReadLock l(lock_);
  return index_->dimension();
}

Metric VectorContext::metric() {
  PoisonReadLock l(lock_);
  return index_->metric();
}

uint64_t VectorContext::memory_usage() {
  PoisonReadLock l(lock_);
  // Counts 16 bytes per stripe of both lock tables, on top of what the index reports for itself.
  return 16 * (external_stripes_.size() + index_->posting_stripes().size()) + index_->heap_bytes();
}

VectorResult<std::pair<uint64_t, uint64_t>> VectorContext::drain_maintenance(uint64_t budget) {
  PoisonWriteLock l(lock_);
  return index_->drain_maintenance(budget);
}

std::pair<uint64_t, uint64_t> VectorContext::maintenance_cursor() {
  PoisonReadLock l(lock_);
  return index_->maintenance_cursor();
}

VectorStatus VectorContext::apply_commit(std::optional<ByteView> value) {
  // The hooks replace state that shared holders read without further locking, so they have to wait
  // until those have left.
  PoisonWriteLock l(lock_);
  return tree::apply_commit(index_->tree(), value);
}

VectorStatus VectorContext::apply_root(ByteView value) {
  PoisonWriteLock l(lock_);
  return tree::apply_root(index_->tree(), value);
}

VectorStatus VectorContext::apply_id_counter(ByteView value) {
  PoisonWriteLock l(lock_);
  return index_->records().apply_id_counter(value);
}

VectorStatus VectorContext::apply_live_count(ByteView value) {
  PoisonWriteLock l(lock_);
  return index_->records().apply_live_count(value);
}

VectorStatus VectorContext::apply_maintenance_meta(ByteView value) {
  PoisonWriteLock l(lock_);
  return index_->apply_maintenance_meta(value);
}

VectorStatus VectorContext::apply_tree_link(ByteView key, ByteView value) {
  PoisonWriteLock l(lock_);
  return tree::apply_link(index_->tree(), key, value);
}

void VectorContext::evict_tree_record(ByteView key) {
  PoisonWriteLock l(lock_);
  tree::evict_tree_record(index_->tree(), key);
}

}  // namespace kv::vector::engine::spann::index
