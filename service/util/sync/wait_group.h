// WaitGroup counts tasks still running: Add before starting them, Done as each ends, Wait (or
// WaitWithTimeout) for the count to reach zero. A count below zero is a programming error
// (panic). Internally synchronised; share one by reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zolvex::util::sync {

inline constexpr char kNegativeWaitGroup[] = "sync: negative WaitGroup counter";

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// True when every member of `wg` finished within `timeout`, false otherwise.
inline bool WaitWithTimeout(WaitGroup& wg, std::chrono::nanoseconds timeout) {
  return wg.WaitFor(timeout);
}

}  // namespace zolvex::util::sync
