#include "kv/store/number_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kv::store {

namespace {

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool EqualsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// Copies the digits of s starting at *i into out while the digits are of the given kind,
// allowing one "_" between two digits (or right after a prefix when `after_prefix`). Returns the
// number of digits copied, or -1 for a misplaced "_".
int CopyDigits(std::string_view s, size_t* i, bool hex, bool after_prefix, char** out) {
  int digits = 0;
  bool prev_digit = after_prefix;
  while (*i < s.size()) {
    char c = s[*i];
    if (hex ? IsHex(c) : IsDec(c)) {
      *(*out)++ = c;
      ++digits;
      prev_digit = true;
      ++*i;
    } else if (c == '_') {
      if (!prev_digit || *i + 1 >= s.size() || !(hex ? IsHex(s[*i + 1]) : IsDec(s[*i + 1]))) {
        return -1;
      }
      prev_digit = false;
      ++*i;
    } else {
      break;
    }
  }
  return digits;
}

// Checks the syntax of a finite float text and writes its underscore-free form to out (room
// for s.size() + 1 bytes). False when the text is not float text.
bool CleanFloat(std::string_view s, char* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) *out++ = s[i++];
  bool hex = s.size() - i >= 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x';
  if (hex) {
    *out++ = '0';
    *out++ = 'x';
    i += 2;
  }
  int digits = CopyDigits(s, &i, hex, hex, &out);
  if (digits < 0) return false;
  if (i < s.size() && s[i] == '.') {
    *out++ = '.';
    ++i;
    int frac = CopyDigits(s, &i, hex, false, &out);
    if (frac < 0) return false;
    digits += frac;
  }
  if (digits == 0) return false;
  bool has_exp = i < s.size() && (hex ? (s[i] | 0x20) == 'p' : (s[i] | 0x20) == 'e');
  if (hex && !has_exp) return false;
  if (has_exp) {
    *out++ = s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) *out++ = s[i++];
    if (CopyDigits(s, &i, false, false, &out) <= 0) return false;
  }
  if (i != s.size()) return false;
  *out = '\0';
  return true;
}

}  // namespace

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  if (p != end && *p == '+') ++p;
  if (p == end || !(IsDec(*p) || (*p == '-' && p == text.data()))) return std::nullopt;
  int64_t v = 0;
  auto [q, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || q != end) return std::nullopt;
  return v;
}

std::optional<double> ParseFloatText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualsFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  char small[128];
  std::string large;
  char* buf = small;
  if (text.size() + 1 > sizeof small) {
    large.resize(text.size() + 1);
    buf = large.data();
  }
  if (!CleanFloat(text, buf)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf, &end);
  if (end == buf || *end != '\0') return std::nullopt;
  // Overflow is refused; underflow keeps the rounded (possibly zero) value.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatFloatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.17g", value);
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatDecimalInt(int64_t value) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, p);
}

}  // namespace kv::store
