// RaBitQ quantization of rotated residuals: `encode` turns a vector into a few bits per
// component (levels) plus the correction factors from which distances to a query are
// estimated. Pure functions; safe on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::vector::engine::quantize {

// Candidate step multipliers of the scale search (0.2 x 10^(k/15), as stored constants).
inline constexpr std::array<float, 16> SCALE_MULTIPLIERS = {
    0.2f,       0.23318289f, 0.2718713f,  0.31697866f, 0.36957f,    0.43088695f,
    0.5023773f, 0.58572894f, 0.68290985f, 0.7962144f,  0.92831784f, 1.0823392f,
    1.2619147f, 1.4712846f,  1.7153918f,  2.0f};
// The scale search looks at no more than this many leading components.
inline constexpr size_t SCALE_SEARCH_DIMS = 384;

// The largest level of a width, 2^bits - 1, as a float (widths past 63 saturate instead of
// shifting out of range).
inline float level_max(uint64_t bits) {
  return bits < 64 ? static_cast<float>((uint64_t{1} << bits) - 1) : 1.8446744e19f;
}
// Level bytes hold at most 8 bits: a wider code is a contract violation (an engine fault).
void check_level_bits(uint64_t bits);

struct CodeFactors {
  float norm_sq;
  float dot_scale;
  float offset_scale;
  float error_var;
};

struct EncodedCode {
  std::vector<uint8_t> codes;  // level of each component, 0..2^bits - 1
  uint64_t bits = 0;
  uint64_t dim = 0;
  float norm = 0.0f;
  float dot_scale = 0.0f;
  float offset_scale = 0.0f;
  float alignment = 0.0f;
  float code_norm = 0.0f;

  CodeFactors factors() const;
  // out_i = (2 L_i - M) x norm / code_norm for the first min(dim, out.size()) components.
  void reconstruct_rotated(std::span<float> out) const;
};

EncodedCode encode(std::span<const float> r, uint64_t bits);

}  // namespace kv::vector::engine::quantize
