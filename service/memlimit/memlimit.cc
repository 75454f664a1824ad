/*
 * Holds the memory limits and the high-memory flag in process-wide atomics, and runs the loops
 * that compare heap use with them. SetPercentage derives the byte limit from physical memory, and
 * the fetch limit is worked out from that limit whenever it is needed. WatchUsage applies both
 * percentages first, then runs two loops until its context ends: a one-second tracker on its own
 * thread that raises or clears the flag, and a 15-second check on the calling thread that logs and
 * writes profiles. Fetching loops see only the flag, through AboveFetchLimit or
 * WaitForMemoryBelowFetchLimit.
 */
#include "service/memlimit/memlimit.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "service/profiler/profiler.h"
#include "service/util/async/panic.h"
#include "service/util/bytes/size.h"

namespace zolvex::memlimit {
namespace {

using util::bytes::Size;

uint64_t ReadPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, so the signs are tested before the casts; cast first, -1 would
  // become an enormous memory size. Zero stands for "unknown" from here on.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

std::atomic<uint64_t> g_total{ReadPhysicalMemory()};
// Must stay below g_total: within one source file globals are initialised in order of definition,
// and this one reads the other.
std::atomic<uint64_t> g_limit{g_total.load()};
// The percentage g_limit was set from: the limit in bytes is rounded down, and the percentage
// computed back from it would read one too low for most values.
std::atomic<int64_t> g_pct{100};
// A percentage of g_limit, not of physical memory.
std::atomic<int64_t> g_fetch_pct{100};
std::atomic<int32_t> g_above{0};
// Guards g_reader, which is a std::function and cannot be swapped atomically.
std::mutex g_reader_mu;
std::function<uint64_t()> g_reader;  // tests only

uint64_t RealHeapInUse() {
#ifdef ZV_HAVE_TCMALLOC
  size_t v = 0;
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v)) {
    return v;
  }
#endif
  struct mallinfo2 mi = ::mallinfo2();
  // glibc counts blocks it obtained by mmap apart from those in its arenas, so large allocations
  // show up only through the second term.
  return mi.uordblks + mi.hblkhd;
}

// Gives freed memory back to the system: the closest a manual allocator comes to a collection.
void ReleaseMemory() {
#ifdef ZV_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  ::malloc_trim(0);
#endif
}

std::string S(uint64_t b) { return Size(b).String(); }

// Computed on each call, so a change to either percentage takes effect at the next check. With 16
// GiB of memory, a 50 % memory limit and an 80 % fetch limit this gives 80 % of 8 GiB, or 6.4 GiB.
// The product is taken in 128 bits so that it cannot wrap before the division.
uint64_t FetchLimitBytes() {
  unsigned __int128 v = static_cast<unsigned __int128>(g_limit.load()) *
                        static_cast<uint64_t>(g_fetch_pct.load()) / 100;
  return static_cast<uint64_t>(v);
}

}  // namespace

uint64_t TotalMemory() { return g_total.load(); }

uint64_t HeapInUse() {
  {
    // The reader runs with the mutex held, so it must not call HeapInUse or
    // SetHeapReaderForTesting itself: the mutex is not recursive.
    std::lock_guard<std::mutex> l(g_reader_mu);
    if (g_reader) return g_reader();
  }
  return RealHeapInUse();
}

// Leaves g_limit as it was; the byte limit follows the new total only at the next SetPercentage.
void SetTotalMemoryForTesting(uint64_t bytes) { g_total.store(bytes); }
void SetHeapReaderForTesting(std::function<uint64_t()> reader) {
  std::lock_guard<std::mutex> l(g_reader_mu);
  g_reader = std::move(reader);
}

base::Status SetPercentage(int64_t pct) {
  if (pct < 1 || pct > 100) {
    return base::Error("illegal memory limit percentage: " + std::to_string(pct));
  }
  unsigned __int128 v =
      static_cast<unsigned __int128>(g_total.load()) * static_cast<uint64_t>(pct) / 100;
  g_limit.store(static_cast<uint64_t>(v));
  g_pct.store(pct);
  return base::Ok();
}

