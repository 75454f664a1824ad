/*
 * Converts 16-byte identifiers to and from their dashed text form and draws new random ones.
 * Printing and parsing share one table of digit positions, so the two layouts cannot drift apart.
 */
#include "kv/shared/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv::shared::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Where the two digits of each byte start in the text, stepping over the dashes: byte 3 is at 6,
// byte 4 at 9.
constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UUID::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  // This short form does not parse back, as FromString accepts 36 characters only.
  if (IsNil()) return "0";
  std::string out(36, '-');
  for (int i = 0; i < 16; ++i) {
    out[kOffsets[i]] = kHex[bytes_[i] >> 4];
    out[kOffsets[i] + 1] = kHex[bytes_[i] & 0x0F];
  }
  return out;
}

base::Result<UUID> FromString(std::string_view text) {
  static const base::Error invalid{std::string(kErrInvalidFormat)};
  // The length is tested first, which keeps the indexing here and in the loop within the text.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return invalid;
  }
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 16; ++i) {
    const int hi = HexValue(text[kOffsets[i]]);
    const int lo = HexValue(text[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return invalid;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(bytes);
}

UUID NewUuid() {
  // The kernel's random source: the library generator keeps a state per thread, which a
  // connection thread still ending as the process exits leaves behind unfreed.
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  // One call may deliver fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until all 16 are filled.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "uuid: the secure random source failed\n");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // The high digit of byte 6 becomes the version, so 0xFF turns into 0x4F. In byte 8 the top two
  // bits become 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

std::string NewUuidString() { return NewUuid().String(); }

}  // namespace kv::shared::uuid
