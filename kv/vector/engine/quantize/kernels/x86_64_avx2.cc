// AVX2 + FMA quantize kernels (this file is built with -mavx2 -mfma; it runs only when the
// processor has both). Float sums are split over lanes and fused, so they may differ from the
// baseline in the last bits; levels and integer sums are exact.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kv/vector/engine/quantize/kernels/kernels.h"

namespace kv::vector::engine::quantize::kernels {
namespace {

// Scalar rule for the components left over after the vector loops; it matches the baseline's
// Level, so a component's level does not depend on whether it falls in the tail.
inline float Level(float v, float m) {
  float r = std::nearbyint(v);
  if (!(r >= 0.0f)) return 0.0f;
  return r > m ? m : r;
}

// (v0 + v4, v1 + v5, v2 + v6, v3 + v7), then (s0 + s1) + (s2 + s3).
inline float Fold(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  alignas(16) float t[4];
  _mm_store_ps(t, s);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// Takes the smallest of the 8 lanes; lanes still at infinity, as when no full register was read,
// leave infinity as the result.
inline float FoldMin(__m256 v) {
  alignas(32) float t[8];
  _mm256_store_ps(t, v);
  float r = t[0];
  for (int i = 1; i < 8; ++i) r = t[i] < r ? t[i] : r;
  return r;
}
inline float FoldMax(__m256 v) {
  alignas(32) float t[8];
  _mm256_store_ps(t, v);
  float r = t[0];
  for (int i = 1; i < 8; ++i) r = t[i] > r ? t[i] : r;
  return r;
}

// clamp(round(v), 0, m) on 8 lanes: clamped first, then rounded to nearest even (equal because
// m is an integer).
inline __m256 Levels8(__m256 v, __m256 m) {
  // With m = 15, 15.4 and 100 give 15, -0.3 gives 0, and 2.5 gives 2.
  v = _mm256_max_ps(_mm256_min_ps(v, m), _mm256_setzero_ps());
  return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Stores 8 float levels (integers 0..255) as bytes.
inline void StoreLevels8(__m256 l, uint8_t* out) {
  __m256i i = _mm256_cvtps_epi32(l);
  // The halves are split first because a 256-bit pack works within each 128-bit half and would
  // leave the levels out of order.
  __m128i lo = _mm256_castsi256_si128(i);
  __m128i hi = _mm256_extracti128_si256(i, 1);
  __m128i w = _mm_packus_epi32(lo, hi);
  // The second operand only fills the upper 8 bytes, which the store below does not write, so
  // exactly 8 bytes of out are touched.
  __m128i b = _mm_packus_epi16(w, w);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), b);
}

// Adds the levels as integers, so the caller's running total has no rounding however long the
// vector is.
inline int64_t SumLevels8(__m256 l) {
  __m256i i = _mm256_cvtps_epi32(l);
  alignas(32) int32_t t[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), i);
  int64_t s = 0;
  for (int k = 0; k < 8; ++k) s += t[k];
  return s;
}

// Walks the whole vector once per pair of candidates, so the two share each load and the product u
// = x * inv. The totals are gathered in local registers and added to ip and sq at the end, which
// keeps what the caller had there.
void ScaleSearch(const float* x, size_t n, const float* p, size_t np, float inv, float m, float* ip,
                 float* sq) {
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 vm = _mm256_set1_ps(m);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 two = _mm256_set1_ps(2.0f);
  // Adding -m lets one fused multiply-add form 2 * l - m.
  const __m256 neg_m = _mm256_set1_ps(-m);
  size_t body = n / 8 * 8;
  size_t k = 0;
  // With five candidates this handles 0 to 3 in pairs and leaves the last to the loop below.
  for (; k + 2 <= np; k += 2) {
    __m256 p0 = _mm256_set1_ps(p[k]), p1 = _mm256_set1_ps(p[k + 1]);
    __m256 ip0 = _mm256_setzero_ps(), sq0 = _mm256_setzero_ps();
    __m256 ip1 = _mm256_setzero_ps(), sq1 = _mm256_setzero_ps();
    for (size_t i = 0; i < body; i += 8) {
      __m256 u = _mm256_mul_ps(_mm256_loadu_ps(x + i), vinv);
      // The fused p * u + m rounds once where the baseline rounds twice, so a value very close to
      // a rounding boundary could land on a neighbouring level.
      __m256 l0 = Levels8(_mm256_mul_ps(_mm256_fmadd_ps(p0, u, vm), half), vm);
      __m256 l1 = Levels8(_mm256_mul_ps(_mm256_fmadd_ps(p1, u, vm), half), vm);
      __m256 o0 = _mm256_fmadd_ps(two, l0, neg_m);
      __m256 o1 = _mm256_fmadd_ps(two, l1, neg_m);
      ip0 = _mm256_fmadd_ps(u, o0, ip0);
      sq0 = _mm256_fmadd_ps(o0, o0, sq0);
      ip1 = _mm256_fmadd_ps(u, o1, ip1);
      sq1 = _mm256_fmadd_ps(o1, o1, sq1);
    }
    float a0 = Fold(ip0), b0 = Fold(sq0), a1 = Fold(ip1), b1 = Fold(sq1);
    // Takes the last n % 8 components, adding them to the folded lane sums before anything is
    // written to the outputs.
    for (size_t i = body; i < n; ++i) {
      float u = x[i] * inv;
      float o0 = 2.0f * Level((p[k] * u + m) * 0.5f, m) - m;
      float o1 = 2.0f * Level((p[k + 1] * u + m) * 0.5f, m) - m;
      a0 += u * o0;
      b0 += o0 * o0;
      a1 += u * o1;
      b1 += o1 * o1;
    }
    ip[k] += a0;
    sq[k] += b0;
    ip[k + 1] += a1;
    sq[k + 1] += b1;
  }
  // Runs at most once, for the last candidate of an odd count, with the same steps as the paired
  // loop.
  for (; k < np; ++k) {
    __m256 p0 = _mm256_set1_ps(p[k]);
    __m256 ip0 = _mm256_setzero_ps(), sq0 = _mm256_setzero_ps();
    for (size_t i = 0; i < body; i += 8) {
      __m256 u = _mm256_mul_ps(_mm256_loadu_ps(x + i), vinv);
      __m256 l0 = Levels8(_mm256_mul_ps(_mm256_fmadd_ps(p0, u, vm), half), vm);
      __m256 o0 = _mm256_fmadd_ps(two, l0, neg_m);
      ip0 = _mm256_fmadd_ps(u, o0, ip0);
      sq0 = _mm256_fmadd_ps(o0, o0, sq0);
    }
    float a0 = Fold(ip0), b0 = Fold(sq0);
    for (size_t i = body; i < n; ++i) {
      float u = x[i] * inv;
      float o0 = 2.0f * Level((p[k] * u + m) * 0.5f, m) - m;
      a0 += u * o0;
      b0 += o0 * o0;
    }
    ip[k] += a0;
    sq[k] += b0;
  }
}

// Works through 16 components at a time, then at most one register of 8, then single ones: n = 29
// splits into 16, 8 and 5. A null c means plain x, otherwise x - c.
VectorStats Stats(const float* x, const float* c, size_t n) {
  __m256 vmin = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  // Two sums let the two registers of a step accumulate without waiting for each other.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
    if (c) {
      a = _mm256_sub_ps(a, _mm256_loadu_ps(c + i));
      b = _mm256_sub_ps(b, _mm256_loadu_ps(c + i + 8));
    }
    vmin = _mm256_min_ps(vmin, _mm256_min_ps(a, b));
    vmax = _mm256_max_ps(vmax, _mm256_max_ps(a, b));
    s0 = _mm256_fmadd_ps(a, a, s0);
    s1 = _mm256_fmadd_ps(b, b, s1);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_loadu_ps(x + i);
    if (c) a = _mm256_sub_ps(a, _mm256_loadu_ps(c + i));
    vmin = _mm256_min_ps(vmin, a);
    vmax = _mm256_max_ps(vmax, a);
    s0 = _mm256_fmadd_ps(a, a, s0);
  }
  // The register results seed the scalar tail; for n below 8 they are still infinity, minus
  // infinity and 0, the right starting values.
  VectorStats st{FoldMin(vmin), FoldMax(vmax), Fold(_mm256_add_ps(s0, s1))};
  for (; i < n; ++i) {
    float v = c ? x[i] - c[i] : x[i];
    if (v < st.min) st.min = v;
    if (v > st.max) st.max = v;
    st.sum_sq += v * v;
  }
  return st;
}

