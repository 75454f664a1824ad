// Seeded 64-bit hashes for in-memory placement (lock slots, caches, admission sketches) and
// MurmurHash64A for HyperLogLog.
//
// The seeded hashes share one process seed, drawn at random when the process starts (never 0):
// they change from run to run and must never reach a file or a peer. Every function here is pure
// and may be called from any thread; none allocates.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace kv::shared::hashing {

// The process seed: random, non-zero, fixed for the life of the process.
uint64_t ProcessSeed();

// Seeded 64-bit hash of the bytes of s. The empty string hashes to the process seed itself.
uint64_t MapHash(std::string_view s);

// Seeded hash of an integer: (x ^ seed) * 0x9e3779b185ebca87 as a 128-bit product, folded by
// XORing its high and low halves.
uint64_t HashUint64(uint64_t x);

// Spreads every bit of h over the whole word (a fixed, unseeded finaliser): for a hash that is
// to pick things the hash it came from does not pick alike.
inline uint64_t Spread64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Seeded hash of a comparable value given as its fields in order: strings by their bytes,
// integers by their value. MapHashComparable("k") hashes one string; the byte caches pass their
// key's fields (owner, key) or (directory id, file name, page number).
namespace internal {
uint64_t MixString(uint64_t h, std::string_view s);
inline uint64_t MixInt(uint64_t h, uint64_t v) {
  unsigned __int128 p = static_cast<unsigned __int128>(h ^ v) * 0x9e3779b185ebca87ULL;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}
template <typename T>
uint64_t MixOne(uint64_t h, const T& v) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return MixInt(h, static_cast<uint64_t>(v));
  } else {
    return MixString(h, std::string_view(v));
  }
}
}  // namespace internal

template <typename... Fields>
uint64_t MapHashComparable(const Fields&... fields) {
  uint64_t h = ProcessSeed();
  ((h = internal::MixOne(h, fields)), ...);
  return h;
}

// The published MurmurHash64A (m = 0xc6a4a7935bd1e995, r = 47) over little-endian blocks.
uint64_t MurmurHash64A(std::string_view data, uint64_t seed);

}  // namespace kv::shared::hashing
