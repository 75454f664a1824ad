// UUID: 16 bytes with the text form used for the server's identity and generated names. The
// all-zero value stands for no UUID and prints as "0". Plain value type; NewUuidString reads
// the system's secure random source and is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::uuid {

inline constexpr std::string_view kErrInvalidFormat = "invalid UUID format";

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  bool IsNil() const;
  // "0" for the nil UUID, else 36 lower-case hexadecimal characters in groups 8-4-4-4-12.
  std::string String() const;
  std::array<uint8_t, 16> Bytes() const { return bytes_; }

  friend bool operator==(const UUID& a, const UUID& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Exactly 36 characters with "-" at 8, 13, 18 and 23 and hexadecimal digit pairs elsewhere.
base::Result<UUID> FromString(std::string_view text);

// A new random version-4 UUID (RFC 4122 variant) as text. A failing random source stops the
// process.
UUID NewUuid();
std::string NewUuidString();

}  // namespace kv::shared::uuid
