// RunState: whether an engine runs, is paused (memory cleared, disk database closed, resumed
// by the next command) or has stopped for good, and how many operations are in flight (a
// pause waits for none). The transitions themselves are the engine's (Start, Pause, Resume,
// StopRun), under its global lock; this class holds the state they change.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "kv/engine/striped_counter.h"

namespace kv::engine {

class RunState {
 public:
  static constexpr uint64_t kRunning = 0;
  static constexpr uint64_t kPaused = 1;
  static constexpr uint64_t kStopped = 2;

  uint64_t Load(std::memory_order order = std::memory_order_seq_cst) const {
    return state_.load(order);
  }
  void Store(uint64_t state) { state_.store(state); }
  // Moves from `expected` to `desired` when the state is `expected`.
  bool Change(uint64_t expected, uint64_t desired) {
    return state_.compare_exchange_strong(expected, desired);
  }
  // Running, neither paused nor stopped.
  bool Serving() const { return Load() == kRunning; }
  bool Paused() const { return Load() == kPaused; }
  // Not stopped (running or paused).
  bool Running() const { return Load() != kStopped; }

  // The operations in flight.
  uint64_t InFlight() const { return in_flight_.Load(); }
  // Counts one operation in flight for its scope.
  class Use {
   public:
    explicit Use(RunState& s) : c_(s.in_flight_) { c_.Add(1); }
    ~Use() { c_.Sub(1); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    StripedCounter& c_;
  };

 private:
  std::atomic<uint64_t> state_{kRunning};
  StripedCounter in_flight_;
};

}  // namespace kv::engine
