#include "kv/engine/striped_counter.h"

#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::engine {

size_t StripeIndex() { return shared::sync::locks::ThreadStripe() % kStripes; }

}  // namespace kv::engine
