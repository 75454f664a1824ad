/*
 * Times a call from its start to now and keeps the largest duration for the local hour in which
 * the call started.
 */
#include "kv/util/max_watcher.h"

#include <ctime>

namespace kv::util {

std::chrono::nanoseconds MaxWatcher::ExecuteOnMax(
    Clock::time_point start, const std::function<void(std::chrono::nanoseconds)>& fn) {
  const std::time_t secs = Clock::to_time_t(start);
  std::tm local{};
  localtime_r(&secs, &local);
  const int64_t zoned = static_cast<int64_t>(secs) + local.tm_gmtoff;
  const int32_t hour = static_cast<int32_t>(((zoned % 86400) + 86400) % 86400 / 3600);
  if (currentHour_.load() != hour) {
    currentHour_.store(hour);
    MaxLatency.store(0);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // The system clock can be set back; a negative duration then counts as 0 and cannot be a
  // maximum.
  const uint64_t e = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  if (MaxLatency.load() < e) {
    MaxLatency.store(e);
    if (fn) fn(elapsed);
  }
  return elapsed;
}

}  // namespace kv::util
