// Anonymous memory for the persistence queue's large tables that every writer touches at random
// places (the ring of slots, the disk key filter's stages), asked to be backed by 2 MiB pages.
// On 4 KiB pages nearly every step's look at them missed the address translation cache, and a
// prefetch or a store waited for the page walk (two-level under virtualization). Memory is zero
// until written. Plain functions, safe to call from any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kv::engine {

inline constexpr size_t kLargePageBytes = size_t{2} << 20;

// `bytes` of zeroed memory, on a large page boundary when it spans one or more (so that the
// kernel can back it with large pages); nullptr when the system has none to give. Given back
// with UnmapPages(p, bytes).
inline void* MapLargePages(size_t bytes) {
  if (bytes < kLargePageBytes) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  // Mapped with a large page's worth to spare, and trimmed to the aligned range.
  const size_t span = bytes + kLargePageBytes;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + kLargePageBytes - 1) & ~(uintptr_t{kLargePageBytes} - 1);
  if (aligned > base) munmap(m, aligned - base);
  const uintptr_t end = base + span;
  if (end > aligned + bytes) {
    munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  }
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without it (or without large pages) the memory is still there, on small pages.
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

inline void UnmapPages(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

}  // namespace kv::engine
