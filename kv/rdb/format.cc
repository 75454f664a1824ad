#include "kv/rdb/format.h"

#include <liblzf/lzf.h>

#include <array>
#include <string>

namespace kv::rdb {

namespace {

constexpr uint64_t kPoly = 0xad93d23594c935a9ULL;

uint64_t reverse64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Built bit by bit from the polynomial in its normal form, each entry reflected: the table of
// the reflected algorithm without writing the reflected polynomial down.
std::array<uint64_t, 256> buildTable() {
  std::array<uint64_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint64_t reg = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Branch-free on purpose: g++ 12 at -O2 miscompiles the form that compares the input bit
      // and the top bit as bools.
      uint64_t mix = ((i >> bit) ^ (reg >> 63)) & 1;
      reg = (reg << 1) ^ (kPoly & (0 - mix));
    }
    t[i] = reverse64(reg);
  }
  return t;
}

const std::array<uint64_t, 256>& table() {
  static const std::array<uint64_t, 256> t = buildTable();
  return t;
}

}  // namespace

base::Error VersionNotSupported(unsigned version) {
  return base::Error("RDB version " + std::to_string(version) + " is not supported by Nelvora");
}

base::Error UnknownObjectType(unsigned type) {
  return base::Error("unknown RDB object type " + std::to_string(type));
}

base::Error UnexpectedFunctionOpcode(unsigned opcode) {
  return base::Error("unexpected opcode " + std::to_string(opcode) + " in function payload");
}

uint64_t GetCRC(uint64_t crc, std::string_view data) {
  const auto& t = table();
  for (unsigned char b : data) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

base::Status VerifyValueChecksum(std::string_view payload) {
  size_t n = payload.size();
  if (n < kTrailerLen) return base::Error(std::string(kErrUnexpectedEOF));
  unsigned version = static_cast<uint8_t>(payload[n - 10]) |
                     (static_cast<unsigned>(static_cast<uint8_t>(payload[n - 9])) << 8);
  if (version > kMaxVersion) return VersionNotSupported(version);
  uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | static_cast<uint8_t>(payload[n - 8 + i]);
  if (stored != GetCRC(0, payload.substr(0, n - 8))) {
    return base::Error(std::string(kErrInvalidCRC));
  }
  return base::Ok();
}

base::Result<std::string> DecompressLZF(std::string_view compressed, size_t expected) {
  // liblzf reports failure as 0 bytes, so an empty result is decided here: only an empty input
  // expands to nothing (any control byte adds at least one byte).
  if (expected == 0) {
    if (compressed.empty()) return std::string();
    return base::Error(std::string(kErrCorruptCompressed));
  }
  // No LZF block expands more than 88 times (a 3-byte reference yields 264 bytes): a larger
  // claim is refused before its buffer is allocated.
  if (compressed.size() > 0xFFFFFFFFu || expected > 0xFFFFFFFFu ||
      expected / 88 > compressed.size()) {
    return base::Error(std::string(kErrCorruptCompressed));
  }
  std::string out(expected, '\0');
  unsigned n = lzf_decompress(compressed.data(), static_cast<unsigned>(compressed.size()),
                              out.data(), static_cast<unsigned>(expected));
  if (n != expected) return base::Error(std::string(kErrCorruptCompressed));
  return out;
}

}  // namespace kv::rdb
