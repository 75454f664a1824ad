// Anonymous memory for large arrays that are read or written at random places (root bucket
// tables, and the key-value server's persistence ring and key filter), backed by 2 MiB pages
// where the system gives them: lookups spread over such an array then do not each pay for a
// page-table walk. Thread-safe.
#pragma once

#include <cstddef>

namespace concmap {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` of zeroed memory. From kHugePageBytes on it is mapped 2 MiB aligned, its length
// rounded up to whole 2 MiB pages, with transparent huge pages asked for before the first touch
// (a hint the system may ignore); smaller, on plain pages. nullptr when nothing can be mapped.
// Given back with UnmapHugePages and the same size.
void* MapHugePages(size_t bytes) noexcept;
void UnmapHugePages(void* p, size_t bytes) noexcept;

}  // namespace concmap
