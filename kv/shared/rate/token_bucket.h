// TokenBucketLimiter: a lock-free rate of r tokens per interval I, kept as a virtual clock (the
// time at which the tokens taken so far would all have been earned). Taking moves the clock
// forward by n periods (e = ceil(I / r)); a taker waits only while the clock runs more than one
// burst (B = r * e, about one interval) ahead of real time. TakeOrDebt never waits: the part of
// the clock beyond the burst is debt that later takers wait for. UsageRate estimates the tokens
// taken over the last interval. A limit of 0 or less refuses every take.
//
// Any number of threads may use one limiter at once; nothing allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kv/shared/rate/clock.h"

namespace kv::shared::rate {

class TokenBucketLimiter {
 public:
  TokenBucketLimiter(int64_t tokens, std::chrono::nanoseconds interval);
  TokenBucketLimiter(const TokenBucketLimiter&) = delete;
  TokenBucketLimiter& operator=(const TokenBucketLimiter&) = delete;

  bool Take() { return TakeN(1); }
  // Takes n tokens, waiting when needed; false only for a limit of 0 or less.
  bool TakeN(int64_t n);
  // Takes n tokens at once, running into debt.
  bool TakeOrDebt(int64_t n);
  // Waits until at least one token is available; false when cancel() answers true first.
  bool WaitUntilAvailable(const CancelFunc& cancel);

  int64_t Available() const;
  int64_t TotalDebt() const;
  int64_t UsageRate();
  int64_t Max() const { return tokens_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds Interval() const { return std::chrono::nanoseconds(interval_); }
  // New limit; the clock restarts (debt forgiven) and the usage counters start over.
  void Reset(int64_t tokens);

 private:
  int64_t Period(int64_t r) const;
  int64_t Burst(int64_t r, int64_t e) const;
  int64_t UsageWindowOf(int64_t t) const;
  int64_t AlignToMs(int64_t wake) const;
  int64_t Reserve(int64_t n, int64_t e);  // moves the clock, returns (t1) and records usage
  void AdvanceUsage(int64_t t);
  void RecordUsage(int64_t n, int64_t t);

  std::atomic<int64_t> tokens_;
  const int64_t start_;
  const int64_t interval_;
  std::atomic<int64_t> timestamp_;
  std::atomic<int64_t> usage_window_;
  std::atomic<int64_t> usage_current_{0};
  std::atomic<int64_t> usage_previous_{0};
};

}  // namespace kv::shared::rate
