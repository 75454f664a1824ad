// AVX2 + FMA distance kernels (built with -mavx2 -mfma; run only when the processor has both).
// dot and l2_sq: blocks of 32 into four 8-lane fused accumulators, combined as
// (acc0 + acc2) + (acc1 + acc3), folded (v_j + v_(j+4)), then (s0 + s1) + (s2 + s3); the tail
// is added one by one. cosine: blocks of 16 with two accumulators per sum.
#include <immintrin.h>


#include "kv/vector/engine/distance/kernels.h"

namespace kv::vector::engine::distance::kernels {
namespace {

inline float Fold(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  alignas(16) float t[4];
  _mm_store_ps(t, s);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

template <bool kDiff>
float Sum(const float* a, const float* b, size_t n) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  size_t body = n / 32 * 32;
  for (size_t i = 0; i < body; i += 32) {
    for (int k = 0; k < 4; ++k) {
      __m256 x = _mm256_loadu_ps(a + i + 8 * k), y = _mm256_loadu_ps(b + i + 8 * k);
      if (kDiff) {
        __m256 d = _mm256_sub_ps(x, y);
        acc[k] = _mm256_fmadd_ps(d, d, acc[k]);
      } else {
        acc[k] = _mm256_fmadd_ps(x, y, acc[k]);
      }
    }
  }
  float s = body ? Fold(_mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3])))
                 : -0.0f;
  for (size_t i = body; i < n; ++i) {
    if (kDiff) {
      float d = a[i] - b[i];
      s += d * d;
    } else {
      s += a[i] * b[i];
    }
  }
  return s;
}

float Dot(const float* a, const float* b, size_t n) { return Sum<false>(a, b, n); }
float L2Sq(const float* a, const float* b, size_t n) { return Sum<true>(a, b, n); }

float Cosine(const float* a, const float* b, size_t n) {
  __m256 ab0 = _mm256_setzero_ps(), ab1 = _mm256_setzero_ps();
  __m256 aa0 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps();
  __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
  size_t body = n / 16 * 16;
  for (size_t i = 0; i < body; i += 16) {
    __m256 x0 = _mm256_loadu_ps(a + i), x1 = _mm256_loadu_ps(a + i + 8);
    __m256 y0 = _mm256_loadu_ps(b + i), y1 = _mm256_loadu_ps(b + i + 8);
    ab0 = _mm256_fmadd_ps(x0, y0, ab0);
    ab1 = _mm256_fmadd_ps(x1, y1, ab1);
    aa0 = _mm256_fmadd_ps(x0, x0, aa0);
    aa1 = _mm256_fmadd_ps(x1, x1, aa1);
    bb0 = _mm256_fmadd_ps(y0, y0, bb0);
    bb1 = _mm256_fmadd_ps(y1, y1, bb1);
  }
  float ab = Fold(_mm256_add_ps(ab0, ab1));
  float aa = Fold(_mm256_add_ps(aa0, aa1));
  float bb = Fold(_mm256_add_ps(bb0, bb1));
  for (size_t i = body; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return cosine_of_sums(ab, aa, bb, a, b, n);
}

}  // namespace

DistanceKernels avx2_kernels() { return DistanceKernels{Dot, Cosine, L2Sq}; }

}  // namespace kv::vector::engine::distance::kernels
