// Duration texts of the service: the standard syntax ("1h30m", "1.5s", "-2ms", "0") and a
// whole number of days ("3d"). Pure; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace zolvex::util::datetime {

// The standard syntax only: an optional sign, then one or more decimal numbers (with an
// optional fraction), each with a unit "ns", "us" ("µs"), "ms", "s", "m" or "h"; "0" alone is
// zero. Errors read `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"` or `time: unknown unit "<unit>" in duration "<text>"`.
base::Result<std::chrono::nanoseconds> ParseStandardDuration(std::string_view text);

// Digits followed by "d" are that many days; anything else is read by ParseStandardDuration.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace zolvex::util::datetime
