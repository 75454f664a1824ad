#include "service/util/utf8/utf8.h"

namespace zolvex::util::utf8 {

size_t ValidPrefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= s.size()) {
      unsigned long long w = 0;
      for (int k = 0; k < 8; ++k)
        w |= static_cast<unsigned long long>(static_cast<unsigned char>(s[i + k]));
      if (w & 0x80) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t len = ValidPrefix(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = ValidPrefix(s.substr(i));
    if (len == 0) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
      ++i;
      continue;
    }
    in_invalid = false;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace zolvex::util::utf8
