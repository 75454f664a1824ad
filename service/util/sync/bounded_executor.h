// BoundedExecutor runs tasks concurrently, at most as many at once as it has permits, on the
// shared ThreadPool (never a thread of its own per task). Offload waits for a permit (logging
// "Could not get a permit for 10 seconds" each 10 s it waits) until its context ends; the task
// returns its permit when it ends, and a task that throws is caught and logged ("panic while
// doing task under permit: ..." with its stack) without disturbing the executor. Drain waits
// for every permit to come back.
//
// Internally synchronised; share one by reference. Tasks may outlive the executor object: they
// keep its semaphore alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"
#include "service/util/sync/semaphore.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::util::sync {

inline constexpr char kNoPermitMessage[] = "Could not get a permit for 10 seconds";
inline constexpr char kPanicUnderPermit[] = "panic while doing task under permit: ";

class BoundedExecutor {
 public:
  // `permits` tasks at once on `pool`. `permit_wait` is how long one round of waiting for a
  // permit lasts before the wait is logged (10 s; shorter only in tests).
  explicit BoundedExecutor(int permits, ThreadPool& pool = ThreadPool::Shared(),
                           std::chrono::nanoseconds permit_wait = std::chrono::seconds(10));
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Starts `task` under a permit and returns true; false when `ctx` ended before a permit was
  // free (the task is then not run). `log` is copied for the task; waits and failures are
  // written at `level`.
  bool Offload(const context::Context& ctx, logging::Level level, std::function<void()> task,
               const logging::Logger& log);

  // The permit of a task that carries on after its job returns (it waits for an answer without
  // holding a thread): it goes back when the last copy is dropped, and never before the job
  // that got it and what the job captured are gone (so once Drain returns, nothing a job held
  // is still alive).
  using Permit = std::shared_ptr<void>;
  // As Offload, but the job is handed its permit: a job that hands a copy to its continuation
  // keeps the permit taken until that continuation ends too.
  bool OffloadHeld(const context::Context& ctx, logging::Level level,
                   std::function<void(Permit)> task, const logging::Logger& log);
  // As OffloadHeld for a job that carries `n` tasks: it takes `n` permits (waiting as Offload
  // waits), one for each task, and is handed them, so that one pool thread runs several tasks
  // in turn. False when `ctx` ended before all `n` were free: the job is not run and the
  // permits taken go back. The job should guard each task on its own (a task that throws must
  // not keep the others from running); a throw that escapes it is logged as for OffloadHeld.
  bool OffloadHeldMany(const context::Context& ctx, logging::Level level, size_t n,
                       std::function<void(std::vector<Permit>)> job, const logging::Logger& log);

  // No error once every permit is free; "executor did not drain in <timeout>, a task is still
  // running" when tasks still hold permits after `timeout`. New tasks may be offloaded meanwhile.
  base::Status Drain(std::chrono::nanoseconds timeout);

  int Available() const { return permits_->Available(); }
  int Capacity() const { return permits_->Capacity(); }

 private:
  std::shared_ptr<Semaphore> permits_;
  ThreadPool& pool_;
  std::chrono::nanoseconds permit_wait_;
};

inline std::unique_ptr<BoundedExecutor> NewBoundedExecutor(int permits) {
  return std::make_unique<BoundedExecutor>(permits);
}

}  // namespace zolvex::util::sync
