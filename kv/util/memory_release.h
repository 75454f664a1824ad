// Gives the allocator's free pages back to the system once the persistence loop has stayed idle.
//
// A burst of writes fills the write-behind queue, the store's memtables and the buffers of
// table files being built; once the loop has written it all, the allocator keeps those pages
// for reuse, so the process stays at its peak size while holding far less. The loop calls
// ReleaseIdleMemory once it has been idle for a while, and the memory maintenance when no dirty
// mark is left (what flushes and compactions freed later): the pages go back when enough of them
// are free. It looks every 10 ms at most and gives back once a second at most, so that a server
// at a steady trickle of writes neither takes the allocator's lock at every idle moment nor hands
// the same pages back and forth.
//
// Pages given back cost a page fault each when they are taken again (and, on kernels that clear
// every page they hand out, the clearing): under load the queue's buffers, the memtables and
// the tables being built are freed and allocated again all the time, and an allocator that
// gives free pages back as they come (tcmalloc does, by default) makes the persistence loop and
// the store's threads fault them in again, one serial stage at a time. HoldFreePagesUntilIdle
// leaves the giving back to the idle loop.
#pragma once

#include <cstddef>

namespace kv::util {

// Free bytes in the allocator's page heap above which an idle loop hands them back.
inline constexpr size_t kReleaseFreeBytesAbove = 8u << 20;

// Hands the allocator's free pages back when more than kReleaseFreeBytesAbove are free. Returns
// the bytes the allocator reported free when it released them, else 0. Without an allocator
// that reports its free pages it does nothing.
size_t ReleaseIdleMemory();

// Stops the allocator from giving free pages back on its own while the process runs (once per
// process; without an allocator that can, it does nothing): from then on they go back through
// ReleaseIdleMemory and ReleaseFreeMemoryNow only. Returns whether the allocator took it.
bool HoldFreePagesUntilIdle();

// ReleaseIdleMemory without its pacing, for rare events that leave much memory free at once (a
// script stopped by its time or memory limit, whose partial result its run freed).
size_t ReleaseFreeMemoryNow();

}  // namespace kv::util
