// The maintenance queue ("j/" records between the "mqueue" bounds), the trigger policy and the
// jobs: split, merge, compaction and reassignment. Every job re-checks its reason when it runs
// and is safe to run again after a stop at any write.
#include <algorithm>
#include <unordered_map>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/spann/index/posting_loads.h"
#include "kv/vector/engine/spann/index/prescan.h"
#include "kv/vector/engine/spann/index/routing.h"
#include "kv/vector/engine/spann/index/spann_index.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/spann/tree/topology.h"
#include "kv/vector/engine/spann/tree/tree_search.h"
#include "kv/vector/engine/spann/tree/two_means.h"

namespace kv::vector::engine::spann::index {
namespace {

// Two u64 make the 16 bytes that apply_maintenance_meta insists on. Head numbers the next job to
// run and tail the next free slot, so tail - head jobs are waiting and equal bounds mean an empty
// queue.
Bytes QueueBoundsRecord(uint64_t head, uint64_t tail) {
  Encoder e;
  e.write_u64(head);
  e.write_u64(tail);
  return std::move(e).take();
}

}  // namespace

// Reads both bounds under one lock, so a push or pop cannot fall between the two values.
std::pair<uint64_t, uint64_t> SpannIndex::maintenance_cursor() const {
  PoisonLock l(queue_mu_);
  return {queue_head_, queue_tail_};
}

VectorStatus SpannIndex::apply_maintenance_meta(ByteView value) {
  if (value.size() != 16)
    return VectorError::Corrupt("maintenance queue metadata has wrong length");
  // Decoding comes before the lock and the assignments, so a bad record leaves the current bounds
  // alone.
  ZV_VEC_ASSIGN(QueueBounds b, decode_queue_bounds(value));
  PoisonLock l(queue_mu_);
  queue_head_ = b.head;
  queue_tail_ = b.tail;
  return {};
}

// Writes the job before the bounds that make it visible. With bounds 5 and 7 the job goes to slot
// 7 and the bounds become 5 and 8. A stop between the writes leaves a record beyond the tail,
// which the next push overwrites; the other order could expose a slot with no job in it.
VectorStatus SpannIndex::push_job(const MaintenanceJob& job) {
  PoisonLock l(queue_mu_);
  ZV_VEC_TRY(store_.set(maintenance_job_key(queue_tail_), job.encode()));
  queue_tail_ += 1;
  VectorStatus s =
      store_.set(KeyBytes(kMaintenanceQueueKey), QueueBoundsRecord(queue_head_, queue_tail_));
  // Takes the tail back after a failed bounds write, so the next push uses the same slot.
  if (!s.ok()) queue_tail_ -= 1;
  return s;
}

// Returns the oldest job without removing it, or none for an empty queue. The lock covers only the
// copy of the head, not the store read.
VectorResult<std::optional<MaintenanceJob>> SpannIndex::read_head_job() {
  uint64_t head;
  {
    PoisonLock l(queue_mu_);
    if (queue_head_ == queue_tail_) return std::optional<MaintenanceJob>();
    head = queue_head_;
  }
  Bytes value;
  ZV_VEC_ASSIGN(bool found, store_.read_into(maintenance_job_key(head), value));
  // A slot between head and tail was written before the tail passed it, so an absent record is
  // corruption and not an empty queue.
  if (!found) return VectorError::Corrupt("missing maintenance job");
  ZV_VEC_ASSIGN(MaintenanceJob job, MaintenanceJob::decode(value));
  return std::optional<MaintenanceJob>(std::move(job));
}

// Moves the head past the job before deleting its record. A stop in between leaves a record below
// the head that is no longer read; deleting first could leave the head on an absent job, which
// read_head_job reports as corrupt.
VectorStatus SpannIndex::pop_job() {
  uint64_t old;
  {
    PoisonLock l(queue_mu_);
    if (queue_head_ == queue_tail_) return {};
    old = queue_head_;
    queue_head_ += 1;
    VectorStatus s =
        store_.set(KeyBytes(kMaintenanceQueueKey), QueueBoundsRecord(queue_head_, queue_tail_));
    if (!s.ok()) {
      // The stored bounds were not updated, so the job stays at the head.
      queue_head_ = old;
      return s;
    }
  }
  return store_.delete_key(maintenance_job_key(old));
}

// A set bit means a job of this kind is already queued for the posting, and the call returns
// false. The new bit is set in the caller's copy after the push succeeds; storing that copy is the
// caller's task.
VectorResult<bool> SpannIndex::enqueue_job(PostingMeta& meta, uint8_t bit,
                                           const MaintenanceJob& job) {
  if (meta.pending_jobs & bit) return false;
  ZV_VEC_TRY(push_job(job));
  meta.pending_jobs |= bit;
  return true;
}

// Works on its own copy of the metadata and stores it once, after the pushes, if something was
// queued. A stop before that write leaves jobs in the queue without their bits, so the same kind
// may be queued twice; the second run finds its reason gone or repeats the work.
VectorStatus SpannIndex::schedule_maintenance(uint64_t posting, PostingMeta meta) {
  bool queued = false;
  auto enqueue = [&](JobKind kind, uint8_t bit) -> VectorStatus {
    ZV_VEC_ASSIGN(bool q, enqueue_job(meta, bit, MaintenanceJob{kind, posting, {}}));
    queued |= q;
    return {};
  };
  uint64_t live = meta.live_count, entries = meta.entries.size();
  // With no live entries there is nothing to split or move, so compaction alone is queued; it
  // retires a posting for which it keeps no vectors.
  if (live == 0) {
    ZV_VEC_TRY(enqueue(JobKind::kCompact, kPendingCompact));
  } else {
    // Stale entries count too: at a threshold of 256, a posting with 200 live vectors in 300
    // entries is queued.
    if (live > config_.posting_split_threshold || entries > config_.posting_split_threshold)
      ZV_VEC_TRY(enqueue(JobKind::kSplit, kPendingSplit));
    // A merge needs a second posting to receive the vectors.
    if (live < config_.posting_min_live_threshold && tree_->root_state().posting_count >= 2)
      ZV_VEC_TRY(enqueue(JobKind::kMerge, kPendingMerge));
    // Guards against 0 / 0. For example, 128 stale of 256 entries give 0.5, which reaches the
    // default limit.
    float ratio =
        entries == 0 ? 0.0f : static_cast<float>(meta.stale_count) / static_cast<float>(entries);
    if (ratio >= config_.posting_stale_ratio_threshold ||
        meta.fragment_count > config_.posting_fragment_threshold)
      ZV_VEC_TRY(enqueue(JobKind::kCompact, kPendingCompact));
  }
  if (!queued) return {};
  return store_.set(posting_meta_key(posting), meta.encode());
}

VectorStatus SpannIndex::recheck_posting(uint64_t posting) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, posting));
  if (!meta) return {};
  return schedule_maintenance(posting, std::move(*meta));
}

