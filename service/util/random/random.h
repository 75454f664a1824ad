// Random values for load spreading (not for secrets: the generator is not cryptographic).
// The generator is per thread, seeded once from the system's entropy, so calls from many
// threads never contend.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <utility>

namespace zolvex::util::random {

// The calling thread's generator.
std::mt19937_64& Generator();

// A uniform integer in [0, n). REQUIRES: n > 0.
uint64_t Uint64n(uint64_t n);

// A value of `m` at a uniformly drawn position of its iteration order, with true; V{} and
// false for an empty map.
template <typename Map>
std::pair<typename Map::mapped_type, bool> RandFromMap(const Map& m) {
  if (m.empty()) return {typename Map::mapped_type{}, false};
  auto it = m.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(Uint64n(m.size())));
  return {it->second, true};
}

}  // namespace zolvex::util::random