VectorStats VecStats(const float* x, size_t n) { return Stats(x, nullptr, n); }
VectorStats DiffStats(const float* x, const float* c, size_t n) { return Stats(x, c, n); }

// Shared body of the plain and difference kernels, told apart by a null c. Full steps of 32 use
// registers and up to 31 components go through the scalar Level, so n = 100 takes 96 and 4.
float Levels(const float* x, const float* c, size_t n, float lo, float inv, float m, uint8_t* out) {
  const __m256 vlo = _mm256_set1_ps(lo), vinv = _mm256_set1_ps(inv), vm = _mm256_set1_ps(m);
  int64_t sum = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t j = i; j < i + 32; j += 8) {
      __m256 v = _mm256_loadu_ps(x + j);
      // c is subtracted before lo, the same order as in the baseline; combining c and lo first
      // would round differently.
      if (c) v = _mm256_sub_ps(v, _mm256_loadu_ps(c + j));
      __m256 l = Levels8(_mm256_mul_ps(_mm256_sub_ps(v, vlo), vinv), vm);
      StoreLevels8(l, out + j);
      sum += SumLevels8(l);
    }
  }
  for (; i < n; ++i) {
    float v = c ? x[i] - c[i] : x[i];
    float l = Level((v - lo) * inv, m);
    out[i] = static_cast<uint8_t>(l);
    sum += static_cast<int64_t>(l);
  }
  // Converted once, after exact integer addition, so the result is rounded at most once.
  return static_cast<float>(sum);
}

