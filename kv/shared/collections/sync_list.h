// SyncList<T>: a lock-guarded append list that is drained in one step. Size is read without the
// lock, so a drain may find fewer items than a Size read just before promised.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace kv::shared::collections {

template <typename T>
class SyncList {
 public:
  void Add(T item) {
    base::MutexLock g(mu_);
    items_.push_back(std::move(item));
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Size() const { return size_.load(std::memory_order_relaxed); }
  // When more than `threshold` items are held, moves them all, in order, to the end of `dest`.
  std::vector<T>& RemoveAllInto(std::vector<T>& dest, size_t threshold) {
    base::MutexLock g(mu_);
    if (items_.size() <= threshold) return dest;
    size_.store(0, std::memory_order_relaxed);
    for (auto& i : items_) dest.push_back(std::move(i));
    items_.clear();  // capacity stays for reuse
    return dest;
  }

 private:
  base::Mutex mu_;
  std::atomic<uint64_t> size_{0};
  std::vector<T> items_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::shared::collections
