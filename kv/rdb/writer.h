// Writer builds one payload into a growing buffer with a size limit: a type byte, a value body
// and the trailer (DUMP), or library records and the trailer (FUNCTION DUMP). It always picks
// one fixed encoding (plain strings, plain counts, little-endian doubles), so equal values give
// equal bytes. Each value kind writes its body with its own function (string.h, list.h, ...)
// over these primitives.
//
// A Writer belongs to one caller at a time; it has no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::rdb {

inline constexpr std::string_view kErrWriteLimit = "exceeded write buffer limit";

// The buffer DUMP and FUNCTION DUMP start with, and the most they may grow to.
inline constexpr size_t kDumpInitialBuffer = 1024;
inline constexpr size_t kDumpBufferLimit = 1048576;

class Writer {
 public:
  Writer(size_t initial, size_t limit);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  base::Status WriteType(uint8_t type) { return writeUint8(type); }
  // The length in its shortest form and the bytes.
  base::Status WriteString(std::string_view text);
  // The byte 245 and the library code: one record of a function payload.
  base::Status WriteLibrary(std::string_view code);
  // The version (2 bytes little-endian) and the CRC-64 of everything before it, version
  // included (8 bytes little-endian).
  base::Status WriteChecksum(uint16_t version);
  // The bytes written so far (a view, valid until the next write).
  std::string_view GetBuffer() const { return std::string_view(buf_.data(), pos_); }
  std::string Take() {
    buf_.resize(pos_);
    return std::move(buf_);
  }

  // ---- primitives ----
  base::Status writeLen(uint64_t n);
  base::Status writeLenUint64(uint64_t n);
  base::Status writeUint8(uint8_t v);
  base::Status writeUint16(uint16_t v) { return writeLE(v, 2); }
  base::Status writeUint32(uint32_t v) { return writeLE(v, 4); }
  base::Status writeUint64(uint64_t v) { return writeLE(v, 8); }
  base::Status writeUint16BE(uint16_t v) { return writeBE(v, 2); }
  base::Status writeUint32BE(uint32_t v) { return writeBE(v, 4); }
  base::Status writeUint64BE(uint64_t v) { return writeBE(v, 8); }
  base::Status write(std::string_view bytes);
  // Overwrites bytes already written (the stream writer's back-filled sizes).
  void patch(size_t at, std::string_view bytes);
  size_t pos() const { return pos_; }

  // Listpack elements (the stream writer): a string always in the 32-bit-length form, an
  // integer in the 16-, 32- or 64-bit form. Each returns the element's size in bytes.
  base::Result<size_t> writeListpackEntry(std::string_view text);
  base::Result<size_t> writeListpackIntEntry(int64_t v);

 private:
  base::Status room(size_t k);
  base::Status writeLE(uint64_t v, int n);
  base::Status writeBE(uint64_t v, int n);

  std::string buf_;
  size_t pos_ = 0;
  size_t limit_;
};

}  // namespace kv::rdb
