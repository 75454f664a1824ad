/*
 * Turns integer dot products between quantized codes and a query into estimated squared distances,
 * and those into metric scores. from_query folds all that depends only on the query into
 * constants, which the single-code and 32-slot paths then share. Both paths evaluate the same
 * expression in the same order, and regrouping it in one of them would break their bit-for-bit
 * equality.
 */
#include "kv/vector/engine/quantize/estimate.h"

#include <cmath>
#include <cstring>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine::quantize {
EstimatorConsts EstimatorConsts::from_query(const PreparedQuery& q, uint64_t code_bits) {
  float m = level_max(code_bits);
  EstimatorConsts c;
  c.query_norm_sq = q.norm_sq * 1.0f;
  c.offset_factor = q.lo * 2.0f;
  c.dot_factor = q.delta * 4.0f;
  c.sum_factor = q.level_sum * (m * (q.delta + q.delta));
  // The divisor is the square root of 12, so norm_weight is (2 x delta)^2 / 12.
  float w = (q.delta + q.delta) / 3.4641016f;
  c.norm_weight = w * w;
  // Dimensions 0 and 1 both give 0, so the subtraction cannot go below zero.
  float d1 = static_cast<float>(q.dim > 1 ? q.dim - 1 : 0);
  float qn = 2.0f * std::sqrt(q.norm_sq);
  c.error_weight = d1 * c.norm_weight + qn * qn;
  return c;
}

float EstimatorConsts::estimate(uint32_t dot, float norm_sq, float dot_scale,
                                float offset_scale) const {
  float d = static_cast<float>(static_cast<int32_t>(dot));
  float est = (sum_factor - dot_factor * d) * dot_scale +
              ((query_norm_sq + norm_sq) - offset_factor * offset_scale);
  if (!(est > 0.0f)) return 0.0f;  // negative and NaN
  return est;
}

size_t EstimatorConsts::score_block32(std::span<const uint32_t, 32> sums,
                                      std::span<const uint8_t> norm_sq,
                                      std::span<const uint8_t> dot_scale,
                                      std::span<const uint8_t> offset_scale,
                                      std::span<const uint8_t> error_var, float e, float tau,
                                      bool prune, std::span<float, 32> est,
                                      std::span<uint8_t, 32> slots) const {
  // 32 slots of 4-byte floats make 128 bytes; a shorter column would be read past its end by the
  // copies below.
  ZV_VEC_CHECK(norm_sq.size() >= 128 && dot_scale.size() >= 128 && offset_scale.size() >= 128 &&
                   error_var.size() >= 128,
               "factor column is shorter than 128 bytes");
  // Columns are little-endian floats, as this processor's own.
  float ns[32], ds[32], os[32], ev[32];
  std::memcpy(ns, norm_sq.data(), 128);
  std::memcpy(ds, dot_scale.data(), 128);
  std::memcpy(os, offset_scale.data(), 128);
  std::memcpy(ev, error_var.data(), 128);
  // Straight-line loops over the 32 slots on local arrays (the compiler vectorises them; every
  // operation is still evaluated in the estimate's order, so the values equal estimate() bit
  // for bit).
  float v[32];
  for (size_t j = 0; j < 32; ++j) {
    // Table sums stay far below 2^31 (at most 16 x 255 per record), so the signed conversion
    // is exact and equal to the unsigned one.
    float d = static_cast<float>(static_cast<int32_t>(sums[j]));
    float x =
        (sum_factor - dot_factor * d) * ds[j] + ((query_norm_sq + ns[j]) - offset_factor * os[j]);
    v[j] = x > 0.0f ? x : 0.0f;
  }
  int keep[32];
  const float e2 = e * e;
  const int all = prune ? 0 : 1;
  // Estimates are clamped at 0, so none can lie below a tau of 0 or less; pruning then keeps
  // nothing.
  const int positive = tau > 0.0f ? 1 : 0;
  for (size_t j = 0; j < 32; ++j) {
    float diff = v[j] - tau;
    float var = ns[j] * norm_weight + ev[j] * error_weight;
    // Tests est - e x sqrt(var) < tau without a square root. With tau 10, e 2 and var 4, an
    // estimate of 12 is kept (4 < 16) and 15 is dropped (25 < 16 fails).
    int near = static_cast<int>(diff < 0.0f) | static_cast<int>(diff * diff < e2 * var);
    keep[j] = all | (positive & near);
  }
  std::memcpy(est.data(), v, sizeof(v));
  size_t count = 0;
  for (size_t j = 0; j < 32; ++j) {
    // Writes every slot number but advances only for kept ones, so a rejected number is
    // overwritten by the next. Entries from the returned count onwards are leftovers.
    slots[count] = static_cast<uint8_t>(j);
    count += static_cast<size_t>(keep[j]);
  }
  return count;
}

float EstimatorConsts::lower_bound(float est, float norm_sq, float error_var, float e) const {
  float lb = est - e * std::sqrt(variance(norm_sq, error_var));
  // A NaN bound also becomes 0, the weakest bound.
  return lb > 0.0f ? lb : 0.0f;
}

float estimate_l2_sq(const EncodedCode& code, const PreparedQuery& q) {
  size_t n = code.codes.size() < q.codes.size() ? code.codes.size() : q.codes.size();
  uint64_t dot = 0;
  for (size_t i = 0; i < n; ++i) dot += uint64_t{code.codes[i]} * q.codes[i];
  EstimatorConsts c = EstimatorConsts::from_query(q, code.bits);
  CodeFactors f = code.factors();
  float d = static_cast<float>(dot);
  float est = (c.sum_factor - c.dot_factor * d) * f.dot_scale +
              ((c.query_norm_sq + f.norm_sq) - c.offset_factor * f.offset_scale);
  if (!(est > 0.0f)) return 0.0f;
  return est;
}

// Inverts |c - q|^2 = U + V - 2 x dot. For c = (3, 4) and q = (0, 5), est 10 gives (25 + 25 - 10)
// / 2 = 20, and cosine 20 / 25 = 0.8. A zero norm product scores 0 instead of dividing by zero.
float score_from_estimate(Metric metric, float est, float code_norm_sq, float query_norm_sq) {
  switch (metric) {
    case Metric::kEuclidean:
      return -est;
    case Metric::kDotProduct:
      return (code_norm_sq + query_norm_sq - est) * 0.5f;
    case Metric::kCosine: {
      float p = query_norm_sq * code_norm_sq;
      if (p == 0.0f) return 0.0f;
      return (code_norm_sq + query_norm_sq - est) * 0.5f / std::sqrt(p);
    }
  }
  return 0.0f;
}

}  // namespace kv::vector::engine::quantize
