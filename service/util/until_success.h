// UntilSuccess repeats an operation until it succeeds or its context ends, pausing between
// attempts with an exponential idler (0.1 s doubling to a 30 s ceiling). The first failure is
// not logged; later ones are debug entries, except a failure after a full-ceiling pause, which
// goes through LogError with the caller's message (so a failing operation reaches the error log
// after about 81 s of pauses, then once per 30 s).
//
// For work where giving up is worse than waiting: reading a message before delivery, writing
// to the DLQ. Runs on the caller's thread with its own idler; no shared state.
//
// RetryUntil is its bounded sibling, for a peer that may be briefly away (the log server): the
// operation answers a value to stop or nothing to be tried again, a fixed pause apart, while
// the deadline has not passed and the context lives. Also on the caller's thread, no state.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/util/context/context.h"
#include "service/util/idler/idler.h"

namespace zolvex::util {

struct UntilSuccessOptions {
  std::chrono::nanoseconds unit = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
};

// `op` returns a base::Result<T> (or base::Status). Returns the result of the successful
// attempt, or, when `ctx` ends first, that of the last attempt (callers that must know check
// their context).
template <typename Op>
auto UntilSuccess(const context::Context& ctx, Op&& op, std::string_view message,
                  logging::Logger log, UntilSuccessOptions options = {},
                  logging::Caller caller = logging::Caller::Here()) -> std::invoke_result_t<Op&> {
  auto result = op();
  if (result.has_value()) return result;
  idler::IdlerImpl idler(options.unit, options.max);
  while (!ctx.Done()) {
    auto pause = idler.IdleContext(ctx);
    if (ctx.Done()) break;
    result = op();
    if (result.has_value()) return result;
    if (pause == idler.Max()) {
      logging::LogError(result.error(), message, log, caller);
    } else {
      log.Debug(caller).Err(result.error()).Msg(message);
    }
  }
  return result;
}

// `op` returns a std::optional<T>: a value ends the retries and is returned; none asks for
// another attempt after `pause`. Answers none when the deadline passed or `ctx` ended first
// (callers that must tell them apart check their context). The first attempt always runs.
template <typename Op>
auto RetryUntil(const context::Context& ctx, context::Clock::time_point deadline,
                context::Clock::duration pause, Op&& op) -> std::invoke_result_t<Op&> {
  while (true) {
    auto result = op();
    if (result.has_value()) return result;
    if (ctx.Done() || context::Clock::now() >= deadline) return std::nullopt;
    if (!ctx.SleepFor(pause) || context::Clock::now() > deadline) return std::nullopt;
  }
}

}  // namespace zolvex::util
