// balanced_two_means: a deterministic split of an ordered set of vectors into two groups of
// mutually similar vectors, neither smaller than a requested floor, with each group's centroid.
// Pure: runs on the caller's thread, takes no locks and touches no record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::vector::engine::spann::tree {

struct TwoMeansSplit {
  std::vector<bool> assignments;  // true: the first group
  std::vector<float> centroid_true;
  std::vector<float> centroid_false;
};

// Similarity of the metric code (0 cosine, 1 negated squared Euclidean, anything else dot
// product); higher is closer.
float similarity(uint8_t metric, std::span<const float> x, std::span<const float> c);

// REQUIRES: at least one vector, all of dimension d.
TwoMeansSplit balanced_two_means(std::span<const std::span<const float>> vectors, uint8_t metric,
                                 uint64_t iterations, uint64_t min_side);

}  // namespace kv::vector::engine::spann::tree
