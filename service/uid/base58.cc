#include "service/uid/base58.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zolvex::uid {
namespace {

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// SHA-256 (FIPS 180-4) of the short texts a check encoding digests, computed here: the
// library's digest interface costs more in set-up per call than the two blocks it hashes.
class Sha256 {
 public:
  static void Digest(const void* data, size_t len, unsigned char out[32]) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* p = static_cast<const unsigned char*>(data);
    size_t left = len;
    for (; left >= 64; left -= 64, p += 64) Block(h, p);
    // The last block(s): the rest, a one bit, zeros, and the length in bits.
    unsigned char tail[128] = {};
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    const size_t blocks = left + 9 <= 64 ? 1 : 2;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i) {
      tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    for (size_t b = 0; b < blocks; ++b) Block(h, tail + 64 * b);
    for (int i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
      out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
      out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
      out[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
  }

 private:
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  static void Block(uint32_t h[8], const unsigned char* p) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
             static_cast<uint32_t>(p[4 * i + 2]) << 8 | static_cast<uint32_t>(p[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = hh + s1 + ch + k[i] + w[i];
      const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
};

}  // namespace

std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in limbs of base 58^5 (below 2^30), least significant first, fed 32 bits of
  // input at a time (the first step takes the 1 to 4 leading bytes): limb * 2^32 + carry stays
  // below 2^63. log(256)/log(58^5) < 0.28 limbs per byte.
  constexpr uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
  std::vector<uint64_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 28 / 100 + 2);
  size_t i = zeros;
  while (i < bytes.size()) {
    size_t take = (bytes.size() - i) % 4;
    if (take == 0 || i > zeros) take = 4;
    uint64_t carry = 0;
    for (size_t k = 0; k < take; ++k)
      carry = (carry << 8) | static_cast<unsigned char>(bytes[i + k]);
    const unsigned shift = static_cast<unsigned>(8 * take);
    i += take;
    for (auto& l : limbs) {
      carry += l << shift;
      l = carry % kLimb;
      carry /= kLimb;
    }
    while (carry > 0) {
      limbs.push_back(carry % kLimb);
      carry /= kLimb;
    }
  }
  // Five digits per limb, most significant first, without the top limb's leading zeros.
  std::string digits;
  digits.reserve(limbs.size() * 5);
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
    char d[5];
    uint64_t v = *it;
    for (int k = 4; k >= 0; --k) {
      d[k] = kBase58Alphabet[v % 58];
      v /= 58;
    }
    digits.append(d, 5);
  }
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == kBase58Alphabet[0]) ++lead;
  std::string out(zeros, kBase58Alphabet[0]);
  out.append(digits, lead, std::string::npos);
  return out;
}

std::string Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  bytes.reserve(text.size());
  for (size_t i = ones; i < text.size(); ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return "";
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

std::string Base58CheckEncode(std::string_view payload, uint8_t version) {
  std::string buf;
  buf.reserve(payload.size() + 5);
  buf.push_back(static_cast<char>(version));
  buf.append(payload);
  unsigned char h1[32];
  unsigned char h2[32];
  Sha256::Digest(buf.data(), buf.size(), h1);
  Sha256::Digest(h1, sizeof h1, h2);
  buf.append(reinterpret_cast<const char*>(h2), 4);
  return Base58Encode(buf);
}

}  // namespace zolvex::uid
