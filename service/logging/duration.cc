#include "service/logging/duration.h"

#include <cstdint>
#include <string>

namespace zolvex::logging {

namespace {

// Appends `v` / 10^digits with the fraction's trailing zeros (and a bare point) removed.
void AppendFixed(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f(digits, '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Work with the magnitude as unsigned so that the most negative value stays exact.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      AppendFixed(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / kSecond;
  uint64_t hours = secs / 3600;
  uint64_t mins = (secs / 60) % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out += 'h';
  }
  if (hours > 0 || mins > 0) {
    out += std::to_string(mins);
    out += 'm';
  }
  AppendFixed(out, (secs % 60) * kSecond + u % kSecond, 9);
  out += 's';
  return out;
}

}  // namespace zolvex::logging
