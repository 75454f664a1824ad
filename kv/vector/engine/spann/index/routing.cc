/*
 * Decides which postings a query probes and which postings a vector should move to. Scores are
 * larger for better matches under each metric, and distance_from_score turns them back into
 * distances. probe_list searches the centroid tree and trims the result. For reassignment,
 * plan_reassign_moves ranks a pool of candidate postings per vector from quantized codes, drops
 * candidates too close to ones already chosen, and compares the vector's postings outside the pool
 * exactly. It returns a plan of appends, removals and new posting lists, and writes nothing
 * itself.
 */
#include "kv/vector/engine/spann/index/routing.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/topk/topk.h"

namespace kv::vector::engine::spann::index {

// Euclidean scores are negated distances, so -4 gives 4; for the others a score of 0.9 gives about
// 0.1.
float distance_from_score(Metric metric, float score) {
  return metric == Metric::kEuclidean ? -score : 1.0f - score;
}

// The list must be sorted best first: list[0] sets the threshold, and the scan stops at the first
// entry that fails it.
void cut_probe_list(std::vector<tree::ScoredPosting>& list, Metric metric, float r) {
  if (list.empty()) return;
  float s0 = list[0].score;
  float w;
  switch (metric) {
    case Metric::kEuclidean:
      // Scores are negative here, so a ratio above 1 lowers the bar: a best of -2 with r = 1.5
      // keeps scores down to -3.
      w = s0 * r;
      break;
    case Metric::kCosine:
      // Scales the distance, not the score: a best of 0.9 with r = 1.5 allows distance 0.15, so
      // scores from 0.85 up pass.
      w = 1.0f - r * (1.0f - s0);
      break;
    default:
      // Inner products may exceed 1: widen from the best score by its own magnitude, so the
      // best posting always passes its own cut.
      w = s0 - (r - 1.0f) * std::fabs(s0);
      break;
  }
  // The first kProbeFloor entries are kept whatever they score; the threshold applies from there
  // on.
  size_t keep = 0;
  while (keep < list.size() && (keep < kProbeFloor || list[keep].score >= w)) ++keep;
  list.resize(keep);
}

VectorResult<std::vector<tree::ScoredPosting>> probe_list(tree::CentroidTree& tree,
                                                          std::span<const float> query,
                                                          const QueryParams& params) {
  ZV_VEC_ASSIGN(
      std::vector<tree::ScoredPosting> list,
      tree::nearest_postings(tree, query, params.query_beam_width, params.max_postings_per_query));
  cut_probe_list(list, tree.metric(), params.query_prune_distance_ratio);
  return list;
}

// Encodes the vector relative to one leaf's reference, then splits the codes by even and odd
// dimension, the layout nibble_dot takes. With p = 5, half is 3: even gets dimensions 0, 2 and 4,
// odd gets 1 and 3 plus a zero. assign clears earlier contents, so an object can be prepared
// again.
void LeafQuery::prepare(std::span<const float> rotated, std::span<const float> reference,
                        uint8_t bits) {
  prepared.prepare_diff_in(rotated, reference, 8);
  size_t p = rotated.size(), half = (p + 1) / 2;
  even.assign(half, 0);
  odd.assign(half, 0);
  for (size_t i = 0; i < p; ++i) (i % 2 ? odd : even)[i / 2] = prepared.codes[i];
  consts = quantize::EstimatorConsts::from_query(prepared, bits);
  ready = true;
}

float LeafQuery::estimate(const tree::NodeCodeEntry& e) const {
  ZV_VEC_CHECK(ready, "leaf query prepared");
  uint64_t dot = quantize::kernels::nibble_dot(e.levels, even, odd);
  float est = consts.estimate(static_cast<uint32_t>(dot), e.norm_sq, e.dot_scale, e.offset_scale);
  // This estimates a squared distance, and estimation error can push it below zero, so it is
  // clamped to 0.
  return est > 0.0f ? est : 0.0f;
}

// Prepares the anchor once against each leaf of the pool, so later checks only need the
// candidate's leaf index. The result is tied to this pool and must not be used with another.
SelectedTarget::SelectedTarget(uint64_t posting_id, std::vector<float> anchor,
                               const tree::QuantCandidates& pool)
    : vector(std::move(anchor)), posting(posting_id) {
  // Uses the member because the anchor parameter has already been moved from.
  norm_sq = distance::kernels::dot(vector, vector);
  leaf_queries.resize(pool.leaves.size());
  for (size_t t = 0; t < pool.leaves.size(); ++t)
    leaf_queries[t].prepare(vector, pool.references[t], pool.bits);
}

// Rejects a candidate when its distance from the vector is at least factor times its distance from
// an already selected posting, as it would add little beside that one. With factor 1, a candidate
// at 4 from the vector and 3 from the target is rejected.
VectorResult<bool> code_rng_rejects(Metric metric, const SelectedTarget& target,
                                    const tree::QuantCandidates& pool,
                                    const tree::QuantCandidate& candidate, float factor,
                                    float candidate_distance) {
  ZV_VEC_ASSIGN(tree::NodeCodeEntry e, pool.entry(candidate));
  ZV_VEC_CHECK(candidate.leaf < target.leaf_queries.size(), "target prepared for every leaf");
  float est = target.leaf_queries[candidate.leaf].estimate(e);
  float v = target.norm_sq, l = e.centroid_norm_sq;
  // Recovers the inner product from the squared distance, as |x - y|^2 = |x|^2 + |y|^2 - 2xy.
  // Norms 4 and 9 with distance 5 give (4 + 9 - 5) / 2 = 4.
  float a = (v + l - est) / 2.0f;
  float dtc;
  if (metric == Metric::kEuclidean) {
    dtc = est;
  } else if (metric == Metric::kDotProduct) {
    dtc = 1.0f - a;
  } else {
    float vl = v * l;
    // A zero norm has no direction, so the distance is 1, matching a similarity of 0, and the
    // division is avoided.
    dtc = vl != 0.0f ? 1.0f - a / std::sqrt(vl) : 1.0f;
  }
  return candidate_distance >= factor * dtc;
}

// Scores the pool's candidates for one vector and sorts them best first. The returned pointer
// refers to the scorer's own buffer, which the next call overwrites.
VectorResult<const std::vector<RankedCandidate>*> PoolVectorScorer::rank(
    std::span<const float> vector, const tree::QuantCandidates& pool,
    const quantize::FhtRotator& rotator, Metric metric) {
  std::fill(rotated_.begin(), rotated_.end(), 0.0f);
  rotator.rotate(vector, rotated_);
  // Taken from the unrotated vector, since rotation keeps the norm.
  float b = distance::kernels::dot(vector, vector);
  // Grows but never shrinks, so the leaf buffers are reused from one vector to the next.
  if (leaves_.size() < pool.leaves.size()) leaves_.resize(pool.leaves.size());
  for (size_t t = 0; t < pool.leaves.size(); ++t)
    leaves_[t].prepare(rotated_, pool.references[t], pool.bits);
  ranked_.clear();
  for (size_t i = 0; i < pool.candidates.size(); ++i) {
    const tree::QuantCandidate& c = pool.candidates[i];
    ZV_VEC_ASSIGN(tree::NodeCodeEntry e, pool.entry(c));
    float est = leaves_[c.leaf].estimate(e);
    float v = e.centroid_norm_sq;
    float a = (v + b - est) / 2.0f;
    float score;
    if (metric == Metric::kEuclidean) {
      score = -est;
    } else if (metric == Metric::kDotProduct) {
      score = a;
    } else {
      float bv = b * v;
      score = bv != 0.0f ? a / std::sqrt(bv) : 0.0f;
    }
    ranked_.push_back({score, static_cast<uint32_t>(i)});
  }
  std::sort(ranked_.begin(), ranked_.end(),
            [&](const RankedCandidate& x, const RankedCandidate& y) {
              // Integer keys keep the comparison a valid ordering even if a score is NaN, which
              // std::sort needs. Equal scores fall back to the posting id, so their order does not
              // depend on the pool's.
              int32_t kx = topk::total_order_key(x.score), ky = topk::total_order_key(y.score);
              if (kx != ky) return kx > ky;
              return pool.candidates[x.index].posting < pool.candidates[y.index].posting;
            });
  return &ranked_;
}

namespace {

// Similarity of a rotated vector to a posting's anchor (its rotated centroid): the rotation keeps
// inner products and norms, so this is the similarity of the unrotated pair.
float AnchorSimilarity(Metric metric, std::span<const float> rotated, std::span<const float> a) {
  const auto& k = distance::kernels::KERNELS();
  size_t n = std::min(rotated.size(), a.size());
  // Negated so that larger is better, on the same scale as the estimated scores from rank.
  if (metric == Metric::kEuclidean) return -k.l2_sq(rotated.data(), a.data(), n);
  float dot = k.dot(rotated.data(), a.data(), n);
  if (metric == Metric::kDotProduct) return dot;
  float prod = k.dot(rotated.data(), rotated.data(), n) * k.dot(a.data(), a.data(), n);
  return prod != 0.0f ? dot / std::sqrt(prod) : 0.0f;
}

}  // namespace

// Plans the moves for a batch of vectors around the source posting. Each vector gets a selection
// from the pool, which is then weighed against its postings outside the pool. Vectors that stay
// put add nothing to the plan. targets belongs to the caller and is filled as postings are
// selected, so prepared anchors are shared across the batch.
VectorResult<ReassignPlan> plan_reassign_moves(
    const SpannConfig& config, Metric metric, const quantize::FhtRotator& rotator, uint64_t source,
    std::span<const MoveCandidate> batch, const tree::QuantCandidates& pool,
    std::unordered_map<uint64_t, SelectedTarget>& targets, const AnchorLoader& load_anchor) {
  ReassignPlan plan;
  PoolVectorScorer scorer(rotator.padded_dim(), pool.leaves.size());
  std::unordered_set<uint64_t> in_pool;
  for (const tree::QuantCandidate& c : pool.candidates) in_pool.insert(c.posting);
  // Also remembers anchors that were not found, so each outside posting is loaded once per call.
  std::unordered_map<uint64_t, std::optional<std::vector<float>>> outside_anchors;
  std::vector<float> rotated(rotator.padded_dim());
  for (size_t p = 0; p < batch.size(); ++p) {
    const MoveCandidate& mc = batch[p];
    ZV_VEC_ASSIGN(const std::vector<RankedCandidate>* ranked,
                  scorer.rank(mc.vector, pool, rotator, metric));
    std::vector<uint64_t> selected;
    std::vector<float> scores;
    for (const RankedCandidate& rc : *ranked) {
      if (selected.size() >= config.max_replicas) break;
      const tree::QuantCandidate& cand = pool.candidates[rc.index];
      float dist = distance_from_score(metric, rc.score);
      bool rejected = false;
      // Candidates arrive best first, so each is tested against better ones already selected. The
      // first has nothing to be tested against and is taken if its anchor loads.
      for (uint64_t s : selected) {
        auto it = targets.find(s);
        ZV_VEC_CHECK(it != targets.end(), "selected posting has a prepared target");
        ZV_VEC_ASSIGN(bool r, code_rng_rejects(metric, it->second, pool, cand,
                                               config.replica_rng_factor, dist));
        if (r) {
          rejected = true;
          break;
        }
      }
      if (rejected) continue;
      // A posting can appear in the pool more than once, and must not take two replica places.
      if (std::find(selected.begin(), selected.end(), cand.posting) != selected.end()) continue;
      if (!targets.count(cand.posting)) {
        ZV_VEC_ASSIGN(std::optional<std::vector<float>> anchor, load_anchor(cand.posting));
        if (!anchor) continue;
        targets.emplace(cand.posting, SelectedTarget(cand.posting, std::move(*anchor), pool));
      }
      selected.push_back(cand.posting);
      scores.push_back(rc.score);
    }
    // With nothing selected, or with the source still the best choice, the vector is left as it
    // is.
    if (selected.empty() || selected[0] == source) continue;

    // The ranking saw only the pool, the neighbourhood of the source posting. The vector's
    // postings outside it are compared exactly with the selection: one better than the best
    // selected means the vector is already where it belongs, and it stays; one at least as good
    // as the worst selected stays among its postings; a worse one is left.
    std::vector<uint64_t> kept;
    bool stays = false;
    bool rotated_ready = false;
    for (uint64_t c : mc.postings) {
      // Postings in the pool have already been ranked, and a repeated one must be kept only once.
      if (in_pool.count(c) || std::find(kept.begin(), kept.end(), c) != kept.end()) continue;
      auto it = outside_anchors.find(c);
      if (it == outside_anchors.end()) {
        ZV_VEC_ASSIGN(std::optional<std::vector<float>> anchor, load_anchor(c));
        it = outside_anchors.emplace(c, std::move(anchor)).first;
      }
      if (!it->second) continue;  // no longer a posting
      // The rotation is done at most once per vector, and only if an outside posting still has an
      // anchor.
      if (!rotated_ready) {
        std::fill(rotated.begin(), rotated.end(), 0.0f);
        rotator.rotate(mc.vector, rotated);
        rotated_ready = true;
      }
      float sc = AnchorSimilarity(metric, rotated, *it->second);
      if (topk::total_order_key(sc) > topk::total_order_key(scores.front())) {
        stays = true;
        break;
      }
      if (topk::total_order_key(sc) >= topk::total_order_key(scores.back())) kept.push_back(c);
    }
    if (stays) continue;
    // Kept postings use up replica places, but the best selected one always gets in. With a
    // maximum of 3 and 2 kept, one selected posting remains.
    size_t room = config.max_replicas > kept.size() ? config.max_replicas - kept.size() : 1;
    if (selected.size() > room) selected.resize(room);
    std::vector<uint64_t> list = selected;
    list.insert(list.end(), kept.begin(), kept.end());
    // A vector in postings 7 and 8 with the final list 5 and 8 is appended to 5 and removed from
    // 7, and all three are touched. Appends hold the position in the batch, removals the vector
    // id.
    for (uint64_t s : selected) {
      if (std::find(mc.postings.begin(), mc.postings.end(), s) == mc.postings.end())
        plan.appends[s].push_back(p);
      plan.touched.insert(s);
    }
    for (uint64_t c : mc.postings) {
      if (std::find(list.begin(), list.end(), c) == list.end()) {
        plan.removals[c].push_back(mc.id);
        plan.touched.insert(c);
      }
    }
    // The list is moved away here, so this must follow the loop that searches it.
    plan.moves.emplace_back(mc.id, std::move(list));
  }
  return plan;
}

}  // namespace kv::vector::engine::spann::index
