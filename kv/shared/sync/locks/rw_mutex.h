// RWMutex: a writer-preferring reader-writer lock. A thread waiting for the exclusive lock blocks
// shared lockers that arrive after it (holders already inside finish first), so a stream of
// readers cannot starve a writer. TryLock takes the exclusive lock only when nobody holds it and
// never blocks anyone. Not recursive: a thread holding a shared lock must not ask for another
// while a writer may be waiting.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <pthread.h>

#include "kv/shared/sync/locks/locker.h"

namespace kv::shared::sync::locks {

class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock() { pthread_rwlock_wrlock(&rw_); }
  void Unlock() { pthread_rwlock_unlock(&rw_); }
  bool TryLock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void RLock() { pthread_rwlock_rdlock(&rw_); }
  void RUnlock() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// The exclusive side of an RWMutex as a Locker.
class WriteLocker final : public Locker {
 public:
  explicit WriteLocker(RWMutex& m) : m_(&m) {}
  void Lock() override { m_->Lock(); }
  void Unlock() override { m_->Unlock(); }

 private:
  RWMutex* m_;
};

// The shared side of an RWMutex as a Locker.
class ReadLocker final : public Locker {
 public:
  explicit ReadLocker(RWMutex& m) : m_(&m) {}
  void Lock() override { m_->RLock(); }
  void Unlock() override { m_->RUnlock(); }

 private:
  RWMutex* m_;
};

}  // namespace kv::shared::sync::locks
