/*
 * Validates UTF-8 in one forward pass and reports the first fault with its byte index. `i` stays
 * at the start of the current sequence until all of it has been checked, so messages give the
 * sequence's start, not the offending byte.
 */
#include "kv/search/engine/util.h"

#include "kv/search/engine/error.h"

namespace search {

std::optional<std::string> Utf8Fault(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto invalid = [&](size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
           std::to_string(i);
  };
  auto incomplete = [&] {
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  };
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    // The second byte's allowed range depends on the first.
    if (i + 1 >= n) return incomplete();
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // k bytes were good so far: E2 82 41 reports 2 bytes, while E2 82 at the end of the text is
      // incomplete.
      if (!cont(i + k)) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view ReadUtf8(const uint8_t* p, uint32_t len) {
  std::string_view s = Bytes(p, len);
  if (auto fault = Utf8Fault(s)) throw SearchError(SearchError::Kind::kInvalidUtf8, *fault);
  // A view of the caller's memory, which must outlive it.
  return s;
}

}  // namespace search
