/*
 * Packs the fields of an access token into bytes and back, with base64 as the outer layer. Encode
 * writes a type byte, the port, the TLS flag, the one-byte lengths and then the contents, and
 * turns the result into URL-alphabet text. Decode undoes the text first, then checks the type, the
 * size of the fixed part and the sum of the lengths, in that order, before it cuts out any field.
 * Both base64 alphabets share one encoder and one decoder, and the port helpers also feed the
 * read-only password digest.
 */
#include "kv/shared/token/token.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace kv::shared::token {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet) {
  std::string out;
  // Exact size without padding: 1, 2 and 3 input bytes give 2, 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

base::Error illegal(size_t at) {
  return base::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes unpadded text, or padded text when `padded` (then the length must be a multiple of
// four and "=" may only end it).
base::Result<std::string> decode(std::string_view in, std::string_view alphabet, bool padded) {
  // Maps a byte to its place in the alphabet, with -1 for bytes outside it; "=" is in neither
  // alphabet, so it fails unless stripped as padding first.
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) rev[uint8_t(alphabet[i])] = int8_t(i);
  size_t n = in.size();
  if (padded) {
    // Reports the start of the incomplete last group: a length of 6 gives byte 4.
    if (n % 4 != 0) return illegal(n - n % 4);
    size_t pads = 0;
    while (pads < 2 && pads < n && in[n - 1 - pads] == '=') ++pads;
    n -= pads;
    if (pads > 0 && n % 4 == 1) return illegal(n);
  }
  std::string out;
  out.reserve(n * 3 / 4);
  // Older bits may shift out of the top of acc, since only the lowest `bits` bits are still
  // pending. Four characters take `bits` through 6, 12 to 4, 10 to 2 and 8 to 0, giving three
  // bytes.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = rev[uint8_t(in[i])];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // A single character left over holds only 6 bits, too few for a byte.
  if (n % 4 == 1) return illegal(n);
  return out;
}

// Most significant byte first: 6379 in two bytes is 0x18 0xEB.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
}

// Has no bounds check of its own; the caller must make sure that at + bytes lies within the input.
uint64_t getBE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(in[at + i]);
  return v;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet); }
base::Result<std::string> Base64UrlDecode(std::string_view text, bool padded) {
  return decode(text, kUrlAlphabet, padded);
}
std::string Base64StdEncode(std::string_view bytes) { return encode(bytes, kStdAlphabet); }
base::Result<std::string> Base64StdDecode(std::string_view text) {
  return decode(text, kStdAlphabet, false);
}

base::Result<std::string> Encode(uint8_t type, std::string_view pool_id, std::string_view user,
                                 std::string_view password, uint64_t port, bool tls) {
  if (type != kTypeDefault && type != kTypeReadonly && type != kTypeUser) {
    std::fprintf(stderr, "invalid token type: %u\n", unsigned(type));
    std::abort();
  }
  const bool named = type == kTypeUser;
  // Each length goes into one byte, so 256 would wrap to 0. The user name counts only for the type
  // that carries it.
  if (pool_id.size() > kMaxFieldLen || password.size() > kMaxFieldLen ||
      (named && user.size() > kMaxFieldLen)) {
    return base::Error("token field too long");
  }
  const bool wide = port > 65535;
  std::string raw;
  // The top bit of the type byte marks an eight-byte port, so type 3 with port 65536 starts with
  // 0x83. Types must therefore stay below 0x80.
  raw += char(type | (wide ? 0x80 : 0));
  putBE(raw, port, wide ? 8 : 2);
  raw += char(tls ? 1 : 0);
  raw += char(pool_id.size());
  if (named) raw += char(user.size());
  raw += char(password.size());
  raw += pool_id;
  if (named) raw += user;
  raw += password;
  return Base64UrlEncode(raw);
}

base::Result<Decoded> Decode(std::string_view text) {
  auto raw = Base64UrlDecode(text, false);
  if (!raw) {
    // Padded text fails the first try at its "=", so it gets a second one. If both fail, the error
    // comes from the padded try.
    raw = Base64UrlDecode(text, true);
    if (!raw) return raw.error();
  }
  const std::string& b = *raw;
  if (b.empty()) return base::Error(std::string(kInvalidToken));
  Decoded d;
  d.Type = uint8_t(b[0]) & 0x7F;
  const int port_size = (uint8_t(b[0]) & 0x80) ? 8 : 2;
  const bool named = d.Type == kTypeUser;
  if (d.Type != kTypeDefault && d.Type != kTypeReadonly && !named) {
    return base::Error(std::string(kInvalidType));
  }
  // The port, the TLS flag and two or three length bytes: 5 bytes for type 1 with a narrow port,
  // 12 for type 3 with a wide one. The text is not empty here, so size - 1 cannot wrap.
  const size_t fixed = size_t(port_size) + (named ? 4 : 3);
  if (b.size() - 1 < fixed) return base::Error(std::string(kInvalidToken));
  size_t at = 1;
  d.Port = getBE(b, at, port_size);
  at += port_size;
  d.Tls = b[at++] != 0;
  const size_t pool_len = uint8_t(b[at++]);
  const size_t user_len = named ? uint8_t(b[at++]) : 0;
  const size_t pass_len = uint8_t(b[at++]);
  // An exact match refuses both missing and surplus bytes, and keeps the cuts below within the
  // data.
  if (b.size() - at != pool_len + user_len + pass_len) {
    return base::Error(std::string(kCorruptedToken));
  }
  d.PoolId = b.substr(at, pool_len);
  at += pool_len;
  d.User = b.substr(at, user_len);
  at += user_len;
  d.Password = b.substr(at, pass_len);
  return d;
}

std::string ReadonlyPass(std::string_view root_password, uint64_t port) {
  std::string in;
  putBE(in, port, port < 65536 ? 2 : 8);
  in += root_password;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace kv::shared::token
