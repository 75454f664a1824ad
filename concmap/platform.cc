#include "concmap/platform.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace concmap {

int Parallelism() {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (cpus <= 0) cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int allowed = CPU_COUNT(&set);
    if (allowed > 0) cpus = std::min(cpus, allowed);
  }
  return cpus;
}

int MaxResizeHelpers() {
  static const int helpers = std::clamp(Parallelism() - 1, 1, 31);
  return helpers;
}

namespace {

// xoshiro256**: fast, small state, good enough for seeds that only spread keys.
struct Xoshiro {
  uint64_t s[4];

  Xoshiro() {
    std::random_device rd;
    static std::atomic<uint64_t> counter{0};
    uint64_t x = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                 (counter.fetch_add(0x9E3779B97F4A7C15ull) + 0x632BE59BD9B4E019ull);
    for (uint64_t& v : s) {  // splitmix64 expansion
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = z ^ (z >> 31);
    }
  }

  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t Next() {
    uint64_t result = Rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

}  // namespace

uint64_t RandomU64() {
  thread_local Xoshiro gen;
  return gen.Next();
}

}  // namespace concmap
