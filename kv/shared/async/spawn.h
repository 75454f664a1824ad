// The one way the key-value server starts its background tasks, and the crash guard they use.
//
// Spawn (name, fn) starts a thread that registers itself under `name` (Enter), runs fn and
// deregisters (Exit) on every way out, also when fn throws. The registry is per thread: each task
// has its own thread, so a thread_local record is exact. The returned std::jthread may be kept
// (fn may take a std::stop_token to be stopped through it) or detached.
//
// RecoverPanic (handler, body) runs body and stops an exception escaping it, handing the
// exception's text and the calling thread's stack trace (at most 65,536 bytes) to handler; it
// writes no log itself. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kv::shared::async {

// The calling task's registry record (name and nesting count), none when not registered.
struct TaskMeta {
  std::string name;
  int count = 0;
};
std::optional<TaskMeta> CurrentTask();

// Registers the calling task under `name`; a nested Enter adds one to the count and replaces the
// name.
void Enter(std::string name);
// Undoes one Enter; removes the record when the count falls to 0; nothing when unregistered.
void Exit();

// Enter and Exit around a scope.
class ScopedTask {
 public:
  explicit ScopedTask(std::string name) { Enter(std::move(name)); }
  ~ScopedTask() { Exit(); }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
};

template <typename F>
std::jthread Spawn(std::string name, F fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) mutable {
    ScopedTask task(std::move(name));
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      fn(st);
    } else {
      (void)st;
      fn();
    }
  });
}

template <typename F, typename A>
std::jthread Spawn1(std::string name, F fn, A arg) {
  return Spawn(std::move(name),
               [fn = std::move(fn), arg = std::move(arg)]() mutable { fn(std::move(arg)); });
}

inline constexpr size_t kMaxStackTrace = 65536;

// The calling thread's stack trace, cut at `max_bytes`.
std::string CaptureStackTrace(size_t max_bytes = kMaxStackTrace);

// Text of an exception in flight (for the crash value handed to a handler).
std::string DescribeException(std::exception_ptr e);

using PanicHandler = std::function<void(const std::string& value, const std::string& trace)>;

// Runs body; an exception escaping it is stopped and handed to handler with the stack trace,
// and RecoverPanic returns normally. Without an exception the handler is not called.
template <typename F>
void RecoverPanic(const PanicHandler& handler, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    std::string value = DescribeException(std::current_exception());
    handler(value, CaptureStackTrace());
  }
}

}  // namespace kv::shared::async
