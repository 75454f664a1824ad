// Size is a count of bytes with a human-readable text form: String() prints the count in GB,
// MB or KB (units of 1024) once it is above one such unit, else in B, always with three
// decimals and no space ("512.000B", "1.500KB", "1024.000KB", "3.000GB"). Set() parses a
// decimal count with an optional KB, MB or GB suffix in any letter case ("10kb" = 10240); a
// unit "B" and blanks are refused. Set makes a Size usable as a command-line option value.
//
// TrimString and TrimSlice cut a text or a list to at most n elements (n < 0: unchanged).
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolvex::util::bytes {

class Size {
 public:
  static constexpr uint64_t kKB = 1024;
  static constexpr uint64_t kMB = 1024 * 1024;
  static constexpr uint64_t kGB = 1024 * 1024 * 1024;

  constexpr Size() = default;
  constexpr explicit Size(uint64_t bytes) : bytes_(bytes) {}

  constexpr uint64_t Bytes() const { return bytes_; }
  double KiloBytes() const { return static_cast<double>(bytes_) / kKB; }
  double MegaBytes() const { return static_cast<double>(bytes_) / kMB; }
  double GigaBytes() const { return static_cast<double>(bytes_) / kGB; }
  // The count rounded down to a whole multiple of `unit`. REQUIRES: unit is not 0 (panics).
  Size Truncate(Size unit) const;
  std::string String() const;
  // Parses `text` into this size; on failure returns the integer parser's error and leaves the
  // size unchanged. A count whose product with the unit passes 2^64 - 1 is refused as out of
  // range.
  base::Status Set(std::string_view text);

  friend constexpr bool operator==(Size a, Size b) { return a.bytes_ == b.bytes_; }
  friend constexpr auto operator<=>(Size a, Size b) { return a.bytes_ <=> b.bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// The first n bytes of `s` when it is longer; n < 0 leaves it unchanged, n = 0 gives "".
inline std::string_view TrimString(std::string_view s, int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) >= s.size()) return s;
  return s.substr(0, static_cast<size_t>(n));
}

template <typename T>
std::vector<T> TrimSlice(std::vector<T> v, int64_t n) {
  if (n >= 0 && static_cast<uint64_t>(n) < v.size()) v.resize(static_cast<size_t>(n));
  return v;
}

}  // namespace zolvex::util::bytes
