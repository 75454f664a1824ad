// Published<T> holds a configuration record that is replaced whole now and then and read on
// every command. Readers get a plain pointer with one atomic load (no lock, no reference
// count, so readers on many cores never contend); every version ever published stays alive
// until the holder is destroyed, which is cheap because replacements are rare.
// Thread-safe: Load from any thread; Store calls are serialised internally.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"

namespace kv::store {

template <typename T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T* Load() const { return current_.load(std::memory_order_acquire); }
  void Store(std::unique_ptr<const T> v) {
    base::MutexLock lock(mu_);
    current_.store(v.get(), std::memory_order_release);
    versions_.push_back(std::move(v));
  }

 private:
  std::atomic<const T*> current_{nullptr};
  base::Mutex mu_;
  std::vector<std::unique_ptr<const T>> versions_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::store
