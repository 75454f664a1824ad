// PreparedQuery: a rotated query (or its difference from a centre) quantized to small integer
// levels, component i standing for lo + delta x Q_i. Reused across postings through
// prepare_in / prepare_diff_in. Single-threaded value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::vector::engine::quantize {

struct PreparedQuery {
  std::vector<uint8_t> codes;
  uint64_t bits = 0;
  uint64_t dim = 0;
  float lo = 0.0f;
  float delta = 0.0f;
  float level_sum = 0.0f;
  float norm_sq = 0.0f;

  static PreparedQuery prepare(std::span<const float> q, uint64_t bits);
  void prepare_in(std::span<const float> q, uint64_t bits);
  // The same for q - c over the length of q. REQUIRES: c.size() >= q.size().
  void prepare_diff_in(std::span<const float> q, std::span<const float> c, uint64_t bits);
};

// Query bits of the posting scan: at most 6 with 1-bit data codes, 5 with 2-bit ones, so that
// every fast-scan table entry fits a byte.
uint64_t posting_query_bits(uint64_t query_bits, uint64_t data_bits);

}  // namespace kv::vector::engine::quantize
