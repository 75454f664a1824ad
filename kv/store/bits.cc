/*
 * Works on bitmaps and bit fields held in byte strings, keeping nothing between calls but a
 * read-only lookup table. Count and Pos walk a range byte by byte and restrict the first and last
 * byte to the bits asked for. The field functions go through Get and Set one bit at a time, so
 * they share one bit order and need no alignment. Set does not grow the buffer, so a caller
 * extends it first, for instance with expandSlice. The overflow checks are plain arithmetic on a
 * value already read.
 */
#include "kv/store/bits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/escaping.h"

namespace kv::store::bits {

namespace {

// Built at compile time and indexed by a byte's value: entry 0xF0 holds 4.
constexpr std::array<uint8_t, 256> kPopCount = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i)));
  return t;
}();

// The cast matters where char is signed: 0x80 would otherwise widen to a negative number and spoil
// shifts and table lookups.
uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

}  // namespace

int64_t Count(std::string_view data, int64_t start, int64_t end) {
  const int64_t first = start / 8, last = end / 8;
  int64_t n = 0;
  for (int64_t i = first; i <= last; ++i) {
    unsigned b = byteAt(data, static_cast<size_t>(i));
    // Both masks apply when the range lies in one byte: bits 1 to 6 give 0x7F and 0xFE, together
    // 0x7E, which keeps six bits.
    if (i == first) b &= (1u << (8 - start % 8)) - 1;
    if (i == last) b &= (0xFFu << (7 - end % 8)) & 0xFFu;
    n += kPopCount[b];
  }
  return n;
}

// Searching for a 0 in FF F0 00 skips the first byte whole, then finds p = 4 in the second and
// returns 1 * 8 + 4 = 12.
int64_t Pos(std::string_view data, bool bit, int64_t start, int64_t end) {
  const int64_t first = start / 8, last = end / 8;
  for (int64_t i = first; i <= last; ++i) {
    const unsigned b = byteAt(data, static_cast<size_t>(i));
    // Whole bytes that cannot hold the bit are skipped without a per-bit walk.
    if ((bit && b == 0) || (!bit && b == 0xFF)) continue;
    const int from = i == first ? static_cast<int>(start % 8) : 0;
    const int to = i == last ? static_cast<int>(end % 8) : 7;
    for (int p = from; p <= to; ++p) {
      if (((b >> (7 - p)) & 1u) == static_cast<unsigned>(bit)) return i * 8 + p;
    }
  }
  return -1;
}

bool Get(std::string_view data, uint64_t pos) {
  const uint64_t byte = pos / 8;
  // Tested before the read, so a field reaching past the end reads zeros there.
  if (byte >= data.size()) return false;
  return (byteAt(data, byte) >> (7 - pos % 8)) & 1u;
}

void Set(std::string& data, uint64_t pos, int value) {
  const uint64_t byte = pos / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (7 - pos % 8));
  if (value) {
    data[byte] = static_cast<char>(static_cast<uint8_t>(data[byte]) | mask);
  } else {
    data[byte] = static_cast<char>(static_cast<uint8_t>(data[byte]) & ~mask);
  }
}

void Not(std::string& data) {
  for (char& c : data) c = static_cast<char>(~static_cast<uint8_t>(c));
}

void expandSlice(std::string& data, size_t n) {
  if (data.size() < n) data.resize(n, '\0');
}

std::string RunBitOp(std::string_view op, std::string_view a, std::string_view b) {
  uint8_t (*fn)(uint8_t, uint8_t) = nullptr;
  if (op == "AND") {
    fn = [](uint8_t x, uint8_t y) -> uint8_t { return x & y; };
  } else if (op == "OR") {
    fn = [](uint8_t x, uint8_t y) -> uint8_t { return x | y; };
  } else if (op == "XOR") {
    fn = [](uint8_t x, uint8_t y) -> uint8_t { return x ^ y; };
  } else if (op == "DIFF") {
    // The complement is computed as int, so it is cut back to a byte before the AND.
    fn = [](uint8_t x, uint8_t y) -> uint8_t { return x & static_cast<uint8_t>(~y); };
  } else if (op == "DIFF1") {
    fn = [](uint8_t x, uint8_t y) -> uint8_t { return static_cast<uint8_t>(~x) & y; };
  } else {
    std::fprintf(stderr, "invalid bit op: \"%s\"\n",
                 absl::CEscape(absl::string_view(op.data(), op.size())).c_str());
    std::abort();
  }
  const size_t n = std::max(a.size(), b.size());
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < a.size() ? byteAt(a, i) : 0;
    const uint8_t y = i < b.size() ? byteAt(b, i) : 0;
    out[i] = static_cast<char>(fn(x, y));
  }
  return out;
}

