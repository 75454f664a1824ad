#include "kv/util/sortedset/sorted_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

namespace kv::util::sortedset {

static_assert(sizeof(SortedSetNode) % alignof(SortedSetLevel) == 0,
              "the rungs follow the node without padding");

namespace {

// How many of the lowest rungs' fingers an insert or delete tries before it walks from the top
// rung's: rung k's last node is about 4^k nodes from the tail.
constexpr int kFingerScan = 4;

// The length of the common prefix of two byte strings, at most `limit`.
size_t CommonPrefix(std::string_view a, std::string_view b, size_t limit) {
  const size_t n = std::min({a.size(), b.size(), limit});
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Fetches the first two cache lines of a node (its score, its rungs and the start of its
// member) ahead of a comparison with it.
inline void Prefetch(const SortedSetNode* n) {
  if (!n) return;
  __builtin_prefetch(n);
  __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
}

uint64_t Seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

int RandomLevel() {
  thread_local std::mt19937_64 rng(Seed());
  int level = 1;
  // A 31-bit draw whose low 16 bits fall below 16384 (one in four) raises the level.
  while (level < kMaxLevel && ((rng() >> 33) & 0xFFFF) < 16384) ++level;
  return level;
}

namespace {

size_t NodeBytes(size_t levels, size_t key_len) {
  return sizeof(SortedSetNode) + levels * sizeof(SortedSetLevel) + key_len;
}

}  // namespace

void NodeDeleter::operator()(SortedSetNode* n) const {
  const bool in_arena = n->in_arena_;
  const size_t bytes = NodeBytes(static_cast<size_t>(n->levels_), n->key_len_);
  n->~SortedSetNode();
  if (in_arena) {
    NodeArena::Free(n, bytes);
  } else {
    ::operator delete(n);
  }
}

SortedSetNode* SortedSet::newNode(std::string_view key, double score, int levels, uint64_t hash) {
  // Members are bounded far below this by the request size limits.
  if (key.size() > UINT32_MAX) throw std::length_error("sorted set member too long");
  const size_t bytes = NodeBytes(static_cast<size_t>(levels), key.size());
  if (!arena_ && length_ >= kArenaMinLength) arena_ = new NodeArena();
  void* mem = arena_ && bytes <= NodeArena::kMaxBlockBytes ? arena_->Allocate(bytes) : nullptr;
  // A node the arena could not hold (too large, or no chunk could be mapped) comes from the heap.
  const bool in_arena = mem != nullptr;
  if (!in_arena) mem = ::operator new(bytes);
  SortedSetNode* n =
      new (mem) SortedSetNode(static_cast<uint32_t>(key.size()), score, levels, in_arena, hash);
  for (int i = 0; i < levels; ++i) new (&n->level()[i]) SortedSetLevel{};
  if (!key.empty()) std::memcpy(n->keyData(), key.data(), key.size());
  return n;
}

// The header is made in the body: newNode reads members declared after it. An empty set has no
// arena, so the header always comes from operator new.
SortedSet::SortedSet() { header_ = newNode(std::string_view(), 0.0, kMaxLevel, 0); }

SortedSet::SortedSet(int64_t capacity) : SortedSet() {
  if (capacity > 0) dict_.reserve(static_cast<size_t>(capacity));
}

SortedSet::~SortedSet() {
  dict_.clear();
  // Abandoned first, the arena unmaps each chunk as its last node goes, without keeping the
  // freed blocks for reuse; nodes removed earlier and still held elsewhere keep theirs.
  if (arena_) arena_->Abandon();
  SortedSetNode* x = header_->level()[0].forward;
  while (x) {
    SortedSetNode* next = x->level()[0].forward;
    NodeDeleter()(x);
    x = next;
  }
  NodeDeleter()(header_);
}

SortedSetNode* SortedSet::insertNode(std::string_view member, double score, uint64_t hash) {
  SortedSetNode* x = newNode(member, score, RandomLevel(), hash);
  narrowPrefix(member);
  x->word_ = word(member);
  linkNode(x);
  return x;
}

uint64_t SortedSet::word(std::string_view member) const {
  uint64_t w = 0;
  const size_t n = member.size() > prefix_ ? std::min<size_t>(8, member.size() - prefix_) : 0;
  if (n == 8) {
    std::memcpy(&w, member.data() + prefix_, 8);
    return __builtin_bswap64(w);
  }
  for (size_t i = 0; i < n; ++i) {
    w |= static_cast<uint64_t>(static_cast<unsigned char>(member[prefix_ + i])) << (56 - 8 * i);
  }
  return w;
}

inline bool SortedSet::precedes(const SortedSetNode* n, double score, uint64_t w,
                                std::string_view member) const {
  if (n->score_ != score) return n->score_ < score;
  // Both share the first prefix_ bytes, so the words order them unless they are equal; the
  // zero padding of a member that ends inside its word puts it first, as a proper prefix is.
  if (n->word_ != w) return n->word_ < w;
  return std::string_view(n->keyData() + prefix_, n->key_len_ - prefix_) <
         std::string_view(member.data() + prefix_, member.size() - prefix_);
}

void SortedSet::narrowPrefix(std::string_view member) {
  const SortedSetNode* first = header_->level()[0].forward;
  if (!first) {
    prefix_ = static_cast<uint32_t>(std::min<size_t>(member.size(), kMaxSharedPrefix));
    return;
  }
  // Nearly always the member shares the whole prefix: one comparison says so.
  if (member.size() >= prefix_ && std::memcmp(member.data(), first->keyData(), prefix_) == 0)
    return;
  const size_t shared = CommonPrefix(member, first->Key(), prefix_);
  prefix_ = static_cast<uint32_t>(shared);
  for (SortedSetNode* x = header_->level()[0].forward; x; x = x->level()[0].forward) {
    x->word_ = word(x->Key());
  }
}

template <bool kRanks>
void SortedSet::findPredecessors(double score, std::string_view member, Updates& update,
                                 int64_t* rank) const {
  int i = level_ - 1;
  SortedSetNode* x = header_;
  int64_t r = 0;
  // The last node of a higher rung is at or before that of a lower one. Above the lowest rung
  // whose last node precedes the place, every rung ends before the place: its last node is the
  // predecessor, and its rank is length_ minus its span (the nodes behind it). The walk then goes
  // on from that finger, which for a place near the tail is a few steps per rung. A place before
  // the top rung's last node (one near the head) costs one comparison, and one elsewhere at most
  // kFingerScan more before the walk starts from the top rung's finger.
  const uint64_t w = word(member);
  // (An empty set's only finger is the header, which is no member to compare with.)
  if (last_ && length_ > 0 && precedes(last_[i], score, w, member)) {
    int j = i;
    for (int k = 0; k < std::min(i, kFingerScan); ++k) {
      if (precedes(last_[k], score, w, member)) {
        j = k;
        break;
      }
    }
    for (; i >= j; --i) {
      update[i] = last_[i];
      if constexpr (kRanks) rank[i] = length_ - last_[i]->level()[i].span;
    }
    x = last_[j];
    if constexpr (kRanks) r = rank[j];
  }
  for (; i >= 0; --i) {
    while (SortedSetNode* f = x->level()[i].forward) {
      if (!precedes(f, score, w, member)) break;
      if constexpr (kRanks) r += x->level()[i].span;
      x = f;
      // In a large set every node reached is a cache miss, and the walk is a chain of them.
      // The node after x on the rung below is the first one compared there should the next
      // node on this rung be past the place: fetching it now overlaps the two misses.
      if (i > 0) Prefetch(x->level()[i - 1].forward);
    }
    update[i] = x;
    if constexpr (kRanks) rank[i] = r;
  }
}

void SortedSet::buildFingers() {
  last_ = std::make_unique<SortedSetNode*[]>(kMaxLevel);
  // Rungs at and above level_ have no forward on the header, so they end at the header.
  SortedSetNode* x = header_;
  for (int i = kMaxLevel - 1; i >= 0; --i) {
    while (SortedSetNode* f = x->level()[i].forward) x = f;
    last_[i] = x;
  }
}

void SortedSet::linkNode(SortedSetNode* x) {
  if (!last_ && length_ >= kFingerMinLength) buildFingers();
  Updates update;
  int64_t rank[kMaxLevel];
  findPredecessors<true>(x->score_, x->Key(), update, rank);
  const int lvl = x->levels_;
  if (lvl > level_) {
    for (int i = level_; i < lvl; ++i) {
      rank[i] = 0;
      update[i] = header_;
      header_->level()[i].span = length_;
    }
    level_ = lvl;
  }
  for (int i = 0; i < lvl; ++i) {
    SortedSetLevel& own = x->level()[i];
    SortedSetLevel& prev = update[i]->level()[i];
    own.forward = prev.forward;
    prev.forward = x;
    own.span = prev.span - (rank[0] - rank[i]);
    prev.span = (rank[0] - rank[i]) + 1;
    if (last_ && !own.forward) last_[i] = x;
  }
  for (int i = lvl; i < level_; ++i) update[i]->level()[i].span++;
  x->backward_ = update[0] == header_ ? nullptr : update[0];
  if (SortedSetNode* next = x->level()[0].forward) {
    next->backward_ = x;
  } else {
    tail_ = x;
  }
  ++length_;
}

void SortedSet::deleteNode(SortedSetNode* x, Updates& update, bool keep_in_map) {
  for (int i = 0; i < level_; ++i) {
    SortedSetLevel& prev = update[i]->level()[i];
    if (prev.forward == x) {
      prev.span += x->level()[i].span - 1;
      prev.forward = x->level()[i].forward;
      if (last_ && !prev.forward) last_[i] = update[i];
    } else {
      prev.span -= 1;
    }
  }
  if (SortedSetNode* next = x->level()[0].forward) {
    next->backward_ = x->backward_;
  } else {
    tail_ = x->backward_;
  }
  while (level_ > 1 && header_->level()[level_ - 1].forward == nullptr) --level_;
  --length_;
  if (!keep_in_map) dict_.erase(x);
}

bool SortedSet::deleteAt(double score, std::string_view member, bool keep_in_map) {
  Updates update;
  findPredecessors<false>(score, member, update, nullptr);
  SortedSetNode* x = update[0]->level()[0].forward;
  if (x && x->score_ == score && x->Key() == member) {
    deleteNode(x, update, keep_in_map);
    return true;
  }
  return false;
}

NodePtr SortedSet::detach(SortedSetNode* x) {
  // The node's own stored score finds its predecessors.
  if (!deleteAt(x->score_, x->Key())) return nullptr;
  return NodePtr(x);
}

bool SortedSet::canUpdateScoreInPlace(const SortedSetNode* x, double score) const {
  const SortedSetNode* prev = x->backward_;
  const SortedSetNode* next = x->level()[0].forward;
  // x keeps its word: its member does not change.
  if (prev && !precedes(prev, score, x->word_, x->Key())) return false;
  if (!next) return true;
  if (next->score_ != score) return score < next->score_;
  return x->word_ != next->word_ ? x->word_ < next->word_ : x->Key() < next->Key();
}

bool SortedSet::AddOrUpdate(std::string_view member, double score) {
  // A NaN compares with nothing: linked, its node could never be found again by score, and
  // the removals that walk by score would unlink the wrong nodes. Callers refuse it first; the
  // set refuses it too.
  if (std::isnan(score)) return false;
  bool inserted = false;
  const SortedSetNode* node = FindOrInsert(member, score, &inserted);
  if (!inserted) UpdateScore(node, score);
  return inserted;
}

const SortedSetNode* SortedSet::InsertAbsent(std::string_view member, double score) {
  SortedSetNode* x = insertNode(member, score, hashOf(member));
  dict_.insert(x);
  return x;
}

const SortedSetNode* SortedSet::FindOrInsert(std::string_view member, double score,
                                             bool* inserted) {
  *inserted = false;
  const Hashed probe{member, hashOf(member)};
  auto it = dict_.lazy_emplace(probe, [&](const auto& construct) {
    construct(insertNode(member, score, probe.hash));
    *inserted = true;
  });
  return *it;
}

void SortedSet::UpdateScore(const SortedSetNode* node, double score) {
  // The set owns its nodes; callers only ever see them read-only.
  SortedSetNode* x = const_cast<SortedSetNode*>(node);
  if (x->score_ == score) return;
  if (canUpdateScoreInPlace(x, score)) {
    x->score_ = score;
    return;
  }
  // The node moves: unlinked with its old score, linked again at the new one. It keeps its
  // member-map slot, its allocation and its level, which was drawn at random once already.
  deleteAt(x->score_, x->Key(), true);
  x->score_ = score;
  linkNode(x);
}

bool SortedSet::AddOrIncrement(std::string_view member) {
  bool inserted = false;
  const SortedSetNode* node = FindOrInsert(member, 1, &inserted);
  // A stored score is never NaN, and adding 1 to one never makes it NaN.
  if (!inserted) UpdateScore(node, node->score_ + 1);
  return inserted;
}

NodePtr SortedSet::Remove(std::string_view member) {
  auto it = dict_.find(member);
  if (it == dict_.end()) return nullptr;
  SortedSetNode* x = *it;
  // The member-map entry found above goes by its position, without a second lookup.
  if (!deleteAt(x->score_, x->Key(), true)) return nullptr;
  dict_.erase(it);
  return NodePtr(x);
}

NodePtr SortedSet::PopMin() {
  SortedSetNode* x = header_->level()[0].forward;
  if (!x) return nullptr;
  Updates update;
  for (int i = 0; i < level_; ++i) update[i] = header_;
  deleteNode(x, update);
  return NodePtr(x);
}

NodePtr SortedSet::PopMax() {
  if (!tail_) return nullptr;
  return detach(tail_);
}

const SortedSetNode* SortedSet::PeekMin() const { return header_->level()[0].forward; }
const SortedSetNode* SortedSet::PeekMax() const { return tail_; }

const SortedSetNode* SortedSet::GetByKey(std::string_view member) const {
  auto it = dict_.find(member);
  return it == dict_.end() ? nullptr : *it;
}

SortedSetNode* SortedSet::nodeByRank(int64_t rank) const {
  if (rank <= 0) return header_;
  int64_t traversed = 0;
  SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (x->level()[i].forward && traversed + x->level()[i].span <= rank) {
      traversed += x->level()[i].span;
      x = x->level()[i].forward;
    }
    if (traversed == rank) return x;
  }
  return nullptr;
}

int64_t SortedSet::FindRank(std::string_view member) const {
  const SortedSetNode* node = GetByKey(member);
  if (!node) return 0;
  const double s = node->score_;
  int64_t rank = 0;
  const SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (const SortedSetNode* f = x->level()[i].forward) {
      if (f != node && !precedes(f, s, node->word_, node->Key())) break;
      rank += x->level()[i].span;
      x = f;
    }
    if (x == node) return rank;
  }
  return 0;
}

const SortedSetNode* SortedSet::GetByRank(int64_t rank) const {
  if (rank < 0) rank += length_ + 1;
  if (rank < 1 || rank > length_) return nullptr;
  return nodeByRank(rank);
}

std::vector<const SortedSetNode*> SortedSet::GetByRankRange(int64_t first, int64_t second,
                                                            bool reverse) const {
  std::vector<const SortedSetNode*> out;
  if (first < 0) first += length_ + 1;
  if (second < 0) second += length_ + 1;
  int64_t start = reverse ? second : first;
  int64_t end = reverse ? first : second;
  if (end <= 0) return out;
  if (start < 1) start = 1;
  if (end < start || start > length_) return out;
  end = std::min(end, length_);
  out.reserve(static_cast<size_t>(end - start + 1));
  const SortedSetNode* x = nodeByRank(start);
  for (int64_t r = start; x && r <= end; ++r, x = x->level()[0].forward) out.push_back(x);
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<NodePtr> SortedSet::DeleteByRankRange(int64_t first, int64_t second) {
  std::vector<NodePtr> out;
  if (first < 0) first += length_ + 1;
  if (second < 0) second += length_ + 1;
  int64_t start = first, end = second;
  if (end <= 0) return out;
  if (start < 1) start = 1;
  if (end < start || start > length_) return out;
  end = std::min(end, length_);
  Updates update;
  int64_t traversed = 0;
  SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (x->level()[i].forward && traversed + x->level()[i].span < start) {
      traversed += x->level()[i].span;
      x = x->level()[i].forward;
    }
    update[i] = x;
  }
  ++traversed;
  x = x->level()[0].forward;
  out.reserve(static_cast<size_t>(end - start + 1));
  while (x && traversed <= end) {
    SortedSetNode* next = x->level()[0].forward;
    deleteNode(x, update);
    out.emplace_back(x);
    ++traversed;
    x = next;
  }
  return out;
}

bool SortedSet::ForEachByRankRange(int64_t first, int64_t second, bool reverse,
                                   const NodeFn& fn) const {
  if (length_ == 0) return true;
  if (first < 0) first += length_ + 1;
  if (second < 0) second += length_ + 1;
  int64_t end = reverse ? first : second;
  int64_t start = reverse ? second : first;
  if (start < 1) start = 1;
  if (end <= 0 || start > end || start > length_) return true;
  end = std::min(end, length_);
  if (!reverse) {
    const SortedSetNode* x = nodeByRank(start);
    for (int64_t r = start; x && r <= end; ++r) {
      const SortedSetNode* next = x->level()[0].forward;
      if (!fn(*x)) return false;
      x = next;
    }
  } else {
    const SortedSetNode* x = nodeByRank(end);
    for (int64_t r = end; x && r >= start; --r) {
      const SortedSetNode* prev = x->backward_;
      if (!fn(*x)) return false;
      x = prev;
    }
  }
  return true;
}

int64_t SortedSet::ForEachByRankCursor(int64_t cursor, const NodeFn& fn) const {
  if (length_ == 0 || cursor < 0 || cursor >= length_) return 0;
  const SortedSetNode* x = nodeByRank(cursor + 1);
  int64_t pos = cursor;
  while (x) {
    const SortedSetNode* next = x->level()[0].forward;
    ++pos;
    if (!fn(*x)) return pos % length_;
    x = next;
  }
  return 0;
}

int64_t SortedSet::PositionAfter(double score, std::string_view member) const {
  // The rank of the last node at or before the pair: that many nodes precede the first after.
  // Full member bytes are compared: the pair may not share the set's member prefix.
  int64_t rank = 0;
  const SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (const SortedSetNode* f = x->level()[i].forward) {
      if (f->score_ > score || (f->score_ == score && f->Key() > member)) break;
      rank += x->level()[i].span;
      x = f;
    }
  }
  return rank;
}

int64_t SortedSet::firstRankByScore(bool exclusive, double min) const {
  int64_t rank = 0;
  const SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (const SortedSetNode* f = x->level()[i].forward) {
      if (!(f->score_ < min || (exclusive && f->score_ == min))) break;
      rank += x->level()[i].span;
      x = f;
    }
  }
  return x->level()[0].forward ? rank + 1 : 0;
}