base::Status SetFetchLimit(int64_t pct) {
  if (pct < 1 || pct > 100) {
    return base::Error("illegal fetch limit percentage: " + std::to_string(pct));
  }
  g_fetch_pct.store(pct);
  return base::Ok();
}

MemoryLimits MemoryLimit() {
  MemoryLimits m;
  uint64_t total = g_total.load(), limit = g_limit.load();
  m.TotalMemory = S(total);
  // An unreadable physical memory reads as 0: the percentage is then reported as 0.
  m.MemoryLimitPercentage = total == 0 ? 0 : g_pct.load();
  m.MemoryLimit = S(limit);
  m.FetchLimitPercentage = g_fetch_pct.load();
  m.FetchLimit = S(FetchLimitBytes());
  return m;
}

std::string MemoryLimits::ToJson() const {
  return "{\"total_memory\":\"" + TotalMemory +
         "\",\"memory_limit_percentage\":" + std::to_string(MemoryLimitPercentage) +
         ",\"memory_limit\":\"" + MemoryLimit +
         "\",\"fetch_limit_percentage\":" + std::to_string(FetchLimitPercentage) +
         ",\"fetch_limit\":\"" + FetchLimit + "\"}";
}

std::string MemoryLimits::ToString() const {
  return "{TotalMemory:" + TotalMemory +
         " MemoryLimitPercentage:" + std::to_string(MemoryLimitPercentage) +
         " MemoryLimit:" + MemoryLimit +
         " FetchLimitPercentage:" + std::to_string(FetchLimitPercentage) +
         " FetchLimit:" + FetchLimit + "}";
}

uint64_t ThreadCacheBudget(uint64_t total_memory) {
  constexpr uint64_t kMin = uint64_t{32} << 20;
  constexpr uint64_t kMax = uint64_t{256} << 20;
  // 16 GiB / 128 is 128 MiB and is used as it stands; 2 GiB gives 16 MiB and is lifted to 32 MiB;
  // 64 GiB gives 512 MiB and is cut to 256 MiB. An unknown total of 0 ends at the lower bound.
  return std::clamp<uint64_t>(total_memory / 128, kMin, kMax);
}

uint64_t SizeThreadCaches() {
#ifdef ZV_HAVE_TCMALLOC
  constexpr char kProperty[] = "tcmalloc.max_total_thread_cache_bytes";
  size_t now = 0;
  if (!MallocExtension::instance()->GetNumericProperty(kProperty, &now)) return 0;
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) return now;
  const uint64_t want = ThreadCacheBudget(g_total.load());
  if (want > now) {
    MallocExtension::instance()->SetNumericProperty(kProperty, static_cast<size_t>(want));
    // Read back so that the caller gets the limit the allocator reports, not the one asked for.
    MallocExtension::instance()->GetNumericProperty(kProperty, &now);
  }
  return now;
#else
  return 0;
#endif
}

bool AboveFetchLimit() { return g_above.load() != 0; }

void WaitForMemoryBelowFetchLimit(const Context& ctx) {
  while (AboveFetchLimit()) {
    // Polls once a second, so a caller may resume up to about a second after the flag clears. A
    // false result means that the context ended, and the caller then returns with the flag
    // possibly still up.
    if (!ctx.SleepFor(std::chrono::seconds(1))) return;
  }
}

void TrackFetchLimitOnce(const logging::Logger& log) {
  uint64_t heap = HeapInUse();
  uint64_t limit = g_limit.load();
  uint64_t fetch = FetchLimitBytes();
  // Acts only on a crossing: the flag's old value is part of both conditions, so a heap that stays
  // on one side logs once and releases memory once. A heap exactly at the fetch limit counts as
  // above it.
  if (heap >= fetch && g_above.load() == 0) {
    g_above.store(1);
    log.Error().Msg("High heap memory usage! Used-Heap: " + S(heap) + ", Fetch-Limit: " + S(fetch) +
                    ", Memory-Limit: " + S(limit) + ",");
    ReleaseMemory();
  } else if (heap < fetch && g_above.load() != 0) {
    g_above.store(0);
    log.Info().Msg("Memory usage back to normal! Used-Heap: " + S(heap) +
                   ", Fetch-Limit: " + S(fetch) + ", Memory-Limit: " + S(limit) + ",");
  }
}

