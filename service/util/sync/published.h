#pragma once
// A value published whole by one thread and read by others: readers take a shared_ptr to the
// latest version, which stays valid while they hold it. A mutex guards the pointer itself
// (libstdc++'s std::atomic<std::shared_ptr> hides its lock from ThreadSanitizer).

#include <memory>
#include <mutex>

namespace zolvex::util::sync {

template <typename T>
class Published {
 public:
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
    // The old version, if this was its last holder, is freed outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace zolvex::util::sync
