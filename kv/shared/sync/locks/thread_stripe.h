// ThreadStripe: a number fixed for the calling thread's whole life, handed out round-robin as
// threads first ask. Striped structures (reader counts, free permits, counters) take it modulo
// their stripe count, so that threads spread evenly over the stripes and each keeps using the
// same one. Safe from any thread.
#pragma once

#include <cstddef>

namespace kv::shared::sync::locks {

size_t ThreadStripe();

}  // namespace kv::shared::sync::locks
