// Size is a count of bytes with a unit text: the type of the byte limits in the configuration
// records (request size, bandwidth, memory thresholds, script limits, disk threshold).
// Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::bytes {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;
inline constexpr uint64_t kGiB = 1024 * kMiB;

class Size {
 public:
  constexpr Size(uint64_t bytes = 0) : bytes_(bytes) {}  // NOLINT: a count converts freely

  constexpr uint64_t Bytes() const { return bytes_; }
  // Rounded down to a multiple of a non-zero unit.
  constexpr uint64_t Truncate(uint64_t unit) const { return bytes_ / unit * unit; }
  double KiloBytes() const { return static_cast<double>(bytes_) / kKiB; }
  double MegaBytes() const { return static_cast<double>(bytes_) / kMiB; }
  double GigaBytes() const { return static_cast<double>(bytes_) / kGiB; }
  // Three decimals and a unit: "0.000B", "1024.000B", "1.001KB", "1.500MB", "1.000GB".
  std::string String() const;
  // "10", "10kb", "10MB", "1GB" (unit letters in any case); "" gives 0. On error the value is
  // unchanged.
  base::Status Set(std::string_view text);

  friend constexpr bool operator==(Size a, Size b) { return a.bytes_ == b.bytes_; }

 private:
  uint64_t bytes_;
};

}  // namespace kv::shared::bytes
