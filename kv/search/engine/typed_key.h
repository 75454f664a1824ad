// Typed key text: a composite after key written as "<kind>:<value>" so that it keeps its type
// (bool, str, f64, i64, u64, dt, ip, null) when passed around as a plain string. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace search {

struct DateKey {
  int64_t nanos = 0;
  friend bool operator==(const DateKey&, const DateKey&) = default;
};
struct IpKey {
  std::array<uint8_t, 16> bytes{};  // IPv6; IPv4 held in its IPv4-mapped form
  friend bool operator==(const IpKey&, const IpKey&) = default;
};
using TypedKey =
    std::variant<std::monostate, bool, std::string, double, int64_t, uint64_t, DateKey, IpKey>;

std::string FormatTypedKey(const TypedKey& key);
// The key of a typed key text, or nothing when the text is not one.
std::optional<TypedKey> ParseTypedKeyText(std::string_view text);

}  // namespace search
