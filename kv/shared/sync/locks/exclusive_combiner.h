// ExclusiveCombiner: runs functions under one exclusive lock, combining the callers that queue
// up behind each other (the global lock's scripts).
//
// A caller queues its function and, when nobody is combining, becomes the combiner: it takes
// the lock once and runs every queued function in arrival order, its own and those of the
// callers that arrived meanwhile, before it lets go. Each waiting caller spins a moment on its
// own record (while its function is among the next few to run, up to a few tens of
// microseconds) and then sleeps on it until its function has run, and returns (or rethrows what
// the function threw) on its own thread. So the lock is taken, and whatever taking it costs
// (draining the shared holders of the global lock), once per batch, and the functions run one
// after another on one core instead of the lock travelling between sleeping threads. The
// callers' wake-ups are sent after the lock is let go, off the path of the next batch.
//
// A batch ends after kMaxBatch functions, so that the lock's other users (shared holders
// waiting for it, other exclusive lockers) get their turn; the combiner then hands the role to
// the caller whose function is next, which takes the lock afresh, and returns.
//
// A function runs on whichever thread combines: it must not depend on its caller's
// thread-local state, and must not take or release the combined lock itself. A Run called from
// inside a function that the combiner is running runs its own function at once, inline, under
// the same hold (so one function may run a group of others that each ask for the lock). Every
// function has run, and its memory effects are visible to its caller, when Run returns.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "kv/shared/sync/locks/locker.h"

namespace kv::shared::sync::locks {

class ExclusiveCombiner {
 public:
  static constexpr int kMaxBatch = 64;

  // `lock` is the exclusive lock the functions run under; it must outlive the combiner and may
  // be locked on one thread and unlocked on another.
  explicit ExclusiveCombiner(Locker& lock) : lock_(lock) {}
  ExclusiveCombiner(const ExclusiveCombiner&) = delete;
  ExclusiveCombiner& operator=(const ExclusiveCombiner&) = delete;

  template <typename F>
  void Run(F&& fn) {
    if (running_ == this) {
      fn();
      return;
    }
    Job job;
    job.fn = [](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); };
    job.arg = &fn;
    RunJob(job);
  }

  // Batches run so far (for tests and metrics: fewer batches than calls means combining).
  uint64_t BatchesForTesting() const { return batches_.load(std::memory_order_relaxed); }

 private:
  enum : uint32_t { kQueued = 0, kQueuedAsleep = 1, kDone = 2, kCombine = 3 };
  struct Job {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    std::exception_ptr error;
    Job* next = nullptr;      // in the queue, or in the list handed over with the role
    Job* handover = nullptr;  // set on the job whose caller receives the combiner role
    uint64_t ticket = 0;      // how many jobs were queued before this one (about)
    std::atomic<uint32_t> state{kQueued};
  };

  void RunJob(Job& job);
  // Runs a batch (starting with `first` and the list handed with it, when given) and passes the
  // role on or gives it up.
  void Combine(Job* first);
  // Everything queued so far, oldest first.
  Job* TakeQueue();
  // Waits until the job's state is no longer `queued`; returns the state seen.
  uint32_t AwaitChange(Job& job);

  // The combiner whose function this thread is running, if any.
  static inline thread_local const ExclusiveCombiner* running_ = nullptr;

  Locker& lock_;
  alignas(64) std::atomic<Job*> queue_{nullptr};  // newest first
  alignas(64) std::atomic<uint32_t> combining_{0};
  std::atomic<uint64_t> batches_{0};
  // Jobs queued and jobs run so far: a waiter whose job is among the next few keeps spinning,
  // one further back sleeps at once.
  alignas(64) std::atomic<uint64_t> queued_{0};
  alignas(64) std::atomic<uint64_t> ran_{0};
};

}  // namespace kv::shared::sync::locks
