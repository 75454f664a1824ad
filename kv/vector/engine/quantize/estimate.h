// Distance estimation between a prepared query and quantized codes: the per-query constants
// (EstimatorConsts), the block filter over 32 fast-scan slots, the lower bound of a kept
// estimate, the one-code estimate and the conversion of an estimate into a metric score.
// Pure functions and plain values.
#pragma once

#include <cstdint>
#include <span>

#include "kv/vector/engine/metric.h"
#include "kv/vector/engine/quantize/query.h"
#include "kv/vector/engine/quantize/rabitq.h"

namespace kv::vector::engine::quantize {

struct EstimatorConsts {
  float query_norm_sq;
  float offset_factor;
  float dot_factor;
  float sum_factor;
  float error_weight;
  float norm_weight;

  static EstimatorConsts from_query(const PreparedQuery& q, uint64_t code_bits);

  // The estimate of one code from its integer dot product with the query levels.
  float estimate(uint32_t dot, float norm_sq, float dot_scale, float offset_scale) const;
  // The variance term e^2 is multiplied with in the filter and the lower bound.
  float variance(float norm_sq, float error_var) const {
    return norm_sq * norm_weight + error_var * error_weight;
  }

  // Estimates all 32 slots of a block (`est`) and writes the kept slot numbers, ascending, at
  // the front of `slots`; returns how many were kept. The four columns are the block's
  // norm_sq, dot_scale, offset_scale and error_var (128 bytes each at least).
  size_t score_block32(std::span<const uint32_t, 32> sums, std::span<const uint8_t> norm_sq,
                       std::span<const uint8_t> dot_scale, std::span<const uint8_t> offset_scale,
                       std::span<const uint8_t> error_var, float e, float tau, bool prune,
                       std::span<float, 32> est, std::span<uint8_t, 32> slots) const;

  // max(est - e x sqrt(variance), 0).
  float lower_bound(float est, float norm_sq, float error_var, float e) const;
};

// The estimate for one code, levels read unpacked; equal bit for bit to the block path.
float estimate_l2_sq(const EncodedCode& code, const PreparedQuery& q);

// A metric score (higher is closer) from an estimate, with U the squared norm of the full code
// vector and V that of the full query.
float score_from_estimate(Metric metric, float est, float code_norm_sq, float query_norm_sq);

}  // namespace kv::vector::engine::quantize
