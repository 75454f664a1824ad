/*
 * Finds the postings nearest to a vector by walking the centroid tree level by level and scoring
 * children from their parent's code blob. Both searches prepare one scratch for the query, let the
 * descent narrow the tree to at most `beam` leaves, score the entries of those leaves, and cut the
 * result to `limit` in ranked order. One returns only postings and scores; the other also keeps
 * the leaf blobs, so that each candidate's code can be read again later. Errors from loading or
 * scoring a node end the search at once, with no partial result.
 */
#include "kv/vector/engine/spann/tree/tree_search.h"

#include <algorithm>

#include "kv/vector/engine/topk/topk.h"

namespace kv::vector::engine::spann::tree {
namespace {

constexpr std::string_view kLinkMissing = "centroid tree link is missing";
constexpr std::string_view kBlobMissing = "centroid tree node code blob is missing";
constexpr std::string_view kCountsDisagree = "centroid tree link and code payload counts disagree";
constexpr std::string_view kInteriorLeaf = "centroid tree interior level contains a leaf";

// Holds shared references to the node and its blob, so the entries and codes stay readable while
// the caller pairs them with the scores.
struct ScoredNode {
  ResidentNodeRef node;
  std::shared_ptr<const Bytes> blob;
  NodeScores scores;
};

// Scores the entries of one node, leaf or interior. The link supplies the ids and the blob the
// codes, and they are loaded separately, so their counts are compared before returning. Callers
// rely on that check when they pair scores[i] with entries[i] without a bound test.
VectorResult<ScoredNode> score_children(CentroidTree& tree, uint64_t node_id,
                                        DescentScratch& scratch, float v) {
  ZV_VEC_ASSIGN(ResidentNodeRef node, tree.resident().load_link(tree.store(), node_id));
  if (!node) return VectorError::Corrupt(kLinkMissing);
  uint64_t p = tree.quantizer().rotator.padded_dim();
  ZV_VEC_ASSIGN(std::shared_ptr<const Bytes> blob,
                tree.resident().ensure_node_codes(tree.store(), node_id, node, p));
  if (!blob) return VectorError::Corrupt(kBlobMissing);
  ZV_VEC_ASSIGN(NodeScores scores, score_node_codes(*blob, p, tree.metric(), scratch, v));
  if (scores.scores.size() != node->link->entries.size())
    return VectorError::Corrupt(kCountsDisagree);
  return ScoredNode{std::move(node), std::move(blob), std::move(scores)};
}

// Squared length of the query as given, before any rotation; it is computed once per search and
// handed to each scoring call.
float sum_squares(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// Returns the ids of the leaves to scan, in no ranked order. Callers must have ruled out a height
// of 0. At height 1 the root is itself the leaf and is returned unscored; at height 3 the loop
// runs twice, for the root and the level below it, and the last frontier holds leaves.
VectorResult<std::vector<uint64_t>> descend(CentroidTree& tree, DescentScratch& scratch,
                                            uint64_t beam, float v) {
  const RootRecord& root = tree.root_state();
  std::vector<uint64_t> frontier{root.root};
  if (root.height < 2) return frontier;
  std::vector<ScoredPair> collect;
  for (uint32_t level = 0; level + 1 < root.height; ++level) {
    collect.clear();
    for (uint64_t id : frontier) {
      ZV_VEC_ASSIGN(ScoredNode s, score_children(tree, id, scratch, v));
      // Entries of a leaf are postings, not nodes. Without this check their ids would be followed
      // as node ids on the next level.
      if (!s.scores.internal) return VectorError::Corrupt(kInteriorLeaf);
      const auto& entries = s.node->link->entries;
      for (size_t i = 0; i < entries.size(); ++i)
        collect.push_back({s.scores.scores[i], entries[i]});
    }
    // The cut is made across the children of the whole frontier together, so one strong parent may
    // fill the beam and another may lose all its children. A beam of 0 fails the check inside.
    select_top_scored(collect, beam);
    frontier.clear();
    for (const ScoredPair& p : collect) frontier.push_back(p.id);
  }
  return frontier;
}

}  // namespace

// Comparing integer keys instead of floats keeps the order strict even when a score is NaN, which
// the standard selection and sort calls require. The id breaks ties, so equal scores rank the same
// way on each run.
bool compare_scored(const ScoredPair& a, const ScoredPair& b) {
  int32_t ka = topk::total_order_key(a.score), kb = topk::total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

// Ranks by score and then posting, as for plain pairs; the leaf and entry index play no part.
bool compare_candidates(const QuantCandidate& a, const QuantCandidate& b) {
  return compare_scored({a.score, a.posting}, {b.score, b.posting});
}

void select_top_scored(std::vector<ScoredPair>& pairs, size_t k) {
  ZV_VEC_CHECK(k >= 1, "selection size is positive");
  // Returning here also keeps k - 1 a valid position for the selection below. With five pairs and
  // k = 2, the second best lands at index 1 and the last three are dropped.
  if (k >= pairs.size()) return;
  std::nth_element(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(k - 1), pairs.end(),
                   compare_scored);
  pairs.resize(k);
}

// The leaf number in a candidate is an index into this pool's own blobs, so a candidate must be
// passed to the pool that produced it.
VectorResult<NodeCodeEntry> QuantCandidates::entry(const QuantCandidate& c) const {
  ZV_VEC_CHECK(c.leaf < leaves.size(), "candidate leaf is in the pool");
  return code_entry(*leaves[c.leaf], padded_dim, c.entry_index);
}

VectorResult<std::vector<ScoredPosting>> nearest_postings(CentroidTree& tree,
                                                          std::span<const float> vector,
                                                          uint64_t beam, uint64_t limit) {
  std::vector<ScoredPosting> out;
  // An empty tree has to stop here, because the descent would return the root id as if it were a
  // leaf.
  if (limit == 0 || tree.root_state().height == 0) return out;
  float v = sum_squares(vector);
  DescentScratch scratch;
  scratch.prepare_query(tree.quantizer().rotator, vector);
  ZV_VEC_ASSIGN(std::vector<uint64_t> leaves, descend(tree, scratch, beam, v));
  std::vector<ScoredPair> collect;
  for (uint64_t id : leaves) {
    ZV_VEC_ASSIGN(ScoredNode s, score_children(tree, id, scratch, v));
    const auto& entries = s.node->link->entries;
    for (size_t i = 0; i < entries.size(); ++i) collect.push_back({s.scores.scores[i], entries[i]});
  }
  if (collect.empty()) return out;
  select_top_scored(collect, limit);
  // Selection leaves the kept pairs unordered, so they are sorted after the cut, when fewer
  // remain.
  std::sort(collect.begin(), collect.end(), compare_scored);
  out.reserve(collect.size());
  for (const ScoredPair& p : collect) out.push_back({p.id, p.score});
  return out;
}

VectorResult<QuantCandidates> search_candidates(CentroidTree& tree, std::span<const float> vector,
                                                uint64_t beam, uint64_t limit) {
  QuantCandidates pool;
  uint64_t p = tree.quantizer().rotator.padded_dim();
  // Set before the early return, so that an empty pool also carries the dimension.
  pool.padded_dim = p;
  if (limit == 0 || tree.root_state().height == 0) return pool;
  float v = sum_squares(vector);
  DescentScratch scratch;
  scratch.prepare_query(tree.quantizer().rotator, vector);
  ZV_VEC_ASSIGN(std::vector<uint64_t> leaves, descend(tree, scratch, beam, v));
  for (uint64_t id : leaves) {
    ZV_VEC_ASSIGN(ScoredNode s, score_children(tree, id, scratch, v));
    const auto& entries = s.node->link->entries;
    // Taken before the blob is appended, so it is the index the blob is about to get: 0 for the
    // first leaf, 1 for the second.
    auto t = static_cast<uint32_t>(pool.leaves.size());
    for (size_t m = 0; m < entries.size(); ++m)
      pool.candidates.push_back({entries[m], s.scores.scores[m], t, static_cast<uint32_t>(m)});
    // The blob stays even if the later cut drops all its candidates; removing it would shift the
    // leaf numbers of the others.
    pool.leaves.push_back(std::move(s.blob));
  }
  auto& c = pool.candidates;
  if (c.size() > limit) {
    std::nth_element(c.begin(), c.begin() + static_cast<ptrdiff_t>(limit - 1), c.end(),
                     compare_candidates);
    c.resize(limit);
  }
  std::sort(c.begin(), c.end(), compare_candidates);
  // Built in the order of the blobs, so a candidate's leaf number selects both its blob and its
  // reference.
  for (const auto& blob : pool.leaves) {
    ZV_VEC_ASSIGN(std::vector<float> ref, blob_reference(*blob, p));
    pool.references.push_back(std::move(ref));
  }
  // One bit width is taken for the whole pool, from the first leaf; with no leaves it stays 0.
  if (!pool.leaves.empty()) {
    ZV_VEC_ASSIGN(pool.bits, blob_tree_bits(*pool.leaves.front(), p));
  }
  return pool;
}

}  // namespace kv::vector::engine::spann::tree
