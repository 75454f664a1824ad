// CPU time of this process's threads by name, for benchmarks that price the work a component
// does on threads of its own.
#pragma once

#include <string_view>

namespace kv::shared::perf {

// CPU seconds so far of this process's threads whose name begins with `prefix` (a whole name
// matches too), from the scheduler's run time in nanoseconds, which unlike the tick counts holds
// for short runs. 0 when /proc cannot be read.
double ThreadsCpuSeconds(std::string_view prefix);

}  // namespace kv::shared::perf
