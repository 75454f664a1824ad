// ThreadStripe: a number fixed for the calling thread's whole life, handed out round-robin as
// threads first ask. Striped structures (reader counts, free permits, counters) take it modulo
// their stripe count, so that threads spread evenly over the stripes and each keeps using the
// same one. Safe from any thread; inline, since every command reaches several striped
// structures.
#pragma once

#include <cstddef>

namespace kv::shared::sync::locks {

namespace internal {
// The calling thread's number, once it has asked (kNoStripe before).
inline constexpr size_t kNoStripe = ~size_t{0};
inline thread_local size_t t_stripe = kNoStripe;
// Hands the calling thread its number.
size_t AssignThreadStripe();
}  // namespace internal

inline size_t ThreadStripe() {
  const size_t s = internal::t_stripe;
  return s != internal::kNoStripe ? s : internal::AssignThreadStripe();
}

}  // namespace kv::shared::sync::locks
