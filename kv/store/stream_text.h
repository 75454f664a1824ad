// Small text helpers of the stream kind: concatenation of strings and numbers, and splitting
// at one separator. Header-only and stateless.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv::store::streamtext {

// A part's length, at most (an integer's longest decimal form).
inline size_t partSize(std::string_view s) { return s.size(); }
template <typename T>
requires std::is_integral_v<T> size_t partSize(T) { return 20; }

inline void append(std::string& out, std::string_view s) { out.append(s); }
template <typename T>
requires std::is_integral_v<T>
void append(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// Room for all the parts is taken once: the stream's stored texts (a meta head is four parts,
// over 100 bytes) are built on every write.
template <typename... A>
std::string Cat(const A&... parts) {
  std::string out;
  out.reserve((partSize(parts) + ... + size_t{0}));
  (append(out, parts), ...);
  return out;
}

inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// A signed decimal 64-bit integer, the whole text; false otherwise.
inline bool ParseI64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') return false;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

}  // namespace kv::store::streamtext
