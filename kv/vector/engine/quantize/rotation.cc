/*
 * Builds four passes of signs from a seed and applies them, each followed by a Walsh-Hadamard
 * transform, to rotate a vector; the inverse undoes the passes last to first. The normalisation
 * lives in the signs, so forward and inverse share one table. Rotation works in place in the
 * caller's output.
 */
#include "kv/vector/engine/quantize/rotation.h"

#include <cmath>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/quantize/fht.h"

namespace kv::vector::engine::quantize {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Depends only on the pass seed and k, so a sign does not change with the padded dimension.
// Unsigned wraparound is part of the mixing.
uint64_t SplitMix(uint64_t pass_seed, uint64_t k) {
  uint64_t z = (pass_seed ^ (k * 0xD1B54A32D192ED03ull)) + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t padded_dimension(uint64_t dim) {
  if (dim < 2) return 1;
  uint64_t n = 1;
  while (n < dim) {
    // Tested before the shift, so n can reach 2^63 but never wrap to 0, which would loop forever.
    ZV_VEC_CHECK(n <= (uint64_t{1} << 62), "padded dimension overflows");
    n <<= 1;
  }
  return n;
}

FhtRotator::FhtRotator(uint64_t dim, uint64_t seed)
    : dim_(dim), padded_dim_(padded_dimension(dim)) {
  float s = 1.0f / std::sqrt(static_cast<float>(padded_dim_));
  // Sized here and not in the initialiser list, because signs_ is declared before padded_dim_ and
  // would be initialised first.
  signs_.resize(4 * padded_dim_);
  for (uint64_t p = 0; p < 4; ++p) {
    uint64_t pass_seed = seed ^ (p * kGolden);
    for (uint64_t k = 0; k < padded_dim_; ++k)
      signs_[p * padded_dim_ + k] = (SplitMix(pass_seed, k) & 1) ? -s : s;
  }
}

void FhtRotator::rotate(std::span<const float> x, std::span<float> y) const {
  ZV_VEC_CHECK(x.size() == dim_, "rotation input has the wrong length");
  ZV_VEC_CHECK(y.size() == padded_dim_, "rotation output must have the padded dimension");
  for (size_t i = 0; i < dim_; ++i) y[i] = x[i];
  for (size_t i = dim_; i < y.size(); ++i) y[i] = 0.0f;
  FhtFn kernel = FHT_KERNEL();
  for (uint64_t p = 0; p < 4; ++p)
    kernel(y.data(), y.size(), signs_.data() + p * padded_dim_, padded_dim_);
}

void FhtRotator::rotate_inverse(std::span<const float> y, std::span<float> x) const {
  ZV_VEC_CHECK(y.size() >= dim_, "inverse rotation input is shorter than the dimension");
  ZV_VEC_CHECK(x.size() == dim_, "inverse rotation output has the wrong length");
  size_t m = y.size();
  ZV_VEC_CHECK(m > 0 && (m & (m - 1)) == 0, "transform length must be a power of two");
  std::vector<float> w(y.begin(), y.end());
  FhtFn kernel = FHT_KERNEL();
  size_t lim = m < padded_dim_ ? m : padded_dim_;
  for (int p = 3; p >= 0; --p) {
    // A forward pass is signs, then transform, so its inverse is transform, then signs; null signs
    // make the kernel only transform. Two transforms multiply by n and two sign steps by 1 / n,
    // which cancels.
    kernel(w.data(), m, nullptr, 0);
    const float* sg = signs_.data() + p * padded_dim_;
    for (size_t i = 0; i < lim; ++i) w[i] *= sg[i];
  }
  for (size_t i = 0; i < dim_; ++i) x[i] = w[i];
}

}  // namespace kv::vector::engine::quantize
