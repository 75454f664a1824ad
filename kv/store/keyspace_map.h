// The keyspace's concurrent map: kv::shared::collections::ConcurrentMap under the store's
// names. Every operation may be called from any thread.
#pragma once

#include "kv/shared/collections/concurrent_map.h"

namespace kv::store {

using shared::collections::ComputeOp;
using shared::collections::ConcurrentMap;

}  // namespace kv::store
