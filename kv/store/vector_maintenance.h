// vectorMaintenance is the background loop that runs the queued maintenance jobs of one vector
// index (posting splits, merges, reassignments, compactions). A write that leaves jobs pending
// wakes it with kick; it drains the queue in slices of kSliceJobs and becomes idle when the
// queue is empty, a slice fails, or a pass has used up its budget. The owning value stops it
// before releasing the native index, and pauses it when the keyspace turns read-only.
//
// A writer whose records of the index stay staged in its group until the group ends (a
// transaction's or a script's operations, the inline drain of a write) holds the loop off from
// before its native call until the group has queued them (hold, release): a slice run meanwhile
// would write the same records (posting metadata, locations, the job queue) with sequences below
// the staged ones, so that the staged, older values would win in the store's overlay and on disk.
// The last release kicks the loop.
//
// States: 0 idle (no task), 1 running (one task), 2 stopped. At most one loop task exists; kick,
// hold and release are safe from any thread at once; stop and pause wait for the task to end.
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
  // Does nothing while the loop is held off: the last release kicks it.
  void kick();
  // Waits for a slice in progress to end; no slice starts until the matching release.
  // REQUIRES: the caller has no updates numbered and held back from the persistence queue (a
  // slice may be waiting for room there).
  void hold();
  void release();
  bool held() const { return holds_.load(std::memory_order_acquire) > 0; }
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
  // Held by the loop for each slice, and by hold while it counts itself in.
  std::mutex slice_mu_;
  std::atomic<int> holds_{0};  // raised under slice_mu_, lowered without it
};

}  // namespace kv::store
