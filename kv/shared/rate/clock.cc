#include "kv/shared/rate/clock.h"

#include <chrono>
#include <limits>
#include <thread>

namespace kv::shared::rate {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SatAdd(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (b > 0 && a >= kMax - b) return kMax;
  return a + b;
}

void SleepUntil(int64_t t) {
  int64_t d = t - NowNanos();
  if (d <= 0) return;
  // Short waits sleep too: a yield returns at once on an idle core, and the callers' loops
  // would spin through the rest of the wait.
  std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

bool WaitUntilDeadline(int64_t deadline, const CancelFunc& cancel) {
  auto cancelled = [&] { return cancel && cancel(); };
  if (deadline <= 0) return !cancelled();
  for (int64_t now = NowNanos(); now < deadline; now = NowNanos()) {
    SleepUntil(std::min(SatAdd(now, 500'000'000), deadline));
    if (cancelled()) return false;
  }
  return !cancelled();
}

}  // namespace kv::shared::rate
