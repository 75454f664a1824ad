// HyperLogLog: a cardinality estimator whose whole state is one byte string, kept by PFADD,
// PFCOUNT and PFMERGE in ordinary string keys (and built in memory for approximate set-union
// counts). The layout:
//
//   bytes 0-3    "HYLL"
//   byte 4       encoding: 0 dense, 1 sparse
//   bytes 5-7    reserved (zero in new values, carried unchanged)
//   bytes 8-15   cached cardinality, unsigned 64-bit little-endian; bit 7 of byte 15 set marks
//                the cache invalid
//   bytes 16-    16384 registers of 6 bits: dense, 12288 bytes, register i at bit 6i of the
//                area counting from each byte's least significant bit; or sparse, opcodes from
//                register 0 upward: ZERO 00xxxxxx (1-64 zero registers), XZERO 01xxxxxx
//                yyyyyyyy (1-16384 zero registers), VAL 1vvvvvxx (1-4 registers at value 1-32).
//
// A sparse value grows to at most 3000 bytes and then turns dense (exactly 12304 bytes); a
// register value above 32 also turns it dense. An HllHdr works on its own copy of the bytes and
// is used by one command at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::store {

// The one error of malformed values.
inline constexpr std::string_view kCorruptedHll = "INVALIDOBJ Corrupted HLL object detected";

inline constexpr int kHllRegisters = 16384;
inline constexpr size_t kHllHeaderLen = 16;
inline constexpr size_t kHllDenseLen = kHllHeaderLen + kHllRegisters * 6 / 8;  // 12304
inline constexpr size_t kHllSparseMaxLen = 3000;
inline constexpr uint8_t kHllDense = 0;
inline constexpr uint8_t kHllSparse = 1;

class HllHdr {
 public:
  // A new empty value: sparse, one XZERO over every register, a valid cache of 0.
  HllHdr();
  // A value over a copy of stored bytes.
  static HllHdr From(std::string_view bytes);

  // At least 16 bytes, the magic, and encoding 1, or encoding 0 at exactly 12304 bytes.
  bool IsValid() const;
  const std::string& Bytes() const { return buf_; }
  uint8_t encoding() const { return static_cast<uint8_t>(buf_[4]); }

  // Adds one element: 1 when a register grew (the cache is then invalid), 0 when nothing
  // changed.
  base::Result<int> Add(std::string_view element);
  // The estimated cardinality; a stale cache is recomputed and stored in the value.
  base::Result<int64_t> Count();
  bool IsCached() const { return (static_cast<uint8_t>(buf_[15]) & 0x80) == 0; }
  uint64_t CachedCount() const;
  // Registers become the register-wise maximum over this value and the others; dense when any
  // of them is dense. On a malformed value nothing changes.
  base::Status Merge(std::span<const HllHdr> others);

  // Element hash: register index and pattern length (1 to 51).
  static std::pair<int, int> patLen(std::string_view element);

  void invalidateCache() { buf_[15] = static_cast<char>(static_cast<uint8_t>(buf_[15]) | 0x80); }

 private:
  HllHdr(std::string bytes) : buf_(std::move(bytes)) {}  // NOLINT

  int denseGetRegister(int i) const;
  void denseSetRegister(int i, int v);
  int denseSet(int index, int count);
  // -1 on a malformed value.
  int sparseSet(int index, int count);
  bool promoteSparseToDense();
  // Raises max[] to this value's registers; false when the opcodes do not cover 16384.
  bool mergeRegisters(uint8_t* max) const;
  bool regHisto(int* histo) const;
  void setCache(uint64_t v);

  std::string buf_;
};

}  // namespace kv::store
