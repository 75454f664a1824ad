// Deque<T>: a double-ended queue on a power-of-two ring buffer with checked accessors (the Try*
// forms return T's zero value and false instead of failing), positional insert and remove, and a
// binary search. Position 0 is the front. The buffer never shrinks below its base capacity.
// No locking: the owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kv::shared::collections {

template <typename T>
class Deque {
 public:
  explicit Deque(size_t base_capacity = 0) { SetBaseCap(base_capacity); }

  size_t Len() const { return count_; }
  size_t Cap() const { return buf_.size(); }
  bool Empty() const { return count_ == 0; }

  void SetBaseCap(size_t base) {
    base_ = RoundUp(base);
    if (buf_.size() < base_) Resize(base_);
  }

  void PushBack(T x) {
    Grow();
    buf_[Index(count_)] = std::move(x);
    ++count_;
  }
  void PushFront(T x) {
    Grow();
    head_ = (head_ + buf_.size() - 1) & Mask();
    buf_[head_] = std::move(x);
    ++count_;
  }
  // REQUIRES (the unchecked forms): the queue is not empty / the position is in range.
  T PopFront() {
    T x = std::move(buf_[head_]);
    buf_[head_] = T{};
    head_ = (head_ + 1) & Mask();
    --count_;
    Shrink();
    return x;
  }
  T PopBack() {
    size_t i = Index(count_ - 1);
    T x = std::move(buf_[i]);
    buf_[i] = T{};
    --count_;
    Shrink();
    return x;
  }
  T& Front() { return buf_[head_]; }
  T& Back() { return buf_[Index(count_ - 1)]; }
  T& At(size_t i) { return buf_[Index(i)]; }
  const T& At(size_t i) const { return buf_[Index(i)]; }
  void Set(size_t i, T x) { buf_[Index(i)] = std::move(x); }

  // Inserts x so that it ends up at position i (0 <= i <= Len), moving the shorter side.
  void Insert(size_t i, T x) {
    if (i == count_) return PushBack(std::move(x));
    if (i == 0) return PushFront(std::move(x));
    Grow();
    if (i < count_ / 2) {
      head_ = (head_ + buf_.size() - 1) & Mask();
      ++count_;
      for (size_t k = 0; k < i; ++k) buf_[Index(k)] = std::move(buf_[Index(k + 1)]);
    } else {
      ++count_;
      for (size_t k = count_ - 1; k > i; --k) buf_[Index(k)] = std::move(buf_[Index(k - 1)]);
    }
    buf_[Index(i)] = std::move(x);
  }
  // Removes and returns the element at position i (0 <= i < Len).
  T Remove(size_t i) {
    T x = std::move(buf_[Index(i)]);
    if (i < count_ / 2) {
      for (size_t k = i; k > 0; --k) buf_[Index(k)] = std::move(buf_[Index(k - 1)]);
      buf_[head_] = T{};
      head_ = (head_ + 1) & Mask();
    } else {
      for (size_t k = i; k + 1 < count_; ++k) buf_[Index(k)] = std::move(buf_[Index(k + 1)]);
      buf_[Index(count_ - 1)] = T{};
    }
    --count_;
    Shrink();
    return x;
  }
  void Clear() {
    for (size_t k = 0; k < count_; ++k) buf_[Index(k)] = T{};
    head_ = 0;
    count_ = 0;
  }

  std::pair<T, bool> TryAt(int64_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= count_) return {T{}, false};
    return {At(static_cast<size_t>(i)), true};
  }
  std::pair<T, bool> TryFront() const { return TryAt(0); }
  std::pair<T, bool> TryBack() const { return TryAt(static_cast<int64_t>(count_) - 1); }
  std::pair<T, bool> TryPopFront() {
    if (count_ == 0) return {T{}, false};
    return {PopFront(), true};
  }
  std::pair<T, bool> TryPopBack() {
    if (count_ == 0) return {T{}, false};
    return {PopBack(), true};
  }
  std::pair<T, bool> TryRemove(int64_t i) {
    if (i < 0 || static_cast<size_t>(i) >= count_) return {T{}, false};
    return {Remove(static_cast<size_t>(i)), true};
  }
  bool TrySet(int64_t i, T x) {
    if (i < 0 || static_cast<size_t>(i) >= count_) return false;
    Set(static_cast<size_t>(i), std::move(x));
    return true;
  }
  bool TryInsert(int64_t i, T x) {
    if (i < 0 || static_cast<size_t>(i) > count_) return false;
    Insert(static_cast<size_t>(i), std::move(x));
    return true;
  }

  // Binary search over a queue sorted in cmp's sense: cmp(element) is 0 at the target, < 0 when
  // the target lies before the element, > 0 when after. -1 when not found.
  template <typename Cmp>
  int64_t Find(Cmp&& cmp) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int64_t c = cmp(At(mid));
      if (c == 0) return static_cast<int64_t>(mid);
      if (c < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return -1;
  }

  template <typename F>
  void ForEach(F&& fn) const {
    for (size_t k = 0; k < count_; ++k) fn(At(k));
  }

  std::string String() const {
    std::ostringstream os;
    os << "[";
    for (size_t k = 0; k < count_; ++k) {
      if (k) os << ",";
      os << At(k);
    }
    os << "]";
    return os.str();
  }

 private:
  static size_t RoundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return n == 0 ? 0 : c;
  }
  size_t Mask() const { return buf_.size() - 1; }
  size_t Index(size_t i) const { return (head_ + i) & Mask(); }
  void Grow() {
    if (count_ == buf_.size()) Resize(buf_.empty() ? 16 : buf_.size() * 2);
  }
  void Shrink() {
    if (buf_.size() > 16 && buf_.size() > base_ && count_ <= buf_.size() / 4) {
      Resize(buf_.size() / 2);
    }
  }
  void Resize(size_t cap) {
    std::vector<T> next(cap);
    for (size_t k = 0; k < count_; ++k) next[k] = std::move(buf_[Index(k)]);
    buf_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t base_ = 0;
};

}  // namespace kv::shared::collections
