// Keeps the process inside its memory budget: the memory limit is a percentage of the machine's
// physical memory; heap use close to it is logged and profiled; and a process-wide
// above-fetch-limit flag tells the loops that fetch new work (partition workers, queue
// supervisors, the log server's stream readers) to pause while memory is short.
//
// All state is process-wide and atomic: any thread may read the flag and the limits, and the
// maintenance routes may change the percentages while the watcher runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"

namespace zolvex::memlimit {

using util::context::Context;

struct MemoryLimits {
  std::string TotalMemory;
  int64_t MemoryLimitPercentage = 0;
  std::string MemoryLimit;
  int64_t FetchLimitPercentage = 0;
  std::string FetchLimit;

  // {"total_memory":...,"memory_limit_percentage":...,...}
  std::string ToJson() const;
  // {TotalMemory:16.000GB MemoryLimitPercentage:100 ...}
  std::string ToString() const;
};

// Sets the memory limit to pct x total / 100. "illegal memory limit percentage: %d" outside
// 1..100 (nothing changes).
base::Status SetPercentage(int64_t pct);
// "illegal fetch limit percentage: %d" outside 1..100.
base::Status SetFetchLimit(int64_t pct);
MemoryLimits MemoryLimit();

// Sets both limits (an illegal one ends the process with status 2), then checks heap use
// every 15 s and tracks the fetch limit every second until the context ends.
void WatchUsage(const Context& ctx, int64_t memory_limit_pct, int64_t fetch_limit_pct,
                const std::string& base_data_dir, const logging::Logger& log);

bool AboveFetchLimit();
// Returns at once when the flag is clear, else once it clears or the context ends.
void WaitForMemoryBelowFetchLimit(const Context& ctx);

// Physical memory (0 when unknown) and bytes held by live heap objects.
uint64_t TotalMemory();
uint64_t HeapInUse();

// The allocator's per-thread caches together: a 128th of physical memory, between 32 MB (the
// allocator's own default) and 256 MB. The default is meant for a few threads; this process
// runs well over a hundred (connections, loops, pools), each of which then kept too small a
// cache and handed much of what it freed back to the shared lists, under their lock.
uint64_t ThreadCacheBudget(uint64_t total_memory);
// Raises the allocator's limit on its thread caches to ThreadCacheBudget(TotalMemory()), never
// lowering it, and leaves it alone when TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES is set. Returns
// the limit in force afterwards (0 without tcmalloc). Safe from any thread, at any time.
uint64_t SizeThreadCaches();

// ---- exposed for tests ----
void SetTotalMemoryForTesting(uint64_t bytes);
void SetHeapReaderForTesting(std::function<uint64_t()> reader);  // nullptr: the real one
// One check of the fetch-limit tracker.
void TrackFetchLimitOnce(const logging::Logger& log);
// One tick of the watcher; `write_profiles` replaces the profile writer. True when the tick
// counted as one that wrote profiles.
bool CheckUsageOnce(const logging::Logger& log,
                    const std::function<void(const std::string& suffix)>& write_profiles);

}  // namespace zolvex::memlimit
