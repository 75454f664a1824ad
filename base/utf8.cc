/*
 * Converts between UTF-8 bytes and code points with bit arithmetic, keeping no state between
 * calls. IsValidUtf8 steps through a text by the lengths DecodeUtf8 returns, so both apply the
 * same rules. ReadUnicodeEscape gets UTF-16 units from Hex4 and joins a surrogate pair into one
 * code point. Malformed bytes make decoding fail, while encoding and escape reading substitute
 * U+FFFD for a lone surrogate.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  if (i >= s.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which would otherwise read p[k] past the end of a cut-off sequence.
  if (n > left) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    // E2 82 AC starts with v = 0x2, then gives 0x82 and finally 0x20AC.
    v = (v << 6) | (p[k] & 0x3F);
  }
  // The smallest code point each length may carry: anything below is an overlong form.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below kMin[2], and is refused; *cp is still unwritten here.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII eight bytes at a time: most text is.
    while (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy because the address may be unaligned for a uint64_t; the mask is the same for every
      // byte, so byte order does not matter.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    // A short text, or the tail of a long one, byte by byte while it is ASCII: most texts
    // checked (header names and values, ids) are a few ASCII bytes.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so it takes the three-byte branch: EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

UnicodeEscape Hex4(std::string_view s, size_t pos, char32_t* v) {
  // Length is tested before the digits, so a short "zz" is kTruncated, not kBadHex.
  if (pos + 4 > s.size()) return UnicodeEscape::kTruncated;
  char32_t x = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[pos + k];
    int h;
    if (c >= '0' && c <= '9') {
      h = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      h = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      h = c - 'A' + 10;
    } else {
      return UnicodeEscape::kBadHex;
    }
    x = x * 16 + static_cast<char32_t>(h);
  }
  *v = x;
  return UnicodeEscape::kOk;
}

}  // namespace

UnicodeEscape ReadUnicodeEscape(std::string_view s, size_t& pos, char32_t* cp) {
  char32_t v;
  if (const UnicodeEscape e = Hex4(s, pos, &v); e != UnicodeEscape::kOk) return e;
  size_t next = pos + 4;
  if (v >= 0xD800 && v <= 0xDBFF) {
    char32_t lo;
    // Hex4 succeeded, so next is at most s.size() and substr cannot throw; at the end it yields an
    // empty view.
    if (s.substr(next, 2) == "\\u" && Hex4(s, next + 2, &lo) == UnicodeEscape::kOk &&
        lo >= 0xDC00 && lo <= 0xDFFF) {
      // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
      next += 6;
    } else {
      v = 0xFFFD;
    }
  } else if (v >= 0xDC00 && v <= 0xDFFF) {
    v = 0xFFFD;
  }
  pos = next;
  *cp = v;
  return UnicodeEscape::kOk;
}

}  // namespace base
