// Locks with a poison flag. A holder that leaves its critical section because an engine fault
// (an exception) is unwinding through it marks the lock poisoned; every later acquisition then
// fails with an EngineFault saying so. For readers-writer locks only a fault under the write
// lock poisons (readers cannot leave shared state half-changed).
//
// The locks are safe for concurrent use from any number of threads; guards are owned by one.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "kv/vector/engine/error.h"

namespace kv::vector::engine {

inline constexpr const char* kPoisonedLockText = "lock poisoned by an earlier engine fault";

class PoisonMutex {
 public:
  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class PoisonLock;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex for its scope. Throws EngineFault when the lock is found poisoned.
class PoisonLock {
 public:
  explicit PoisonLock(PoisonMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {
    m.mu_.lock();
    if (m.poisoned()) {
      m.mu_.unlock();
      Fault(kPoisonedLockText);
    }
  }
  PoisonLock(PoisonLock&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;
  ~PoisonLock() { unlock(); }
  // Releases early (poisoning the lock when a fault is unwinding); idempotent.
  void unlock() {
    if (m_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
    m_->mu_.unlock();
    m_ = nullptr;
  }

 private:
  PoisonMutex* m_;
  int exceptions_;
};

class PoisonSharedMutex {
 public:
  PoisonSharedMutex() = default;
  PoisonSharedMutex(const PoisonSharedMutex&) = delete;
  PoisonSharedMutex& operator=(const PoisonSharedMutex&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class PoisonReadLock;
  friend class PoisonWriteLock;
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

class PoisonReadLock {
 public:
  explicit PoisonReadLock(PoisonSharedMutex& m) : m_(&m) {
    m.mu_.lock_shared();
    if (m.poisoned()) {
      m.mu_.unlock_shared();
      Fault(kPoisonedLockText);
    }
  }
  PoisonReadLock(const PoisonReadLock&) = delete;
  PoisonReadLock& operator=(const PoisonReadLock&) = delete;
  ~PoisonReadLock() { m_->mu_.unlock_shared(); }

 private:
  PoisonSharedMutex* m_;
};

class PoisonWriteLock {
 public:
  explicit PoisonWriteLock(PoisonSharedMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {
    m.mu_.lock();
    if (m.poisoned()) {
      m.mu_.unlock();
      Fault(kPoisonedLockText);
    }
  }
  PoisonWriteLock(const PoisonWriteLock&) = delete;
  PoisonWriteLock& operator=(const PoisonWriteLock&) = delete;
  ~PoisonWriteLock() {
    if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
    m_->mu_.unlock();
  }

 private:
  PoisonSharedMutex* m_;
  int exceptions_;
};

}  // namespace kv::vector::engine
