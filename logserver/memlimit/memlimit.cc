/*
 * Turns two process-wide percentages into byte limits and compares the process's resident memory
 * with the lower one. Limits are recomputed on each call, so a new percentage takes effect at the
 * next check. Memory figures that can't be read become 0, which lets readers carry on.
 */
#include "logserver/memlimit/memlimit.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "service/util/bytes/size.h"

namespace zolvex::logserver::memlimit {

namespace {

std::atomic<int64_t> g_memory_percentage{100};
std::atomic<int64_t> g_fetch_percentage{80};

std::string SizeText(uint64_t b) { return ::zolvex::util::bytes::Size(b).String(); }

// With 16,000,000,000 bytes and 50 percent this gives 8,000,000,000; a fetch percentage of 80 then
// gives 6,400,000,000.
uint64_t HeapLimit() { return TotalMemory() / 100 * g_memory_percentage.load(); }
uint64_t FetchLimitBytes() { return HeapLimit() / 100 * g_fetch_percentage.load(); }

}  // namespace

uint64_t TotalMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  // The kernel counts in units of mem_unit bytes, so the product is the size in bytes.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

uint64_t FreeMemory() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.freeram) * si.mem_unit;
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  // The second field is the resident size in pages: 25,000 pages of 4096 bytes make 102,400,000
  // bytes.
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

base::Status SetPercentage(int64_t p) {
  // Zero is refused, as a limit of 0 bytes would switch off the check in AboveFetchLimit.
  if (p < 1 || p > 100) return base::Error("illegal memory limit percentage: " + std::to_string(p));
  g_memory_percentage.store(p);
  return base::Ok();
}

base::Status SetFetchLimit(int64_t p) {
  if (p < 1 || p > 100) return base::Error("illegal fetch limit percentage: " + std::to_string(p));
  g_fetch_percentage.store(p);
  return base::Ok();
}

MemoryLimits MemoryLimit() {
  MemoryLimits m;
  m.TotalMemory = SizeText(TotalMemory());
  m.MemoryLimitPercentage = g_memory_percentage.load();
  m.MemoryLimit = SizeText(HeapLimit());
  m.FetchLimitPercentage = g_fetch_percentage.load();
  m.FetchLimit = SizeText(FetchLimitBytes());
  return m;
}

std::string ToJson(const MemoryLimits& m) {
  // Texts are inserted unescaped, so they must hold no quotes or backslashes.
  return "{\"total_memory\":\"" + m.TotalMemory +
         "\",\"memory_limit_percentage\":" + std::to_string(m.MemoryLimitPercentage) +
         ",\"memory_limit\":\"" + m.MemoryLimit +
         "\",\"fetch_limit_percentage\":" + std::to_string(m.FetchLimitPercentage) +
         ",\"fetch_limit\":\"" + m.FetchLimit + "\"}";
}

std::string ToText(const MemoryLimits& m) {
  return "{TotalMemory:" + m.TotalMemory +
         " MemoryLimitPercentage:" + std::to_string(m.MemoryLimitPercentage) +
         " MemoryLimit:" + m.MemoryLimit +
         " FetchLimitPercentage:" + std::to_string(m.FetchLimitPercentage) +
         " FetchLimit:" + m.FetchLimit + "}";
}

bool AboveFetchLimit() {
  uint64_t limit = FetchLimitBytes();
  // A limit of 0 means total memory is unknown; without this test every reader would be held back.
  return limit > 0 && ResidentBytes() > limit;
}

void WaitForMemoryBelowFetchLimit(const ::zolvex::util::context::Context& ctx) {
  while (AboveFetchLimit()) {
    // False means the context ended, so a return doesn't prove that memory has fallen.
    if (!ctx.SleepFor(std::chrono::seconds(1))) return;
  }
}

}  // namespace zolvex::logserver::memlimit