// Finishes an interrupted topology commit first, then runs jobs from the head. A job is popped
// after it succeeds, so a failed one stays at the head and is met again by the next drain. Jobs
// pushed by a running job join the same queue and count against the same budget. Returns the
// number run and the number still waiting.
VectorResult<std::pair<uint64_t, uint64_t>> SpannIndex::drain_maintenance(uint64_t budget) {
  ZV_VEC_TRY(tree::resolve_pending_commit(*tree_));
  uint64_t ran = 0;
  for (; ran < budget; ++ran) {
    ZV_VEC_ASSIGN(std::optional<MaintenanceJob> job, read_head_job());
    if (!job) break;
    ZV_VEC_TRY(run_job(*job));
    ZV_VEC_TRY(pop_job());
  }
  auto [head, tail] = maintenance_cursor();
  return std::pair<uint64_t, uint64_t>(ran, tail - head);
}

VectorStatus SpannIndex::run_job(const MaintenanceJob& job) {
  switch (job.kind) {
    case JobKind::kSplit:
      return split_job(job.posting);
    case JobKind::kMerge:
      return merge_job(job.posting);
    case JobKind::kCompact:
      return compact_job(job.posting);
    case JobKind::kReassign:
      return reassign_job(job.posting, job.centroids);
  }
  // Reached by a kind value that matches no case.
  return VectorError::Corrupt("unknown maintenance job");
}

