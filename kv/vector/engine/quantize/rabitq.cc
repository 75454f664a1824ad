/*
 * Encodes a vector as levels L standing for the odd-stepped values 2L - m, where m is the top
 * level, and derives the factors that correct estimates made from them. The norm is split off
 * first, a step is searched for when the width is not one bit, and the quantizing kernel returns
 * the sums behind the alignment, which is the cosine between vector and code. The error variance
 * and the reconstruction are later computed from those stored fields alone.
 */
#include "kv/vector/engine/quantize/rabitq.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kv/vector/engine/error.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"

namespace kv::vector::engine::quantize {

void check_level_bits(uint64_t bits) { ZV_VEC_CHECK(bits <= 8, "quantization width above 8 bits"); }

EncodedCode encode(std::span<const float> r, uint64_t bits) {
  check_level_bits(bits);
  EncodedCode out;
  size_t n = r.size();
  out.codes.assign(n, 0);
  out.bits = bits;
  out.dim = n;
  kernels::VectorStats st = kernels::vector_stats(r);
  // A zero vector has no direction; alignment and code_norm become 1 so later divisions by them
  // stay defined.
  if (st.sum_sq == 0.0f) {
    out.alignment = 1.0f;
    out.code_norm = 1.0f;
    return out;
  }
  float m = level_max(bits);
  float norm = std::sqrt(st.sum_sq);
  float inv = 1.0f / norm;
  float t = 1.0f;
  if (bits != 1) {
    float amax = std::fabs(st.max), amin = std::fabs(st.min);
    // If one extreme is NaN the other one is used.
    float big = std::isnan(amax) ? amin : (std::isnan(amin) ? amax : std::max(amax, amin));
    float a = big * inv;
    if (a != 0.0f) {
      // At this step the largest component lands exactly on the outermost value m; smaller steps
      // saturate it, larger ones leave outer levels unused.
      float base = a / m;
      float steps[16], recips[16];
      for (int k = 0; k < 16; ++k) {
        steps[k] = base * SCALE_MULTIPLIERS[k];
        recips[k] = 1.0f / steps[k];
      }
      float ip[16] = {}, sq[16] = {};
      kernels::scale_search(r.subspan(0, std::min(n, SCALE_SEARCH_DIMS)), recips, inv, m, ip, sq);
      float best = -std::numeric_limits<float>::infinity();
      t = base;
      for (int k = 0; k < 16; ++k) {
        if (sq[k] > 0.0f) {
          // The prefix's own length is left out of this cosine: it is the same for all 16 steps
          // and cannot change the winner.
          float s = ip[k] / std::sqrt(sq[k]);
          if (s > best) {
            best = s;
            t = steps[k];
          }
        }
      }
    }
  }
  // Together these map x to (x / (norm x t) + m) / 2. For (3, -4) at one bit, lo = -5 and scale =
  // 0.1 give 0.8 and 0.1, which round to 1 and 0.
  float lo = -(norm * m * t);
  float scale = (1.0f / t) * inv * 0.5f;
  kernels::QuantizedSums sums = kernels::quantize_code(r, lo, scale, m, inv, out.codes);
  out.norm = norm;
  out.code_norm = std::sqrt(sums.code_sq);
  out.alignment = sums.code_sq != 0.0f ? sums.inner / out.code_norm : 1.0f;
  if (sums.code_sq > 0.0f && out.alignment > 1.1920929e-7f) {
    out.dot_scale = norm / (out.code_norm * out.alignment);
    float nm = static_cast<float>(n) * m;
    out.offset_scale = (2.0f * sums.level_sum - nm) * out.dot_scale;
  }
  return out;
}

CodeFactors EncodedCode::factors() const {
  CodeFactors f;
  f.norm_sq = norm * norm;
  f.dot_scale = dot_scale;
  f.offset_scale = offset_scale;
  if (norm == 0.0f) {
    f.error_var = 0.0f;
  } else if (dot_scale == 0.0f) {
    // No usable code direction: the whole squared norm counts as uncertainty.
    f.error_var = f.norm_sq;
  } else {
    float first = 1.0f / (alignment * alignment) - 1.0f;
    if (std::isnan(first)) first = 0.0f;
    float denom = static_cast<float>(dim > 1 ? dim - 1 : 1);
    // Rounding can push alignment just above 1, which would make the variance negative without the
    // clamp.
    f.error_var = std::max(first, 0.0f) * f.norm_sq / denom;
  }
  return f;
}

void EncodedCode::reconstruct_rotated(std::span<float> out) const {
  float m = level_max(bits);
  float s = code_norm != 0.0f ? norm / code_norm : 0.0f;
  size_t n = std::min<size_t>(codes.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = (2.0f * static_cast<float>(codes[i]) - m) * s;
}

}  // namespace kv::vector::engine::quantize
