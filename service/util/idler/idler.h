// Idler: exponential pauses between attempts of a loop that waits politely (retries, idle
// polls). IdlerImpl pauses `unit`, then twice that, doubling while the pause stays a power-of-two
// multiple of `unit` not above `max`, then `max` on every later call until Reset(). NoopIdler
// never waits.
//
// An IdlerImpl is not synchronised: each loop owns its own.
#pragma once

#include <chrono>

#include "service/util/context/context.h"

namespace zolvex::util::idler {

using Duration = std::chrono::nanoseconds;

class Idler {
 public:
  virtual ~Idler() = default;
  // Pauses and returns the pause.
  virtual Duration Idle() = 0;
  // Pauses until the pause has passed or `ctx` ends; returns the pause chosen (not the time
  // actually waited).
  virtual Duration IdleContext(const context::Context& ctx) = 0;
  virtual Duration Max() const = 0;
  // The pause the next Idle() would take, counted as taken without waiting: for a loop that
  // waits the pause itself (on a wake-up signal, say).
  virtual Duration Next() = 0;
  // The next pause is the first one again.
  virtual void Reset() = 0;
};

class IdlerImpl : public Idler {
 public:
  // REQUIRES: unit is not zero (a programming error otherwise).
  IdlerImpl(Duration unit, Duration max);

  Duration Idle() override;
  Duration IdleContext(const context::Context& ctx) override;
  Duration Max() const override { return max_; }
  void Reset() override { shift_ = 0; }

  Duration Next() override;
  int max_shift() const { return max_shift_; }

 private:
  Duration unit_;
  Duration max_;
  int shift_ = 0;
  int max_shift_;
};

class NoopIdler : public Idler {
 public:
  Duration Idle() override { return Duration::zero(); }
  Duration IdleContext(const context::Context&) override { return Duration::zero(); }
  Duration Max() const override { return Duration::zero(); }
  Duration Next() override { return Duration::zero(); }
  void Reset() override {}
};

// An IdlerImpl with `unit` and `max`.
IdlerImpl New(Duration unit, Duration max);

}  // namespace zolvex::util::idler
