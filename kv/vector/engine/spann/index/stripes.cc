/*
 * Maps posting ids and external ids to stripe indices and locks those stripes, in arrays whose
 * size follows the write concurrency.
 */
#include "kv/vector/engine/spann/index/stripes.h"

#include <xxhash.h>

#include <algorithm>

namespace kv::vector::engine::spann::index {
namespace {

constexpr uint64_t kExternalIdSeed = 0x6a09e667f3bcc909ull;

// Duplicates must go, since the caller locks each listed stripe and would otherwise take one lock
// twice: {5, 2, 5} becomes {2, 5}.
void SortUnique(std::vector<size_t>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      size_t x = v[i], j = i;
      while (j > 0 && v[j - 1] > x) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Gives 64 stripes per writer beyond the first, at most 1024: 2 writers get 64, 5 get 256. Testing
// for 16 before multiplying keeps 64 * c from overflowing.
uint64_t posting_stripe_count(uint64_t write_concurrency) {
  if (write_concurrency <= 1) return 1;
  uint64_t c = write_concurrency - 1;
  return c >= 16 ? 1024 : std::min<uint64_t>(64 * c, 1024);
}

uint64_t external_id_stripe_count(uint64_t write_concurrency) {
  // Halving a count of 1 would give 0 stripes and a modulo by zero in stripe_of.
  if (write_concurrency < 2) return 1;
  return posting_stripe_count(write_concurrency) / 2;
}

PostingIdStripes::PostingIdStripes(uint64_t write_concurrency)
    : n_(posting_stripe_count(write_concurrency)), stripes_(new PoisonMutex[n_]) {}

StripeGuard PostingIdStripes::lock_postings(std::span<const uint64_t> posting_ids) {
  StripeGuard g;
  if (posting_ids.empty()) return g;
  g.held_.reserve(posting_ids.size());
  for (uint64_t id : posting_ids) g.held_.push_back(stripe_of(id));
  SortUnique(g.held_);
  g.locks_.reserve(g.held_.size());
  // One ascending order for all callers keeps two writers from waiting on each other; with 64
  // stripes, ids 65, 3 and 1 lock stripe 1, then 3.
  for (size_t s : g.held_) g.locks_.emplace_back(stripes_[s]);
  return g;
}

ExternalIdStripes::ExternalIdStripes(uint64_t write_concurrency)
    : n_(external_id_stripe_count(write_concurrency)), stripes_(new PoisonMutex[n_]) {}

size_t ExternalIdStripes::stripe_of(ByteView external_id) const {
  return static_cast<size_t>(
      XXH3_64bits_withSeed(external_id.data(), external_id.size(), kExternalIdSeed) % n_);
}

StripeGuard ExternalIdStripes::lock(ByteView external_id) {
  StripeGuard g;
  size_t s = stripe_of(external_id);
  g.held_.push_back(s);
  g.locks_.emplace_back(stripes_[s]);
  return g;
}

}  // namespace kv::vector::engine::spann::index
