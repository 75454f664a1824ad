/*
 * Replaces the global operator new and delete with malloc and free, adding one to a shared relaxed
 * atomic per call of new, which Allocations reads back.
 */
#include "base/benchalloc/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace base::benchalloc {
namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

uint64_t Allocations() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace base::benchalloc

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  base::benchalloc::g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion, so a zero size asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