int64_t SortedSet::lastRankByScore(bool exclusive, double max) const {
  int64_t rank = 0;
  const SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (const SortedSetNode* f = x->level()[i].forward) {
      if (!(f->score_ < max || (!exclusive && f->score_ == max))) break;
      rank += x->level()[i].span;
      x = f;
    }
  }
  return rank;
}

bool SortedSet::ForEachByScoreRange(const GetByScoreRangeOptions& opts, double start, double end,
                                    const NodeFn& fn) const {
  if (length_ == 0 || (opts.LimitSet && opts.Limit == 0)) return true;
  const int64_t skip = opts.Offset > 0 ? opts.Offset : 0;
  int64_t allowance = opts.Limit > 0 ? opts.Limit : -1;
  // The skipped nodes are jumped over by rank: scores are monotonic along the ranks, so the
  // node after the skip is outside the range exactly when a skipped one would end the walk.
  if (start > end || (opts.Reverse && start == end)) {
    const int64_t r0 = lastRankByScore(opts.ExcludeStart, start);
    if (r0 == 0 || r0 - skip < 1) return true;
    const SortedSetNode* x = nodeByRank(r0 - skip);
    while (x && (x->score_ > end || (!opts.ExcludeEnd && x->score_ == end))) {
      const SortedSetNode* prev = x->backward_;
      if (!fn(*x)) return false;
      if (allowance > 0 && --allowance == 0) return true;
      x = prev;
    }
    return true;
  }
  const int64_t r0 = firstRankByScore(opts.ExcludeStart, start);
  if (r0 == 0 || skip > length_ - r0) return true;
  const SortedSetNode* x = nodeByRank(r0 + skip);
  while (x && (x->score_ < end || (!opts.ExcludeEnd && x->score_ == end))) {
    const SortedSetNode* next = x->level()[0].forward;
    if (!fn(*x)) return false;
    if (allowance > 0 && --allowance == 0) return true;
    x = next;
  }
  return true;
}

