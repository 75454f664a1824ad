// Polling for tests: waits until a condition holds instead of sleeping and assuming it does.
#pragma once

#include <chrono>
#include <thread>

namespace base::testing {

// Calls `cond` every `step` until it returns true or `limit` has passed; returns whether it held.
// The condition is tried once more at the deadline, so a slow machine is not a failure when the
// state arrives just as time runs out.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::microseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace base::testing
