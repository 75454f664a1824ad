/*
 * Classifies and case-maps code points, and applies the lower-case mapping to UTF-8 text. ASCII is
 * answered by arithmetic, while other code points go through a binary search in constant tables.
 * ToLowerUtf8 copies ASCII bytes directly and sends the rest through decoding, mapping and
 * encoding.
 */
#include "kv/shared/unicode/unicode.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace kv::unicode {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CaseMapping {
  char32_t from;
  char32_t to;
};

#include "kv/shared/unicode/unicode_tables.inc"

// The table must be sorted by `from`, or the binary search misses entries.
char32_t MapCase(const CaseMapping* begin, const CaseMapping* end, char32_t cp) {
  const CaseMapping* it =
      std::lower_bound(begin, end, cp, [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return it != end && it->from == cp ? it->to : cp;
}

}  // namespace

bool IsAlphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  const CodeRange* end = std::end(kAlnumRanges);
  // Finds the first range starting after cp, then steps back to the only one that can hold it.
  // With ranges 10-20 and 30-40, 25 steps back to 10-20 and fails the last comparison. The ranges
  // must be sorted and must not overlap.
  const CodeRange* it =
      std::upper_bound(std::begin(kAlnumRanges), end, cp,
                       [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(kAlnumRanges)) return false;
  --it;
  return cp <= it->last;
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return MapCase(std::begin(kLowerMap), std::end(kLowerMap), cp);
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return MapCase(std::begin(kUpperMap), std::end(kUpperMap), cp);
}

// The caller must keep pos below s.size(), since the first byte is read unchecked.
char32_t DecodeUtf8(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The payload of a continuation byte, or -1 when the text ends or the byte is of another kind.
  auto cont = [&](size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int n = 0;
  char32_t cp = 0;
  // The lead byte gives the number of continuation bytes and the top bits: C3 84 starts with 3,
  // then 3 * 64 + 4 is 0xC4.
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i <= n; ++i) {
    const int c = cont(i);
    if (c < 0) {
      // Skips only the lead byte, so a valid character right after a broken sequence is still
      // read.
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  pos += n + 1;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) { base::AppendUtf8(out, cp); }

std::string ToLowerUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    AppendUtf8(out, ToLower(DecodeUtf8(text, pos)));
  }
  return out;
}

}  // namespace kv::unicode
