// FhtRotator: the index's fixed random rotation, four passes of (random signs, then the
// unnormalised Walsh-Hadamard transform) on the vector zero-padded to a power of two; the
// signs carry the normalisation 1 / sqrt(padded_dim). Built from the dimension and the seed,
// so a reopened index rebuilds the same rotation.
//
// Immutable after construction: any number of threads may rotate with one rotator at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::vector::engine::quantize {

// The smallest power of two at or above max(dim, 1).
uint64_t padded_dimension(uint64_t dim);

class FhtRotator {
 public:
  FhtRotator(uint64_t dim, uint64_t seed);

  uint64_t dim() const { return dim_; }
  uint64_t padded_dim() const { return padded_dim_; }
  // Pass p owns elements p x padded_dim up to (p + 1) x padded_dim.
  const std::vector<float>& signs() const { return signs_; }

  // y := the rotation of x padded with zeros. REQUIRES: x.size() == dim, y.size() == padded_dim.
  void rotate(std::span<const float> x, std::span<float> y) const;
  // x := the first dim components of the inverse rotation of y (y is not modified).
  // REQUIRES: y.size() >= dim, x.size() == dim.
  void rotate_inverse(std::span<const float> y, std::span<float> x) const;

 private:
  std::vector<float> signs_;
  uint64_t dim_;
  uint64_t padded_dim_;
};

}  // namespace kv::vector::engine::quantize
