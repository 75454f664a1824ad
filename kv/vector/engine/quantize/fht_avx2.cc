// AVX2 Walsh-Hadamard transform (built with -mavx2; run only when the processor has it).
// Stages h = 1, 2, 4 inside each 8-float register; then three stages at a time over eight
// registers a apart (a = 8, 64, ...) while 8a <= n; then two stages if 4a <= n, else one if
// 2a <= n. Every butterfly is the reference one, so the result is bit-identical.
#include <immintrin.h>

#include "kv/vector/engine/quantize/fht.h"

namespace kv::vector::engine::quantize {
namespace {

inline __m256 InRegister(__m256 x) {
  __m256 s = _mm256_permute_ps(x, 0b10110001);  // x1 x0 x3 x2 ...
  x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0b10101010);
  s = _mm256_permute_ps(x, 0b01001110);  // x2 x3 x0 x1 ...
  x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0b11001100);
  s = _mm256_permute2f128_ps(x, x, 1);  // halves swapped
  x = _mm256_blend_ps(_mm256_add_ps(x, s), _mm256_sub_ps(s, x), 0b11110000);
  return x;
}

inline void Butterfly(__m256& u, __m256& v) {
  __m256 s = _mm256_add_ps(u, v);
  v = _mm256_sub_ps(u, v);
  u = s;
}

}  // namespace

void fht_avx2(float* y, size_t n, const float* signs, size_t signs_len) {
  if (n < 8) {
    fht_baseline(y, n, signs, signs_len);
    return;
  }
  if (signs != nullptr) {
    size_t m = n < signs_len ? n : signs_len;
    size_t i = 0;
    for (; i + 8 <= m; i += 8)
      _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(signs + i)));
    for (; i < m; ++i) y[i] *= signs[i];
  }
  for (size_t i = 0; i < n; i += 8) _mm256_storeu_ps(y + i, InRegister(_mm256_loadu_ps(y + i)));
  size_t a = 8;
  for (; 8 * a <= n; a *= 8) {
    for (size_t b = 0; b < n; b += 8 * a) {
      for (size_t i = b; i < b + a; i += 8) {
        __m256 x[8];
        for (int k = 0; k < 8; ++k) x[k] = _mm256_loadu_ps(y + i + k * a);
        Butterfly(x[0], x[1]);
        Butterfly(x[2], x[3]);
        Butterfly(x[4], x[5]);
        Butterfly(x[6], x[7]);
        Butterfly(x[0], x[2]);
        Butterfly(x[1], x[3]);
        Butterfly(x[4], x[6]);
        Butterfly(x[5], x[7]);
        Butterfly(x[0], x[4]);
        Butterfly(x[1], x[5]);
        Butterfly(x[2], x[6]);
        Butterfly(x[3], x[7]);
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(y + i + k * a, x[k]);
      }
    }
  }
  if (4 * a <= n) {
    for (size_t b = 0; b < n; b += 4 * a) {
      for (size_t i = b; i < b + a; i += 8) {
        __m256 x[4];
        for (int k = 0; k < 4; ++k) x[k] = _mm256_loadu_ps(y + i + k * a);
        Butterfly(x[0], x[1]);
        Butterfly(x[2], x[3]);
        Butterfly(x[0], x[2]);
        Butterfly(x[1], x[3]);
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(y + i + k * a, x[k]);
      }
    }
  } else if (2 * a <= n) {
    for (size_t b = 0; b < n; b += 2 * a) {
      for (size_t i = b; i < b + a; i += 8) {
        __m256 u = _mm256_loadu_ps(y + i), v = _mm256_loadu_ps(y + i + a);
        Butterfly(u, v);
        _mm256_storeu_ps(y + i, u);
        _mm256_storeu_ps(y + i + a, v);
      }
    }
  }
}

}  // namespace kv::vector::engine::quantize
