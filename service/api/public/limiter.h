// Limiter: an in-memory fixed-window counter keyed by text (the public API keys it by user id).
// Every window length a tick makes the current Unix second the new window; every five window
// lengths the counts of older windows are dropped. Limit counts a cost against a limit and
// answers what is left in the window before this cost, so with a limit of N the first N calls
// of cost 1 in a window see at least 1 left and the next one 0.
//
// Internally synchronised: one mutex guards the counts; the window id is an atomic the tick
// writes, so a call that races a tick counts in either window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace zolvex::api::publicapi {

struct LimitResult {
  int64_t Limit = 0;
  int64_t Remaining = 0;
  int64_t Reset = 0;  // Unix second at which the window ends
};

class Limiter {
 public:
  // `now_seconds` replaces the clock (tests); `tick` false leaves the windows to Tick().
  explicit Limiter(std::chrono::milliseconds window, std::function<int64_t()> now_seconds = nullptr,
                   bool tick = true);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  LimitResult Limit(const std::string& key, int64_t cost, int64_t limit);
  // The next window begins now.
  void Tick();
  // Drops the counts of windows before the current one.
  void Cleanup();
  size_t WindowsHeld();

 private:
  int64_t Now() const;

  std::function<int64_t()> now_;
  int64_t seconds_until_next_window_;
  std::atomic<int64_t> window_;
  base::Mutex mu_;
  std::map<int64_t, std::unordered_map<std::string, int64_t>> store_ ZV_GUARDED_BY(mu_);
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread ticker_;
};

}  // namespace zolvex::api::publicapi
