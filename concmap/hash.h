// Seeded key hashing for concmap::Map.
//
// DefaultHash<K> hashes a key under a 64-bit seed with XXH3: strings by their bytes, integers,
// enums and pointers by their value (a pointer or shared_ptr key is hashed by identity), and
// record keys through an ADL function `uint64_t HashWithSeed(const K&, uint64_t seed)` that
// the record's author writes with RecordHasher, field by field. Keys without such a function
// but with std::hash fall back to a seeded mix of std::hash. The 64-bit integer keys are
// hashed by the map itself with HashUint64 (see HashKindOf).
//
// Every function here is pure and thread-safe.
#pragma once

// XXH3 compiled into the caller: every lookup hashes its key, and on large maps the out-of-line
// call into the shared library cost about a fifth of the lookup throughput. The hash values are
// the library's.
#define XXH_INLINE_ALL
#include <xxhash.h>
#undef XXH_INLINE_ALL

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace concmap {

// Which hash a map applies to its keys; fixed at construction.
enum HashKind : int {
  kHashKindGeneric = 0,  // DefaultHash / the map's Hash under the table seed
  kHashKindInt = 1,      // the machine-word signed integer (long long)
  kHashKindInt64 = 2,    // int64_t (long)
  kHashKindUint64 = 3,   // uint64_t (unsigned long, which is also uintptr_t)
  kHashKindUintptr = 4,  // unsigned long long
};

inline constexpr uint64_t kIntHashMultiplier = 0x9E3779B185EBCA87ull;

// The integer hash: the high and low halves of (x XOR seed) times the multiplier, XORed.
inline uint64_t HashUint64(uint64_t x, uint64_t seed) {
  unsigned __int128 p = static_cast<unsigned __int128>(x ^ seed) * kIntHashMultiplier;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

inline uint64_t HashBytes(const void* data, size_t len, uint64_t seed) {
  return XXH3_64bits_withSeed(data, len, seed);
}

// Hashes a record field by field: each field is hashed under the running hash as its seed, so
// field boundaries count ("ab","c" and "a","bc" differ).
class RecordHasher {
 public:
  explicit RecordHasher(uint64_t seed) : h_(seed) {}
  RecordHasher& Add(std::string_view s) {
    h_ = HashBytes(s.data(), s.size(), h_);
    return *this;
  }
  template <typename I>
  requires std::is_integral_v<I> RecordHasher& Add(I v) {
    uint64_t x = static_cast<uint64_t>(v);
    h_ = HashBytes(&x, sizeof x, h_);
    return *this;
  }
  uint64_t Finish() const { return h_; }

 private:
  uint64_t h_;
};

template <typename K>
concept HasHashWithSeed = requires(const K& k, uint64_t seed) {
  { HashWithSeed(k, seed) } -> std::convertible_to<uint64_t>;
};

template <typename K>
struct DefaultHash {
  uint64_t operator()(const K& k, uint64_t seed) const {
    if constexpr (HasHashWithSeed<K>) {
      return HashWithSeed(k, seed);
    } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return HashBytes(&k, sizeof k, seed);
    } else if constexpr (std::is_pointer_v<K>) {
      auto v = reinterpret_cast<uintptr_t>(k);
      return HashBytes(&v, sizeof v, seed);
    } else {
      static_assert(
          requires { std::hash<K>{}(k); },
          "key type needs HashWithSeed(const K&, uint64_t) or std::hash");
      return HashUint64(static_cast<uint64_t>(std::hash<K>{}(k)), seed);
    }
  }
};

// Strings: transparent over everything that converts to std::string_view, so a map keyed by
// std::string can be probed with a string_view without building a string.
template <>
struct DefaultHash<std::string> {
  using is_transparent = void;
  uint64_t operator()(std::string_view s, uint64_t seed) const {
    return HashBytes(s.data(), s.size(), seed);
  }
};

template <typename T>
struct DefaultHash<std::shared_ptr<T>> {
  uint64_t operator()(const std::shared_ptr<T>& p, uint64_t seed) const {
    auto v = reinterpret_cast<uintptr_t>(p.get());
    return HashBytes(&v, sizeof v, seed);
  }
};

template <typename K>
constexpr HashKind HashKindOf() {
  if constexpr (std::is_same_v<K, long long>) {
    return kHashKindInt;
  } else if constexpr (std::is_same_v<K, int64_t>) {
    return kHashKindInt64;
  } else if constexpr (std::is_same_v<K, uint64_t>) {
    return kHashKindUint64;
  } else if constexpr (std::is_same_v<K, unsigned long long>) {
    return kHashKindUintptr;
  } else {
    return kHashKindGeneric;
  }
}

}  // namespace concmap
