// Posting routing: the probe list of a query, the replica rule that picks the postings a new
// vector joins (scored from the leaf code blobs of one tree search, never from stored
// centroids) and the plan that re-routes a batch of vectors during reassignment. Runs on the
// caller's thread under the lock the caller holds; takes none of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "kv/vector/engine/id.h"
#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/quantize/estimate.h"
#include "kv/vector/engine/quantize/query.h"
#include "kv/vector/engine/quantize/rotation.h"
#include "kv/vector/engine/spann/config.h"
#include "kv/vector/engine/spann/tree/tree_search.h"

namespace kv::vector::engine::spann::index {

// Distance from a score: the negated score for Euclidean, 1 - score otherwise.
float distance_from_score(Metric metric, float score);

// Postings to scan for a query, best first: the tree's nearest postings cut where the distance
// grows past `ratio` times the best one, but never below the first kProbeFloor postings.
inline constexpr size_t kProbeFloor = 8;
VectorResult<std::vector<tree::ScoredPosting>> probe_list(tree::CentroidTree& tree,
                                                          std::span<const float> query,
                                                          const QueryParams& params);
// The cut itself, on a list sorted best first.
void cut_probe_list(std::vector<tree::ScoredPosting>& list, Metric metric, float ratio);

// One rotated vector prepared against one leaf of a candidate pool.
struct LeafQuery {
  quantize::PreparedQuery prepared;
  std::vector<uint8_t> even;
  std::vector<uint8_t> odd;
  quantize::EstimatorConsts consts{};
  bool ready = false;

  void prepare(std::span<const float> rotated, std::span<const float> reference, uint8_t bits);
  // Estimated squared distance to a node code entry's centroid (rotated space), at least 0.
  float estimate(const tree::NodeCodeEntry& e) const;
};

struct SelectedTarget {
  std::vector<float> vector;  // the posting's anchor
  std::vector<LeafQuery> leaf_queries;
  uint64_t posting = 0;
  float norm_sq = 0;

  SelectedTarget(uint64_t posting_id, std::vector<float> anchor, const tree::QuantCandidates& pool);
};

VectorResult<bool> code_rng_rejects(Metric metric, const SelectedTarget& target,
                                    const tree::QuantCandidates& pool,
                                    const tree::QuantCandidate& candidate, float factor,
                                    float candidate_distance);

struct RankedCandidate {
  float score;
  uint32_t index;
};

class PoolVectorScorer {
 public:
  PoolVectorScorer(uint64_t padded_dim, size_t leaves) : rotated_(padded_dim), leaves_(leaves) {}
  VectorResult<const std::vector<RankedCandidate>*> rank(std::span<const float> vector,
                                                         const tree::QuantCandidates& pool,
                                                         const quantize::FhtRotator& rotator,
                                                         Metric metric);

 private:
  std::vector<float> rotated_;
  std::vector<LeafQuery> leaves_;
  std::vector<RankedCandidate> ranked_;
};

struct MoveCandidate {
  std::vector<float> vector;
  std::vector<uint64_t> postings;
  VectorId id;
};

struct ReassignPlan {
  std::vector<std::pair<VectorId, std::vector<uint64_t>>> moves;
  std::map<uint64_t, std::vector<size_t>> appends;
  std::map<uint64_t, std::vector<VectorId>> removals;
  std::set<uint64_t> touched;
};

// Reads a posting's anchor; none when it has no anchor record.
using AnchorLoader = std::function<VectorResult<std::optional<std::vector<float>>>(uint64_t)>;

VectorResult<ReassignPlan> plan_reassign_moves(
    const SpannConfig& config, Metric metric, const quantize::FhtRotator& rotator, uint64_t source,
    std::span<const MoveCandidate> batch, const tree::QuantCandidates& pool,
    std::unordered_map<uint64_t, SelectedTarget>& targets, const AnchorLoader& load_anchor);

}  // namespace kv::vector::engine::spann::index
