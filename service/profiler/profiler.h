// Diagnostic profiles of the running process written into files: a heap profile, a CPU profile
// over 30 seconds and a dump of every thread's stack (identical stacks grouped with their
// count), named by the time of the occasion. The memory watcher writes a set when heap use comes
// close to a limit; the log server writes one on a fixed period.
//
// Safe from any thread; only one CPU profile can run in the process at a time (a second start
// fails), and task dumps are taken one at a time.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"

namespace zolvex::profiler {

using util::context::Context;

// The occasion's time as 14 digits: year, month, day, hour, minute, second (local time).
std::string TimeStamp(std::chrono::system_clock::time_point t);

struct ProfileFiles {
  std::string heap, cpu, tasks;
};
// "<stamp>_heap<suffix>.pprof", "<stamp>_cpu<suffix>.pprof", "<stamp>_gorutines<suffix>.txt"
// inside `dir`.
ProfileFiles FileNames(const std::string& dir, std::chrono::system_clock::time_point t,
                       const std::string& suffix);

// Every period until the context ends; prunes the directory of files older than 7 days once a
// day. Makes the directory "<base>/.pprof" (0700) first. REQUIRES: period > 0.
void WriteDebugProfilesPeriodically(const Context& ctx, const std::string& base_data_dir,
                                    std::chrono::nanoseconds period, const logging::Logger& log);

// Writes the three files synchronously (about 70 s); failures are logged at warn level only.
void WriteDebugProfiles(const Context& ctx, std::chrono::system_clock::time_point t,
                        const std::string& dir, const std::string& suffix,
                        const logging::Logger& log);

base::Status WriteHeapProf(const std::string& path);
// Profiles for 30 s or until the context ends.
base::Status WriteCpuProf(const Context& ctx, const std::string& path);
// Writes the dump, then keeps the file open 30 s or until the context ends.
base::Status WriteTaskDump(const Context& ctx, const std::string& path);

// The dump of every thread's stack as text (what WriteTaskDump writes).
std::string TaskDump();

// A CPU profile of the process over `d`, or until the context ends, in the file format pprof
// reads; an error when another CPU profile is running.
base::Result<std::string> CpuProfile(const Context& ctx, std::chrono::seconds d);
// The allocator's sampled heap profile in the format pprof reads; an error without tcmalloc.
base::Result<std::string> HeapProfile();
// The function a code address lies in, demangled, with the address and offset ("0x… name+0x…"),
// or the address and its object file when no symbol is known.
std::string SymbolOf(void* addr);

}  // namespace zolvex::profiler
