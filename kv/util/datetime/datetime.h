// Calendar boundaries of a point in time: the start of its calendar day and of its calendar
// month, read in a given time zone (UTC when none is given). Saved daily and monthly counters
// taken before these boundaries are not restored.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>

#include "absl/time/time.h"

namespace kv::util::datetime {

// 00:00:00.000000000 of the same calendar date in `zone`.
absl::Time BeginningOfDay(absl::Time t, const absl::TimeZone& zone = absl::UTCTimeZone());
// 00:00:00.000000000 of day 1 of the same calendar month in `zone`.
absl::Time BeginningOfMonth(absl::Time t, const absl::TimeZone& zone = absl::UTCTimeZone());

// The same for system-clock times.
std::chrono::system_clock::time_point BeginningOfDay(
    std::chrono::system_clock::time_point t, const absl::TimeZone& zone = absl::UTCTimeZone());
std::chrono::system_clock::time_point BeginningOfMonth(
    std::chrono::system_clock::time_point t, const absl::TimeZone& zone = absl::UTCTimeZone());

}  // namespace kv::util::datetime
