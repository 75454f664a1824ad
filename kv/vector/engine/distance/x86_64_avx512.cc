// AVX-512 distance kernels (built with -mavx512f; run only when the processor has it).
// dot and l2_sq: blocks of 64 into four 16-lane fused accumulators, combined as
// (acc0 + acc2) + (acc1 + acc3), folded 16 to 8 (j with j + 8), 8 to 4 (j with j + 4), then
// (s0 + s2) + (s1 + s3); the tail one by one. cosine: blocks of 32 with two accumulators per sum.
#include <immintrin.h>


#include "kv/vector/engine/distance/kernels.h"

namespace kv::vector::engine::distance::kernels {
namespace {

inline float Fold(__m512 v) {
  alignas(64) float t[16];
  _mm512_store_ps(t, v);
  float h[8], q[4];
  for (int j = 0; j < 8; ++j) h[j] = t[j] + t[j + 8];
  for (int j = 0; j < 4; ++j) q[j] = h[j] + h[j + 4];
  return (q[0] + q[2]) + (q[1] + q[3]);
}

template <bool kDiff>
float Sum(const float* a, const float* b, size_t n) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
  size_t body = n / 64 * 64;
  for (size_t i = 0; i < body; i += 64) {
    for (int k = 0; k < 4; ++k) {
      __m512 x = _mm512_loadu_ps(a + i + 16 * k), y = _mm512_loadu_ps(b + i + 16 * k);
      if (kDiff) {
        __m512 d = _mm512_sub_ps(x, y);
        acc[k] = _mm512_fmadd_ps(d, d, acc[k]);
      } else {
        acc[k] = _mm512_fmadd_ps(x, y, acc[k]);
      }
    }
  }
  float s = body ? Fold(_mm512_add_ps(_mm512_add_ps(acc[0], acc[2]), _mm512_add_ps(acc[1], acc[3])))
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
  __m512 ab0 = _mm512_setzero_ps(), ab1 = _mm512_setzero_ps();
  __m512 aa0 = _mm512_setzero_ps(), aa1 = _mm512_setzero_ps();
  __m512 bb0 = _mm512_setzero_ps(), bb1 = _mm512_setzero_ps();
  size_t body = n / 32 * 32;
  for (size_t i = 0; i < body; i += 32) {
    __m512 x0 = _mm512_loadu_ps(a + i), x1 = _mm512_loadu_ps(a + i + 16);
    __m512 y0 = _mm512_loadu_ps(b + i), y1 = _mm512_loadu_ps(b + i + 16);
    ab0 = _mm512_fmadd_ps(x0, y0, ab0);
    ab1 = _mm512_fmadd_ps(x1, y1, ab1);
    aa0 = _mm512_fmadd_ps(x0, x0, aa0);
    aa1 = _mm512_fmadd_ps(x1, x1, aa1);
    bb0 = _mm512_fmadd_ps(y0, y0, bb0);
    bb1 = _mm512_fmadd_ps(y1, y1, bb1);
  }
  float ab = Fold(_mm512_add_ps(ab0, ab1));
  float aa = Fold(_mm512_add_ps(aa0, aa1));
  float bb = Fold(_mm512_add_ps(bb0, bb1));
  for (size_t i = body; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return cosine_of_sums(ab, aa, bb, a, b, n);
}

}  // namespace

DistanceKernels avx512_kernels() { return DistanceKernels{Dot, Cosine, L2Sq}; }

}  // namespace kv::vector::engine::distance::kernels
