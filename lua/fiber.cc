#include "lua/fiber.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#if defined(ZV_SANITIZER_ADDRESS)
#include <sanitizer/common_interface_defs.h>
#define ZV_START_SWITCH(fake, bottom, size) __sanitizer_start_switch_fiber(fake, bottom, size)
#define ZV_FINISH_SWITCH(fake, bottom, size) __sanitizer_finish_switch_fiber(fake, bottom, size)
#else
#define ZV_START_SWITCH(fake, bottom, size) ((void)0)
#define ZV_FINISH_SWITCH(fake, bottom, size) ((void)0)
#endif

namespace lua {

Fiber::Fiber(std::function<void()> body, size_t stack_size)
    : body_(std::move(body)), stack_size_(stack_size) {
  stack_ = mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stack_ == MAP_FAILED) std::abort();
  // A guard page at the low end catches a native stack overflow.
  mprotect(stack_, 4096, PROT_NONE);
  getcontext(&ctx_);
  ctx_.uc_stack.ss_sp = stack_;
  ctx_.uc_stack.ss_size = stack_size_;
  ctx_.uc_link = nullptr;
  auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(&ctx_, reinterpret_cast<void (*)()>(&Fiber::Trampoline), 2,
              static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
}

Fiber::~Fiber() { munmap(stack_, stack_size_); }

void Fiber::Trampoline(unsigned lo, unsigned hi) {
  auto* f = reinterpret_cast<Fiber*>(static_cast<uintptr_t>(lo) | static_cast<uintptr_t>(hi) << 32);
  ZV_FINISH_SWITCH(nullptr, &f->caller_bottom_, &f->caller_size_);
  f->body_();
  f->finished_ = true;
  ZV_START_SWITCH(nullptr, f->caller_bottom_, f->caller_size_);
  setcontext(&f->caller_);
}

void Fiber::Resume() {
  started_ = true;
  ZV_START_SWITCH(&fake_stack_, stack_, stack_size_);
  swapcontext(&caller_, &ctx_);
  ZV_FINISH_SWITCH(fake_stack_, nullptr, nullptr);
}

void Fiber::Suspend() {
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
