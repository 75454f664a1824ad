// Fiber: a separate native stack on which a coroutine runs, switched with the resumer's
// stack by Resume/Suspend (ucontext). A fiber is driven by one host thread at a time.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace lua {

// Thrown inside a fiber that is being discarded while suspended, to unwind its native frames.
struct FiberKill {};

class Fiber {
 public:
  explicit Fiber(std::function<void()> body, size_t stack_size = 1 << 20);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it suspends or its body returns.
  void Resume();
  // Called on the fiber: back to whoever resumed it.
  void Suspend();
  bool finished() const { return finished_; }
  bool started() const { return started_; }

 private:
  static void Trampoline(unsigned lo, unsigned hi);
  std::function<void()> body_;
  void* stack_ = nullptr;
  size_t stack_size_;
  ucontext_t ctx_;
  ucontext_t caller_;
  bool started_ = false;
  bool finished_ = false;
  // Sanitizer bookkeeping of the stack switches.
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] const void* caller_bottom_ = nullptr;
  [[maybe_unused]] size_t caller_size_ = 0;
};

}  // namespace lua
