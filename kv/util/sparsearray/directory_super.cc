/*
 * Implements the super directory as a list of blocks sorted by id, where slice n lives in block n
 * / per_block_ at slot n % per_block_. Lookups, scans and updates all find their block through the
 * binary search in LowerBound, so inserts must keep the order. Set creates a block on first use
 * and Take drops it with its last slice, and both adjust mem_bytes_ as they do so.
 */
#include <algorithm>

#include "kv/util/sparsearray/directory.h"

namespace kv::util::sparsearray {

size_t SuperDir::LowerBound(uint64_t id) const {
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), id,
                             [](const std::unique_ptr<Block>& b, uint64_t x) { return b->id < x; });
  return static_cast<size_t>(it - blocks_.begin());
}

Slice* SuperDir::Get(uint64_t n) const {
  const uint64_t id = n / per_block_;
  const size_t i = LowerBound(id);
  if (i == blocks_.size() || blocks_[i]->id != id) return nullptr;
  return blocks_[i]->slices[n % per_block_].get();
}

void SuperDir::Each(const DirVisitor& v) const {
  for (const auto& b : blocks_) {
    for (uint64_t k = 0; k < per_block_; ++k) {
      if (b->slices[k] && !v(b->id * per_block_ + k, *b->slices[k])) return;
    }
  }
}

void SuperDir::Scan(uint64_t first, uint64_t last, bool reverse, const DirVisitor& v) const {
  if (first > last || blocks_.empty()) return;
  const uint64_t first_block = first / per_block_, last_block = last / per_block_;
  if (!reverse) {
    for (size_t i = LowerBound(first_block); i < blocks_.size(); ++i) {
      const Block& b = *blocks_[i];
      if (b.id > last_block) return;
      const uint64_t start = b.id * per_block_;
      // Only the first and last blocks are clipped. With 8 slots per block, a scan from 5 to 21
      // visits slots 5 to 7 of block 0, all of block 1 and slots 0 to 5 of block 2.
      const uint64_t lo = b.id == first_block ? first - start : 0;
      const uint64_t hi = b.id == last_block ? last - start : per_block_ - 1;
      for (uint64_t k = lo; k <= hi; ++k) {
        if (b.slices[k] && !v(start + k, *b.slices[k])) return;
      }
    }
  } else {
    // The block holding the last slice, or the nearest one before it.
    size_t i = LowerBound(last_block);
    if (i == blocks_.size() || blocks_[i]->id > last_block) {
      if (i == 0) return;
      --i;
    }
    for (size_t j = i + 1; j-- > 0;) {
      const Block& b = *blocks_[j];
      if (b.id < first_block) return;
      const uint64_t start = b.id * per_block_;
      const uint64_t lo = b.id == first_block ? first - start : 0;
      const uint64_t hi = b.id == last_block ? last - start : per_block_ - 1;
      for (uint64_t k = hi + 1; k-- > lo;) {
        if (b.slices[k] && !v(start + k, *b.slices[k])) return;
      }
    }
  }
}

void SuperDir::Set(uint64_t n, std::unique_ptr<Slice> s) {
  if (!s) {
    // Clearing goes through Take, so it never creates a block and still drops one that becomes
    // empty.
    Take(n);
    return;
  }
  const uint64_t id = n / per_block_;
  size_t i = LowerBound(id);
  if (i == blocks_.size() || blocks_[i]->id != id) {
    auto b = std::make_unique<Block>();
    b->id = id;
    b->slices.resize(per_block_);
    const size_t cap = blocks_.capacity();
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(i), std::move(b));
    // A new block adds its own charge plus 8 bytes for each slot the list's capacity grew by,
    // often none.
    mem_bytes_ += BlockCharge() + kValueRef * static_cast<int64_t>(blocks_.capacity() - cap);
  }
  Block& b = *blocks_[i];
  auto& slot = b.slices[n % per_block_];
  // Counted before the move fills the slot; replacing a present slice must not raise the count, or
  // Take would never see it reach zero.
  if (!slot) ++b.count;
  slot = std::move(s);
}

std::unique_ptr<Slice> SuperDir::Take(uint64_t n) {
  const uint64_t id = n / per_block_;
  const size_t i = LowerBound(id);
  if (i == blocks_.size() || blocks_[i]->id != id) return nullptr;
  Block& b = *blocks_[i];
  auto& slot = b.slices[n % per_block_];
  if (!slot) return nullptr;
  std::unique_ptr<Slice> out = std::move(slot);
  if (--b.count == 0) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));  // keeps its capacity
    mem_bytes_ -= BlockCharge();
  }
  return out;
}

}  // namespace kv::util::sparsearray
