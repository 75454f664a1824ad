// Idler is an exponential back-off sleeper: the n-th Idle() after a Reset sleeps unit x 2^n
// until that passes the ceiling, then the ceiling each time. An Idler belongs to one thread;
// ConcurrentIdler has the same schedule with an atomic step shared by several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace kv::shared::idler {

using Duration = std::chrono::nanoseconds;

class Idler {
 public:
  // New: fails with "max timeout(%d) of the idler should be greater than the unit(%d)" when
  // max < unit (a ceiling equal to the unit is accepted).
  static base::Result<Idler> New(Duration unit, Duration max);
  // The same, stopping the process on bad bounds (for fixed, known-good settings).
  Idler(Duration unit, Duration max);

  // Sleeps the next pause of the schedule and returns it.
  Duration Idle();
  // The pause Idle() would sleep next, without sleeping or advancing.
  Duration NextPause() const;
  void Reset() { shift_ = 0; }
  Duration Max() const { return max_; }

 private:
  Idler() = default;
  Duration unit_{0};
  Duration max_{0};
  int64_t shift_ = 0;
  int64_t maxShift_ = 0;
};

class ConcurrentIdler {
 public:
  static base::Result<std::unique_ptr<ConcurrentIdler>> New(Duration unit, Duration max);
  ConcurrentIdler(Duration unit, Duration max);

  Duration Idle();
  void Reset() { shift_.store(0); }
  Duration Max() const { return max_; }

 private:
  Duration unit_;
  Duration max_;
  std::atomic<int64_t> shift_{0};
  int64_t maxShift_ = 0;
};

// The pause of step n of a schedule.
Duration PauseAt(Duration unit, Duration max, int64_t max_shift, int64_t n);

}  // namespace kv::shared::idler