// The jobs call this before their work, so a check at the end of a job can queue the same kind
// again. A missing posting or a clear bit causes no write, which makes a repeat harmless.
VectorStatus SpannIndex::clear_pending_bit(uint64_t posting, uint8_t bit) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, posting));
  if (!meta || !(meta->pending_jobs & bit)) return {};
  meta->pending_jobs &= static_cast<uint8_t>(~bit);
  return store_.set(posting_meta_key(posting), meta->encode());
}

// Returns none when the record is absent. Split, merge and reassign then stop, while compact_job
// and retire_posting_now still clean up the posting's other records.
VectorResult<std::optional<std::vector<float>>> SpannIndex::load_centroid(uint64_t posting) {
  std::vector<float> c;
  ZV_VEC_ASSIGN(bool found, records_->read_f32_record(centroid_key(posting), dimension_, c));
  if (!found) return std::optional<std::vector<float>>();
  return std::optional<std::vector<float>>(std::move(c));
}

// Swaps one posting number within a vector's location list and keeps the order: replacing 7 by 12
// turns {3, 7, 9} into {3, 12, 9}. If the old number is not listed nothing is written, so a second
// call changes nothing.
VectorStatus SpannIndex::replace_location(VectorId id, uint64_t old_posting, uint64_t new_posting) {
  ZV_VEC_ASSIGN(std::vector<uint64_t> list, records_->load_locations(id));
  bool changed = false;
  for (uint64_t& p : list) {
    if (p == old_posting) {
      p = new_posting;
      changed = true;
    }
  }
  if (!changed) return {};
  return store_.set(loc_key(id), encode_pids(list));
}

// With a centroid the posting leaves through a topology commit; without one its records are
// deleted directly. Missing metadata counts as zero entries.
VectorStatus SpannIndex::retire_posting_now(uint64_t posting) {
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, posting));
  uint32_t entries = meta ? static_cast<uint32_t>(meta->entries.size()) : 0;
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> centroid, load_centroid(posting));
  if (centroid) {
    tree::TopologyBatch batch = tree::TopologyBatch::start(*tree_);
    batch.retire_posting(posting, std::move(*centroid), entries);
    return tree::commit_topology(*tree_, batch);
  }
  return delete_posting_records(store_, posting, layout_, entries);
}

