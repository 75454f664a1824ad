/*
 * Draws uniform integers from a generator that each thread seeds on its first call.
 */
#include "service/util/random/random.h"

namespace zolvex::util::random {

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

uint64_t Uint64n(uint64_t n) {
  // Both bounds are inclusive, hence n - 1.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(Generator());
}

}  // namespace zolvex::util::random
