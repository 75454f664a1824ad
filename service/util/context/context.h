// Context carries the end of a piece of work across calls: an explicit cancellation, a
// deadline, or both, inherited from a parent. Long waits of the service (semaphores, idlers,
// retries, channel reads) take a Context and return early when it ends.
//
// A Context is a cheap handle (one shared pointer) and may be copied and used from any number
// of threads at once. Background() never ends. A derived context ends when its parent ends,
// when its own cancel function is called, or when its deadline passes, whichever comes first;
// Err() then tells which: Canceled() or DeadlineExceeded() (sentinels, compare with Is()).
//
// Deadlines need no timer thread: they are checked when asked (Done, Err) and waits bound
// themselves by the deadline, so a passed deadline is seen exactly where it matters.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(10));
//   if (!ctx.SleepFor(pause)) return;  // the context ended first
//
// Values: WithValue attaches one typed value under a Key; Value() looks it up along the chain.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace zolvex::util::context {

using Clock = std::chrono::steady_clock;

// The error of a context ended by its cancel function (or its parent's): "context canceled".
const base::Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const base::Error& DeadlineExceeded();

// A typed key for WithValue. Keys compare by address: declare each as a static object.
template <typename T>
struct Key {
  const char* name;
};

class CancelFunc;

class Context {
 public:
  // The context that never ends (same as Background()).
  Context() = default;

  // True once the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Why the context ended, or nullopt while it is live.
  std::optional<base::Error> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Requested on cancellation (own or inherited); not on a passed deadline, which waiters
  // handle through Deadline(). Never requested for Background().
  std::stop_token StopToken() const;

  // Waits until `t` or until the context ends. True when `t` was reached with the context
  // still live, false when the context ended first (or had already ended).
  bool SleepUntil(Clock::time_point t) const;
  bool SleepFor(Clock::duration d) const { return SleepUntil(Clock::now() + d); }
  // Waits until the context ends; returns at once for an ended one. For Background() this
  // never returns.
  void Wait() const;

  // The value stored under `key` by WithValue on this context or an ancestor, or nullptr.
  template <typename T>
  const T* Value(const Key<T>& key) const {
    const std::any* v = FindValue(&key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // The deadline to use for a wait that should end at `t` or at this context's deadline.
  Clock::time_point Bound(Clock::time_point t) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::any* FindValue(const void* key) const;

  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValueAny(const Context&, const void*, std::any);
  static std::shared_ptr<State> Derive(const Context& parent);

  std::shared_ptr<State> s_;
};

// Ends the context it came with (Err() = Canceled()). Idempotent; safe to call from any thread.
// Dropping it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context WithValueAny(const Context& parent, const void* key, std::any value);
template <typename T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return WithValueAny(parent, &key, std::any(std::move(value)));
}

}  // namespace zolvex::util::context