uint64_t GetUnsignedBitfield(std::string_view data, uint64_t offset, uint64_t bits) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < bits; ++i) v = (v << 1) | (Get(data, offset + i) ? 1u : 0u);
  return v;
}

int64_t GetSignedBitfield(std::string_view data, uint64_t offset, uint64_t bits) {
  uint64_t v = GetUnsignedBitfield(data, offset, bits);
  // Sign extension: the 4-bit field 1111 gets ones in all higher bits and becomes -1. A 64-bit
  // field is left out because shifting by 64 is undefined.
  if (bits < 64 && ((v >> (bits - 1)) & 1u)) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

void SetUnsignedBitfield(std::string& data, uint64_t offset, uint64_t bits, uint64_t value) {
  for (uint64_t i = 0; i < bits; ++i) {
    // Bits of the value above the field's width are dropped, which is how a negative number is
    // stored in two's complement.
    Set(data, offset + i, static_cast<int>((value >> (bits - 1 - i)) & 1u));
  }
}

void SetSignedBitfield(std::string& data, uint64_t offset, uint64_t bits, int64_t value) {
  SetUnsignedBitfield(data, offset, bits, static_cast<uint64_t>(value));
}

// With 8 bits, 250 + 10 exceeds the room of 5 and goes up: wrapping gives 260 & 255 = 4,
// saturating 255. For 5 - 6 the limit is -5, so it goes down, to 255 or 0. A value already above
// the maximum counts as up even with increment 0.
std::pair<uint64_t, bool> CheckUnsignedBitfieldOverflow(uint64_t value, int64_t increment,
                                                        uint64_t bits, int mode) {
  const uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const int64_t max_diff = static_cast<int64_t>(max - value);
  const int64_t neg_value = static_cast<int64_t>(uint64_t{0} - value);
  bool up = value > max || (increment > 0 && increment > max_diff);
  bool down = !up && increment < 0 && increment < neg_value;
  if (!up && !down) return {0, false};
  switch (mode) {
    case kWrap: {
      uint64_t r = value + static_cast<uint64_t>(increment);
      if (bits < 64) r &= max;
      return {r, true};
    }
    case kSat:
      return {up ? max : 0, true};
    default:
      return {0, true};
  }
}

std::pair<int64_t, bool> CheckSignedBitfieldOverflow(int64_t value, int64_t increment,
                                                     uint64_t bits, int mode) {
  const int64_t max =
      bits == 64 ? INT64_MAX : static_cast<int64_t>((uint64_t{1} << (bits - 1)) - 1);
  const int64_t min = -max - 1;
  // Subtracted as unsigned because signed overflow is undefined.
  const int64_t max_diff =
      static_cast<int64_t>(static_cast<uint64_t>(max) - static_cast<uint64_t>(value));
  const int64_t min_diff =
      static_cast<int64_t>(static_cast<uint64_t>(min) - static_cast<uint64_t>(value));
  // At 64 bits the room above a negative value may not fit in int64_t, so the increment is
  // compared only when value and increment have the same sign.
  bool up = value > max || (bits != 64 && increment > max_diff) ||
            (value >= 0 && increment > 0 && increment > max_diff);
  bool down = !up && (value < min || (bits != 64 && increment < min_diff) ||
                      (value < 0 && increment < 0 && increment < min_diff));
  if (!up && !down) return {0, false};
  switch (mode) {
    case kWrap: {
      uint64_t c = static_cast<uint64_t>(value) + static_cast<uint64_t>(increment);
      if (bits < 64) {
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        c &= mask;
        // Restores the sign after masking: in 8 bits 120 + 10 is 0x82, which becomes -126.
        if ((c >> (bits - 1)) & 1u) c |= ~mask;
      }
      return {static_cast<int64_t>(c), true};
    }
    case kSat:
      return {up ? max : min, true};
    default:
      return {0, true};
  }
}

}  // namespace kv::store::bits
