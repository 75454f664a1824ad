// Typed atomic counters for the server's counters and gauges: Int32, Int64, Uint32 and Uint64
// keep every operation of the platform's atomic integer and add Inc, Dec, Sub, widening, and
// TryInc, a cheap increment for hot metrics paths that may lose a count under contention (it
// loads, adds one and stores, without a read-modify-write). Every operation is sequentially
// consistent; all may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::shared::atomics {

template <typename T>
class Counter {
 public:
  constexpr Counter() = default;
  constexpr explicit Counter(T v) : v_(v) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Returns the new value.
  T Add(T delta) { return v_.fetch_add(delta) + delta; }
  // Bitwise; return the former value.
  T And(T mask) { return v_.fetch_and(mask); }
  T Or(T mask) { return v_.fetch_or(mask); }
  bool CompareAndSwap(T old, T desired) { return v_.compare_exchange_strong(old, desired); }
  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Swap(T v) { return v_.exchange(v); }
  void Dec() { v_.fetch_sub(1); }
  // May lose a concurrent change of the same counter.
  void TryInc() { v_.exchange(static_cast<T>(v_.load() + 1)); }

 protected:
  std::atomic<T> v_{0};
};

class Int32 : public Counter<int32_t> {
 public:
  using Counter::Counter;
  void Inc() { v_.fetch_add(1); }
  int64_t AsInt() const { return v_.load(); }
};

class Int64 : public Counter<int64_t> {
 public:
  using Counter::Counter;
  // Returns the new value.
  int64_t Inc() { return v_.fetch_add(1) + 1; }
  int64_t AsInt() const { return v_.load(); }
};

class Uint32 : public Counter<uint32_t> {
 public:
  using Counter::Counter;
  void Inc() { v_.fetch_add(1); }
  // Returns the new value (wrapping).
  uint32_t Sub(uint32_t n) { return v_.fetch_sub(n) - n; }
  uint64_t AsUint() const { return v_.load(); }
};

class Uint64 : public Counter<uint64_t> {
 public:
  using Counter::Counter;
  void Inc() { v_.fetch_add(1); }
  uint64_t Sub(uint64_t n) { return v_.fetch_sub(n) - n; }
  uint64_t AsUint() const { return v_.load(); }
};

}  // namespace kv::shared::atomics
