/*
 * Prints byte counts with a unit, rounds them down to a multiple and parses them from text with an
 * optional KB, MB or GB suffix. Parsing is strict about digits and overflow, and assigns the size
 * only once the whole text is accepted, so a failed Set leaves the old value.
 */
#include "service/util/bytes/size.h"

#include <fmt/format.h>

#include <cstdlib>

namespace zolvex::util::bytes {

namespace {

// The text in double quotes with Go-style escapes, as the integer parser's errors show it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control characters become hex escapes, a newline "\x0a"; bytes from 0x80 up pass through
      // unchanged.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

base::Error ParseError(std::string_view text, std::string_view why) {
  return base::Error(fmt::format("strconv.ParseUint: parsing {}: {}", Quote(text), why));
}

}  // namespace

Size Size::Truncate(Size unit) const {
  if (unit.bytes_ == 0) {
    // A programming error: there is no multiple of nothing.
    std::fprintf(stderr, "panic: Size.Truncate with a unit of 0\n");
    std::abort();
  }
  // Integer division drops the remainder: 2500 with a unit of 1000 gives 2000.
  return Size(bytes_ / unit.bytes_ * unit.bytes_);
}

std::string Size::String() const {
  // The comparisons are strict, so a size of exactly one unit is printed in the next smaller one.
  if (bytes_ > kGB) return fmt::format("{:.3f}GB", GigaBytes());
  if (bytes_ > kMB) return fmt::format("{:.3f}MB", MegaBytes());
  if (bytes_ > kKB) return fmt::format("{:.3f}KB", KiloBytes());
  return fmt::format("{:.3f}B", static_cast<double>(bytes_));
}

base::Status Size::Set(std::string_view text) {
  if (text.empty()) {
    bytes_ = 0;
    return base::Ok();
  }
  uint64_t multiplier = 1;
  std::string_view digits = text;
  // A suffix needs at least one character before it; "KB" alone is parsed as digits and refused.
  if (text.size() > 2) {
    char a = static_cast<char>(std::toupper(static_cast<unsigned char>(text[text.size() - 2])));
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(text[text.size() - 1])));
    if (b == 'B') {
      if (a == 'K') multiplier = kKB;
      if (a == 'M') multiplier = kMB;
      if (a == 'G') multiplier = kGB;
    }
    // A multiplier still at 1 means no known suffix, so "10B" keeps its 'B' and fails as a syntax
    // error.
    if (multiplier != 1) digits.remove_suffix(2);
  }
  if (digits.empty()) return ParseError(digits, "invalid syntax");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError(digits, "invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // at 1844674407370955161 a further 5 just fits, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return ParseError(digits, "value out of range");
    v = v * 10 + d;
  }
  // The digits may fit while the scaled size does not; this error quotes the whole text, suffix
  // included.
  if (v > UINT64_MAX / multiplier) return ParseError(text, "value out of range");
  bytes_ = v * multiplier;
  return base::Ok();
}

}  // namespace zolvex::util::bytes
