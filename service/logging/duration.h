// FormatDuration writes a duration in the service's usual duration notation, the one its logs,
// error texts and reports use: "0s", "850ns", "1.5µs", "200ms", "1.5s", "10m0s", "1h2m3.5s",
// with a leading "-" for negative durations. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace zolvex::logging {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zolvex::logging
