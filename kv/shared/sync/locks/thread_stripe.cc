/*
 * Draws thread numbers from one shared counter; relaxed order suffices, since only distinctness
 * matters.
 */
#include "kv/shared/sync/locks/thread_stripe.h"

#include <atomic>

namespace kv::shared::sync::locks {

size_t internal::AssignThreadStripe() {
  static std::atomic<size_t> next{0};
  t_stripe = next.fetch_add(1, std::memory_order_relaxed);
  return t_stripe;
}

}  // namespace kv::shared::sync::locks
