/*
 * Appends encoded values to a buffer whose size is its room, while pos_ marks how much of it is
 * written. Each append passes through write, which asks room for space first, so the size limit is
 * enforced in one place. A refused write leaves pos_ unchanged, but a call made of several writes,
 * such as WriteString, may already have added its first part.
 */
#include "kv/rdb/writer.h"

#include <algorithm>
#include <cstring>

#include "kv/rdb/format.h"

namespace kv::rdb {

// The starting size is cut to the limit, so the buffer never exceeds it.
Writer::Writer(size_t initial, size_t limit)
    : buf_(std::min(initial, limit), '\0'), limit_(limit) {}

base::Status Writer::room(size_t k) {
  // An exact fit goes on to the growth step, which at the limit leaves the size as it is.
  if (pos_ + k < buf_.size()) return base::Ok();
  if (pos_ + k > limit_) return base::Error(std::string(kErrWriteLimit));
  // Doubling keeps repeated small writes cheap: with 1024 bytes, 1000 used and 100 wanted, the
  // buffer becomes 2048.
  buf_.resize(std::min(std::max(2 * buf_.size(), pos_ + k), limit_));
  return base::Ok();
}

base::Status Writer::write(std::string_view bytes) {
  ZV_RETURN_IF_ERROR(room(bytes.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
  return base::Ok();
}

// Leaves pos_ alone and checks no bounds: the range must lie within bytes already written.
void Writer::patch(size_t at, std::string_view bytes) {
  std::memcpy(buf_.data() + at, bytes.data(), bytes.size());
}

base::Status Writer::writeUint8(uint8_t v) {
  char c = static_cast<char>(v);
  return write(std::string_view(&c, 1));
}

base::Status Writer::writeLE(uint64_t v, int n) {
  // Room for 8 bytes, so n must not exceed 8.
  char b[8];
  for (int i = 0; i < n; ++i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  return write(std::string_view(b, static_cast<size_t>(n)));
}

base::Status Writer::writeBE(uint64_t v, int n) {
  char b[8];
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  return write(std::string_view(b, static_cast<size_t>(n)));
}

base::Status Writer::writeLen(uint64_t n) {
  if (n < 64) return writeUint8(static_cast<uint8_t>(n));
  // The two top bits mark the form and 14 bits hold the length: 300 becomes 0x412C, written as 41
  // 2C.
  if (n < 16384) return writeUint16BE(static_cast<uint16_t>(n | 0x4000));
  if (n <= 0xFFFFFFFFULL) {
    char b[5] = {static_cast<char>(0x80)};
    for (int i = 4; i >= 1; --i, n >>= 8) b[i] = static_cast<char>(n & 0xFF);
    return write(std::string_view(b, 5));
  }
  return writeLenUint64(n);
}

base::Status Writer::writeLenUint64(uint64_t n) {
  // Takes nine bytes even for a small n; writeLen picks it only above 32 bits.
  char b[9] = {static_cast<char>(0x81)};
  for (int i = 8; i >= 1; --i, n >>= 8) b[i] = static_cast<char>(n & 0xFF);
  return write(std::string_view(b, 9));
}

base::Status Writer::WriteString(std::string_view text) {
  ZV_RETURN_IF_ERROR(writeLen(text.size()));
  return write(text);
}

base::Status Writer::WriteLibrary(std::string_view code) {
  ZV_RETURN_IF_ERROR(writeUint8(kOpcodeFunction2));
  return WriteString(code);
}

base::Status Writer::WriteChecksum(uint16_t version) {
  ZV_RETURN_IF_ERROR(writeUint16(version));
  // Must follow the version, since the buffer is read at this point and the sum has to cover those
  // two bytes.
  return writeUint64(GetCRC(0, GetBuffer()));
}

base::Result<size_t> Writer::writeListpackEntry(std::string_view text) {
  ZV_RETURN_IF_ERROR(writeUint8(0xF0));
  ZV_RETURN_IF_ERROR(writeUint32(static_cast<uint32_t>(text.size())));
  ZV_RETURN_IF_ERROR(write(text));
  // The marker byte, four length bytes and the text; the back-length counts these but not itself.
  uint64_t s = text.size() + 5;
  char b[5];
  size_t n;
  if (s <= 127) {
    b[0] = static_cast<char>(s);
    n = 1;
  } else {
    // The back-length: the most significant 7-bit group first, every group after the first
    // with its top bit set.
    n = s < 16383 ? 2 : s < 2097151 ? 3 : s < 268435455 ? 4 : 5;
    // For 195 bytes of text s is 200, so n is 2 and the bytes are 01 C8; the element's size is
    // 202.
    for (size_t i = 0; i < n; ++i) {
      uint64_t group = (s >> (7 * (n - 1 - i)));
      b[i] = static_cast<char>(i == 0 ? (group & 0xFF) : ((group & 127) | 128));
    }
  }
  ZV_RETURN_IF_ERROR(write(std::string_view(b, n)));
  return static_cast<size_t>(s + n);
}

base::Result<size_t> Writer::writeListpackIntEntry(int64_t v) {
  // The smallest form that fits is used: 300 becomes F1 2C 01 03, where the last byte is the
  // back-length of the three before it.
  if (v >= -32768 && v <= 32767) {
    ZV_RETURN_IF_ERROR(writeUint8(0xF1));
    ZV_RETURN_IF_ERROR(writeUint16(static_cast<uint16_t>(v)));
    ZV_RETURN_IF_ERROR(writeUint8(3));
    return size_t{4};
  }
  if (v >= -2147483648LL && v <= 2147483647LL) {
    ZV_RETURN_IF_ERROR(writeUint8(0xF3));
    ZV_RETURN_IF_ERROR(writeUint32(static_cast<uint32_t>(v)));
    ZV_RETURN_IF_ERROR(writeUint8(5));
    return size_t{6};
  }
  ZV_RETURN_IF_ERROR(writeUint8(0xF4));
  ZV_RETURN_IF_ERROR(writeUint64(static_cast<uint64_t>(v)));
  ZV_RETURN_IF_ERROR(writeUint8(9));
  return size_t{10};
}

}  // namespace kv::rdb