// Replaces an oversized posting by two new ones in a single topology commit, then points its
// vectors at their new halves. The follow-up reassign jobs are queued before the commit, so a stop
// after it does not lose them.
VectorStatus SpannIndex::split_job(uint64_t p) {
  ZV_VEC_TRY(clear_pending_bit(p, kPendingSplit));
  ZV_VEC_ASSIGN(std::optional<PostingVectors> members, load_posting_vectors(store_, *records_, p));
  if (!members) return {};
  size_t m = members->ids.size();
  if (m <= config_.posting_split_threshold) return {};
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> centroid, load_centroid(p));
  if (!centroid) return {};
  // The rows are views into members->vectors, which must stay unchanged until the encoding below
  // is done.
  std::vector<std::span<const float>> rows;
  rows.reserve(m);
  for (size_t i = 0; i < m; ++i)
    rows.emplace_back(members->vectors.data() + i * dimension_, dimension_);
  tree::TwoMeansSplit split =
      tree::balanced_two_means(rows, MetricCode(metric_), config_.tree.split_iterations, m / 4);
  uint64_t pd = rotator_.padded_dim();
  struct Half {
    std::vector<float> rotated;
    std::vector<VectorId> ids;
    std::vector<quantize::EncodedCode> codes;
  };
  Half halves[2];
  halves[0].rotated.assign(pd, 0.0f);
  halves[1].rotated.assign(pd, 0.0f);
  rotator_.rotate(split.centroid_true, halves[0].rotated);
  rotator_.rotate(split.centroid_false, halves[1].rotated);
  std::vector<float> rotated;
  for (size_t i = 0; i < m; ++i) {
    // Half 0 belongs to centroid_true here, in the rotations above and in centres below; the three
    // must agree or codes would be built against the wrong centroid.
    Half& h = halves[split.assignments[i] ? 0 : 1];
    h.ids.push_back(members->ids[i]);
    // Codes are relative to the half's own rotated centroid, so they are computed anew. Ids and
    // codes are appended together to keep their positions matched.
    h.codes.push_back(encode_against(rows[i], h.rotated, rotated));
  }
  ZV_VEC_ASSIGN(std::optional<PostingMeta> pmeta, load_posting_meta(store_, p));
  uint32_t entries = pmeta ? static_cast<uint32_t>(pmeta->entries.size()) : 0;
  tree::TopologyBatch batch = tree::TopologyBatch::start(*tree_);
  // The centroid is copied, not moved, because the jobs and the neighbour search below still need
  // it.
  batch.retire_posting(p, *centroid, entries);
  uint64_t ids[2];
  const std::vector<float>* centres[2] = {&split.centroid_true, &split.centroid_false};
  for (int h = 0; h < 2; ++h) {
    PostingMeta meta = PostingMeta::from_live(static_cast<uint32_t>(dimension_), halves[h].ids);
    PostingImage image = build_posting_image(layout_, meta, halves[h].rotated, halves[h].codes);
    ids[h] = batch.create_posting(*centres[h], std::move(image.meta_image),
                                  std::move(image.anchor_image), std::move(image.code_chunk_images),
                                  static_cast<uint32_t>(halves[h].ids.size()));
  }
  // The old centroid is the trigger for both halves: a member more similar to it than to its new
  // centroid may fit better elsewhere. If the commit does not happen, reassign_job ends quietly
  // for a posting with no centroid.
  ZV_VEC_TRY(push_job(MaintenanceJob{JobKind::kReassign, ids[0], {*centroid}}));
  ZV_VEC_TRY(push_job(MaintenanceJob{JobKind::kReassign, ids[1], {*centroid}}));
  ZV_VEC_ASSIGN(std::vector<tree::ScoredPosting> nearby,
                tree::nearest_postings(*tree_, *centroid, config_.tree.beam_width,
                                       config_.reassign_nearby_count));
  for (const tree::ScoredPosting& q : nearby) {
    // The batch is not committed yet, so the search can still return the posting being split.
    if (q.posting == p) continue;
    // Neighbours get both new centroids as triggers, since their vectors may now be closer to one
    // of them.
    ZV_VEC_TRY(push_job(MaintenanceJob{
        JobKind::kReassign, q.posting, {split.centroid_true, split.centroid_false}}));
  }
  ZV_VEC_TRY(tree::commit_topology(*tree_, batch));
  // Locations change after the commit, when the new postings exist to be pointed at.
  for (int h = 0; h < 2; ++h)
    for (VectorId id : halves[h].ids) ZV_VEC_TRY(replace_location(id, p, ids[h]));
  // A half can still be too large: 600 vectors split evenly leave 300 in each, above a threshold
  // of 256.
  ZV_VEC_TRY(recheck_posting(ids[0]));
  return recheck_posting(ids[1]);
}

