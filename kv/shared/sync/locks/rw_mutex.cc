#include "kv/shared/sync/locks/rw_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace kv::shared::sync::locks {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default prefers readers; this kind makes waiting writers block new readers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) {
    std::fprintf(stderr, "failed to initialise a reader-writer lock\n");
    std::abort();
  }
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

}  // namespace kv::shared::sync::locks
