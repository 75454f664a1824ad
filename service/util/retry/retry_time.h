// How long a failed delivery waits before its next attempt: a blocked host's block, else the
// endpoint's rate-limit headers, else the message's retry-delay expression, else exponential
// back-off with ±10 % jitter. Every delay is between 0 and 24 hours.
//
// Functions of their arguments (the jitter draws from a per-thread random source); safe to
// call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "service/ierrors/host_blocked.h"
#include "service/util/httpconv/header.h"

namespace zolvex::util {

inline constexpr std::chrono::nanoseconds kMaxRetryDelay = std::chrono::hours(24);

// The delay before the next attempt. `retried` is the task's retry count; `host_blocked` the
// host-blocked error the delivery failed with, if it did.
std::chrono::nanoseconds CalculateNextRetryTime(
    std::string_view retry_delay_expr, const httpconv::Header& response_headers, int32_t retried,
    const ierrors::ErrHostBlocked* host_blocked,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One rate-limit header value as a delay from `now` (negative for a past time): a duration,
// an HTTP date, a Unix time in seconds (more than 9 digits) or a number of seconds.
base::Result<std::chrono::nanoseconds> ParseRateLimitValue(
    std::string_view value, std::chrono::system_clock::time_point now);

// The default back-off for retry count n with the jitter draw r in [0, 1): m = min(86400,
// e^(2.5(n+1))) seconds, delay m + m(r - 0.5)/5 seconds, truncated to whole seconds.
std::chrono::nanoseconds NextDelay(int32_t n, double r);

// NextDelay with a fresh draw.
std::chrono::nanoseconds NextDelay(int32_t n);

inline constexpr size_t kMaxRetryDelayExprLength = 64;
inline constexpr char kErrRetryExprTooLong[] =
    "retry expression cannot be longer than 64 characters.";

// The publisher's check of a retry-delay expression: at most 64 characters, and it must
// evaluate with "retried" set to 1 ("failed to evaluate the retry expression: <reason>").
base::Status ValidateRetryDelayExpression(std::string_view expr);

}  // namespace zolvex::util