// Moves the vectors of a small posting into one neighbour with room, then retires it. The order is
// append, update locations, retire, so no location list names the target for a vector that has not
// been appended there.
VectorStatus SpannIndex::merge_job(uint64_t p) {
  ZV_VEC_TRY(clear_pending_bit(p, kPendingMerge));
  ZV_VEC_ASSIGN(std::optional<PostingVectors> members, load_posting_vectors(store_, *records_, p));
  if (!members) return retire_posting_now(p);
  size_t m = members->ids.size();
  if (m >= config_.posting_min_live_threshold || tree_->root_state().posting_count < 2) return {};
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> centroid, load_centroid(p));
  if (!centroid) return {};
  ZV_VEC_ASSIGN(std::vector<tree::ScoredPosting> candidates,
                tree::nearest_postings(*tree_, *centroid, config_.tree.beam_width,
                                       config_.reassign_nearby_count));
  std::optional<uint64_t> target;
  for (const tree::ScoredPosting& c : candidates) {
    if (c.posting == p) continue;
    ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, c.posting));
    uint64_t live = meta ? meta->live_count : 0;
    // Takes the first candidate that fits, not the emptiest. With 10 vectors to move and a
    // threshold of 256, a posting with 246 live entries fits and one with 247 does not.
    if (live + m <= config_.posting_split_threshold) {
      target = c.posting;
      break;
    }
  }
  // With no room nearby the posting stays as it is; its pending bit is already clear, so a later
  // check can queue the merge again.
  if (!target) return {};
  std::vector<AppendItem> appends;
  std::vector<std::pair<VectorId, std::vector<uint64_t>>> updates;
  for (size_t i = 0; i < m; ++i) {
    VectorId id = members->ids[i];
    ZV_VEC_ASSIGN(std::vector<uint64_t> list, records_->load_locations(id));
    // The location list decides membership: a vector that no longer names this posting is not
    // carried over.
    if (std::find(list.begin(), list.end(), p) == list.end()) continue;
    list.erase(std::remove(list.begin(), list.end(), p), list.end());
    // A vector already in the target just loses the old number: {p, t} becomes {t} without a
    // second append, while {p, 9} becomes {9, t}.
    if (std::find(list.begin(), list.end(), *target) == list.end()) {
      appends.push_back(
          {id, std::span<const float>(members->vectors.data() + i * dimension_, dimension_)});
      list.push_back(*target);
    }
    updates.emplace_back(id, std::move(list));
  }
  if (!appends.empty()) {
    ZV_VEC_ASSIGN(PostingMeta unused, append_many_to_posting_anchored(*target, appends, nullptr));
    (void)unused;
  }
  for (const auto& [id, list] : updates) ZV_VEC_TRY(store_.set(loc_key(id), encode_pids(list)));
  ZV_VEC_TRY(retire_posting_now(p));
  return recheck_posting(*target);
}

// Rebuilds a posting from its live entries under a new number, with the same centroid, and drops
// the stale ones. If no vectors remain it is retired instead.
VectorStatus SpannIndex::compact_job(uint64_t p) {
  ZV_VEC_TRY(clear_pending_bit(p, kPendingCompact));
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> centroid, load_centroid(p));
  std::vector<float> rotated_centroid;
  if (centroid) {
    rotated_centroid.assign(rotator_.padded_dim(), 0.0f);
    rotator_.rotate(*centroid, rotated_centroid);
  }
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, p));
  if (!meta) return retire_posting_now(p);
  uint32_t entries = static_cast<uint32_t>(meta->entries.size());
  std::vector<VectorId> live;
  for (const PostingEntry& e : meta->entries)
    if (e.live()) live.push_back(e.id);
  // Sorting here puts the ids of the rebuilt posting in ascending order, since kept is filled in
  // this order.
  std::sort(live.begin(), live.end());
  std::vector<VectorId> kept;
  std::vector<quantize::EncodedCode> codes;
  std::vector<float> values, rotated;
  std::vector<uint8_t> found;
  for (size_t start = 0; start < live.size(); start += kMaxBatchRead) {
    size_t n = std::min(kMaxBatchRead, live.size() - start);
    std::span<const VectorId> batch(live.data() + start, n);
    ZV_VEC_TRY(records_->read_vectors_uncached(batch, values, found));
    for (size_t i = 0; i < n; ++i) {
      // A live entry whose vector record was not found is left out of the new posting.
      if (found[i] != storage::kBatchFound) continue;
      kept.push_back(batch[i]);
      if (centroid)
        codes.push_back(
            encode_against(std::span<const float>(values.data() + i * dimension_, dimension_),
                           rotated_centroid, rotated));
    }
  }
  if (kept.empty()) return retire_posting_now(p);
  // Without a centroid there is nothing to encode against or to give a new posting, so the old
  // records are deleted directly.
  if (!centroid) return delete_posting_records(store_, p, layout_, entries);
  PostingMeta fresh = PostingMeta::from_live(static_cast<uint32_t>(dimension_), kept);
  PostingImage image = build_posting_image(layout_, fresh, rotated_centroid, codes);
  tree::TopologyBatch batch = tree::TopologyBatch::start(*tree_);
  batch.retire_posting(p, *centroid, entries);
  uint64_t np =
      batch.create_posting(*centroid, std::move(image.meta_image), std::move(image.anchor_image),
                           std::move(image.code_chunk_images), static_cast<uint32_t>(kept.size()));
  ZV_VEC_TRY(tree::commit_topology(*tree_, batch));
  for (VectorId id : kept) ZV_VEC_TRY(replace_location(id, p, np));
  // Uses the metadata just built, so the new posting's state need not be read back.
  return schedule_maintenance(np, std::move(fresh));
}

