#include "service/util/idler/idler.h"

#include <bit>
#include <cstdint>
#include <thread>

#include "service/util/async/panic.h"

namespace zolvex::util::idler {

IdlerImpl::IdlerImpl(Duration unit, Duration max) : unit_(unit), max_(max) {
  if (unit.count() == 0) async::Panic("idler unit must not be zero");
  int64_t q = max.count() / unit.count();
  // The largest k with 2^k <= q; below 1, doubling never starts and every pause is `max`.
  max_shift_ = q <= 0 ? -1 : 63 - std::countl_zero(static_cast<uint64_t>(q));
}

Duration IdlerImpl::Next() {
  Duration pause = shift_ <= max_shift_ ? unit_ * (int64_t{1} << shift_) : max_;
  if (shift_ <= max_shift_) ++shift_;  // stays just past max_shift_ from then on
  return pause;
}

Duration IdlerImpl::Idle() {
  Duration pause = Next();
  std::this_thread::sleep_for(pause);
  return pause;
}

Duration IdlerImpl::IdleContext(const context::Context& ctx) {
  Duration pause = Next();
  ctx.SleepFor(pause);
  return pause;
}

IdlerImpl New(Duration unit, Duration max) { return IdlerImpl(unit, max); }

}  // namespace zolvex::util::idler
