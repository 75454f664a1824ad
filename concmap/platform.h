// Process facts, random numbers and memory that concmap::Map needs: the number of threads that
// can run at once, the bound on resize helpers derived from it, fresh random seeds and random
// walk starts, and the memory of bucket tables.
//
// All functions are thread-safe; the random source is one generator per thread, so concurrent
// callers never wait for each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace concmap {

// min(CPUs this process may run on, logical CPUs), at least 1.
int Parallelism();

// clamp(Parallelism() - 1, 1, 31), computed once per process.
int MaxResizeHelpers();

// A uniformly distributed 64-bit value from this thread's generator, seeded unpredictably.
uint64_t RandomU64();

// Memory for an array that is read at random, such as a table of root buckets: aligned to 64
// bytes; from 2 MiB on, mapped on its own, 2 MiB aligned, with transparent huge pages asked for
// (a hint the system may ignore), so that lookups spread over a large table do not each pay for
// a page-table walk. In address-sanitizer builds the leak checker scans a mapped one as a root.
// Throws std::bad_alloc. Free with FreeTableMemory and the same size.
void* AllocateTableMemory(size_t bytes);
void FreeTableMemory(void* p, size_t bytes) noexcept;

}  // namespace concmap
