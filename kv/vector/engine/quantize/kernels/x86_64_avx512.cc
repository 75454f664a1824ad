// AVX-512 VNNI packed-code inner products (built with -mavx512f -mavx512bw -mavx512vnni; run
// only when the processor has all three): 4-way byte dot products into 32-bit lanes over
// 64-byte blocks. Exact integers, as every variant.
#include <immintrin.h>

#include "kv/vector/engine/quantize/kernels/kernels.h"

namespace kv::vector::engine::quantize::kernels {
namespace {

uint64_t NibbleDotVnni(const uint8_t* code, size_t n, const uint8_t* qa, const uint8_t* qb) {
  const __m512i low_mask = _mm512_set1_epi8(0x0F);
  uint64_t total = 0;
  size_t i = 0;
  while (i + 64 <= n) {
    __m512i acc = _mm512_setzero_si512();
    // Each block adds at most 2 x 4 x 255 x 15 per lane: 4096 blocks stay below 2^31.
    for (int blocks = 0; blocks < 4096 && i + 64 <= n; ++blocks, i += 64) {
      __m512i c = _mm512_loadu_si512(code + i);
      __m512i lo = _mm512_and_si512(c, low_mask);
      __m512i hi = _mm512_and_si512(_mm512_srli_epi16(c, 4), low_mask);
      acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(qa + i), lo);
      acc = _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(qb + i), hi);
    }
    alignas(64) uint32_t t[16];
    _mm512_store_si512(t, acc);
    for (int k = 0; k < 16; ++k) total += t[k];
  }
  for (; i < n; ++i)
    total += uint64_t{code[i] & 15u} * qa[i] + static_cast<uint64_t>(code[i] >> 4) * qb[i];
  return total;
}

NibbleDotPair NibbleDotPairVnni(const uint8_t* a, const uint8_t* b, size_t n, const uint8_t* qa,
                                const uint8_t* qb) {
  return {NibbleDotVnni(a, n, qa, qb), NibbleDotVnni(b, n, qa, qb)};
}

}  // namespace

void fill_vnni_kernels(QuantizeKernels& k) {
  k.nibble_dot = NibbleDotVnni;
  k.nibble_dot_pair = NibbleDotPairVnni;
}

}  // namespace kv::vector::engine::quantize::kernels
