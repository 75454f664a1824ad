// EngineDisk: the disk side of an engine as the server and administration families use it: a
// read-only view of the disk database, the wait for a context's writes to reach it, the reset
// of FLUSHDB and FLUSHALL, and the periodic task's disk expiry purge and disk eviction. The
// write-behind queue itself is the engine's PersistenceService (RedisEngine::Persistence).
//
// Thread safety: every method may be called from any thread; ResetLocked requires the caller
// to hold the exclusive global lock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "kv/clients/context.h"
#include "kv/disk/database.h"
#include "kv/engine/command_env.h"

namespace kv::engine {

class EngineDisk {
 public:
  explicit EngineDisk(RedisEngine& e) : e_(e) {}
  EngineDisk(const EngineDisk&) = delete;
  EngineDisk& operator=(const EngineDisk&) = delete;

  // A read-only view of the disk database (resumes a paused engine).
  std::unique_ptr<disk::DatabaseView> Database();
  // Waits until the persistence has written the context's last sequence; false after maxIdle.
  bool SyncWrites(Context& ctx, Duration maxIdle);
  // Empties the keyspace and the disk database, which starts over at seq.
  // REQUIRES: the caller holds the exclusive global lock.
  base::Status ResetLocked(uint64_t seq);
  // The disk expiry purge of the periodic task; answers the number of keys removed.
  int PurgeExpired();
  // Evicts keys from disk while the disk database is over its quota.
  void EvictIfNeeded();

 private:
  RedisEngine& e_;
};

}  // namespace kv::engine
