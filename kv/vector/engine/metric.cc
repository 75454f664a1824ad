/*
 * Stores a metric as its code plus one, so a zero byte is rejected on reading, never taken for
 * cosine.
 */
#include "kv/vector/engine/metric.h"

namespace kv::vector::engine {

void encode_metric(Metric m, Encoder& out) { out.write_u8(MetricCode(m) + 1); }

VectorResult<Metric> decode_metric(Decoder& in) {
  ZV_VEC_ASSIGN(uint8_t b, in.read_u8());
  if (b < 1 || b > 3) return VectorError::Corrupt("unknown metric");
  return static_cast<Metric>(b - 1);
}

}  // namespace kv::vector::engine
