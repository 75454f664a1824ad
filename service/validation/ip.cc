#include "service/validation/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zolvex::validation {

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.b_[10] = 0xff;
  ip.b_[11] = 0xff;
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::FromBytes(const uint8_t* bytes, size_t len) {
  if (len == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (len != 16) return std::nullopt;
  IpAddress ip;
  std::memcpy(ip.b_.data(), bytes, 16);
  return ip;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    // Strict dotted decimal: four parts, no leading zeros (they would read as octal elsewhere).
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j == i || j - i > 3 || (j - i > 1 && s[i] == '0')) return std::nullopt;
      int v = 0;
      std::from_chars(s.data() + i, s.data() + j, v);
      if (v > 255) return std::nullopt;
      buf[parts++] = static_cast<uint8_t>(v);
      if (parts < 4) {
        if (j >= s.size() || s[j] != '.') return std::nullopt;
        i = j + 1;
      } else if (j != s.size()) {
        return std::nullopt;
      }
    }
    return V4(buf[0], buf[1], buf[2], buf[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromBytes(buf, 16);
}

bool IpAddress::IsV4() const {
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

std::array<uint8_t, 4> IpAddress::V4Bytes() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool IpAddress::IsPrivate() const {
  if (IsV4()) {
    auto v = V4Bytes();
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}

bool IpAddress::IsLinkLocalUnicast() const {
  if (IsV4()) {
    auto v = V4Bytes();
    return v[0] == 169 && v[1] == 254;
  }
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsLinkLocalMulticast() const {
  if (IsV4()) {
    auto v = V4Bytes();
    return v[0] == 224 && v[1] == 0 && v[2] == 0;
  }
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}

bool IpAddress::IsInterfaceLocalMulticast() const {
  return !IsV4() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01;
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return V4Bytes()[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IpAddress::IsUnspecified() const {
  if (IsV4()) {
    auto v = V4Bytes();
    return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
  }
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    auto v = V4Bytes();
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
  }
  inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

base::Result<IpNetwork> IpNetwork::Parse(std::string_view text) {
  auto fail = [&] { return base::Error("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = IpAddress::Parse(text.substr(0, slash));
  if (!ip) return fail();
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return fail();
  }
  auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size()) return fail();
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return fail();
  IpNetwork n;
  n.v4_ = v4;
  n.b_ = ip->Bytes16();
  n.bits_ = bits;
  return n;
}

bool IpNetwork::Contains(const IpAddress& ip) const {
  if (v4_ != ip.IsV4()) return false;
  const auto& a = ip.Bytes16();
  int offset = v4_ ? 12 : 0;
  int bits = bits_;
  for (int i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b_[i] & mask)) return false;
  }
  return true;
}

}  // namespace zolvex::validation
