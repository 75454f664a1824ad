// WeightedSemaphore: a capacity of weight that holders take and give back in any amounts, with
// a first-come waiting line. Waiters are served strictly in order: a heavy waiter at the front
// holds back lighter ones behind it, so nobody starves. Acquire cannot be cancelled.
//
// Misuse is a programming error (panic): a negative weight, a weight above the capacity, or
// releasing more than is held. Internally synchronised; share one by reference.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace zolvex::util::sync {

inline constexpr char kAcquireNegative[] = "weighted semaphore acquire needs a non-negative weight";
inline constexpr char kAcquireExceeds[] = "weighted semaphore acquire exceeds capacity";
inline constexpr char kReleaseNegative[] = "weighted semaphore release needs a non-negative weight";
inline constexpr char kReleaseTooMuch[] = "weighted semaphore released more than acquired";

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t capacity) : capacity_(capacity) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  void Acquire(int64_t n);
  void Release(int64_t n);

  int64_t Capacity() const { return capacity_; }
  int64_t Used() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    explicit Waiter(int64_t w) : weight(w) {}
    int64_t weight;
    bool ready = false;
    std::condition_variable cv;
  };

  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
  std::list<Waiter*> waiters_;
};

}  // namespace zolvex::util::sync
