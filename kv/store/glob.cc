#include "kv/store/glob.h"

#include <string>

namespace kv::store {

namespace {
bool Match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == '[') {
        size_t j = pi + 1;
        bool neg = j < p.size() && p[j] == '^';
        if (neg) ++j;
        bool hit = false;
        while (j < p.size() && p[j] != ']') {
          if (p[j] == '\\' && j + 1 < p.size()) {
            hit |= p[j + 1] == s[si];
            j += 2;
          } else if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            char lo = p[j], hi = p[j + 2];
            if (lo > hi) std::swap(lo, hi);
            hit |= s[si] >= lo && s[si] <= hi;
            j += 3;
          } else {
            hit |= p[j] == s[si];
            ++j;
          }
        }
        if (j < p.size() && hit != neg) {
          pi = j + 1;
          ++si;
          continue;
        }
      } else {
        if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
        if (c == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}
}  // namespace

bool GlobMatch(std::string_view p, std::string_view s) { return Match(p, s); }

base::Result<std::function<bool(std::string_view)>> CompileGlob(std::string_view pattern) {
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      ++depth;
    } else if (pattern[i] == ']' && depth > 0) {
      --depth;
    }
  }
  if (depth != 0) return base::Error("invalid glob pattern");
  if (pattern.empty() || pattern == "*") {
    return std::function<bool(std::string_view)>([](std::string_view) { return true; });
  }
  std::string p(pattern);
  return std::function<bool(std::string_view)>([p](std::string_view s) { return Match(p, s); });
}

}  // namespace kv::store
