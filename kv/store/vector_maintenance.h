// vectorMaintenance is the background loop that runs the queued maintenance jobs of one vector
// index (posting splits, merges, reassignments, compactions). A write that leaves jobs pending
// wakes it with kick; it drains the queue in slices of kSliceJobs and becomes idle when the
// queue is empty, a slice fails, or a pass has used up its budget. The owning value stops it
// before releasing the native index, and pauses it when the keyspace turns read-only.
//
// States: 0 idle (no task), 1 running (one task), 2 stopped. At most one loop task exists; kick
// is safe from any thread at once; stop and pause wait for the task to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace kv::vector {
class Context;
}

namespace kv::store {

class vectorKV;

class vectorMaintenance {
 public:
  static constexpr uint64_t kSliceJobs = 8;
  static constexpr uint64_t kPassBudget = 1048576;
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kRunning = 1;
  static constexpr uint32_t kStopped = 2;

  vectorMaintenance() = default;
  ~vectorMaintenance();
  vectorMaintenance(const vectorMaintenance&) = delete;
  vectorMaintenance& operator=(const vectorMaintenance&) = delete;

  // REQUIRES: ctx and kv outlive the loop's use of them (the value stops the loop first).
  void init(std::string uid, std::string index, vector::Context* ctx, vectorKV* kv);
  void kick();
  void stop();
  void pause();
  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  // Loop tasks started so far (for tests).
  uint64_t tasksStarted() const { return started_.load(std::memory_order_relaxed); }

 private:
  void loop();
  void drain();
  bool quitClosed();
  // Takes a pending wake signal, if any.
  bool takeWake();
  void done();

  std::string uid_;
  std::string index_;
  vector::Context* ctx_ = nullptr;
  vectorKV* kv_ = nullptr;
  std::atomic<uint32_t> state_{kIdle};
  std::atomic<bool> wake_{false};
  std::atomic<bool> quit_{false};
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;  // guarded by wg_mu_
  std::atomic<uint64_t> started_{0};
};

}  // namespace kv::store