float QuantizeLevels(const float* x, size_t n, float lo, float inv, float m, uint8_t* out) {
  return Levels(x, nullptr, n, lo, inv, m, out);
}
float QuantizeDiffLevels(const float* x, const float* c, size_t n, float lo, float inv, float m,
                         uint8_t* out) {
  return Levels(x, c, n, lo, inv, m, out);
}

// Writes the levels and gathers the three sums in one pass. Levels come from (x - lo) * scale,
// while the inner product uses x * inv with no lo subtracted.
QuantizedSums QuantizeCode(const float* x, size_t n, float lo, float scale, float m, float inv,
                           uint8_t* out) {
  const __m256 vlo = _mm256_set1_ps(lo), vscale = _mm256_set1_ps(scale), vm = _mm256_set1_ps(m);
  const __m256 vinv = _mm256_set1_ps(inv), two = _mm256_set1_ps(2.0f), neg_m = _mm256_set1_ps(-m);
  __m256 inner = _mm256_setzero_ps(), code_sq = _mm256_setzero_ps();
  int64_t level_sum = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t j = i; j < i + 32; j += 8) {
      __m256 v = _mm256_loadu_ps(x + j);
      __m256 l = Levels8(_mm256_mul_ps(_mm256_sub_ps(v, vlo), vscale), vm);
      StoreLevels8(l, out + j);
      level_sum += SumLevels8(l);
      __m256 o = _mm256_fmadd_ps(two, l, neg_m);
      inner = _mm256_fmadd_ps(_mm256_mul_ps(v, vinv), o, inner);
      // The squares are whole numbers, so this sum is exact as long as it stays within float's
      // 24-bit precision.
      code_sq = _mm256_fmadd_ps(o, o, code_sq);
    }
  }
  // level_sum is a placeholder until the integer total is complete after the tail.
  QuantizedSums s{0.0f, Fold(inner), Fold(code_sq)};
  for (; i < n; ++i) {
    float l = Level((x[i] - lo) * scale, m);
    out[i] = static_cast<uint8_t>(l);
    level_sum += static_cast<int64_t>(l);
    float o = 2.0f * l - m;
    s.inner += (x[i] * inv) * o;
    s.code_sq += o * o;
  }
  s.level_sum = static_cast<float>(level_sum);
  return s;
}

