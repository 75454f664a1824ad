/*
 * Converts text to doubles and doubles to text. ParseNumber trims the text, tries ParseInteger and
 * then ParseFloat, so a text that both could read takes the integer meaning; ParseIntegerForm
 * stops after the first of these. The two forms treat underscores apart: ReadIntDigits skips them
 * while it sums, while StripUnderscores first makes a copy without them. In the other direction
 * AppendNumber prints whole values in the int64 range as integers and lays out the rest from the
 * digits and exponent of ShortestDigits. No state is kept between calls.
 */
#include "lua/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lua/value.h"

namespace lua {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base used here, so callers reject a non-digit with the same "d >= base" test
  // that rejects a digit too large for the base.
  return 99;
}

// Reads digits of `base` with single underscores between digits (and one allowed right
// after a prefix when `after_prefix`). Returns false on a syntax fault.
bool ReadIntDigits(std::string_view s, int base, bool after_prefix, unsigned __int128* out) {
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  bool prev_digit = after_prefix;  // an underscore may follow the prefix
  bool any = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      // Clearing prev_digit below makes a second underscore in a row fail here, and the size test
      // refuses one at the end: "1_000" passes, "1__0" and "1_" do not.
      if (!prev_digit || i + 1 >= s.size()) return false;
      prev_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return false;
    v = v * base + d;
    // Saturates at 2^64 so that a long digit string cannot wrap the 128-bit sum back into range.
    // Once there, the next digit gives at least 2^65 and is clamped again, so ParseInteger's limit
    // check still refuses the value.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    prev_digit = true;
    any = true;
  }
  if (!any) return false;
  *out = v;
  return true;
}

std::optional<double> ParseInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool prefix = false;
  // A prefix needs at least one character after it. A bare "0x" drops to the leading-zero branch,
  // where "x" is no octal digit and the parse fails.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, prefix = true;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, prefix = true;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, prefix = true;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    // A leading zero means octal: "010" leaves "10" and gives 8. "08" fails here because 8 is not
    // an octal digit, and ParseNumber then reads it as the decimal 8.
    base = 8;
    s.remove_prefix(1);
    // The text was a lone "0"; without this return the empty rest would count as a syntax fault.
    // "-0" keeps its sign.
    if (s.empty()) return neg ? -0.0 : 0.0;
    prefix = true;  // "0_7" is allowed like a prefix
  }
  unsigned __int128 v;
  if (!ReadIntDigits(s, base, prefix, &v)) return std::nullopt;
  // The negative side reaches one further, as in two's complement: 9223372036854775808 is accepted
  // with a minus sign and refused without one.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return std::nullopt;
  if (neg) {
    if (v == 0) return -0.0;
    return -static_cast<double>(static_cast<uint64_t>(v));
  }
  return static_cast<double>(static_cast<uint64_t>(v));
}

// Only `a` is folded, so `b` has to be given in lower case.
bool EqualsFold(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c != b[i]) return false;
  }
  return true;
}

