// Waker: a wake-up signal between threads of one process. Producers call Notify when they have
// made work available; one consumer loop calls WaitFor instead of sleeping its idle pause, and
// returns as soon as a notification arrives. A notification that arrives while nobody waits is
// kept (one pending flag), so work made available between a poll and the next wait is never
// slept over. Notify is cheap when nothing waits.
//
// Internally synchronised: Notify may be called from any number of threads; WaitFor is meant
// for one waiting loop at a time (several waiters work, and one notification wakes all of them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "service/util/context/context.h"

namespace zolvex::util::sync {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Notify();
  // Waits until a notification (one pending from before counts), `pause` has passed, or `ctx`
  // ends. True when woken by a notification; the notification is then consumed.
  bool WaitFor(const context::Context& ctx, std::chrono::nanoseconds pause);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> pending_{false};
};

// The wake-up signals of a set of loops that share their work, such as the partitions of one
// message database: one Waker each, notified one at a time or all together. Internally
// synchronised; its size is fixed at construction.
class WakerGroup {
 public:
  // REQUIRES: n >= 1.
  explicit WakerGroup(size_t n);
  WakerGroup(const WakerGroup&) = delete;
  WakerGroup& operator=(const WakerGroup&) = delete;

  size_t Size() const { return wakers_.size(); }
  // The waker of member i modulo Size().
  Waker& At(size_t i) { return *wakers_[i % wakers_.size()]; }
  void NotifyAll();

 private:
  std::vector<std::unique_ptr<Waker>> wakers_;
};

}  // namespace zolvex::util::sync
