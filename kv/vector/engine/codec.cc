/*
 * Converts float vectors to and from bytes by shifting their 32-bit patterns, so the stored form
 * does not depend on the host's byte order.
 */
#include "kv/vector/engine/codec.h"

namespace kv::vector::engine {

void encode_vector_into(std::span<const float> v, Bytes& out) {
  // Marks the end of what out already holds, since the new bytes are appended.
  size_t at = out.size();
  out.resize(at + 4 * v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[at + 4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
}

Bytes encode_vector(std::span<const float> v) {
  Bytes out;
  out.reserve(4 * v.size());
  encode_vector_into(v, out);
  return out;
}

void decode_f32s(ByteView bytes, std::span<float> out) {
  // Keeps the indexing below in range: 2 floats need exactly 8 bytes.
  ZV_VEC_CHECK(bytes.size() == 4 * out.size(), "float record length does not match its buffer");
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t{bytes[4 * i + b]} << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
}

}  // namespace kv::vector::engine
