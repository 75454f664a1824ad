/*
 * Membership is kept in 64-bit words, where id >> 6 picks the word and id & 63 the bit. Set and
 * Union call grow before they touch a word, so both may take IDs past the present length. The
 * other operations treat words that one side lacks as zero, which lets sets of different lengths
 * be mixed.
 */
#include "kv/acls/command_set.h"

#include <algorithm>
#include <bit>

namespace kv::acls {

// The length only rises here, and added words start at zero. Growing to 71 gives (71 + 63) / 64 =
// 2 words.
void CommandSet::grow(size_t len) {
  if (len <= len_) return;
  len_ = len;
  words_.resize((len + 63) / 64, 0);
}

void CommandSet::Set(size_t id) {
  grow(id + 1);
  words_[id >> 6] |= uint64_t{1} << (id & 63);
}

void CommandSet::Union(const CommandSet& other) {
  grow(other.len_);
  for (size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

void CommandSet::Subtract(const CommandSet& other) {
  size_t n = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < n; ++i) words_[i] &= ~other.words_[i];
}

CommandSet CommandSet::Difference(const CommandSet& other) const {
  CommandSet out = *this;
  out.Subtract(other);
  return out;
}

size_t CommandSet::Count() const {
  size_t n = 0;
  for (uint64_t w : words_) n += std::popcount(w);
  return n;
}

size_t CommandSet::IntersectionCount(const CommandSet& other) const {
  size_t n = 0;
  size_t m = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < m; ++i) n += std::popcount(words_[i] & other.words_[i]);
  return n;
}

bool CommandSet::IsSuperSet(const CommandSet& other) const {
  for (size_t i = 0; i < other.words_.size(); ++i) {
    uint64_t mine = i < words_.size() ? words_[i] : 0;
    if (other.words_[i] & ~mine) return false;
  }
  return true;
}

bool CommandSet::IsStrictSuperSet(const CommandSet& other) const {
  return IsSuperSet(other) && Count() > other.Count();
}

void CommandSet::ClearAll() { std::fill(words_.begin(), words_.end(), 0); }

// Length is ignored: two sets without members are equal even at lengths 10 and 200.
bool CommandSet::operator==(const CommandSet& other) const {
  size_t n = std::max(words_.size(), other.words_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = i < words_.size() ? words_[i] : 0;
    uint64_t b = i < other.words_.size() ? other.words_[i] : 0;
    if (a != b) return false;
  }
  return true;
}

void ForEachBit(const CommandSet& set, const std::function<void(size_t)>& fn) {
  for (size_t id = 0; id < set.Len(); ++id) {
    if (set.Test(id)) fn(id);
  }
}

// An empty category gives false. The bound size / 2 + 1 asks for 3 members of 5 and also 3 of 4,
// so exactly half is not enough.
bool IntersectsMajority(const CommandSet& working, const CommandSet& category) {
  size_t size = category.Count();
  if (size == 0) return false;
  return working.IntersectionCount(category) >= size / 2 + 1;
}

}  // namespace kv::acls
