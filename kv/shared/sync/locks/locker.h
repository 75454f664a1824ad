// Locker: anything with Lock and Unlock. Every lock the lock manager hands out is one; the caller
// calls Lock and later Unlock on the same thread. kv/shared/sync/with_lock.h runs a function with
// a locker taken or released.
#pragma once

namespace kv::shared::sync::locks {

class Locker {
 public:
  virtual ~Locker() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// A locker that does nothing.
class NopLocker final : public Locker {
 public:
  void Lock() override {}
  void Unlock() override {}
};

}  // namespace kv::shared::sync::locks
