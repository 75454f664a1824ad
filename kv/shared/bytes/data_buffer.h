// DataBuffer is a growable byte buffer with a read position, and the codec of length-prefixed
// strings (a 4-byte big-endian length, then the bytes) that search documents and function
// libraries are serialised with. Writes append; reads consume; a read that finds nothing left
// empties the buffer. Belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::bytes {

// The end of the data, and data that ends in the middle of a value.
const base::Error& ErrEOF();
const base::Error& ErrUnexpectedEOF();

class DataBuffer {
 public:
  DataBuffer() = default;
  explicit DataBuffer(std::string data) : buf_(std::move(data)) {}

  void Write(std::string_view bytes) { buf_.append(bytes); }
  // Appends the low 32 bits of the length, big-endian, then the bytes.
  void WriteStringWithLen(std::string_view text);
  base::Result<std::string> ReadStringWithLen();

  // The unread bytes.
  std::string_view Bytes() const { return std::string_view(buf_).substr(off_); }
  size_t Len() const { return buf_.size() - off_; }

 private:
  void EmptyIfDrained() {
    if (off_ >= buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
  }
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace kv::shared::bytes
