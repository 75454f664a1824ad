#include "kv/engine/striped_counter.h"

namespace kv::engine {

size_t StripeIndex() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return index;
}

}  // namespace kv::engine
