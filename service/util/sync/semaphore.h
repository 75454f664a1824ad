// Semaphore: a counting semaphore of a fixed number of permits, all free at the start.
// Acquire waits without limit; TryAcquire waits at most a time-out and gives up early when its
// context ends; Release returns a permit, and does nothing when every permit is already free.
//
// Internally synchronised; share one by reference (it is neither copied nor moved). A
// default-constructed Semaphore is uninitialised: every operation on it panics with
// "uninitialized semaphore" (a programming error).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "service/util/context/context.h"

namespace zolvex::util::sync {

inline constexpr char kUninitializedSemaphore[] = "uninitialized semaphore";

class Semaphore {
 public:
  Semaphore() = default;
  explicit Semaphore(int permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Acquire();
  // Takes a permit if one becomes free within `timeout`; false when the time-out passes or
  // `ctx` ends first. An ended context gives false at once, free permits or not.
  bool TryAcquire(const context::Context& ctx, std::chrono::nanoseconds timeout);
  void Release();
  int Available() const;
  int Capacity() const;

 private:
  void Check() const;

  bool initialized_ = false;
  int capacity_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  int free_ = 0;
};

// A new semaphore of `permits` permits, for sharing.
inline std::shared_ptr<Semaphore> NewSemaphore(int permits) {
  return std::make_shared<Semaphore>(permits);
}

}  // namespace zolvex::util::sync
