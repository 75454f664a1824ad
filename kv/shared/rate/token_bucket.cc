/*
 * Moves one atomic virtual clock forward to hand out tokens and turns the clock's lead over real
 * time into waits, balances and debt. TakeN and TakeOrDebt both go through Reserve, which also
 * counts usage; only TakeN then sleeps. The read methods derive their answers from the same clock,
 * while the usage counters form a separate record that never affects admission.
 */
#include "kv/shared/rate/token_bucket.h"

#include <algorithm>
#include <limits>

namespace kv::shared::rate {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMs = 1'000'000;

int64_t SatMul(int64_t a, int64_t b) {
  int64_t c;
  if (__builtin_mul_overflow(a, b, &c)) return kMax;
  return c;
}
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
}  // namespace

// timestamp_ copies start_, so start_ must stay declared before it. A clock level with real time
// means a full burst is available at once.
TokenBucketLimiter::TokenBucketLimiter(int64_t tokens, std::chrono::nanoseconds interval)
    : tokens_(tokens),
      start_(NowNanos()),
      interval_(interval.count()),
      timestamp_(start_),
      usage_window_(0) {}

// Rounding up keeps the rate from exceeding the limit: 1,000,000,000 ns for 3 tokens gives
// 333,333,334 ns each.
int64_t TokenBucketLimiter::Period(int64_t r) const {
  if (interval_ <= 0 || r <= 0) return 0;
  return (interval_ + r - 1) / r;
}

int64_t TokenBucketLimiter::Burst(int64_t r, int64_t e) const {
  if (e <= 0) return 0;
  return SatMul(r, e);
}

int64_t TokenBucketLimiter::UsageWindowOf(int64_t t) const {
  if (interval_ > 0 && t > start_) return (t - start_) / interval_;
  return 0;
}

// Rounds up to whole milliseconds since start_, so wakes within one millisecond share a deadline:
// 1.2 ms becomes 2 ms.
int64_t TokenBucketLimiter::AlignToMs(int64_t wake) const {
  if (wake <= start_) return wake;
  return SatAdd(start_, SatMul(CeilDiv(wake - start_, kMs), kMs));
}

int64_t TokenBucketLimiter::Reserve(int64_t n, int64_t e) {
  const int64_t cost = SatMul(e, n);
  // A failed exchange reloads the timestamp; the clock reading stays good for the retry, and
  // retrying at once beats giving the processor away under contention.
  const int64_t now = NowNanos();
  int64_t t0 = timestamp_.load();
  for (;;) {
    // Starting from now when the clock lags keeps idle time from piling up beyond one burst.
    const int64_t t1 = SatAdd(std::max(t0, now), cost);
    if (timestamp_.compare_exchange_weak(t0, t1)) {
      RecordUsage(n, now);
      return t1;
    }
  }
}

bool TokenBucketLimiter::TakeN(int64_t n) {
  if (n <= 0) return true;
  const int64_t r = Max();
  const int64_t e = Period(r);
  const int64_t b = Burst(r, e);
  if (r <= 0 || e <= 0 || b <= 0) return false;
  const int64_t t1 = Reserve(n, e);
  // With 10 tokens per second, taking 25 from an idle limiter puts the clock 2.5 s ahead, so the
  // caller sleeps about 1.5 s. The tokens are already reserved by then.
  int64_t wake = t1 > b ? t1 - b : 0;
  if (NowNanos() >= wake) return true;
  SleepUntil(AlignToMs(wake));
  return true;
}

bool TokenBucketLimiter::TakeOrDebt(int64_t n) {
  if (n <= 0) return true;
  const int64_t r = Max();
  const int64_t e = Period(r);
  if (r <= 0 || e <= 0) return false;
  Reserve(n, e);
  return true;
}

bool TokenBucketLimiter::WaitUntilAvailable(const CancelFunc& cancel) {
  for (;;) {
    // The limit is read again each round, so a Reset during the wait counts. Nothing is reserved
    // here: another thread may take the token first.
    const int64_t r = Max();
    const int64_t e = Period(r);
    const int64_t b = Burst(r, e);
    if (r <= 0 || e <= 0 || b <= 0) return false;
    int64_t now = NowNanos();
    int64_t t = timestamp_.load();
    // A partly earned token counts as owed: 250 ms ahead at 100 ms each is 3.
    int64_t owed = t > now ? CeilDiv(t - now, e) : 0;
    if (r - owed > 0) return true;
    int64_t te = SatAdd(t, e);
    int64_t w = te > b ? te - b : 0;
    if (!WaitUntilDeadline(AlignToMs(w), cancel)) return false;
  }
}

int64_t TokenBucketLimiter::Available() const {
  const int64_t r = Max();
  const int64_t e = Period(r);
  if (r <= 0 || e <= 0) return 0;
  int64_t now = NowNanos();
  int64_t t = timestamp_.load();
  int64_t owed = t > now ? CeilDiv(t - now, e) : 0;
  return std::max<int64_t>(r - owed, 0);
}

int64_t TokenBucketLimiter::TotalDebt() const {
  const int64_t r = Max();
  if (r <= 0) return 0;
  const int64_t e = Period(r);
  const int64_t b = Burst(r, e);
  if (e <= 0) return 0;
  int64_t x = timestamp_.load() - NowNanos() - b;
  if (x <= 0) return 0;
  return CeilDiv(x, e);
}

void TokenBucketLimiter::AdvanceUsage(int64_t t) {
  const int64_t w = UsageWindowOf(t);
  for (;;) {
    int64_t c = usage_window_.load();
    if (c >= w) return;
    if (usage_window_.compare_exchange_weak(c, w)) {
      int64_t old = usage_current_.exchange(0);
      // The old count is the previous window's only when the windows are adjacent: 4 to 5 keeps
      // it, 4 to 6 stores 0.
      usage_previous_.store(w == c + 1 ? old : 0);
      return;
    }
  }
}

void TokenBucketLimiter::RecordUsage(int64_t n, int64_t t) {
  if (n <= 0 || interval_ <= 0) return;
  AdvanceUsage(t);
  usage_current_.fetch_add(n);
}

int64_t TokenBucketLimiter::UsageRate() {
  if (interval_ <= 0) return 0;
  int64_t now = NowNanos();
  AdvanceUsage(now);
  int64_t w = UsageWindowOf(now);
  int64_t into = std::clamp<int64_t>(now - (start_ + w * interval_), 0, interval_);
  // Weights the previous window by the share still inside the last interval: 40 before, 10 now, a
  // quarter in, gives 30 + 10. The product may need more than 64 bits.
  __int128 prev = static_cast<__int128>(usage_previous_.load()) * (interval_ - into) / interval_;
  return usage_current_.load() + static_cast<int64_t>(prev);
}

void TokenBucketLimiter::Reset(int64_t tokens) {
  int64_t now = NowNanos();
  tokens_.store(tokens);
  timestamp_.store(now);
  // start_ is const, so window numbers go on from construction.
  usage_window_.store(UsageWindowOf(now));
  usage_current_.store(0);
  usage_previous_.store(0);
}

}  // namespace kv::shared::rate
