// WithLock and WithoutLock run a function with a lock taken or released and restore the lock's
// state when the function returns or throws. They work with any lock that has Lock() and
// Unlock() (every kv::shared::sync::locks::Locker) and add no locking of their own.
#pragma once

#include <utility>

namespace kv::shared::sync {

template <typename L, typename F>
decltype(auto) WithLock(L& lock, F&& fn) {
  lock.Lock();
  struct Release {
    L& l;
    ~Release() { l.Unlock(); }
  } release{lock};
  return std::forward<F>(fn)();
}

// REQUIRES: the caller holds `lock`.
template <typename L, typename F>
decltype(auto) WithoutLock(L& lock, F&& fn) {
  lock.Unlock();
  struct Retake {
    L& l;
    ~Retake() { l.Lock(); }
  } retake{lock};
  return std::forward<F>(fn)();
}

}  // namespace kv::shared::sync
