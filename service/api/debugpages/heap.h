// Heap figures of the process from whichever allocator it runs on (tcmalloc in the service's
// programs, the C library's otherwise), for the debug report and the heap reports.
#pragma once

#include <cstdint>

namespace zolvex::api::debugpages {

struct HeapFigures {
  uint64_t objects = 0;   // bytes held by allocated objects
  uint64_t unused = 0;    // bytes the heap holds for objects but that hold none
  uint64_t free = 0;      // free bytes that could go back to the operating system
  uint64_t released = 0;  // bytes already given back
  uint64_t total = 0;     // all memory the heap has mapped
};

HeapFigures ReadHeapFigures();
// Gives free memory back to the operating system (all of it with `all`, else what the
// allocator keeps beyond its usual reserve).
void ReleaseFreeMemory(bool all);

}  // namespace zolvex::api::debugpages
