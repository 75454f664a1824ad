// MemoryBuffer is the byte source of the value reader: a position over bytes the caller keeps
// alive. Get hands out views of those bytes, never copies, and a failed Get never moves the
// position. View makes a second, independent source over the same bytes (the stream reader's
// second pass). Not thread-safe; cheap to copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/format.h"

namespace kv::rdb {

class MemoryBuffer {
 public:
  explicit MemoryBuffer(std::string_view bytes) : buf_(bytes) {}

  // The next n bytes. "EOF" when nothing is left, "unexpected EOF" when too little is.
  base::Result<std::string_view> Get(size_t n) {
    size_t left = buf_.size() - pos_;
    if (n > left) {
      return base::Error(std::string(left == 0 ? kErrEOF : kErrUnexpectedEOF));
    }
    std::string_view v = buf_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  size_t Pos() const { return pos_; }
  size_t Remaining() const { return buf_.size() - pos_; }
  // A source over the same bytes starting at an absolute position.
  MemoryBuffer View(size_t pos) const {
    MemoryBuffer b(buf_);
    b.pos_ = pos <= buf_.size() ? pos : buf_.size();
    return b;
  }

 private:
  std::string_view buf_;
  size_t pos_ = 0;
};

}  // namespace kv::rdb
