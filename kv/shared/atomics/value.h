// Value<T>: an atomic holder of one value of type T, for values that one thread replaces while
// others read. Readers see the old or the new value, never a mix. The holder is empty until the
// first Store or Swap; Load of an empty holder gives T's zero value.
//
// A stored value is shared and immutable: owners that keep a collection here publish a changed
// copy instead of changing it in place. LoadPtr gives the shared value without copying it.
// All operations may be called from any thread. The pointer swap sits under a private mutex held
// only for the swap itself (the thread sanitizer does not understand libstdc++'s atomic
// shared_ptr); a reader never waits for a writer's copy, and old values are released outside it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace kv::shared::atomics {

template <typename T>
class Value {
 public:
  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  T Load() const {
    auto p = LoadPtr();
    return p ? *p : T{};
  }
  // The stored value without a copy; null when empty.
  std::shared_ptr<const T> LoadPtr() const {
    base::MutexLock g(mu_);
    return val_;
  }
  void Store(T v) { StorePtr(std::make_shared<const T>(std::move(v))); }
  void StorePtr(std::shared_ptr<const T> p) {
    {
      base::MutexLock g(mu_);
      val_.swap(p);
    }
    // p, the former value, is released here, outside the lock.
  }
  bool Exists() const { return LoadPtr() != nullptr; }
  T Swap(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    {
      base::MutexLock g(mu_);
      val_.swap(next);
    }
    return next ? *next : T{};
  }
  // Replaces a held value equal to `old` with `desired`; an empty holder never matches.
  bool CompareAndSwap(const T& old, T desired) {
    auto next = std::make_shared<const T>(std::move(desired));
    base::MutexLock g(mu_);
    if (!val_ || !(*val_ == old)) return false;
    val_.swap(next);
    return true;
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const T> val_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::shared::atomics
