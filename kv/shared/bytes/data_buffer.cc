/*
 * Encodes and decodes strings behind a 4-byte big-endian length. Reads advance off_ over buf_, and
 * a failed read also consumes what was left, so a caller cannot retry it.
 */
#include "kv/shared/bytes/data_buffer.h"

namespace kv::shared::bytes {

const base::Error& ErrEOF() {
  static const base::Error e("EOF");
  return e;
}
const base::Error& ErrUnexpectedEOF() {
  static const base::Error e("unexpected EOF");
  return e;
}

void DataBuffer::WriteStringWithLen(std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  buf_.append(len, 4);
  buf_.append(text);
}

base::Result<std::string> DataBuffer::ReadStringWithLen() {
  if (Len() < 4) {
    off_ = buf_.size();
    EmptyIfDrained();
    return ErrUnexpectedEOF();
  }
  // Unsigned bytes keep values from 128 up from being sign-extended; 0, 0, 1, 44 gives 300.
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + off_);
  const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  off_ += 4;
  if (Len() == 0) {
    EmptyIfDrained();
    // An empty string at the very end is a valid value, not the end of the data.
    if (n == 0) return std::string();
    return ErrEOF();
  }
  if (Len() < n) {
    off_ = buf_.size();
    EmptyIfDrained();
    return ErrUnexpectedEOF();
  }
  std::string out = buf_.substr(off_, n);
  // A fully read buffer is not cleared here; the next read finds fewer than 4 bytes and clears it.
  off_ += n;
  return out;
}

}  // namespace kv::shared::bytes
