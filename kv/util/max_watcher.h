// MaxWatcher reports a new hourly maximum of a duration: the first duration of each hour of the
// day, then only durations that beat the hour's maximum. Shared by many threads; its fields are
// read and written atomically one by one, so two threads beating the maximum at the same
// moment may both see the callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kv::util {

class MaxWatcher {
 public:
  using Clock = std::chrono::system_clock;

  // Returns now - start; calls fn(elapsed) when it is the hour's new maximum.
  std::chrono::nanoseconds ExecuteOnMax(Clock::time_point start,
                                        const std::function<void(std::chrono::nanoseconds)>& fn);

  // Largest duration of the current hour, in nanoseconds.
  std::atomic<uint64_t> MaxLatency{0};

 private:
  std::atomic<int32_t> currentHour_{-1};
};

}  // namespace kv::util
