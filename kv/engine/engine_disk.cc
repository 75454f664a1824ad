/*
 * Forwards each disk operation straight to the RedisEngine held by reference, keeping no state of
 * its own, so the object must not outlive that engine.
 */
#include "kv/engine/engine_disk.h"

#include "kv/engine/engine.h"

namespace kv::engine {

std::unique_ptr<disk::DatabaseView> EngineDisk::Database() { return e_.Database(); }

bool EngineDisk::SyncWrites(Context& ctx, Duration maxIdle) { return e_.SyncWrites(ctx, maxIdle); }

base::Status EngineDisk::ResetLocked(uint64_t seq) { return e_.ResetDataLocked(seq); }

int EngineDisk::PurgeExpired() { return e_.purgeExpiredInDatabase(); }

void EngineDisk::EvictIfNeeded() { e_.EvictDiskIfNeeded(); }

}  // namespace kv::engine
