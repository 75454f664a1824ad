/*
 * Computes and sleeps the pauses of a doubling back-off. Both idlers check their bounds, work out
 * once how many doublings fit under the ceiling, and then ask PauseAt for the pause of the current
 * step. The New functions return bad bounds as an error, while the constructors abort.
 */
#include "kv/shared/idler/idler.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace kv::shared::idler {
namespace {

base::Status CheckBounds(Duration unit, Duration max) {
  if (max < unit) {
    return base::Error("max timeout(" + std::to_string(max.count()) +
                       ") of the idler should be greater than the unit(" +
                       std::to_string(unit.count()) + ")");
  }
  return base::Ok();
}

// Finds the largest shift for which unit x 2^shift stays within max, by halving the quotient. For
// 1 us and 10 ms the quotient is 10000 and the shift 13, since 8192 fits and 16384 does not.
int64_t MaxShift(Duration unit, Duration max) {
  // Avoids a division by zero below.
  if (unit.count() <= 0) return 62;
  int64_t q = max.count() / unit.count();
  int64_t shift = 0;
  while (q > 1) {
    q >>= 1;
    ++shift;
  }
  return shift;
}

[[noreturn]] void Die(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.ToString().c_str());
  std::abort();
}

}  // namespace

Duration PauseAt(Duration unit, Duration max, int64_t max_shift, int64_t n) {
  // Within max_shift the shifted value cannot exceed max; the limit of 62 keeps the shift inside
  // 64 bits.
  if (n <= max_shift && n < 62) return Duration(unit.count() << n);
  return max;
}

base::Result<Idler> Idler::New(Duration unit, Duration max) {
  ZV_RETURN_IF_ERROR(CheckBounds(unit, max));
  Idler idler;
  idler.unit_ = unit;
  idler.max_ = max;
  idler.maxShift_ = MaxShift(unit, max);
  return idler;
}

Idler::Idler(Duration unit, Duration max) {
  auto st = CheckBounds(unit, max);
  if (!st) Die(st.error());
  unit_ = unit;
  max_ = max;
  maxShift_ = MaxShift(unit, max);
}

Duration Idler::NextPause() const { return PauseAt(unit_, max_, maxShift_, shift_); }

Duration Idler::Idle() {
  const Duration pause = NextPause();
  // The step advances before the sleep, and the pause was read before that.
  ++shift_;
  std::this_thread::sleep_for(pause);
  return pause;
}

base::Result<std::unique_ptr<ConcurrentIdler>> ConcurrentIdler::New(Duration unit, Duration max) {
  ZV_RETURN_IF_ERROR(CheckBounds(unit, max));
  // Returned by pointer because the atomic member makes the type neither copyable nor movable.
  return std::make_unique<ConcurrentIdler>(unit, max);
}

ConcurrentIdler::ConcurrentIdler(Duration unit, Duration max) : unit_(unit), max_(max) {
  auto st = CheckBounds(unit, max);
  if (!st) Die(st.error());
  maxShift_ = MaxShift(unit, max);
}

Duration ConcurrentIdler::Idle() {
  // fetch_add gives concurrent callers distinct steps: two threads arriving after a Reset sleep
  // unit and 2 x unit.
  const int64_t n = shift_.fetch_add(1);
  const Duration pause = PauseAt(unit_, max_, maxShift_, n);
  std::this_thread::sleep_for(pause);
  return pause;
}

}  // namespace kv::shared::idler
