/*
 * Turns duration texts into nanoseconds. ParseDuration handles whole day counts itself and passes
 * other texts to ParseStandardDuration, which eats the text from the front, one number and unit at
 * a time, and adds the parts up. The sum is kept unsigned and the sign is applied at the end.
 * Errors from the standard parser quote the whole text, sign included.
 */
#include "service/util/datetime/duration.h"

#include <cstdint>
#include <string>

namespace zolvex::util::datetime {
namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

base::Error Invalid(std::string_view orig) {
  return base::Error("time: invalid duration " + Quote(orig));
}

// 0 stands for an unknown unit, which the caller must check before dividing by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseStandardDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  // One more than INT64_MAX: the magnitude of INT64_MIN has to be representable until the sign is
  // applied, and a positive result of this size is refused at the end.
  const uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (kLimit - 1) / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Digits that no longer fit are skipped, not refused: they are below the precision kept,
        // and k must still run past them to reach the unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return Invalid(orig);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return base::Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return base::Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, so this adds 5 * (1000000000 / 10) =
      // 500000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  if (neg) {
    return std::chrono::nanoseconds(d == kLimit ? INT64_MIN : -static_cast<int64_t>(d));
  }
  if (d > kLimit - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // A lone "d", "-3d" and "1.5d" do not count as days; they go to the standard parser, which
  // refuses them.
  if (text.size() >= 2 && text.back() == 'd') {
    std::string_view digits = text.substr(0, text.size() - 1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      // A day count beyond what 64-bit nanoseconds hold is refused.
      constexpr int64_t kMaxDays = INT64_MAX / (int64_t{86400} * 1000000000);
      int64_t n = 0;
      for (char c : digits) {
        // Keeps n * 10 + 9 within int64_t, so the next step cannot overflow whatever the digit is.
        if (n > (INT64_MAX - 9) / 10) {
          return base::Error("strconv.Atoi: parsing " + Quote(digits) + ": value out of range");
        }
        n = n * 10 + (c - '0');
      }
      if (n > kMaxDays) return Invalid(text);
      return std::chrono::nanoseconds(n * 86400 * 1000000000LL);
    }
  }
  return ParseStandardDuration(text);
}

}  // namespace zolvex::util::datetime