// Adds 16-bit even/odd partial sums into 16 slot sums. Lane l of a 16-lane register holds
// record half l / 8 and byte 2 (l % 8) (even) or 2 (l % 8) + 1 (odd). The two halves are added
// in 16 bits (each at most 128 x 255, so their sum fits unsigned 16 bits), interleaved back
// into slot order and widened.
inline void Flush(__m256i even, __m256i odd, uint32_t* sums) {
  __m128i e = _mm_add_epi16(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
  __m128i o = _mm_add_epi16(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
  // Interleaving gives e0 o0 e1 o1 and so on: byte 5 of a record is odd lane 2 and lands back in
  // slot 5.
  __m256i lo = _mm256_cvtepu16_epi32(_mm_unpacklo_epi16(e, o));  // slots 0..7
  __m256i hi = _mm256_cvtepu16_epi32(_mm_unpackhi_epi16(e, o));  // slots 8..15
  __m256i* s = reinterpret_cast<__m256i*>(sums);
  _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), lo));
  _mm256_storeu_si256(s + 1, _mm256_add_epi32(_mm256_loadu_si256(s + 1), hi));
}

// Takes two 16-byte records per load and looks up 32 table entries with one shuffle for each
// nibble half. Sums build up in 16-bit lanes and are flushed to the 32-bit outputs after each run.
void FastscanBlock32(const uint8_t* code, const uint8_t* table, size_t t, uint32_t* sums) {
  // Records are read in pairs, so an odd count goes to the baseline whole; a last single record
  // would otherwise be read past its end.
  if (t % 2 != 0) {
    baseline_kernels().fastscan_block32(code, table, t, sums);
    return;
  }
  for (int k = 0; k < 32; ++k) sums[k] = 0;
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i byte_mask = _mm256_set1_epi16(0x00FF);
  size_t pairs = t / 2;
  size_t done = 0;
  while (done < pairs) {
    // 128 pairs is the limit for the 16-bit lanes: Flush adds two halves of up to 128 x 255 =
    // 32,640, giving 65,280, while 129 pairs could reach 65,790 and wrap. 150 pairs run as 128 and
    // 22.
    size_t run = pairs - done < 128 ? pairs - done : 128;
    __m256i lo_even = _mm256_setzero_si256(), lo_odd = _mm256_setzero_si256();
    __m256i hi_even = _mm256_setzero_si256(), hi_odd = _mm256_setzero_si256();
    for (size_t r = 0; r < run; ++r) {
      size_t j = 2 * (done + r);
      // Record j fills the low half and j + 1 the high half, in code and table alike; the shuffle
      // stays within halves, so each record meets its own table.
      __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + 16 * j));
      __m256i tab = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 16 * j));
      // The mask also clears bit 7 of each index, which the shuffle would otherwise take as a
      // request for zero.
      __m256i lo = _mm256_and_si256(c, low_mask);
      // There is no 8-bit shift, so the 16-bit one drags bits in from the neighbouring byte and
      // the mask removes them.
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), low_mask);
      __m256i vl = _mm256_shuffle_epi8(tab, lo);
      __m256i vh = _mm256_shuffle_epi8(tab, hi);
      // Splitting the bytes into even and odd ones gives each a 16-bit lane to grow in.
      lo_even = _mm256_add_epi16(lo_even, _mm256_and_si256(vl, byte_mask));
      lo_odd = _mm256_add_epi16(lo_odd, _mm256_srli_epi16(vl, 8));
      hi_even = _mm256_add_epi16(hi_even, _mm256_and_si256(vh, byte_mask));
      hi_odd = _mm256_add_epi16(hi_odd, _mm256_srli_epi16(vh, 8));
    }
    Flush(lo_even, lo_odd, sums);
    Flush(hi_even, hi_odd, sums + 16);
    done += run;
  }
}

