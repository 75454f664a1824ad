// Baseline distance kernels: running sums in index order, every product rounded before it is
// added (built with -ffp-contract=off).

#include "kv/vector/engine/distance/kernels.h"

namespace kv::vector::engine::distance::kernels {
namespace {

float Dot(const float* a, const float* b, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float L2Sq(const float* a, const float* b, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float Cosine(const float* a, const float* b, size_t n) {
  float ab = 0.0f, aa = 0.0f, bb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return cosine_of_sums(ab, aa, bb, a, b, n);
}

}  // namespace

DistanceKernels baseline_kernels() { return DistanceKernels{Dot, Cosine, L2Sq}; }

}  // namespace kv::vector::engine::distance::kernels
