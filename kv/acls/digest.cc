/*
 * Turns passwords into SHA-256 digests and digests into text and back, and draws random secrets.
 * The text and comparison helpers take arbitrary bytes, zero bytes included, because they work on
 * explicit lengths. Bad input comes back as an error or false, while a failing random source ends
 * the process.
 */
#include "kv/acls/digest.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "kv/shared/token/token.h"

namespace kv::acls {

std::string Sha256(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps both indexes within 0 to 15; a negative char shifted right
  // would index before the table. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) { return HexEncode(Sha256(text)); }

base::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Error("odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid byte in hex string");
    out += char(hi << 4 | lo);
  }
  return out;
}

// Stricter than HexDecode, which also takes upper case, so a digest has just one accepted
// spelling.
bool IsDigestHex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::pair<std::string, std::string>> DecodeRootPasswordHashes(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(std::string raw, shared::token::Base64StdDecode(text));
  // 65 is one version byte plus two digests of 32 bytes, found at offsets 1 and 33.
  if (raw.size() != 65) {
    return base::Error("invalid root password hash length: " + std::to_string(raw.size()));
  }
  if (raw[0] != 0) {
    return base::Error("invalid root password hash version: " +
                       std::to_string(unsigned(uint8_t(raw[0]))));
  }
  return std::make_pair(raw.substr(1, 32), raw.substr(33, 32));
}

std::string GeneratePass(size_t n, bool hex) {
  std::string raw(n, '\0');
  // A length of zero skips the random source and gives an empty string in both forms.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n)) != 1) {
    // Without a working random source no password is safe to hand out.
    std::abort();
  }
  return hex ? HexEncode(raw) : raw;
}

}  // namespace kv::acls
