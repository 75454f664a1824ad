// Baseline quantize kernels. Built with -ffp-contract=off: every product is rounded before it
// is added, which the other variants' results are measured against.
#include <cmath>
#include <limits>

#include "kv/vector/engine/quantize/kernels/kernels.h"

namespace kv::vector::engine::quantize::kernels {
namespace {

// Rounds first and clamps second, with ties going to the even integer in the default rounding
// mode. The negated comparison matters because converting NaN to a byte later would be undefined.
inline float Level(float v, float m) {
  float r = std::nearbyint(v);
  if (!(r >= 0.0f)) return 0.0f;  // NaN too
  return r > m ? m : r;
}

// Tries each scale p[k] and adds its inner product and squared code length to ip[k] and sq[k].
// With p = 2, u = 0.5 and m = 3 the level is (1 + 3) x 0.5 = 2, so o = 1, ip grows by 0.5 and sq
// by 1.
void ScaleSearch(const float* x, size_t n, const float* p, size_t np, float inv, float m, float* ip,
                 float* sq) {
  for (size_t i = 0; i < n; ++i) {
    float u = x[i] * inv;
    for (size_t k = 0; k < np; ++k) {
      float l = Level((p[k] * u + m) * 0.5f, m);
      // Centres the levels: for m = 3, levels 0 to 3 become -3, -1, 1 and 3.
      float o = 2.0f * l - m;
      ip[k] += u * o;
      sq[k] += o * o;
    }
  }
}

// A null c means plain x, otherwise the difference x - c. A NaN component leaves min and max
// alone, as its comparisons are false, but turns the sum into NaN.
VectorStats Stats(const float* x, const float* c, size_t n) {
  VectorStats st{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                 0.0f};
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t body = n / 4 * 4;
  for (size_t i = 0; i < n; ++i) {
    float v = c ? x[i] - c[i] : x[i];
    if (v < st.min) st.min = v;
    if (v > st.max) st.max = v;
    float q = v * v;
    // Squares go round four partial sums, and the last n % 4 go to the first one; changing this
    // split or the order of the final additions can change the last bits.
    if (i < body) {
      s[i % 4] += q;
    } else {
      s[0] += q;
    }
  }
  st.sum_sq = s[3] + (s[2] + (s[1] + s[0]));
  return st;
}

VectorStats VecStats(const float* x, size_t n) { return Stats(x, nullptr, n); }
VectorStats DiffStats(const float* x, const float* c, size_t n) { return Stats(x, c, n); }

float QuantizeLevels(const float* x, size_t n, float lo, float inv, float m, uint8_t* out) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float l = Level((x[i] - lo) * inv, m);
    out[i] = static_cast<uint8_t>(l);
    sum += l;
  }
  return sum;
}

float QuantizeDiffLevels(const float* x, const float* c, size_t n, float lo, float inv, float m,
                         uint8_t* out) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float l = Level((x[i] - c[i] - lo) * inv, m);
    out[i] = static_cast<uint8_t>(l);
    sum += l;
  }
  return sum;
}

QuantizedSums QuantizeCode(const float* x, size_t n, float lo, float scale, float m, float inv,
                           uint8_t* out) {
  QuantizedSums s{0.0f, 0.0f, 0.0f};
  for (size_t i = 0; i < n; ++i) {
    float l = Level((x[i] - lo) * scale, m);
    out[i] = static_cast<uint8_t>(l);
    float o = 2.0f * l - m;
    s.level_sum += l;
    // Uses x itself, without subtracting lo, so inner is the product of the scaled input with the
    // centred code.
    s.inner += (x[i] * inv) * o;
    s.code_sq += o * o;
  }
  return s;
}

// Each 16-byte record serves 32 slots: low nibbles feed slots 0 to 15 and high nibbles 16 to 31.
// Byte 2 equal to 0xA3 adds tab[3] to sums[2] and tab[10] to sums[18].
void FastscanBlock32(const uint8_t* code, const uint8_t* table, size_t t, uint32_t* sums) {
  for (int k = 0; k < 32; ++k) sums[k] = 0;
  for (size_t j = 0; j < t; ++j) {
    const uint8_t* rec = code + 16 * j;
    const uint8_t* tab = table + 16 * j;
    for (int k = 0; k < 16; ++k) {
      uint8_t b = rec[k];
      sums[k] += tab[b & 15];
      sums[16 + k] += tab[b >> 4];
    }
  }
}

// Low nibbles pair with qa and high nibbles with qb: code 0x21 with qa 3 and qb 5 gives 1 x 3 + 2
// x 5 = 13.
uint64_t NibbleDot(const uint8_t* code, size_t n, const uint8_t* qa, const uint8_t* qb) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i)
    s += uint64_t{code[i] & 15u} * qa[i] + static_cast<uint64_t>(code[i] >> 4) * qb[i];
  return s;
}

NibbleDotPair NibbleDotPairImpl(const uint8_t* a, const uint8_t* b, size_t n, const uint8_t* qa,
                                const uint8_t* qb) {
  return {NibbleDot(a, n, qa, qb), NibbleDot(b, n, qa, qb)};
}

}  // namespace

// The order must follow the fields of QuantizeKernels; the nine signatures all differ, so a
// swapped pair does not compile.
QuantizeKernels baseline_kernels() {
  return QuantizeKernels{ScaleSearch,     VecStats,           DiffStats,
                         QuantizeLevels,  QuantizeDiffLevels, QuantizeCode,
                         FastscanBlock32, NibbleDot,          NibbleDotPairImpl};
}

}  // namespace kv::vector::engine::quantize::kernels
