// The tick clock's spans against the steady clock's.
#include "kv/scripting/tick_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kv::scripting {
namespace {

TEST(TickClock, SpansMatchTheSteadyClock) {
  using Steady = std::chrono::steady_clock;
  EXPECT_EQ(TickClock::Nanos(0), 0);
  EXPECT_EQ(TickClock::Nanos(-5), 0);  // a span read across two cores' counters
  // The ticks are read inside the steady span, so their span can only be shorter (but for the
  // rate's own error); a busy machine may stop the thread between the two readings of a side,
  // so the closest of a few tries is judged.
  double best = 0;
  for (int attempt = 0; attempt < 5 && best < 0.95; attempt++) {
    const auto s0 = Steady::now();
    const int64_t t0 = TickClock::Ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t t1 = TickClock::Ticks();
    const auto s1 = Steady::now();
    const double steady = std::chrono::duration<double, std::nano>(s1 - s0).count();
    const double ticked = static_cast<double>(TickClock::Nanos(t1 - t0));
    EXPECT_LE(ticked, steady * 1.01 + 1000) << "attempt " << attempt;
    best = std::max(best, ticked / steady);
  }
  EXPECT_GE(best, 0.95);
}

}  // namespace
}  // namespace kv::scripting
