// Counting of heap allocations for benchmarks: a benchmark binary that links this library has
// every operator new of the process counted (it replaces the global one), so that it can report
// what one call allocates on all threads. Never linked into a program or a test.
#pragma once

#include <cstdint>

namespace base::benchalloc {

// Allocations made through operator new by every thread since the process started.
uint64_t Allocations();

}  // namespace base::benchalloc
