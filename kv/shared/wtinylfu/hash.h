// Seeded hashing of policy keys. One seed is drawn per process, so hashes (and with them the
// sketch positions) differ from run to run but are stable within one. Strings hash with XXH3,
// integers with a 128-bit multiply mix, other key types through their absl hash. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/hash/hash.h"

namespace kv::shared::wtinylfu {

uint64_t ProcessSeed();
uint64_t HashString(std::string_view s);
uint64_t HashUint64(uint64_t v);

template <typename K>
struct KeyHasher {
  static uint64_t Hash(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return HashString(std::string_view(key));
    } else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
      return HashUint64(static_cast<uint64_t>(static_cast<int64_t>(key)));
    } else if constexpr (std::is_integral_v<K>) {
      return HashUint64(static_cast<uint64_t>(key));
    } else {
      return HashUint64(static_cast<uint64_t>(absl::Hash<K>{}(key)));
    }
  }
  size_t operator()(const K& key) const { return static_cast<size_t>(Hash(key)); }
};

}  // namespace kv::shared::wtinylfu