std::vector<const SortedSetNode*> SortedSet::GetByScoreRange(const GetByScoreRangeOptions& opts,
                                                             double start, double end) const {
  std::vector<const SortedSetNode*> out;
  if (opts.Limit > 0) out.reserve(static_cast<size_t>(std::min(length_, opts.Limit)));
  ForEachByScoreRange(opts, start, end, [&](const SortedSetNode& n) {
    out.push_back(&n);
    return true;
  });
  return out;
}

int64_t SortedSet::CountByScoreRange(const GetByScoreRangeOptions& opts, double start,
                                     double end) const {
  if (length_ == 0 || (opts.LimitSet && opts.Limit == 0)) return 0;
  double low = start, high = end;
  bool low_ex = opts.ExcludeStart, high_ex = opts.ExcludeEnd;
  if (start > end) {
    low = end;
    low_ex = opts.ExcludeEnd;
    high = start;
    high_ex = opts.ExcludeStart;
  }
  const int64_t first = firstRankByScore(low_ex, low);
  if (first == 0) return 0;
  const int64_t last = lastRankByScore(high_ex, high);
  if (last == 0 || last < first) return 0;
  int64_t n = last - first + 1 - (opts.Offset > 0 ? opts.Offset : 0);
  if (n <= 0) return 0;
  if (opts.Limit > 0) n = std::min(n, opts.Limit);
  return n;
}

