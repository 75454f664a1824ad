// Fiber: a separate native stack on which a coroutine runs, switched with the resumer's
// stack by Resume/Suspend (ucontext). A fiber is driven by one host thread at a time.
//
// Stacks are mapped with a guard page below them; a host thread keeps a few stacks of finished
// fibers for reuse, since mapping and unmapping cost more than a whole short coroutine. The
// number of stacks mapped at once in the process is bounded (each takes two memory mappings,
// and the kernel's per-process map count is finite): past the bound, or when the mapping
// fails, the fiber is not made and ok() is false.
//
// The native stack in use is tracked per host thread, so that code which recurses natively
// can ask how much room is left (NativeStackLeft) whichever stack it runs on.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace lua {

// Thrown inside a fiber that is being discarded while suspended, to unwind its native frames.
struct FiberKill {};

class Fiber {
 public:
#if defined(ZV_SANITIZER_ADDRESS) || defined(ZV_SANITIZER_THREAD)
  static constexpr size_t kStackSize = 1 << 20;  // sanitizers make native frames larger
#else
  static constexpr size_t kStackSize = 384 << 10;
#endif

  explicit Fiber(std::function<void()> body, size_t stack_size = kStackSize);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // False when no stack could be had (see the file comment); the fiber must not be resumed.
  bool ok() const { return stack_ != nullptr; }
  // Runs the fiber until it suspends or its body returns.
  void Resume();
  // Called on the fiber: back to whoever resumed it.
  void Suspend();
  bool finished() const { return finished_; }
  bool started() const { return started_; }
  size_t stack_size() const { return stack_size_; }

  // Stacks mapped in the process now, and the most there may be.
  static size_t LiveStacks();
  static size_t MaxLiveStacks();
  // Lowers (or restores) that bound, for an embedding that wants fewer.
  static void SetMaxLiveStacks(size_t n);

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
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  [[maybe_unused]] void* tsan_caller_ = nullptr;
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] const void* caller_bottom_ = nullptr;
  [[maybe_unused]] size_t caller_size_ = 0;
};

// Bytes of native stack left below the caller's frame on the stack it runs on (a fiber's or
// the host thread's own); a very large number when the bounds are unknown.
size_t NativeStackLeft();

// Runs fn with at least `need` bytes of native stack: on the caller's stack when it has them
// left, else on a stack of its own of `size` bytes, made for the call (fn must not suspend;
// what it throws is thrown on to the caller). False, with fn not run, when no stack could be
// had.
bool RunWithStack(size_t need, size_t size, const std::function<void()>& fn);

}  // namespace lua
