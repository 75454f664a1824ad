// ThreadPool runs short jobs on reused threads. It is elastic: a job goes to an idle thread
// when there is one, else a new thread is started (up to `max_threads`; beyond that jobs
// queue), and a thread that stayed idle for `idle_timeout` ends. Work that blocks (deliveries,
// key-value calls) therefore still runs at once, while a steady load reuses the same threads
// instead of starting one per job.
//
// Shared() is the process-wide pool under every BoundedExecutor. Internally synchronised:
// Submit may be called from any thread, jobs included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zolvex::util::sync {

class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads = 100000,
                      std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60));
  // Lets running and queued jobs finish, then waits for every thread to end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on a pool thread. A job must not throw (wrap it in RecoverPanic).
  void Submit(std::function<void()> job);

  // Threads alive, and those among them waiting for a job.
  size_t Threads() const;
  size_t IdleThreads() const;

  static ThreadPool& Shared();

 private:
  struct State;
  static void Work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace zolvex::util::sync
