// IP addresses (IPv4 or IPv6) and address ranges, with the classes URL validation refuses.
// Plain values; safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::validation {

class IpAddress {
 public:
  // Parses dotted IPv4 or IPv6 text; an IPv6 zone ("%eth0") is not accepted.
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 4 or 16 network-order bytes.
  static std::optional<IpAddress> FromBytes(const uint8_t* bytes, size_t len);

  // IPv4 addresses, also when written in their IPv6-mapped form.
  bool IsV4() const;
  // The four IPv4 bytes (valid only when IsV4()).
  std::array<uint8_t, 4> V4Bytes() const;
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }

  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // Dotted form for IPv4 (mapped ones included), the RFC 5952 form for IPv6.
  std::string ToString() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) { return a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 stored in its mapped form ::ffff:a.b.c.d
};

class IpNetwork {
 public:
  // "a.b.c.d/n" or "v6/n"; otherwise "invalid CIDR address: <text>".
  static base::Result<IpNetwork> Parse(std::string_view text);
  bool Contains(const IpAddress& ip) const;

 private:
  bool v4_ = false;
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;  // prefix length in the family's own width
};

}  // namespace zolvex::validation
