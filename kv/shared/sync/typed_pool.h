// TypedPool<T>: a pool of reusable objects of one type with a constructor for misses. Get gives
// an idle object or a new one (none when no constructor is set); Put hands an object back.
// Neither resets the object: callers bring it to a clean state themselves. The pool keeps at most
// a bounded number of idle objects and drops the rest.
//
// Safe for concurrent use; an object belongs to whoever got it until it is put back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace kv::shared::sync {

template <typename T>
class TypedPool {
 public:
  explicit TypedPool(std::function<std::unique_ptr<T>()> make = nullptr, size_t max_idle = 256)
      : new_(std::move(make)), max_idle_(max_idle) {}
  TypedPool(const TypedPool&) = delete;
  TypedPool& operator=(const TypedPool&) = delete;

  std::unique_ptr<T> Get() {
    {
      base::MutexLock g(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return new_ ? new_() : nullptr;
  }

  void Put(std::unique_ptr<T> p) {
    if (!p) return;
    base::MutexLock g(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(p));
  }

  size_t Idle() const {
    base::MutexLock g(mu_);
    return idle_.size();
  }

 private:
  std::function<std::unique_ptr<T>()> new_;
  const size_t max_idle_;
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ ZV_GUARDED_BY(mu_);
};

}  // namespace kv::shared::sync
