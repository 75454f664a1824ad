// Value holds one value of type T that any number of tasks may load and replace atomically.
// It is empty until the first Store: Load then gives T{} and Exists() false.
//
// CompareAndSwap replaces the value only when it equals `old`. On an empty Value it succeeds
// only for a nullable T (a pointer or an optional, e.g. std::optional<base::Error>) with an
// absent `old`; for other types it fails. Shared by reference, never copied.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace zolvex::util::atomics {

namespace internal {
template <typename T>
struct IsNullable : std::is_pointer<T> {};
template <typename T>
struct IsNullable<std::optional<T>> : std::true_type {};
template <typename T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
}  // namespace internal

template <typename T>
class Value {
 public:
  Value() = default;
  explicit Value(T initial) : val_(std::move(initial)) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  T Load() const {
    std::lock_guard lock(mu_);
    return val_.has_value() ? *val_ : T{};
  }
  void Store(T v) {
    std::lock_guard lock(mu_);
    val_ = std::move(v);
  }
  // Stores `v` and returns the former value (T{} when there was none).
  T Swap(T v) {
    std::lock_guard lock(mu_);
    std::optional<T> old = std::exchange(val_, std::move(v));
    return old.has_value() ? std::move(*old) : T{};
  }
  bool CompareAndSwap(const T& old, T v) {
    std::lock_guard lock(mu_);
    if (!val_.has_value()) {
      if constexpr (internal::IsNullable<T>::value) {
        if (old == T{}) {
          val_ = std::move(v);
          return true;
        }
      }
      return false;
    }
    if (!(*val_ == old)) return false;
    val_ = std::move(v);
    return true;
  }
  bool Exists() const {
    std::lock_guard lock(mu_);
    return val_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> val_;
};

template <typename T>
std::unique_ptr<Value<T>> NewValue(T initial) {
  return std::make_unique<Value<T>>(std::move(initial));
}

}  // namespace zolvex::util::atomics
