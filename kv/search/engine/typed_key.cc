/*
 * Converts typed keys to text of the form kind, colon, value, and back. Formatting visits the held
 * alternative and writes its prefix; parsing splits at the colon and hands the value to a strict
 * reader for that kind. Malformed text gives an empty result rather than an exception, and number
 * readers must consume the whole value.
 */
#include "kv/search/engine/typed_key.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>

namespace search {
namespace {

std::string F64Text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits and the smallest subnormal needs
  // 324 decimals, both within 400. The shortest digits that read back to the same double are
  // written, so 1.0 becomes `1`.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

template <typename T>
std::optional<T> Integer(std::string_view s, bool allow_minus) {
  // std::from_chars takes no leading plus, so it is removed here. A second sign is refused, since
  // `+-5` would otherwise read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  } else if (!s.empty() && s[0] == '-' && !allow_minus) {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing text such as `12x` and values outside T, such as 18446744073709551616 for
  // uint64_t.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string FormatTypedKey(const TypedKey& key) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null:"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(const std::string& s) const { return "str:" + s; }
    std::string operator()(double d) const { return "f64:" + F64Text(d); }
    std::string operator()(int64_t v) const { return "i64:" + std::to_string(v); }
    std::string operator()(uint64_t v) const { return "u64:" + std::to_string(v); }
    std::string operator()(DateKey d) const { return "dt:" + std::to_string(d.nanos); }
    std::string operator()(const IpKey& ip) const {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
      return "ip:" + boost::asio::ip::address_v6(b).to_string();
    }
  };
  return std::visit(Visitor{}, key);
}

std::optional<TypedKey> ParseTypedKeyText(std::string_view text) {
  // The first colon ends the kind, so a string may contain more of them: `str:a:b` holds `a:b`.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (kind == "null") return TypedKey{};
  if (kind == "str") return TypedKey{std::string(rest)};
  if (kind == "bool") {
    if (rest == "true") return TypedKey{true};
    if (rest == "false") return TypedKey{false};
    return std::nullopt;
  }
  if (kind == "f64") {
    std::string_view s = rest;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Infinities are accepted, NaN is not. Exponents are read too, so `f64:1e3` gives 1000, which
    // formats back as `f64:1000`.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || std::isnan(v)) return std::nullopt;
    return TypedKey{v};
  }
  if (kind == "i64") {
    if (auto v = Integer<int64_t>(rest, true)) return TypedKey{*v};
    return std::nullopt;
  }
  if (kind == "u64") {
    if (auto v = Integer<uint64_t>(rest, false)) return TypedKey{*v};
    return std::nullopt;
  }
  if (kind == "dt") {
    // The DateKey wrapper keeps a date distinct from an i64 key with the same number.
    if (auto v = Integer<int64_t>(rest, true)) return TypedKey{DateKey{*v}};
    return std::nullopt;
  }
  if (kind == "ip") {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(rest), ec);
    if (ec) return std::nullopt;
    // IPv4 is widened to ten zero bytes, two 0xFF bytes and the four address bytes, so every ip
    // key is 16 bytes long.
    const auto v6 = addr.is_v4()
                        ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, addr.to_v4())
                        : addr.to_v6();
    IpKey ip;
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return TypedKey{ip};
  }
  return std::nullopt;
}

}  // namespace search
