// Process facts and random numbers that concmap::Map needs: the number of threads that can run
// at once, the bound on resize helpers derived from it, fresh random seeds and random walk starts.
//
// All functions are thread-safe; the random source is one generator per thread, so concurrent
// callers never wait for each other.
#pragma once

#include <cstdint>

namespace concmap {

// min(CPUs this process may run on, logical CPUs), at least 1.
int Parallelism();

// clamp(Parallelism() - 1, 1, 31), computed once per process.
int MaxResizeHelpers();

// A uniformly distributed 64-bit value from this thread's generator, seeded unpredictably.
uint64_t RandomU64();

}  // namespace concmap
