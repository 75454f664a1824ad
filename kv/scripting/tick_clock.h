// TickClock times short spans (a script's nested commands) from the processor's time-stamp
// counter where it runs at one constant rate on every core (an invariant counter), and from the
// steady clock elsewhere. A counter read costs about a third of a steady clock read, and a script
// times each command it calls. The counter's rate against the steady clock is measured once per
// process, on first use (a fraction of a millisecond). Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::scripting {

class TickClock {
 public:
  // A reading in ticks; only differences of readings mean anything. Inline: a script reads the
  // clock twice per command it calls.
  static int64_t Ticks() {
#if defined(__x86_64__)
    if (source_.load(std::memory_order_relaxed) == kCounter) {
      return static_cast<int64_t>(__builtin_ia32_rdtsc());
    }
#endif
    return slowTicks();
  }
  // The nanoseconds of a span of `ticks` (0 for a negative span: a thread moved between two
  // cores whose counters differ by a little).
  static int64_t Nanos(int64_t ticks);
  // True when ticks come from the time-stamp counter.
  static bool FromCounter();

 private:
  // Where readings come from: not yet known (the first reading measures the counter), the
  // counter, or the steady clock.
  static constexpr int kUnknown = 0, kCounter = 1, kSteady = 2;
  static inline std::atomic<int> source_{kUnknown};
  // A reading from the source measured on first use.
  static int64_t slowTicks();
};

}  // namespace kv::scripting
