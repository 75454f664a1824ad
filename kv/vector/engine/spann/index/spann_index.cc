/*
 * Opens an index and carries its writes: it assembles the tree, record and queue state from the
 * store, then turns upserts and removals into posting and id-record changes. An insert writes the
 * raw vector under a fresh id, picks postings from one tree search, locks their stripes, appends a
 * code to each and publishes the id mapping before maintenance is scheduled. An empty tree takes a
 * separate path that creates the first posting. Codes hold the rotated vector minus the posting's
 * anchor, so both must come from the same rotation.
 */
#include "kv/vector/engine/spann/index/spann_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kv/vector/engine/spann/index/posting_loads.h"
#include "kv/vector/engine/spann/index/routing.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/topology.h"
#include "kv/vector/engine/spann/tree/tree_search.h"

namespace kv::vector::engine::spann::index {
namespace {

// Shifting fixes the byte order whatever the host's: 258 (0x0102) becomes 02 01 followed by six
// zero bytes.
Bytes U64Le(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace

// Members initialise in declaration order, so rotator_ must stay declared before layout_, which is
// sized from its padded dimension. tree_ and records_ are still null here; assemble opens them
// before handing the index out.
SpannIndex::SpannIndex(storage::VectorStore& store, uint64_t d, Metric metric,
                       const SpannConfig& config, uint64_t write_concurrency)
    : store_(store),
      rotator_(d, config.rotation_seed),
      layout_(CodeLayout::make(rotator_.padded_dim(), config.quant_data_bits)),
      stripes_(write_concurrency),
      dimension_(d),
      config_(config),
      metric_(metric) {}

VectorResult<std::unique_ptr<SpannIndex>> SpannIndex::assemble(storage::VectorStore& store,
                                                               uint64_t dimension, Metric metric,
                                                               const SpannConfig& config,
                                                               uint64_t live_count,
                                                               uint64_t write_concurrency) {
  if (dimension < 1 || dimension > kMaxDimension) return VectorError::InvalidDimension(dimension);
  std::unique_ptr<SpannIndex> ix(
      new SpannIndex(store, dimension, metric, config, write_concurrency));
  ZV_VEC_ASSIGN(ix->tree_, tree::CentroidTree::open(store, dimension, metric, config.tree,
                                                    config.rotation_seed, config.quant_tree_bits,
                                                    ix->layout_.entries_per_chunk));
  ZV_VEC_ASSIGN(ix->records_, VectorRecords::open(store, dimension, live_count));
  uint8_t buf[16];
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r,
                store.read_exact_into(KeyBytes(kMaintenanceQueueKey), buf));
  // A missing record leaves both queue bounds at their initial 1.
  if (r.kind != storage::ReadExactOutcome::Kind::kMissing) {
    if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != 16)
      return VectorError::Corrupt("maintenance queue metadata has wrong length");
    ZV_VEC_ASSIGN(QueueBounds b, decode_queue_bounds(ByteView(buf, 16)));
    ix->queue_head_ = b.head;
    ix->queue_tail_ = b.tail;
  }
  return ix;
}

VectorStatus SpannIndex::validate_vector(std::span<const float> v) const {
  if (dimension_ < 1 || dimension_ > kMaxDimension)
    return VectorError::InvalidDimension(dimension_);
  if (v.size() != dimension_) return VectorError::DimensionMismatch(dimension_, v.size());
  // -0.0 compares equal to 0, so {0, -0.0} counts as all zero, which cosine refuses because it
  // needs a direction. A NaN or infinity is reported before this rule is applied.
  bool all_zero = true;
  for (float x : v) {
    if (!std::isfinite(x)) return VectorError::NonFiniteValue();
    if (x != 0.0f) all_zero = false;
  }
  if (metric_ == Metric::kCosine && all_zero) return VectorError::ZeroVector();
  return {};
}

// The anchor is already in rotated space, so v is rotated first and the code is made from the
// difference: rotated {3, 1} against anchor {1, 1} encodes {2, 0}. The rotated buffer is scratch
// space, overwritten on each call, so a batch can reuse one.
quantize::EncodedCode SpannIndex::encode_against(std::span<const float> v,
                                                 std::span<const float> anchor,
                                                 std::vector<float>& rotated) const {
  rotated.assign(rotator_.padded_dim(), 0.0f);
  rotator_.rotate(v, rotated);
  size_t n = std::min(rotated.size(), anchor.size());
  for (size_t i = 0; i < n; ++i) rotated[i] -= anchor[i];
  return quantize::encode(rotated, config_.quant_data_bits);
}

VectorResult<bool> SpannIndex::upsert(ByteView e, std::span<const float> v, bool exclusive) {
  if (exclusive) ZV_VEC_TRY(tree::resolve_pending_commit(*tree_));
  ZV_VEC_TRY(validate_vector(v));
  // Looked up before the insert, because once the new vector is published the external id resolves
  // to the new id.
  ZV_VEC_ASSIGN(std::optional<VectorId> old, records_->lookup_external_id(e));
  // A replacement stores and publishes the new vector first ("x/" is the switch) and only
  // then removes the old one, so a failure leaves one of the two readable.
  if (tree_empty()) {
    ZV_VEC_CHECK(exclusive, "the first posting is created under the exclusive lock");
    ZV_VEC_TRY(bootstrap_first_vector(e, v, !old));
  } else {
    ZV_VEC_TRY(insert_vector(e, v, !old));
  }
  if (old) ZV_VEC_TRY(remove_vector(*old, e, false));
  return !old;
}

VectorResult<bool> SpannIndex::remove(ByteView e) {
  ZV_VEC_ASSIGN(std::optional<VectorId> id, records_->lookup_external_id(e));
  if (!id) return false;
  ZV_VEC_TRY(remove_vector(*id, e, true));
  return true;
}

VectorStatus SpannIndex::publish(ByteView e, VectorId id, std::span<const uint64_t> postings,
                                 bool is_new) {
  if (is_new) return records_->publish_vector(e, id, postings, true);
  // For a replacement the external-id record is written last: until then the id still leads to the
  // old vector, and afterwards the new id's location and reverse records are already in place.
  ZV_VEC_TRY(store_.set(loc_key(id), encode_pids(postings)));
  ZV_VEC_TRY(store_.set(intmap_key(id), e));
  return store_.set(extmap_key(e), U64Le(id));
}

VectorResult<VectorId> SpannIndex::insert_vector(ByteView e, std::span<const float> v,
                                                 bool is_new) {
  ZV_VEC_ASSIGN(VectorId id, records_->allocate_id());
  ZV_VEC_TRY(records_->write_vector(id, v));
  // The search is asked for at least max_replicas postings even when insert_posting_search is
  // smaller: 4 and 8 ask for 8.
  uint64_t limit = std::max(config_.insert_posting_search, config_.max_replicas);
  ZV_VEC_ASSIGN(tree::QuantCandidates pool,
                tree::search_candidates(*tree_, v, config_.tree.beam_width, limit));
  if (pool.candidates.empty())
    return VectorError::Corrupt("centroid tree search returned no postings for a non-empty index");
  std::vector<SelectedTarget> targets;
  // A greedy pick in pool order: a candidate joins unless a target already taken rejects it. With
  // A, B and C, A meets no target and is taken; if A rejects B, C is tested against A alone.
  // Anchors are loaded just for accepted candidates.
  for (const tree::QuantCandidate& c : pool.candidates) {
    if (targets.size() >= config_.max_replicas) break;
    float dist = distance_from_score(metric_, c.score);
    bool rejected = false;
    for (const SelectedTarget& t : targets) {
      ZV_VEC_ASSIGN(bool r,
                    code_rng_rejects(metric_, t, pool, c, config_.replica_rng_factor, dist));
      if (r) {
        rejected = true;
        break;
      }
    }
    if (rejected) continue;
    ZV_VEC_ASSIGN(std::optional<std::vector<float>> anchor,
                  load_posting_anchor(*records_, c.posting, rotator_.padded_dim()));
    if (!anchor) return VectorError::Corrupt("tree-reachable posting has no anchor record");
    targets.emplace_back(c.posting, std::move(*anchor), pool);
  }
  std::vector<uint64_t> ids;
  for (const SelectedTarget& t : targets) ids.push_back(t.posting);
  // The stripes are taken in one call and held until return, covering the appends, the publish and
  // the maintenance scheduling. Locking them one by one in candidate order could deadlock with
  // another writer.
  StripeGuard guard = stripes_.lock_postings(ids);
  std::vector<std::pair<uint64_t, PostingMeta>> metas;
  AppendItem item{id, v};
  for (const SelectedTarget& t : targets) {
    ZV_VEC_ASSIGN(PostingMeta m, append_many_to_posting_anchored(
                                     t.posting, std::span<const AppendItem>(&item, 1), &t.vector));
    metas.emplace_back(t.posting, std::move(m));
  }
  // Reached after every append succeeded; a failed one returns early and leaves the external id's
  // mapping as it was.
  ZV_VEC_TRY(publish(e, id, ids, is_new));
  for (auto& [p, m] : metas) ZV_VEC_TRY(schedule_maintenance(p, std::move(m)));
  return id;
}

VectorResult<VectorId> SpannIndex::bootstrap_first_vector(ByteView e, std::span<const float> v,
                                                          bool is_new) {
  ZV_VEC_ASSIGN(VectorId id, records_->allocate_id());
  ZV_VEC_TRY(records_->write_vector(id, v));
  std::vector<float> anchor(rotator_.padded_dim(), 0.0f);
  rotator_.rotate(v, anchor);
  // The anchor is the rotated vector itself, so the residual is zero and zeros are encoded
  // directly.
  std::vector<float> zeros(rotator_.padded_dim(), 0.0f);
  quantize::EncodedCode code = quantize::encode(zeros, config_.quant_data_bits);
  VectorId ids[1] = {id};
  PostingMeta meta = PostingMeta::from_live(static_cast<uint32_t>(dimension_), ids);
  PostingImage image = build_posting_image(layout_, meta, anchor, std::span(&code, 1));
  tree::TopologyBatch batch = tree::TopologyBatch::start(*tree_);
  uint64_t p =
      batch.create_posting(std::vector<float>(v.begin(), v.end()), std::move(image.meta_image),
                           std::move(image.anchor_image), std::move(image.code_chunk_images), 1);
  // The posting is committed before the mapping names it, so a failed commit publishes no
  // location. No stripe is taken, as upsert demands the exclusive lock for this path.
  ZV_VEC_TRY(tree::commit_topology(*tree_, batch));
  uint64_t pids[1] = {p};
  ZV_VEC_TRY(publish(e, id, pids, is_new));
  ZV_VEC_TRY(recheck_posting(p));
  return id;
}

VectorStatus SpannIndex::remove_vector(VectorId id, ByteView e, bool leaving) {
  ZV_VEC_ASSIGN(std::vector<uint64_t> locations, records_->load_locations(id));
  StripeGuard guard = stripes_.lock_postings(locations);
  ZV_VEC_TRY(records_->remove_mapping(id, leaving));
  for (uint64_t p : locations) {
    ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, p));
    if (!meta) continue;
    bool marked = false;
    for (PostingEntry& entry : meta->entries) {
      // The entry is flagged but stays in its slot, so other entries keep the slot numbers their
      // codes are stored under: 3 live and 0 stale become 2 and 1. Testing live() keeps an entry
      // already removed from being counted twice.
      if (entry.live() && entry.id == id) {
        entry.flags |= kEntryRemoved;
        meta->live_count -= 1;
        meta->stale_count += 1;
        marked = true;
      }
    }
    if (!marked) continue;
    ZV_VEC_TRY(store_.set(posting_meta_key(p), meta->encode()));
    ZV_VEC_TRY(schedule_maintenance(p, std::move(*meta)));
  }
  if (leaving) return records_->delete_vector_records(e, id);
  ZV_VEC_TRY(store_.delete_key(loc_key(id)));
  return store_.delete_key(vector_key(id));
}

