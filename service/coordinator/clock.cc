#include "service/coordinator/clock.h"

#include <ctime>

namespace zolvex::coordinator {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const util::context::Context& ctx, WallTime t) override {
    // In slices, so that a change of the wall clock is noticed within a minute.
    constexpr auto kSlice = std::chrono::minutes(1);
    while (true) {
      auto left = t - Now();
      if (left <= WallTime::duration::zero()) return !ctx.Done();
      auto step = std::min<WallTime::duration>(left, kSlice);
      if (!ctx.SleepFor(std::chrono::duration_cast<util::context::Clock::duration>(step))) {
        return false;
      }
    }
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(const util::context::Context& ctx, WallTime t) {
  std::unique_lock lock(mu_);
  auto it = waits_.insert(t);
  bool reached = moved_.wait(lock, ctx.StopToken(), [&] { return now_ >= t; });
  waits_.erase(it);
  return reached && !ctx.Done();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  moved_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waits_.size());
}

int FakeClock::Due() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::distance(waits_.begin(), waits_.upper_bound(now_)));
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds period)
    : clock_(clock),
      period_(period),
      next_(clock.Now() + std::chrono::duration_cast<WallTime::duration>(first)) {}

bool Ticker::Wait(const util::context::Context& ctx) {
  const auto period = std::chrono::duration_cast<WallTime::duration>(period_);
  WallTime now = clock_.Now();
  if (now >= next_) {
    // The tick that fell during the last run (or several: only one is kept) is taken at once;
    // the rhythm resumes at the first tick after now.
    auto missed = (now - next_) / period + 1;
    next_ += missed * period;
    return !ctx.Done();
  }
  if (!clock_.SleepUntil(ctx, next_)) return false;
  next_ += period;
  return true;
}

WallTime NextLocalMidnight(WallTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday += 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let the zone say whether the next day is in summer time
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace zolvex::coordinator
