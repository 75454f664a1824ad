#include "service/util/sync/bounded_executor.h"

#include <fmt/format.h>

#include <thread>

#include "base/scope_guard.h"
#include "service/logging/duration.h"
#include "service/util/async/panic.h"

namespace zolvex::util::sync {

BoundedExecutor::BoundedExecutor(int permits, ThreadPool& pool,
                                 std::chrono::nanoseconds permit_wait)
    : permits_(NewSemaphore(permits)), pool_(pool), permit_wait_(permit_wait) {}

bool BoundedExecutor::Offload(const context::Context& ctx, logging::Level level,
                              std::function<void()> task, const logging::Logger& log) {
  // The permit is the job's argument, so it goes back as the job returns or unwinds: after the
  // task and what it holds are gone, before a failure is logged.
  return OffloadHeld(
      ctx, level,
      [task = std::move(task)](Permit) mutable {
        base::ScopeGuard drop([&] { task = nullptr; });
        task();
      },
      log);
}

bool BoundedExecutor::OffloadHeld(const context::Context& ctx, logging::Level level,
                                  std::function<void(Permit)> task, const logging::Logger& log) {
  return OffloadHeldMany(
      ctx, level, 1,
      [task = std::move(task)](std::vector<Permit> permits) mutable {
        Permit p = std::move(permits.front());
        permits.clear();
        task(std::move(p));
      },
      log);
}

bool BoundedExecutor::OffloadHeldMany(const context::Context& ctx, logging::Level level, size_t n,
                                      std::function<void(std::vector<Permit>)> job,
                                      const logging::Logger& log) {
  logging::Logger task_log = log;
  // The permits' holders: the last copy of each, in the job or in a continuation, releases it.
  std::shared_ptr<Semaphore> sem = permits_;
  std::vector<Permit> permits;
  permits.reserve(n);
  while (permits.size() < n) {
    if (!permits_->TryAcquire(ctx, permit_wait_)) {
      if (ctx.Done()) return false;  // the permits taken go back with `permits`
      task_log.At(level).Msg(kNoPermitMessage);
      continue;
    }
    permits.emplace_back(static_cast<void*>(sem.get()), [sem](void*) { sem->Release(); });
  }
  pool_.Submit([permits = std::move(permits), job = std::move(job), task_log = std::move(task_log),
                level]() mutable {
    // The executor keeps a copy of each permit until the job and what it captured are gone: a
    // continuation that drops its copy at once must not return the permit while the job still
    // holds what its owner frees once the executor has drained.
    std::vector<Permit> until_job_gone = permits;
    std::string value, stack;
    bool ok = async::RecoverPanic(
        [&](std::string_view v, std::string_view s) {
          value = v;
          stack = s;
        },
        [&] { job(std::move(permits)); });
    job = nullptr;
    permits.clear();
    until_job_gone.clear();
    if (!ok) task_log.At(level).Msgf("{}{}\n{}", kPanicUnderPermit, value, stack);
  });
  return true;
}

base::Status BoundedExecutor::Drain(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (permits_->Available() >= permits_->Capacity()) return base::Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error(fmt::format("executor did not drain in {}, a task is still running",
                                     logging::FormatDuration(timeout)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zolvex::util::sync
