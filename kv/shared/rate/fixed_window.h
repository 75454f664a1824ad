// FixedWindowLimiter: at most Max tokens per interval, split over the equal windows into which
// the interval is divided. Each window has a bucket holding its share; a bucket is refilled when
// its window begins and tokens are taken only from the current window's bucket. Debt taken by
// TakeOrDebt is paid from later refills. Lock-free: only the thread that wins the compare-and-swap
// of the window number refills the buckets of the windows that began.
//
// Any number of threads may use one limiter at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kv/shared/rate/clock.h"

namespace kv::shared::rate {

class FixedWindowLimiter {
 public:
  // Ends the process with "interval: %v must be equal to or greater than window: %v" when the
  // window is longer than the interval; a window of 0 or less spans the whole interval.
  FixedWindowLimiter(int64_t max_tokens, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds window);
  FixedWindowLimiter(const FixedWindowLimiter&) = delete;
  FixedWindowLimiter& operator=(const FixedWindowLimiter&) = delete;

  bool Take() { return TakeN(1); }
  bool TakeN(int64_t k);
  bool TakeOrDebt(int64_t k);
  bool WaitUntilAvailable(const CancelFunc& cancel);

  int64_t Max() const { return max_tokens_.load(); }
  int64_t Available() const;
  int64_t TotalDebt() const { return token_debt_.load(); }
  int64_t UsageRate();
  std::chrono::nanoseconds Window() const { return std::chrono::nanoseconds(window_); }
  std::chrono::nanoseconds Interval() const { return std::chrono::nanoseconds(window_ * n_); }
  // New limit spread over the buckets (all full again); the debt survives.
  void Reset(int64_t max_tokens);

  // Bucket contents, for tests and metrics.
  int64_t BucketMax(int64_t i) const { return buckets_[i].max_tokens.load(); }
  int64_t BucketAvailable(int64_t i) const { return buckets_[i].available_tokens.load(); }
  int64_t BucketCount() const { return n_; }

 private:
  struct Bucket {
    std::atomic<int64_t> max_tokens{0};
    std::atomic<int64_t> available_tokens{0};
  };
  struct Tick {
    int64_t now = 0;
    int64_t t = 0;
    bool ok = false;
  };
  Tick TickOnce();
  Tick TickUntilOk();
  void ResetBucketForTick(int64_t j);
  int64_t TakeToken(int64_t k);
  void TakeTokenWithDebt(int64_t k);

  const int64_t start_;
  int64_t window_;
  int64_t n_;
  std::atomic<int64_t> max_tokens_{0};
  std::atomic<int64_t> last_tick_{0};
  std::atomic<int64_t> token_debt_{0};
  std::unique_ptr<Bucket[]> buckets_;
};

}  // namespace kv::shared::rate
