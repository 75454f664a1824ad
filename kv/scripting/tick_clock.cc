#include "kv/scripting/tick_clock.h"

#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace kv::scripting {
namespace {

using Steady = std::chrono::steady_clock;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

bool invariantCounter() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
  return (d & (1u << 8)) != 0;
#else
  return false;
#endif
}

struct Rate {
  bool counter = false;
  double nanos_per_tick = 1;
};

#if defined(__x86_64__)
// One counter reading between two steady readings taken as close together as the three allow:
// the counter's reading belongs to the middle of the steady pair.
void pairedReading(int64_t* ns, int64_t* ticks) {
  int64_t best = -1;
  for (int i = 0; i < 5; i++) {
    const int64_t a = steadyNanos();
    const auto t = static_cast<int64_t>(__rdtsc());
    const int64_t b = steadyNanos();
    if (best < 0 || b - a < best) {
      best = b - a;
      *ns = a + (b - a) / 2;
      *ticks = t;
    }
  }
}
#endif

Rate measure() {
  Rate r;
#if defined(__x86_64__)
  if (!invariantCounter()) return r;
  int64_t ns0 = 0, t0 = 0, ns1 = 0, t1 = 0;
  pairedReading(&ns0, &t0);
  // A span of 200 us puts the readings' own uncertainty (tens of nanoseconds) near 1e-4.
  while (steadyNanos() - ns0 < 200'000) {
  }
  pairedReading(&ns1, &t1);
  if (t1 <= t0 || ns1 <= ns0) return r;
  r.counter = true;
  r.nanos_per_tick = static_cast<double>(ns1 - ns0) / static_cast<double>(t1 - t0);
#endif
  return r;
}

const Rate& rate() {
  static const Rate r = measure();
  return r;
}

}  // namespace

int64_t TickClock::slowTicks() {
  const bool counter = rate().counter;
  source_.store(counter ? kCounter : kSteady, std::memory_order_relaxed);
#if defined(__x86_64__)
  if (counter) return static_cast<int64_t>(__rdtsc());
#endif
  return steadyNanos();
}

int64_t TickClock::Nanos(int64_t ticks) {
  if (ticks <= 0) return 0;
  const Rate& r = rate();
  return r.counter ? static_cast<int64_t>(static_cast<double>(ticks) * r.nanos_per_tick) : ticks;
}

bool TickClock::FromCounter() { return rate().counter; }

}  // namespace kv::scripting
