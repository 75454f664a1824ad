#include "kv/shared/sync/locks/thread_stripe.h"

#include <atomic>

namespace kv::shared::sync::locks {

size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace kv::shared::sync::locks
