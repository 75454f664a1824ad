// Locker: anything with Lock and Unlock. Every lock the lock manager hands out is one; the caller
// calls Lock and later Unlock on the same thread. WithLock and WithoutLock run a function with a
// locker taken or released, restoring the previous state also when the function throws.
#pragma once

#include <utility>

namespace kv::shared::sync::locks {

class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// A locker that does nothing.
class NopLocker final : public Locker {
 public:
  void Lock() override {}
  void Unlock() override {}
};

template <typename F>
decltype(auto) WithLock(Locker& l, F&& fn) {
  l.Lock();
  struct Release {
    Locker& l;
    ~Release() { l.Unlock(); }
  } release{l};
  return std::forward<F>(fn)();
}

template <typename F>
decltype(auto) WithoutLock(Locker& l, F&& fn) {
  l.Unlock();
  struct Retake {
    Locker& l;
    ~Retake() { l.Lock(); }
  } retake{l};
  return std::forward<F>(fn)();
}

}  // namespace kv::shared::sync::locks
