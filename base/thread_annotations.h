// Clang's thread-safety annotations (-Wthread-safety, checked by `make check-clang`) and a mutex
// that carries them. The macros expand to nothing for other compilers. Mutex is std::mutex with
// the capability attributes; MutexLock is its scoped holder. Both may be used from any thread
// as their standard counterparts; Mutex also works with std::condition_variable_any.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION(x)
#endif

#define ZV_CAPABILITY(x) ZV_THREAD_ANNOTATION(capability(x))
#define ZV_SCOPED_CAPABILITY ZV_THREAD_ANNOTATION(scoped_lockable)
#define ZV_GUARDED_BY(x) ZV_THREAD_ANNOTATION(guarded_by(x))
#define ZV_PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZV_REQUIRES(...) ZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZV_ACQUIRE(...) ZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZV_RELEASE(...) ZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZV_TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZV_EXCLUDES(...) ZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZV_RETURN_CAPABILITY(x) ZV_THREAD_ANNOTATION(lock_returned(x))
#define ZV_NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class ZV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZV_ACQUIRE() { mu_.lock(); }
  void unlock() ZV_RELEASE() { mu_.unlock(); }
  bool try_lock() ZV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class ZV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace base