// Removes single underscores that stand between two digits (of the given class); returns
// false when an underscore stands elsewhere.
bool StripUnderscores(std::string_view s, bool hex, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      auto is_digit = [&](char d) { return hex ? DigitValue(d) < 16 : (d >= '0' && d <= '9'); };
      // In hex text the underscore may also follow the "x", so "0x_1p4" becomes "0x1p4".
      bool prev_ok = i > 0 && (is_digit(s[i - 1]) || (hex && (s[i - 1] == 'x' || s[i - 1] == 'X')));
      if (!prev_ok || i + 1 >= s.size() || !is_digit(s[i + 1])) return false;
      continue;
    }
    out->push_back(c);
  }
  return true;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false, has_sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    has_sign = true;
    body.remove_prefix(1);
  }
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsFold(body, "nan")) {
    if (has_sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string clean;
  // The sign is already off, so `clean` starts at the first digit or point. This matters below,
  // since std::from_chars takes no leading "+".
  if (!StripUnderscores(body, hex, &clean)) return std::nullopt;
  if (hex) {
    size_t i = 2;
    double mant = 0;
    int digits = 0, exp_adj = 0;
    bool dot = false;
    for (; i < clean.size(); i++) {
      char c = clean[i];
      if (c == '.') {
        if (dot) return std::nullopt;
        dot = true;
        continue;
      }
      int d = DigitValue(c);
      if (d >= 16) break;
      mant = mant * 16 + d;
      digits++;
      // The point is ignored while summing and paid back in the exponent, 4 bits for each fraction
      // digit. "0x1.8p1" sums to 24 with exp_adj -4, and 24 * 2^(1-4) is 3.
      if (dot) exp_adj -= 4;
    }
    // The "p" exponent is mandatory, so "0x1.8" alone is not a number.
    if (digits == 0 || i >= clean.size() || (clean[i] != 'p' && clean[i] != 'P'))
      return std::nullopt;
    i++;
    bool eneg = false;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) eneg = clean[i++] == '-';
    if (i >= clean.size()) return std::nullopt;
    long e = 0;
    for (; i < clean.size(); i++) {
      if (clean[i] < '0' || clean[i] > '9') return std::nullopt;
      // Further digits are checked but no longer added once e reaches 100000, which keeps it below
      // a million and clear of overflow.
      if (e < 100000) e = e * 10 + (clean[i] - '0');
    }
    double v = std::ldexp(mant, static_cast<int>((eneg ? -e : e) + exp_adj));
    if (std::isinf(v)) return std::nullopt;
    return neg ? -v : v;
  }
  // decimal syntax check
  size_t i = 0;
  int digits = 0;
  bool dot = false;
  for (; i < clean.size(); i++) {
    char c = clean[i];
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digits++;
    } else {
      break;
    }
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < clean.size()) {
    if (clean[i] != 'e' && clean[i] != 'E') return std::nullopt;
    i++;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) i++;
    size_t start = i;
    for (; i < clean.size(); i++) {
      if (clean[i] < '0' || clean[i] > '9') return std::nullopt;
    }
    if (i == start) return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too: tell the two apart.
    char* end = nullptr;
    // An overflow such as "1e400" comes back infinite and is refused, while an underflow such as
    // "1e-400" is accepted as the tiny value or zero that strtod returns.
    double w = std::strtod(clean.c_str(), &end);
    if (std::isinf(w)) return std::nullopt;
    v = w;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  if (std::isinf(v)) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // This tests whether a value is present, not whether it is nonzero, so a parsed 0 is returned as
  // well.
  if (auto v = ParseInteger(text)) return v;
  return ParseFloat(text);
}

std::optional<double> ParseIntegerForm(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return ParseInteger(text);
}

void ShortestDigits(double x, std::string* digits, int* exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits->clear();
  for (size_t i = 0; i < e; i++) {
    if (s[i] != '.') digits->push_back(s[i]);
  }
  int ev = 0;
  // from_chars accepts a minus sign but not a plus, so the "+" is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ev);
  *exp10 = ev;
}

int64_t TruncToInt64(double x) {
  // 2^63 is excluded because it does not fit int64, and the cast is undefined outside the range.
  // The negated test also catches NaN, for which both comparisons are false.
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

void AppendNumber(std::string* out, double x) {
  int64_t i = TruncToInt64(x);
  // Whole values in range end here, and -0.0 prints as "0" because it compares equal to 0. The
  // INT64_MIN given for out-of-range input and NaN differs from x, so those go on below.
  if (static_cast<double>(i) == x) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out->append(buf, r.ptr);
    return;
  }
  if (std::isnan(x)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out->append(x > 0 ? "+Inf" : "-Inf");
    return;
  }
  std::string d;
  int e;
  ShortestDigits(x, &d, &e);
  if (x < 0) out->push_back('-');
  // Exponents from -4 to 5 print in plain form: 0.0001 stays "0.0001", while 0.00001 becomes
  // "1e-05" and 1234567.5 becomes "1.2345675e+06".
  if (e < -4 || e >= 6) {
    out->push_back(d[0]);
    if (d.size() > 1) {
      out->push_back('.');
      out->append(d, 1, std::string::npos);
    }
    out->push_back('e');
    out->push_back(e < 0 ? '-' : '+');
    int ae = e < 0 ? -e : e;
    // The exponent has at least two digits.
    if (ae < 10) out->push_back('0');
    out->append(std::to_string(ae));
  } else if (e < 0) {
    out->append("0.");
    // For 0.00123 the digits are "123" and e is -3, so two zeros follow the point.
    out->append(static_cast<size_t>(-e - 1), '0');
    out->append(d);
  } else {
    if (static_cast<int>(d.size()) <= e + 1) {
      out->append(d);
      out->append(static_cast<size_t>(e + 1 - d.size()), '0');
    } else {
      // For 123.45 the digits are "12345" and e is 2, so the first three go before the point.
      out->append(d, 0, e + 1);
      out->push_back('.');
      out->append(d, e + 1, std::string::npos);
    }
  }
}

std::string NumberToString(double x) {
  std::string s;
  AppendNumber(&s, x);
  return s;
}

}  // namespace lua
