#include "kv/shared/hashing/hashing.h"

#include <xxhash.h>

#include <cstring>
#include <random>

namespace kv::shared::hashing {

namespace {
uint64_t DrawSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return s;
}
// Drawn during static initialisation so that the first caller pays nothing; the function-local
// static in ProcessSeed covers callers that run before this translation unit is initialised.
[[maybe_unused]] const uint64_t kEagerSeed = ProcessSeed();
}  // namespace

uint64_t ProcessSeed() {
  static const uint64_t seed = DrawSeed();
  return seed;
}

uint64_t MapHash(std::string_view s) {
  if (s.empty()) return ProcessSeed();
  return XXH3_64bits_withSeed(s.data(), s.size(), ProcessSeed());
}

uint64_t HashUint64(uint64_t x) {
  unsigned __int128 p = static_cast<unsigned __int128>(x ^ ProcessSeed()) * 0x9e3779b185ebca87ULL;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

namespace internal {
uint64_t MixString(uint64_t h, std::string_view s) {
  // Length first, so that ("ab", "c") and ("a", "bc") differ.
  return XXH3_64bits_withSeed(s.data(), s.size(), MixInt(h, s.size()));
}
}  // namespace internal

uint64_t MurmurHash64A(std::string_view data, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const size_t len = data.size();
  uint64_t h = seed ^ (len * m);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k = 0;
    for (int b = 7; b >= 0; --b) k = (k << 8) | p[i * 8 + b];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = p + blocks * 8;
  const size_t rest = len & 7;
  if (rest > 0) {
    for (size_t i = 0; i < rest; ++i) h ^= static_cast<uint64_t>(tail[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace kv::shared::hashing
