// Prefetches that fetch a cache line for writing.
#pragma once

namespace base {

// Starts fetching the cache line at p in a state that allows writing. Without a -march that
// enables it, the compiler turns a write prefetch (__builtin_prefetch(p, 1)) into a plain one,
// which fetches the line shared: a lock or a store that follows then has to take it from the
// other cores again.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  // PREFETCHW; processors without it execute the encoding as a no-op.
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

}  // namespace base
