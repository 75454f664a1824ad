// Metric: the distance metric of an index, its in-memory code (0 cosine, 1 Euclidean, 2 dot
// product) and its stored byte (code + 1). A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "kv/vector/engine/codec.h"

namespace kv::vector::engine {

enum class Metric : uint8_t { kCosine = 0, kEuclidean = 1, kDotProduct = 2 };

inline std::optional<Metric> MetricFromCode(uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<Metric>(code);
}
inline uint8_t MetricCode(Metric m) { return static_cast<uint8_t>(m); }

// Appends the stored byte.
void encode_metric(Metric m, Encoder& out);
// Reads one stored byte: none left is "truncated record", a byte other than 1..3 "unknown
// metric" (both Corrupt).
VectorResult<Metric> decode_metric(Decoder& in);

}  // namespace kv::vector::engine
