#include "kv/vector/engine/quantize/estimate.h"

#include <cmath>
#include <cstring>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine::quantize {
namespace {

inline float ColumnAt(std::span<const uint8_t> col, size_t j) {
  uint32_t bits = uint32_t{col[4 * j]} | uint32_t{col[4 * j + 1]} << 8 |
                  uint32_t{col[4 * j + 2]} << 16 | uint32_t{col[4 * j + 3]} << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

EstimatorConsts EstimatorConsts::from_query(const PreparedQuery& q, uint64_t code_bits) {
  float m = static_cast<float>((uint64_t{1} << code_bits) - 1);
  EstimatorConsts c;
  c.query_norm_sq = q.norm_sq * 1.0f;
  c.offset_factor = q.lo * 2.0f;
  c.dot_factor = q.delta * 4.0f;
  c.sum_factor = q.level_sum * (m * (q.delta + q.delta));
  float w = (q.delta + q.delta) / 3.4641016f;
  c.norm_weight = w * w;
  float d1 = static_cast<float>(q.dim > 1 ? q.dim - 1 : 0);
  float qn = 2.0f * std::sqrt(q.norm_sq);
  c.error_weight = d1 * c.norm_weight + qn * qn;
  return c;
}

float EstimatorConsts::estimate(uint32_t dot, float norm_sq, float dot_scale,
                                float offset_scale) const {
  float d = static_cast<float>(dot);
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
  ZV_VEC_CHECK(norm_sq.size() >= 128 && dot_scale.size() >= 128 && offset_scale.size() >= 128 &&
                   error_var.size() >= 128,
               "factor column is shorter than 128 bytes");
  size_t count = 0;
  float e2 = e * e;
  bool positive = tau > 0.0f;
  for (size_t j = 0; j < 32; ++j) {
    float ns = ColumnAt(norm_sq, j);
    float v = estimate(sums[j], ns, ColumnAt(dot_scale, j), ColumnAt(offset_scale, j));
    est[j] = v;
    slots[count] = static_cast<uint8_t>(j);
    float diff = v - tau;
    bool keep =
        !prune ||
        (positive && (diff < 0.0f || diff * diff < e2 * variance(ns, ColumnAt(error_var, j))));
    count += keep ? 1 : 0;
  }
  return count;
}

float EstimatorConsts::lower_bound(float est, float norm_sq, float error_var, float e) const {
  float lb = est - e * std::sqrt(variance(norm_sq, error_var));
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
