// The time source of the coordinator's periodic loops: the current time and waits until a given
// time, both on the wall clock, so that the daily loop can aim at local midnight. RealClock reads
// the system clock; FakeClock is moved by hand (tests run a node through a day in seconds).
//
// Ticker gives the loops the tick rhythm of a periodic timer whose one-place buffer drops ticks
// nobody takes: ticks fall at first, first + period, ...; a run that outlasts ticks finds one
// waiting when it ends, and the rhythm then resumes at the next tick after now.
//
// Clocks are safe from any thread; a Ticker belongs to one loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "service/util/context/context.h"

namespace zolvex::coordinator {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // Waits until Now() >= t or `ctx` ends; true when t was reached with the context live.
  virtual bool SleepUntil(const util::context::Context& ctx, WallTime t) = 0;
  bool SleepFor(const util::context::Context& ctx, std::chrono::nanoseconds d) {
    return SleepUntil(ctx, Now() + std::chrono::duration_cast<WallTime::duration>(d));
  }
};

// The process's system clock; one shared instance.
Clock& RealClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start) : now_(start) {}
  WallTime Now() const override;
  bool SleepUntil(const util::context::Context& ctx, WallTime t) override;
  void Advance(std::chrono::nanoseconds d);
  // The number of waits in progress, and how many of them are due but not yet returned: tests
  // move the clock on once every loop waits and none is due.
  int Sleepers() const;
  int Due() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any moved_;
  WallTime now_;
  std::multiset<WallTime> waits_;
};

class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds first, std::chrono::nanoseconds period);
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const util::context::Context& ctx);

 private:
  Clock& clock_;
  std::chrono::nanoseconds period_;
  WallTime next_;
};

// 00:00:00 of the day after `now` in the process's local time zone.
WallTime NextLocalMidnight(WallTime now);

}  // namespace zolvex::coordinator
