#include "lua/fiber.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#if defined(ZV_SANITIZER_ADDRESS)
#include <sanitizer/common_interface_defs.h>
#define ZV_START_SWITCH(fake, bottom, size) __sanitizer_start_switch_fiber(fake, bottom, size)
#define ZV_FINISH_SWITCH(fake, bottom, size) __sanitizer_finish_switch_fiber(fake, bottom, size)
#else
#define ZV_START_SWITCH(fake, bottom, size) ((void)0)
#define ZV_FINISH_SWITCH(fake, bottom, size) ((void)0)
#endif

// ThreadSanitizer keeps its own state per stack: it is told of every switch.
#if defined(ZV_SANITIZER_THREAD)
#include <sanitizer/tsan_interface.h>
#define ZV_TSAN_CREATE() __tsan_create_fiber(0)
#define ZV_TSAN_DESTROY(f) __tsan_destroy_fiber(f)
#define ZV_TSAN_CURRENT() __tsan_get_current_fiber()
#define ZV_TSAN_SWITCH(f) __tsan_switch_to_fiber(f, 0)
#else
#define ZV_TSAN_CREATE() nullptr
#define ZV_TSAN_DESTROY(f) ((void)(f))
#define ZV_TSAN_CURRENT() nullptr
#define ZV_TSAN_SWITCH(f) ((void)(f))
#endif

namespace lua {
namespace {

constexpr size_t kGuard = 4096;
constexpr size_t kCachedStacks = 8;

std::atomic<size_t> live_stacks{0};

// A quarter of the kernel's map count: each stack takes two mappings (stack and guard), and
// the rest of the process needs mappings too.
size_t ComputeMaxLiveStacks() {
  size_t max_maps = 65530;
  if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1 && v > 0) max_maps = v;
    std::fclose(f);
  }
  return max_maps / 4;
}

// The stacks of finished fibers of this host thread, kept for reuse: coroutine stacks and
// the odd larger one (RunWithStack's).
struct StackCache {
  struct Entry {
    void* stack;
    size_t size;
  };
  std::vector<Entry> stacks;
  ~StackCache() {
    for (const Entry& e : stacks) {
      munmap(e.stack, e.size);
      live_stacks.fetch_sub(1);
    }
  }
};
thread_local StackCache stack_cache;

void* TakeStack(size_t size) {
  auto& cached = stack_cache.stacks;
  for (size_t i = cached.size(); i-- > 0;) {
    if (cached[i].size == size) {
      void* s = cached[i].stack;
      cached.erase(cached.begin() + static_cast<std::ptrdiff_t>(i));
      return s;
    }
  }
  if (live_stacks.fetch_add(1) >= Fiber::MaxLiveStacks()) {
    live_stacks.fetch_sub(1);
    return nullptr;
  }
  void* s = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (s == MAP_FAILED) {
    live_stacks.fetch_sub(1);
    return nullptr;
  }
  // A guard page at the low end catches a native stack overflow.
  if (mprotect(s, kGuard, PROT_NONE) != 0) {
    munmap(s, size);
    live_stacks.fetch_sub(1);
    return nullptr;
  }
  return s;
}

void GiveStack(void* s, size_t size) {
  auto& cached = stack_cache.stacks;
  size_t same = 0;
  for (const auto& e : cached) same += e.size == size;
  if (same < (size == Fiber::kStackSize ? kCachedStacks : 1)) {
    cached.push_back({s, size});
    return;
  }
  munmap(s, size);
  live_stacks.fetch_sub(1);
}

// The bounds of the stack the host thread runs on now: a fiber's while one runs, else the
// thread's own (found once per thread).
struct StackBounds {
  const char* low = nullptr;  // lowest usable byte (above any guard)
  const char* high = nullptr;
};
thread_local StackBounds current_stack;
thread_local StackBounds thread_stack;
thread_local bool thread_stack_known = false;

