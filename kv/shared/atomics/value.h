// Value<T>: an atomic holder of one value of type T, for values that one thread replaces while
// others read. Readers see the old or the new value, never a mix. The holder is empty until the
// first Store or Swap; Load of an empty holder gives T's zero value.
//
// A stored value is shared and immutable: owners that keep a collection here publish a changed
// copy instead of changing it in place. LoadPtr gives the shared value without copying it.
// All operations may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kv::shared::atomics {

template <typename T>
class Value {
 public:
  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  T Load() const {
    auto p = val_.load(std::memory_order_acquire);
    return p ? *p : T{};
  }
  // The stored value without a copy; null when empty.
  std::shared_ptr<const T> LoadPtr() const { return val_.load(std::memory_order_acquire); }
  void Store(T v) {
    val_.store(std::make_shared<const T>(std::move(v)), std::memory_order_release);
  }
  void StorePtr(std::shared_ptr<const T> p) { val_.store(std::move(p), std::memory_order_release); }
  bool Exists() const { return val_.load(std::memory_order_acquire) != nullptr; }
  T Swap(T v) {
    auto old = val_.exchange(std::make_shared<const T>(std::move(v)), std::memory_order_acq_rel);
    return old ? *old : T{};
  }
  // Replaces a held value equal to `old` with `desired`; an empty holder never matches.
  bool CompareAndSwap(const T& old, T desired) {
    auto cur = val_.load(std::memory_order_acquire);
    auto next = std::make_shared<const T>(std::move(desired));
    while (cur && *cur == old) {
      if (val_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::shared_ptr<const T>> val_;
};

}  // namespace kv::shared::atomics