// Adds in 64 bits, because eight large 32-bit lanes could overflow a 32-bit total.
inline uint64_t HorizontalSum32(__m256i v) {
  alignas(32) uint32_t t[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s += t[i];
  return s;
}

// Per 32-byte block: 16-bit pairwise sums of query bytes times code nibbles (at most
// 2 x 255 x 15 each), widened to 32 bits. Blocks are flushed into 64 bits every 4096.
inline __m256i Block(const uint8_t* code, const uint8_t* qa, const uint8_t* qb) {
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code));
  __m256i lo = _mm256_and_si256(c, low_mask);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), low_mask);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qa));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qb));
  // maddubs reads its first operand as unsigned and its second as signed, so the query bytes must
  // come first; swapped, a level of 200 would count as -56. Each pair sum is at most 7,650, below
  // the point where the instruction saturates.
  __m256i pa = _mm256_madd_epi16(_mm256_maddubs_epi16(a, lo), ones);
  // Multiplying by ones adds neighbouring 16-bit sums, so a 32-bit lane gets at most 15,300 here
  // and 30,600 once both nibble halves are added.
  __m256i pb = _mm256_madd_epi16(_mm256_maddubs_epi16(b, hi), ones);
  return _mm256_add_epi32(pa, pb);
}

uint64_t NibbleDot(const uint8_t* code, size_t n, const uint8_t* qa, const uint8_t* qb) {
  uint64_t total = 0;
  size_t i = 0;
  while (i + 32 <= n) {
    __m256i acc = _mm256_setzero_si256();
    // At 30,600 per block a lane reaches at most 125,337,600 after 4096 blocks, well inside 32
    // bits.
    for (int blocks = 0; blocks < 4096 && i + 32 <= n; ++blocks, i += 32)
      acc = _mm256_add_epi32(acc, Block(code + i, qa + i, qb + i));
    total += HorizontalSum32(acc);
  }
  // Bytes after the last full block use the baseline formula; n = 100 leaves 4 of them.
  for (; i < n; ++i)
    total += uint64_t{code[i] & 15u} * qa[i] + static_cast<uint64_t>(code[i] >> 4) * qb[i];
  return total;
}

// Runs the two codes one after the other against the same query, so each half equals a separate
// NibbleDot call.
NibbleDotPair NibbleDotPairImpl(const uint8_t* a, const uint8_t* b, size_t n, const uint8_t* qa,
                                const uint8_t* qb) {
  return {NibbleDot(a, n, qa, qb), NibbleDot(b, n, qa, qb)};
}

}  // namespace

// Callers check for AVX2 and FMA first, as variant_kernels does. Slots follow the field order of
// QuantizeKernels, and variant_kernels also uses this table as the base for the VNNI one.
QuantizeKernels avx2_kernels() {
  return QuantizeKernels{ScaleSearch,     VecStats,           DiffStats,
                         QuantizeLevels,  QuantizeDiffLevels, QuantizeCode,
                         FastscanBlock32, NibbleDot,          NibbleDotPairImpl};
}

}  // namespace kv::vector::engine::quantize::kernels