const StackBounds& ThreadStack() {
  if (!thread_stack_known) {
    thread_stack_known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 2 * kGuard) {
        // The lowest page may be a guard, and the main thread's stack grows on demand up to
        // its limit: leave a page of slack.
        thread_stack.low = static_cast<const char*>(addr) + kGuard;
        thread_stack.high = static_cast<const char*>(addr) + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return thread_stack;
}

}  // namespace

size_t Fiber::LiveStacks() { return live_stacks.load(); }

std::atomic<size_t>& MaxStacks() {
  static std::atomic<size_t> max{ComputeMaxLiveStacks()};
  return max;
}

size_t Fiber::MaxLiveStacks() { return MaxStacks().load(std::memory_order_relaxed); }

void Fiber::SetMaxLiveStacks(size_t n) { MaxStacks().store(n, std::memory_order_relaxed); }

size_t NativeStackLeft() {
  const StackBounds& b = current_stack.low != nullptr ? current_stack : ThreadStack();
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  // Unknown bounds, or a stack that is neither (someone else's fiber): no guess.
  if (b.low == nullptr || here >= b.high || here < b.low - kGuard) return SIZE_MAX;
  return here > b.low ? static_cast<size_t>(here - b.low) : 0;
}

bool RunWithStack(size_t need, size_t size, const std::function<void()>& fn) {
  if (NativeStackLeft() >= need) {
    fn();
    return true;
  }
  std::exception_ptr thrown;
  Fiber f(
      [&] {
        try {
          fn();
        } catch (...) {
          thrown = std::current_exception();
        }
      },
      size);
  if (!f.ok()) return false;
  f.Resume();
  if (thrown) std::rethrow_exception(thrown);
  return true;
}

Fiber::Fiber(std::function<void()> body, size_t stack_size)
    : body_(std::move(body)), stack_size_(stack_size) {
  stack_ = TakeStack(stack_size_);
  if (stack_ == nullptr) return;
  tsan_fiber_ = ZV_TSAN_CREATE();
  getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stack_;
  ctx_.uc_stack.ss_size = stack_size_;
  ctx_.uc_link = nullptr;
  auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(&ctx_, reinterpret_cast<void (*)()>(&Fiber::Trampoline), 2,
              static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
}

Fiber::~Fiber() {
  if (stack_ == nullptr) return;
  ZV_TSAN_DESTROY(tsan_fiber_);
  GiveStack(stack_, stack_size_);
}

void Fiber::Trampoline(unsigned lo, unsigned hi) {
  auto* f = reinterpret_cast<Fiber*>(static_cast<uintptr_t>(lo) | static_cast<uintptr_t>(hi) << 32);
  ZV_FINISH_SWITCH(nullptr, &f->caller_bottom_, &f->caller_size_);
  f->body_();
  f->finished_ = true;
  ZV_START_SWITCH(nullptr, f->caller_bottom_, f->caller_size_);
  ZV_TSAN_SWITCH(f->tsan_caller_);
  setcontext(&f->caller_);
}

void Fiber::Resume() {
  started_ = true;
  StackBounds caller = current_stack;
  current_stack.low = static_cast<const char*>(stack_) + kGuard;
  current_stack.high = static_cast<const char*>(stack_) + stack_size_;
  ZV_START_SWITCH(&fake_stack_, stack_, stack_size_);
  tsan_caller_ = ZV_TSAN_CURRENT();
  ZV_TSAN_SWITCH(tsan_fiber_);
  swapcontext(&caller_, &ctx_);
  ZV_FINISH_SWITCH(fake_stack_, nullptr, nullptr);
  current_stack = caller;
}

void Fiber::Suspend() {
  ZV_TSAN_SWITCH(tsan_caller_);
#if defined(ZV_SANITIZER_ADDRESS)
  void* fake = nullptr;
  ZV_START_SWITCH(&fake, caller_bottom_, caller_size_);
  swapcontext(&ctx_, &caller_);
  ZV_FINISH_SWITCH(fake, &caller_bottom_, &caller_size_);
#else
  swapcontext(&ctx_, &caller_);
#endif
}

}  // namespace lua