bool CheckUsageOnce(const logging::Logger& log,
                    const std::function<void(const std::string& suffix)>& write_profiles) {
  uint64_t heap = HeapInUse();
  uint64_t limit = g_limit.load();
  uint64_t total = g_total.load();
  auto pct = [](uint64_t v, uint64_t p) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(v) * p / 100);
  };
  std::string figures = "Used-Heap: " + S(heap) + ", Memory-Limit: " + S(limit);
  // The order matters, since a heap past a higher threshold is past the lower ones too. "Fatal" is
  // measured against the machine, the other two against the limit. With 16 GiB and a 100 % limit,
  // fatal starts at 14.4 GiB, before critical at 15.2 GiB; with a 50 % limit critical starts at
  // 7.6 GiB and is reached first.
  if (total > 0 && heap >= pct(total, 90)) {
    log.Error().Msg("Fatal heap memory usage! " + figures);
    write_profiles("_fatal");
  } else if (heap >= pct(limit, 95)) {
    log.Error().Msg("Critical heap memory usage! " + figures);
    write_profiles("_critical");
  } else if (heap >= pct(limit, 80)) {
    log.Warn().Msg("High heap memory usage! " + figures);
    write_profiles("_high");
  } else {
    log.Debug().Msg(figures);
    return false;
  }
  return true;
}

void WatchUsage(const Context& ctx, int64_t memory_limit_pct, int64_t fetch_limit_pct,
                const std::string& base_data_dir, const logging::Logger& log) {
  // Both setters run while the list is built, before either status is looked at.
  for (const base::Status& st : {SetPercentage(memory_limit_pct), SetFetchLimit(fetch_limit_pct)}) {
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      std::exit(2);
    }
  }
  log.Info().Msg("Starting with memory limits : " + MemoryLimit().ToString() + ".");
  auto on_panic = [&log](const char* what) {
    return [&log, what](std::string_view value, std::string_view stack) {
      log.Error().Msg(std::string(what) + std::string(value) + "\n" + std::string(stack));
    };
  };
  // The thread's loop watches only the context, and the jthread joins when this function leaves.
  // WatchUsage therefore does not return before the context ends, which also keeps the captured
  // reference to the logger valid.
  std::jthread tracker([ctx, &log, on_panic] {
    util::async::RecoverPanic(on_panic("panic while keeping track of memory for fetch limit: "),
                              [&] {
                                while (ctx.SleepFor(std::chrono::seconds(1))) {
                                  TrackFetchLimitOnce(log);
                                }
                              });
  });
  const std::string dir = (std::filesystem::path(base_data_dir) / ".pprof").string();
  util::async::RecoverPanic(on_panic("panic while watching memory usage: "), [&] {
    using Clock = util::context::Clock;
    std::optional<Clock::time_point> last_profiled;
    while (ctx.SleepFor(std::chrono::seconds(15))) {
      auto now = Clock::now();
      // After a tick that wrote profiles, the whole check is skipped for 60 s, log entry included;
      // a tick exactly 60 s later is still skipped. Quiet ticks do not set last_profiled, so they
      // never delay the next check.
      if (last_profiled && now - *last_profiled <= std::chrono::seconds(60)) continue;
      bool wrote = CheckUsageOnce(log, [&](const std::string& suffix) {
        profiler::WriteDebugProfiles(ctx, std::chrono::system_clock::now(), dir, suffix, log);
      });
      if (wrote) last_profiled = now;
    }
  });
}

}  // namespace zolvex::memlimit
