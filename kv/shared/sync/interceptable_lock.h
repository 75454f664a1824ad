// InterceptableLock wraps a lock with optional hooks around Lock and Unlock. It is as thread
// safe as the wrapped lock; hooks run on the locking or unlocking thread, beforeLock and
// afterUnlock without the lock held, afterLock and beforeUnlock with it held.
#pragma once

#include <functional>

#include "kv/shared/sync/locks/locker.h"

namespace kv::shared::sync {

class InterceptableLock final : public locks::Locker {
 public:
  explicit InterceptableLock(locks::Locker& locker) : locker_(locker) {}

  void Lock() override {
    if (beforeLock) beforeLock();
    locker_.Lock();
    if (afterLock) afterLock();
  }
  void Unlock() override {
    if (beforeUnlock) beforeUnlock();
    locker_.Unlock();
    if (afterUnlock) afterUnlock();
  }

  std::function<void()> beforeLock;
  std::function<void()> afterLock;
  std::function<void()> beforeUnlock;
  std::function<void()> afterUnlock;

 private:
  locks::Locker& locker_;
};

}  // namespace kv::shared::sync
