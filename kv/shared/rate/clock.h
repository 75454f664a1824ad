// The monotonic clock, sleeps and waits the rate limiters use: nanosecond readings, a sleep that
// yields instead for 250 µs or less, and a cancellable wait consulting its cancel function at
// least every 500 ms. Any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace kv::shared::rate {

using CancelFunc = std::function<bool()>;

int64_t NowNanos();
// Adds with saturation at the largest signed 64-bit value.
int64_t SatAdd(int64_t a, int64_t b);
void SleepUntil(int64_t t);
// Waits until `deadline`; false as soon as cancel() answers true.
bool WaitUntilDeadline(int64_t deadline, const CancelFunc& cancel);

}  // namespace kv::shared::rate
