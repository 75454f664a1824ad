// Panics: programming errors of the service's primitives (an uninitialised semaphore, a
// negative weight, a release of more than was acquired) and failures escaping a background task.
//
// Panic() throws a PanicError that carries the stack of the thread where it was raised.
// RecoverPanic() is the guard at the top of every long-lived background task and of every task
// run under an executor permit: it runs the task, stops any exception that escapes it, and
// hands the panic value and a stack trace (at most kMaxStackBytes bytes) to a handler, so the
// failure is logged instead of ending the process.
//
// Stateless; safe from any thread. The handler runs on the failing task's own thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zolvex::util::async {

// A captured stack trace is cut at this many bytes.
inline constexpr size_t kMaxStackBytes = 65536;

class PanicError : public std::exception {
 public:
  PanicError(std::string value, std::string stack)
      : value_(std::move(value)), stack_(std::move(stack)) {}
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& value() const { return value_; }
  // The stack of the thread at the point of the panic.
  const std::string& stack() const { return stack_; }

 private:
  std::string value_;
  std::string stack_;
};

// The current thread's stack trace, one frame per line, cut at kMaxStackBytes.
std::string CaptureStack();

// Raises a panic with `value` as its panic value.
[[noreturn]] void Panic(std::string value);

// Receives the panic value and the stack trace text.
using PanicHandler = std::function<void(std::string_view value, std::string_view stack)>;

// Runs `task`; when it throws, the exception is stopped and `handler` gets its value (the
// panic value, or what() of another exception) and a stack trace: the panic's own stack for a
// PanicError, else the stack of this guard. True when the task returned normally.
template <typename F>
bool RecoverPanic(const PanicHandler& handler, F&& task) {
  try {
    std::forward<F>(task)();
    return true;
  } catch (const PanicError& p) {
    if (handler) handler(p.value(), p.stack());
  } catch (const std::exception& e) {
    if (handler) handler(e.what(), CaptureStack());
  } catch (...) {
    if (handler) handler("unknown exception", CaptureStack());
  }
  return false;
}

}  // namespace zolvex::util::async
