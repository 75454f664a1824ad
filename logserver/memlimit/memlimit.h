// Memory limits of the log server process: the heap limit (a percentage of the machine's
// physical memory) and the fetch limit (a percentage of the heap limit) above which the stream
// readers stop reading until memory use falls again.
//
// Memory use is the process's resident set, read from /proc when asked. Process-wide; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "service/util/context/context.h"

namespace zolvex::logserver::memlimit {

struct MemoryLimits {
  std::string TotalMemory;  // size texts
  int64_t MemoryLimitPercentage = 0;
  std::string MemoryLimit;
  int64_t FetchLimitPercentage = 0;
  std::string FetchLimit;
};

// 1 to 100, else "illegal memory limit percentage: %d".
base::Status SetPercentage(int64_t percentage);
// 1 to 100, else "illegal fetch limit percentage: %d".
base::Status SetFetchLimit(int64_t percentage);
MemoryLimits MemoryLimit();
// {"total_memory", "memory_limit_percentage", "memory_limit", "fetch_limit_percentage",
// "fetch_limit"}.
std::string ToJson(const MemoryLimits& m);
// "{TotalMemory:... MemoryLimitPercentage:... ...}" for log lines.
std::string ToText(const MemoryLimits& m);

uint64_t TotalMemory();
uint64_t FreeMemory();
uint64_t ResidentBytes();
bool AboveFetchLimit();
// Returns at once below the fetch limit; otherwise checks once a second until memory use is
// below it or the context ends.
void WaitForMemoryBelowFetchLimit(const ::zolvex::util::context::Context& ctx);

}  // namespace zolvex::logserver::memlimit