std::vector<NodePtr> SortedSet::DeleteByScoreRange(const GetByScoreRangeOptions& opts, double min,
                                                   double max) {
  std::vector<NodePtr> out;
  if (length_ == 0 || min > max || (opts.LimitSet && opts.Limit == 0)) return out;
  auto beyond = [&](double s) { return s > max || (opts.ExcludeEnd && s == max); };
  Updates update;
  SortedSetNode* x = header_;
  for (int i = level_ - 1; i >= 0; --i) {
    while (SortedSetNode* f = x->level()[i].forward) {
      if (!(f->score_ < min || (opts.ExcludeStart && f->score_ == min))) break;
      x = f;
    }
    update[i] = x;
  }
  x = x->level()[0].forward;
  for (int64_t skip = opts.Offset; skip > 0 && x; --skip) {
    if (beyond(x->score_)) return out;
    for (int i = 0; i < x->levels_ && i < level_; ++i) {
      if (update[i]->level()[i].forward == x) update[i] = x;
    }
    x = x->level()[0].forward;
  }
  while (x && !beyond(x->score_)) {
    if (opts.Limit > 0 && static_cast<int64_t>(out.size()) == opts.Limit) break;
    SortedSetNode* next = x->level()[0].forward;
    deleteNode(x, update);
    out.emplace_back(x);
    x = next;
  }
  return out;
}