// Looks for vectors of one posting that belong elsewhere. With triggers, stored codes first narrow
// the choice and exact similarity then confirms it; without triggers, the live entries all go on
// to planning. Appends come first, then location lists, then removal marks, so a stop midway
// leaves a vector with a surplus entry and not without one.
VectorStatus SpannIndex::reassign_job(uint64_t p, const std::vector<std::vector<float>>& triggers) {
  ZV_VEC_ASSIGN(std::optional<std::vector<float>> centroid, load_centroid(p));
  if (!centroid) return {};
  for (const auto& t : triggers)
    if (t.size() != dimension_)
      return VectorError::Corrupt("reassign trigger centroid has wrong dimension");
  ZV_VEC_ASSIGN(std::optional<PostingMeta> meta, load_posting_meta(store_, p));
  if (!meta) return {};
  std::vector<VectorId> chosen;
  if (triggers.empty()) {
    for (const PostingEntry& e : meta->entries)
      if (e.live()) chosen.push_back(e.id);
  } else {
    ZV_VEC_ASSIGN(std::optional<std::vector<float>> anchor,
                  load_posting_anchor(*records_, p, rotator_.padded_dim()));
    if (!anchor) return {};
    // The configuration rules allow 1 or 2 data bits, so the second value serves the two-bit case.
    uint64_t bits = config_.quant_data_bits == 1 ? 6 : 5;
    std::vector<PrescanTrigger> prepared;
    std::vector<float> rotated(rotator_.padded_dim());
    quantize::PreparedQuery q;
    for (const auto& t : triggers) {
      // The buffer is shared by the triggers, so it is cleared to carry nothing over from the one
      // before.
      std::fill(rotated.begin(), rotated.end(), 0.0f);
      rotator_.rotate(t, rotated);
      // The trigger is prepared against this posting's anchor because the stored codes are
      // relative to it.
      q.prepare_diff_in(rotated, *anchor, bits);
      PrescanTrigger pt{
          {}, quantize::EstimatorConsts::from_query(q, layout_.bits), distance::kernels::dot(t, t)};
      quantize::kernels::build_fastscan_luts(q.codes, layout_.groups, layout_.bits, pt.luts);
      prepared.push_back(std::move(pt));
    }
    uint64_t examined = 0;
    ZV_VEC_TRY(prescan_posting_codes(store_, p, layout_, meta->entries, prepared,
                                     distance::kernels::dot(*centroid, *centroid), metric_,
                                     config_.reassign_prescan_epsilon, chosen, examined));
  }
  // unique removes only adjacent repeats, so the sort must come first; an id then gets one read
  // and one candidate.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty()) return {};
  uint8_t mc = MetricCode(metric_);
  std::vector<MoveCandidate> candidates;
  std::vector<float> values;
  std::vector<uint8_t> found;
  for (size_t start = 0; start < chosen.size(); start += kMaxBatchRead) {
    size_t n = std::min(kMaxBatchRead, chosen.size() - start);
    std::span<const VectorId> batch(chosen.data() + start, n);
    ZV_VEC_TRY(records_->read_vectors_uncached(batch, values, found));
    for (size_t i = 0; i < n; ++i) {
      if (found[i] != storage::kBatchFound) continue;
      std::span<const float> v(values.data() + i * dimension_, dimension_);
      if (!triggers.empty()) {
        float own = tree::similarity(mc, v, *centroid);
        bool attracted = false;
        for (const auto& t : triggers) {
          // The comparison is strict, so a tie stays: with 0.80 for its own centroid, a trigger at
          // 0.80 does not attract the vector and one at 0.81 does.
          if (tree::similarity(mc, v, t) > own) {
            attracted = true;
            break;
          }
        }
        if (!attracted) continue;
      }
      ZV_VEC_ASSIGN(std::vector<uint64_t> list, records_->load_locations(batch[i]));
      if (std::find(list.begin(), list.end(), p) == list.end()) continue;
      // The vector is copied because the next batch reuses the buffer behind v.
      candidates.push_back({std::vector<float>(v.begin(), v.end()), std::move(list), batch[i]});
    }
  }
  if (candidates.empty()) return {};
  ZV_VEC_ASSIGN(tree::QuantCandidates pool,
                tree::search_candidates(*tree_, *centroid, config_.tree.beam_width,
                                        config_.reassign_nearby_count));
  // Fewer than two candidates leave no choice of posting.
  if (pool.candidates.size() < 2) return {};
  std::unordered_map<uint64_t, SelectedTarget> targets;
  AnchorLoader loader = [this](uint64_t posting) {
    return load_posting_anchor(*records_, posting, rotator_.padded_dim());
  };
  ZV_VEC_ASSIGN(ReassignPlan plan, plan_reassign_moves(config_, metric_, rotator_, p, candidates,
                                                       pool, targets, loader));
  if (plan.moves.empty()) return {};
  for (const auto& [posting, positions] : plan.appends) {
    std::vector<AppendItem> items;
    // The plan stores positions in candidates, so that list must keep its order and contents until
    // the appends finish.
    for (size_t pos : positions) items.push_back({candidates[pos].id, candidates[pos].vector});
    auto it = targets.find(posting);
    // Reuses an anchor already held in targets; null tells the append that none is supplied.
    const std::vector<float>* anchor = it == targets.end() ? nullptr : &it->second.vector;
    ZV_VEC_ASSIGN(PostingMeta unused, append_many_to_posting_anchored(posting, items, anchor));
    (void)unused;
  }
  for (const auto& [id, list] : plan.moves) ZV_VEC_TRY(store_.set(loc_key(id), encode_pids(list)));
  for (const auto& [posting, ids] : plan.removals) {
    // Loaded after the appends, so the write below does not put back metadata read before them.
    ZV_VEC_ASSIGN(std::optional<PostingMeta> pm, load_posting_meta(store_, posting));
    if (!pm) continue;
    bool changed = false;
    for (PostingEntry& e : pm->entries) {
      // The live test keeps a repeated run from counting an entry twice. Marking leaves the entry
      // in place until compaction: 100 live and 4 stale become 99 and 5, with the total unchanged.
      if (e.live() && std::find(ids.begin(), ids.end(), e.id) != ids.end()) {
        e.flags |= kEntryRemoved;
        pm->live_count -= 1;
        pm->stale_count += 1;
        changed = true;
      }
    }
    if (changed) ZV_VEC_TRY(store_.set(posting_meta_key(posting), pm->encode()));
  }
  // The moves changed these postings' counts, so they may now need a split, merge or compaction of
  // their own.
  for (uint64_t t : plan.touched) ZV_VEC_TRY(recheck_posting(t));
  return {};
}

}  // namespace kv::vector::engine::spann::index
