// The process-wide table that maps non-zero handles to registered KvStore objects, so the
// native engine can reach a store through the plain exported callbacks (which receive only a
// handle). Handles are unique while registered and never reused. Looking up a handle that is not
// registered is a programming error and ends the process: the engine only calls back with the
// handle of an index it still has open, and the host releases a handle only after freeing that
// index.
//
// Thread safety: all functions may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>

#include "kv/vector/kv_store.h"

namespace kv::vector {

// Registers the store and returns its new handle. The table keeps a shared reference until
// Release.
uint64_t RegisterKvStore(std::shared_ptr<KvStore> store);
// The store of a registered handle; aborts on an unknown handle. The reference stays valid
// until the handle is released.
KvStore& LookupKvStore(uint64_t handle);
// Removes the entry; releasing an unknown handle does nothing.
void ReleaseKvStore(uint64_t handle);
// Number of registered stores (for tests).
size_t RegisteredKvStores();

}  // namespace kv::vector
