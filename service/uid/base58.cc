// The low-level SHA-256 functions are deprecated in favour of the digest interface, not gone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "service/uid/base58.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// SHA-256 of the short texts a check encoding digests, through the library's own SHA-256
// functions: they run the processor's SHA instructions as the digest interface does, without
// its setup on every call (the provider's context, the shared digest object's bookkeeping). An
// id's two digests cost about 0.4 of a kept digest context's, and 0.4 again with 8 threads.
void Sha256Digest(const void* data, size_t len, unsigned char out[32]) {
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1 || SHA256_Update(&c, data, len) != 1 || SHA256_Final(out, &c) != 1) {
    std::fprintf(stderr, "uid: the SHA-256 digest failed\n");
    std::abort();
  }
}

}  // namespace

std::string Base58Encode(std::string_view bytes) {
  std::string out;
  Base58AppendTo(out, bytes);
  return out;
}

void Base58AppendTo(std::string& out, std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in limbs of base 58^5 (below 2^30), least significant first, fed 32 bits of
  // input at a time (the first step takes the 1 to 4 leading bytes): limb * 2^32 + carry stays
  // below 2^63. log(256)/log(58^5) < 0.28 limbs per byte. An id's few dozen bytes need no heap
  // for the limbs or the digits.
  constexpr uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
  constexpr size_t kStackLimbs = 80;
  const size_t most = (bytes.size() - zeros) * 28 / 100 + 2;
  uint64_t stack_limbs[kStackLimbs];
  std::vector<uint64_t> heap_limbs;
  uint64_t* limbs = stack_limbs;
  if (most > kStackLimbs) {
    heap_limbs.resize(most);
    limbs = heap_limbs.data();
  }
  size_t n = 0;
  size_t i = zeros;
  while (i < bytes.size()) {
    size_t take = (bytes.size() - i) % 4;
    if (take == 0 || i > zeros) take = 4;
    uint64_t carry = 0;
    for (size_t k = 0; k < take; ++k)
      carry = (carry << 8) | static_cast<unsigned char>(bytes[i + k]);
    const unsigned shift = static_cast<unsigned>(8 * take);
    i += take;
    for (size_t l = 0; l < n; ++l) {
      carry += limbs[l] << shift;
      limbs[l] = carry % kLimb;
      carry /= kLimb;
    }
    while (carry > 0) {
      limbs[n++] = carry % kLimb;
      carry /= kLimb;
    }
  }
  // Five digits per limb, most significant first, without the top limb's leading zeros.
  char stack_digits[kStackLimbs * 5];
  std::string heap_digits;
  char* digits = stack_digits;
  if (n > kStackLimbs) {
    heap_digits.resize(n * 5);
    digits = heap_digits.data();
  }
  for (size_t l = 0; l < n; ++l) {
    uint64_t v = limbs[n - 1 - l];
    for (int k = 4; k >= 0; --k) {
      digits[l * 5 + static_cast<size_t>(k)] = kBase58Alphabet[v % 58];
      v /= 58;
    }
  }
  size_t lead = 0;
  while (lead < n * 5 && digits[lead] == kBase58Alphabet[0]) ++lead;
  out.reserve(out.size() + zeros + n * 5 - lead);
  out.append(zeros, kBase58Alphabet[0]);
  out.append(digits + lead, n * 5 - lead);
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
  std::string out;
  Base58CheckAppendTo(out, payload, version);
  return out;
}

void Base58CheckAppendTo(std::string& out, std::string_view payload, uint8_t version) {
  // An identifier's payload is a few dozen bytes: its check form is put together on the stack.
  constexpr size_t kStackPayload = 64;
  char stack_buf[kStackPayload + 5];
  std::string heap_buf;
  char* buf = stack_buf;
  if (payload.size() > kStackPayload) {
    heap_buf.resize(payload.size() + 5);
    buf = heap_buf.data();
  }
  buf[0] = static_cast<char>(version);
  if (!payload.empty()) std::memcpy(buf + 1, payload.data(), payload.size());
  unsigned char h1[32];
  unsigned char h2[32];
  Sha256Digest(buf, payload.size() + 1, h1);
  Sha256Digest(h1, sizeof h1, h2);
  std::memcpy(buf + 1 + payload.size(), h2, 4);
  Base58AppendTo(out, std::string_view(buf, payload.size() + 5));
}

}  // namespace zolvex::uid
