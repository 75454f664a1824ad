// Lock stripes that keep concurrent writers of one index apart: ExternalIdStripes serialize
// operations on one external id, PostingIdStripes changes to one posting. Fixed arrays of
// exclusive locks with poison flags, sized from the write concurrency; they guard no data.
//
// Safe for concurrent use. Posting stripes are always taken in ascending order, all at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/sync.h"

namespace kv::vector::engine::spann::index {

uint64_t posting_stripe_count(uint64_t write_concurrency);
uint64_t external_id_stripe_count(uint64_t write_concurrency);

class StripeGuard {
 public:
  StripeGuard() = default;
  StripeGuard(StripeGuard&&) = default;
  StripeGuard& operator=(StripeGuard&&) = delete;
  ~StripeGuard() {
    for (PoisonLock& l : locks_) l.unlock();
  }
  // The stripe indices held, ascending.
  const std::vector<size_t>& held() const { return held_; }

 private:
  friend class PostingIdStripes;
  friend class ExternalIdStripes;
  std::vector<size_t> held_;
  std::vector<PoisonLock> locks_;  // released in ascending order
};

class PostingIdStripes {
 public:
  explicit PostingIdStripes(uint64_t write_concurrency);
  PostingIdStripes(const PostingIdStripes&) = delete;
  PostingIdStripes& operator=(const PostingIdStripes&) = delete;

  size_t size() const { return n_; }
  size_t stripe_of(uint64_t posting_id) const { return static_cast<size_t>(posting_id % n_); }
  // Takes the stripes of all the ids once each, in ascending stripe order. A poisoned stripe is
  // an EngineFault.
  StripeGuard lock_postings(std::span<const uint64_t> posting_ids);

 private:
  size_t n_;
  std::unique_ptr<PoisonMutex[]> stripes_;
};

class ExternalIdStripes {
 public:
  explicit ExternalIdStripes(uint64_t write_concurrency);
  ExternalIdStripes(const ExternalIdStripes&) = delete;
  ExternalIdStripes& operator=(const ExternalIdStripes&) = delete;

  size_t size() const { return n_; }
  size_t stripe_of(ByteView external_id) const;
  StripeGuard lock(ByteView external_id);

 private:
  size_t n_;
  std::unique_ptr<PoisonMutex[]> stripes_;
};

}  // namespace kv::vector::engine::spann::index
