/*
 * Computes the calling thread's stripe, below kStripes, and keeps it in t_stripe.
 */
#include "kv/engine/striped_counter.h"

#include "kv/shared/sync/locks/thread_stripe.h"

namespace kv::engine {

size_t internal::FirstStripeIndex() {
  t_stripe = shared::sync::locks::ThreadStripe() % kStripes;
  return t_stripe;
}

}  // namespace kv::engine
