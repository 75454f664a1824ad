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
  logging::Logger task_log = log;
  while (!permits_->TryAcquire(ctx, permit_wait_)) {
    if (ctx.Done()) return false;
    task_log.At(level).Msg(kNoPermitMessage);
  }
  // The permit's holder: the last copy to go, in the job or in a continuation, releases it.
  std::shared_ptr<Semaphore> sem = permits_;
  Permit permit(static_cast<void*>(sem.get()), [sem](void*) { sem->Release(); });
  pool_.Submit([permit = std::move(permit), task = std::move(task), task_log = std::move(task_log),
                level]() mutable {
    std::string value, stack;
    bool ok = async::RecoverPanic(
        [&](std::string_view v, std::string_view s) {
          value = v;
          stack = s;
        },
        [&] { task(std::move(permit)); });
    task = nullptr;
    permit.reset();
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