bool SortedSet::LexRangeContains(std::string_view member, std::string_view min,
                                 std::string_view max, bool min_inclusive, bool max_inclusive) {
  if (max == "-" || min == "+") return false;
  const bool above = min == "-" || (min_inclusive ? member >= min : member > min);
  const bool below = max == "+" || (max_inclusive ? member <= max : member < max);
  return above && below;
}

int64_t SortedSet::DeleteByLexRange(std::string_view min, std::string_view max, bool min_inclusive,
                                    bool max_inclusive, const NodeFn& before_remove) {
  if (length_ == 0 || max == "-" || min == "+") return 0;
  // The matches are gathered first: removing changes the map being walked.
  std::vector<SortedSetNode*> doomed;
  for (SortedSetNode* node : dict_) {
    if (LexRangeContains(node->Key(), min, max, min_inclusive, max_inclusive))
      doomed.push_back(node);
  }
  for (SortedSetNode* node : doomed) {
    if (before_remove) before_remove(*node);
    NodePtr gone = detach(node);
  }
  return static_cast<int64_t>(doomed.size());
}

bool SortedSet::ForEach(const NodeFn& fn) const {
  for (const SortedSetNode* node : dict_) {
    if (!fn(*node)) return false;
  }
  return true;
}

std::vector<const SortedSetNode*> SortedSet::NodesArray() const {
  std::vector<const SortedSetNode*> out;
  out.reserve(dict_.size());
  for (const SortedSetNode* node : dict_) out.push_back(node);
  return out;
}

}  // namespace kv::util::sortedset
