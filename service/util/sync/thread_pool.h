// ThreadPool runs short jobs on reused threads. It is elastic: a job goes to an idle thread
// when there is one, else a new thread is started (up to `max_threads`; beyond that jobs
// queue), and a thread that stayed idle for `idle_timeout` ends. Work that blocks (deliveries,
// key-value calls) therefore still runs at once, while a steady load reuses the same threads
// instead of starting one per job. A job wakes the thread that went idle last, so that a load
// that needs fewer threads than it has keeps running on the same few, warm ones.
//
// Shared() is the process-wide pool under every BoundedExecutor. Internally synchronised:
// Submit may be called from any thread, jobs included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace zolvex::util::sync {

class ThreadPool {
 public:
  // `name` (at most 15 characters) is what the pool's threads are called in the process's
  // thread list, so that profiles and per-thread CPU figures show what they are for.
  explicit ThreadPool(size_t max_threads = 100000,
                      std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60),
                      const char* name = "zv-pool");
  // Lets running and queued jobs finish, then waits for every thread to end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on a pool thread. A job must not throw (wrap it in RecoverPanic).
  void Submit(std::function<void()> job);
  // Runs `calls` on pool threads `per_job` to a job (each job wakes a thread), in order within a
  // job, each inside one EndOfBatch scope so that what they defer goes out together, and each let
  // go before the next one runs; a job of one call runs it alone. Empties `calls`.
  void SubmitInBatches(std::vector<std::function<void()>>& calls, size_t per_job);

  // Threads alive, and those among them waiting for a job.
  size_t Threads() const;
  size_t IdleThreads() const;

  // The process-wide pool for short jobs ("zv-pool"), and the one that runs the answers of
  // outbound HTTP requests ("zv-http-answer"; a delivery's settling runs there).
  static ThreadPool& Shared();
  static ThreadPool& HttpAnswers();

 private:
  struct Idler;
  struct State;
  static void Work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Names the calling thread (cut to 15 characters), as ThreadPool does for its threads.
void NameThisThread(const char* name);

}  // namespace zolvex::util::sync
