// Little helpers for the index's binary formats: variable-length integers, fixed-width
// little-endian integers and a bounds-checked reader. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kv/search/engine/fts/error.h"

namespace fts {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes
// AC 02, and 0 still takes one byte.
inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutFixed32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

inline void PutFixed64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Most significant byte first, so comparing the encoded strings bytewise gives the numeric order
// of the unsigned values.
inline void PutBigEndian64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  out.append(b, 8);
}

// The view must hold at least 8 bytes; nothing is checked here. The unsigned cast stops bytes from
// 0x80 up from sign-extending over the higher bits.
inline uint64_t GetBigEndian64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// Reads the formats above from a byte view; running past the end is a corruption error.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  uint64_t Varint() {
    uint64_t v = 0;
    // Shifts run from 0 to 63, so at most ten bytes are read; a tenth byte that still has its high
    // bit set ends in the overlong error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) throw Corrupted("truncated varint");
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
    throw Corrupted("overlong varint");
  }
  uint32_t Fixed32() {
    Need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  uint64_t Fixed64() {
    Need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  // Returns a view into the reader's input without copying, so the underlying buffer must outlive
  // it.
  std::string_view Bytes(size_t n) {
    Need(n);
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::string_view LengthPrefixed() { return Bytes(Varint()); }
  size_t pos() const { return pos_; }
  // Seeking exactly to the end is allowed and makes AtEnd true.
  void Seek(size_t pos) {
    if (pos > data_.size()) throw Corrupted("seek past end");
    pos_ = pos;
  }
  bool AtEnd() const { return pos_ >= data_.size(); }

 private:
  void Need(size_t n) const {
    // Neither Seek nor the reads move pos_ past the end, so the subtraction cannot wrap, whereas
    // pos_ + n could for a huge length prefix.
    if (data_.size() - pos_ < n) throw Corrupted("truncated data");
  }
  std::string_view data_;
  size_t pos_ = 0;
};

// Unlike ByteReader, this does no bounds check: the caller must ensure that pos + 4 lies within
// the view.
inline uint32_t ReadFixed32At(std::string_view s, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return v;
}

inline uint64_t ReadFixed64At(std::string_view s, size_t pos) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return v;
}

}  // namespace fts
