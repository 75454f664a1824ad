// Tree search: a beam descent of the centroid tree scored from node code blobs, returning the
// postings whose centroids score best against a vector. Each search owns its scratch and its
// results; it only adds nodes and blobs to the resident cache. Run under the index's reader
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv/vector/engine/spann/tree/centroid_tree.h"
#include "kv/vector/engine/spann/tree/node_codes.h"

namespace kv::vector::engine::spann::tree {

struct ScoredPair {
  float score;
  uint64_t id;
};

// True when a ranks before b: the higher score (total order) first, then the lower id.
bool compare_scored(const ScoredPair& a, const ScoredPair& b);

// Keeps the k best pairs; the pair at position k - 1 is the k-th best, the rest unordered.
// REQUIRES: k >= 1.
void select_top_scored(std::vector<ScoredPair>& pairs, size_t k);

struct ScoredPosting {
  uint64_t posting;
  float score;
};

struct QuantCandidate {
  uint64_t posting;
  float score;
  uint32_t leaf;
  uint32_t entry_index;
};

bool compare_candidates(const QuantCandidate& a, const QuantCandidate& b);

struct QuantCandidates {
  std::vector<std::shared_ptr<const Bytes>> leaves;
  std::vector<std::vector<float>> references;
  std::vector<QuantCandidate> candidates;
  uint64_t padded_dim = 0;
  uint8_t bits = 0;

  VectorResult<NodeCodeEntry> entry(const QuantCandidate& c) const;
};

VectorResult<std::vector<ScoredPosting>> nearest_postings(CentroidTree& tree,
                                                          std::span<const float> vector,
                                                          uint64_t beam, uint64_t limit);
VectorResult<QuantCandidates> search_candidates(CentroidTree& tree, std::span<const float> vector,
                                                uint64_t beam, uint64_t limit);

}  // namespace kv::vector::engine::spann::tree
