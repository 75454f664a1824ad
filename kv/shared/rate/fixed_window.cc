/*
 * Rations tokens with a ring of buckets, where window number j uses bucket j % n_. Calls that take
 * or wait first tick: they derive the current window from the clock, and the thread that advances
 * last_tick_ refills the buckets that came due. They then work on the current window's bucket, and
 * either sleep until the next window or book the shortfall in token_debt_. Refills happen only in
 * such calls, so an idle limiter catches up at its next tick.
 */
#include "kv/shared/rate/fixed_window.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kv::shared::rate {

namespace {
// A duration as "1s", "100ms", "250us" or "7ns": the largest unit that divides it.
std::string DurationText(int64_t ns) {
  // Zero is divisible by every unit, so it is excluded here and prints as "0ns"; 1.5 s is not a
  // whole number of seconds and prints as "1500ms".
  if (ns != 0 && ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns != 0 && ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns != 0 && ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  return fmt::format("{}ns", ns);
}
}  // namespace

FixedWindowLimiter::FixedWindowLimiter(int64_t max_tokens, std::chrono::nanoseconds interval,
                                       std::chrono::nanoseconds window)
    : start_(NowNanos()), window_(window.count()) {
  if (window_ > interval.count()) {
    std::fprintf(stderr, "interval: %s must be equal to or greater than window: %s\n",
                 DurationText(interval.count()).c_str(), DurationText(window_).c_str());
    std::abort();
  }
  // This must precede the division below, which a window of 0 would break.
  if (window_ <= 0) window_ = interval.count();
  // The division rounds down: 1 s in 300 ms windows gives 3 buckets, and Interval() then reports
  // 900 ms.
  n_ = interval.count() / window_;
  buckets_ = std::make_unique<Bucket[]>(static_cast<size_t>(n_));
  Reset(max_tokens);
}

void FixedWindowLimiter::Reset(int64_t m) {
  // An unchanged limit returns early and leaves the bucket contents alone. A new limiter with
  // limit 0 also stops here, its buckets already being zero.
  if (max_tokens_.exchange(m) == m) return;
  const int64_t share = m / n_;
  int64_t rest = m % n_;
  for (int64_t i = 0; i < n_; ++i) {
    buckets_[i].max_tokens.store(share);
    buckets_[i].available_tokens.store(share);
  }
  // The remainder is spread out evenly, one token per stride. For 26 tokens in 10 buckets, share
  // is 2, rest 6 and stride 2: the first pass raises buckets 0, 2, 4, 6 and 8, and the second
  // gives the last token to bucket 1.
  for (int64_t start : {0, 1}) {
    if (rest <= 0) break;
    const auto stride = static_cast<int64_t>(std::round(static_cast<double>(n_) / rest));
    for (int64_t i = start; rest > 0 && i < n_; i += std::max<int64_t>(stride, 1)) {
      buckets_[i].max_tokens.fetch_add(1);
      buckets_[i].available_tokens.fetch_add(1);
      --rest;
    }
  }
}

FixedWindowLimiter::Tick FixedWindowLimiter::TickOnce() {
  const int64_t now = NowNanos();
  const int64_t t = (now - start_) / window_;
  int64_t last = last_tick_.load();
  if (t == last) return {now, t, true};
  // Losing the exchange yields ok = false, which makes TickUntilOk try again.
  if (!last_tick_.compare_exchange_strong(last, t)) return {};
  // No more than n_ buckets are refilled, as going further back would only fill the same ones
  // twice.
  const int64_t span = std::min(n_, t - last);
  const int64_t first = t - span;
  // Windows skipped beyond one full round would have paid debt too, so their share is forgiven:
  // with n_ = 10, going from tick 0 to 25 skips 15 windows and forgives up to 1.5 times the limit.
  if (first > last && token_debt_.load() > 0) {
    auto forgiven = static_cast<int64_t>(static_cast<double>(first - last) / n_ *
                                         static_cast<double>(max_tokens_.load()));
    int64_t debt = token_debt_.load();
    token_debt_.fetch_sub(std::min(forgiven, debt));
  }
  for (int64_t j = first + 1; j <= t; ++j) ResetBucketForTick(j);
  return {now, t, true};
}

FixedWindowLimiter::Tick FixedWindowLimiter::TickUntilOk() {
  for (;;) {
    Tick k = TickOnce();
    if (k.ok) return k;
      // Another thread won the tick and is resetting its buckets: a few instructions.
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void FixedWindowLimiter::ResetBucketForTick(int64_t j) {
  Bucket& b = buckets_[j % n_];
  int64_t fill = b.max_tokens.load();
  int64_t debt = token_debt_.load();
  // Debt is paid before tokens are offered: a debt of 4 against shares of 1 leaves four refilled
  // buckets empty.
  if (debt > 0) {
    int64_t pay = std::min(debt, fill);
    token_debt_.fetch_sub(pay);
    fill -= pay;
  }
  b.available_tokens.store(fill);
}

int64_t FixedWindowLimiter::TakeToken(int64_t k) {
  Bucket& b = buckets_[last_tick_.load() % n_];
  int64_t take = std::min(k, b.available_tokens.load());
  if (take <= 0) return k;
  int64_t left = b.available_tokens.fetch_sub(take) - take;
  // If two threads each take 3 from a bucket of 3, the second sees left = -3 and returns tokens
  // one by one until left is 0, ending with none.
  while (left < 0 && take > 0) {  // another thread took at the same time: give back
    left = b.available_tokens.fetch_add(1) + 1;
    --take;
  }
  return k - take;
}

bool FixedWindowLimiter::TakeN(int64_t k) {
  if (k <= 0) return true;
  for (;;) {
    Tick tk = TickUntilOk();
    // k keeps what is still missing, so a large request is gathered over several windows.
    k = TakeToken(k);
    if (k == 0) return true;
    SleepUntil(start_ + (tk.t + 1) * window_);
    // Checked after each sleep, so a Reset to 0 releases waiting callers with false.
    if (max_tokens_.load() <= 0) return false;
  }
}

void FixedWindowLimiter::TakeTokenWithDebt(int64_t k) {
  Bucket& b = buckets_[last_tick_.load() % n_];
  // The count can be briefly negative while another thread gives back, hence the floor of 0.
  // Asking for 5 with 1 available takes 1 and books a debt of 4.
  int64_t take = std::max<int64_t>(std::min(k, b.available_tokens.load()), 0);
  if (take < k) token_debt_.fetch_add(k - take);
  if (take == 0) return;
  int64_t left = b.available_tokens.fetch_sub(take) - take;
  int64_t given = 0;
  while (given < take && left < 0) {
    // Each token given back was still granted to the caller, so it moves into the debt.
    token_debt_.fetch_add(1);
    left = b.available_tokens.fetch_add(1) + 1;
    ++given;
  }
}

bool FixedWindowLimiter::TakeOrDebt(int64_t k) {
  if (k <= 0) return true;
  // Without a positive limit no refill could ever pay the debt, so the request is refused.
  if (max_tokens_.load() <= 0) return false;
  TickUntilOk();
  TakeTokenWithDebt(k);
  return true;
}

bool FixedWindowLimiter::WaitUntilAvailable(const CancelFunc& cancel) {
  while (max_tokens_.load() > 0) {
    Tick tk = TickUntilOk();
    // Nothing is reserved here; another thread may take the token before the caller does.
    if (buckets_[tk.t % n_].available_tokens.load() > 0) return true;
    if (!WaitUntilDeadline(start_ + (tk.t + 1) * window_, cancel)) return false;
  }
  return false;
}

int64_t FixedWindowLimiter::Available() const {
  int64_t sum = 0;
  for (int64_t i = 0; i < n_; ++i) sum += buckets_[i].available_tokens.load();
  return std::max<int64_t>(sum - token_debt_.load(), 0);
}

int64_t FixedWindowLimiter::UsageRate() {
  TickUntilOk();
  int64_t used = 0;
  for (int64_t i = 0; i < n_; ++i) {
    // A refill reduced by debt also counts as used, since its bucket starts below its maximum.
    used += buckets_[i].max_tokens.load() - buckets_[i].available_tokens.load();
  }
  return used;
}

}  // namespace kv::shared::rate
