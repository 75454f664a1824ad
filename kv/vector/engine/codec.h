// Byte-level record codec: Encoder appends little-endian integers and floats to a growable
// buffer, Decoder reads them back from a borrowed slice and reports short input as the Corrupt
// error "truncated record" without moving. Counted lists are refused before anything is
// reserved when their count cannot fit the bytes that remain.
//
// Both are single-threaded values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr const char* kTruncatedRecordText = "truncated record";

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class Encoder {
 public:
  Encoder() = default;
  static Encoder with_capacity(size_t n) {
    Encoder e;
    e.buf_.reserve(n);
    return e;
  }

  void write_u8(uint8_t v) { buf_.push_back(v); }
  void write_u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    buf_.insert(buf_.end(), b, b + 4);
  }
  void write_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    buf_.insert(buf_.end(), b, b + 8);
  }
  void write_f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    write_u32(bits);
  }
  void write_slice(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }

  const Bytes& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  Bytes take() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(ByteView bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  size_t size() const { return bytes_.size(); }

  VectorResult<uint8_t> read_u8() {
    if (remaining() < 1) return VectorError::Corrupt(kTruncatedRecordText);
    return bytes_[pos_++];
  }
  VectorResult<uint32_t> read_u32() {
    if (remaining() < 4) return VectorError::Corrupt(kTruncatedRecordText);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return v;
  }
  VectorResult<uint64_t> read_u64() {
    if (remaining() < 8) return VectorError::Corrupt(kTruncatedRecordText);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }
  VectorResult<float> read_f32() {
    ZV_VEC_ASSIGN(uint32_t bits, read_u32());
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  VectorResult<ByteView> read_slice(size_t n) {
    if (remaining() < n) return VectorError::Corrupt(kTruncatedRecordText);
    ByteView s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Reads a u32 element count and checks that count x element_size bytes remain; a larger
  // count fails with Corrupt(overflow_text) before the caller reserves anything. A missing
  // count is "truncated record".
  VectorResult<uint32_t> read_count(size_t element_size, const char* overflow_text) {
    size_t start = pos_;
    ZV_VEC_ASSIGN(uint32_t count, read_u32());
    if (uint64_t{count} * element_size > remaining()) {
      pos_ = start;
      return VectorError::Corrupt(overflow_text);
    }
    return count;
  }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

// A float vector as the 4 little-endian bytes of each component, in order.
void encode_vector_into(std::span<const float> v, Bytes& out);
Bytes encode_vector(std::span<const float> v);
// Reads n floats from exactly 4n bytes (the caller checks the length).
void decode_f32s(ByteView bytes, std::span<float> out);

}  // namespace kv::vector::engine
