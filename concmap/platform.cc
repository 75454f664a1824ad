#include "concmap/platform.h"

#include <sched.h>
#include <sys/mman.h>
#if defined(ZV_SANITIZER_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <new>
#include <random>
#include <thread>

#include "concmap/huge_pages.h"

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

namespace {

constexpr std::align_val_t kLineAlign{64};

size_t RoundToHugePages(size_t bytes) {
  return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

}  // namespace

void* MapHugePages(size_t bytes) noexcept {
  if (bytes < kHugePageBytes) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  size_t len = RoundToHugePages(bytes);
  // Map one huge page more than needed and trim the ends to align the array.
  void* m = mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned != start) munmap(m, aligned - start);
  uintptr_t end = start + len + kHugePageBytes;
  if (end != aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  auto* p = reinterpret_cast<void*>(aligned);
  madvise(p, len, MADV_HUGEPAGE);  // before the first touch, so faults map huge pages
  return p;
}

void UnmapHugePages(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  munmap(p, bytes < kHugePageBytes ? bytes : RoundToHugePages(bytes));
}

void* AllocateTableMemory(size_t bytes) {
  if (bytes < kHugePageBytes) return ::operator new(bytes, kLineAlign);
  void* p = MapHugePages(bytes);
  if (p == nullptr) throw std::bad_alloc();
#if defined(ZV_SANITIZER_ADDRESS)
  // The leak checker scans the heap, not our own mappings: a large table dropped by a resize or
  // a clear may still wait for reclamation when the process ends, and it holds the only pointers
  // to its chains' overflow buckets.
  __lsan_register_root_region(p, bytes);
#endif
  return p;
}

void FreeTableMemory(void* p, size_t bytes) noexcept {
  if (bytes < kHugePageBytes) {
    ::operator delete(p, bytes, kLineAlign);
    return;
  }
#if defined(ZV_SANITIZER_ADDRESS)
  __lsan_unregister_root_region(p, bytes);
#endif
  UnmapHugePages(p, bytes);
}

}  // namespace concmap