VectorResult<PostingMeta> SpannIndex::append_many_to_posting_anchored(
    uint64_t posting, std::span<const AppendItem> items, const std::vector<float>* anchor) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> loaded, load_posting_meta(store_, posting));
  PostingMeta meta;
  if (loaded) {
    meta = std::move(*loaded);
  } else {
    meta.dimension = static_cast<uint32_t>(dimension_);
  }
  // Keeps an anchor loaded here alive while the pointer refers to it; a caller that already has
  // the anchor passes it and saves the read.
  std::optional<std::vector<float>> own_anchor;
  if (!anchor) {
    ZV_VEC_ASSIGN(own_anchor, load_posting_anchor(*records_, posting, rotator_.padded_dim()));
    if (!own_anchor) return VectorError::Corrupt("append target posting is not in the tree");
    anchor = &*own_anchor;
  }
  std::vector<quantize::EncodedCode> codes;
  std::vector<uint64_t> slots;
  codes.reserve(items.size());
  std::vector<float> rotated;
  for (const AppendItem& item : items) {
    AppendTarget target = meta.append_target(item.id);
    uint64_t slot;
    // An id already live in this posting gets no second entry, so repeating an append adds
    // nothing.
    if (std::holds_alternative<AlreadyLive>(target)) continue;
    // A reused slot is taken over in place: the count moves from stale to live, with stale held at
    // 0 rather than wrapping, and the slot's code is replaced below.
    if (const ReuseSlot* r = std::get_if<ReuseSlot>(&target)) {
      slot = r->slot;
      meta.entries[slot].id = item.id;
      meta.entries[slot].flags &= static_cast<uint8_t>(~kEntryNotLiveMask);
      if (meta.stale_count > 0) meta.stale_count -= 1;
      meta.live_count += 1;
      meta.fragment_count += 1;
    } else {
      slot = meta.entries.size();
      meta.push(item.id);
    }
    codes.push_back(encode_against(item.vector, *anchor, rotated));
    slots.push_back(slot);
  }
  if (codes.empty()) return meta;
  std::vector<SlotWrite> writes;
  for (size_t i = 0; i < codes.size(); ++i) writes.push_back({&codes[i], slots[i]});
  // A reused slot can lie below an appended one, so items may land in slots 7 then 2; the writes
  // are put in order 2, 7. Each write points to its own code, so sorting keeps the pairs together.
  std::sort(writes.begin(), writes.end(),
            [](const SlotWrite& a, const SlotWrite& b) { return a.slot < b.slot; });
  // Codes go before metadata: if this write fails, the stored metadata does not yet list the new
  // entries as live.
  ZV_VEC_TRY(write_slot_codes(store_, posting, layout_, writes));
  ZV_VEC_TRY(store_.set(posting_meta_key(posting), meta.encode()));
  return meta;
}

}  // namespace kv::vector::engine::spann::index
