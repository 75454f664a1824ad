/*
 * Keeps items in a ring between head_ and tail_, ordered by id, and answers range reads by binary
 * search. Add evicts from the old end to meet the byte budget, then makes a slot free by starting,
 * growing, shrinking or evicting, and writes at tail_; it relies on its caller to pass rising ids.
 * A deletion leaves a hole that keeps its id, so usedSlots counts holes while size_ and cost_ do
 * not. The searches return slot indexes, which the reads turn back into positions counted from
 * head_.
 */
#include "kv/store/stream_cache.h"

#include <algorithm>

#include "kv/store/stream_id.h"

namespace kv::store {

// A null list costs the same 24 as an empty one, so Add may price an item before it swaps null for
// an empty list. Example: {"a", "bc"} costs 24 + 21 + 22 = 67.
int64_t StreamFieldsCost(const std::vector<std::string>* fields) {
  int64_t c = 24;
  if (fields) {
    for (const std::string& s : *fields) c += 16 + static_cast<int64_t>(s.size()) + 4;
  }
  return c;
}

int64_t StreamCache::itemCost(std::string_view id, const StreamFields& v) {
  return 40 + (16 + static_cast<int64_t>(id.size())) + StreamFieldsCost(v.get());
}

// Equal head_ and tail_ mean either no used slot or a full ring, and size_ tells them apart; a
// full ring of nothing but holes counts as empty. Adding cap_ keeps the remainder positive after a
// wrap: with cap_ 8, head_ 6 and tail_ 2, -4 becomes 4.
int64_t StreamCache::usedSlots() const {
  if (cap_ == 0) return 0;
  int64_t m = ((tail_ - head_) % cap_ + cap_) % cap_;
  if (m == 0 && size_ > 0) m = cap_;
  return m;
}

std::string_view StreamCache::OldestId() const {
  if (usedSlots() == 0) return {};
  return items_[head_].id;
}

void StreamCache::reset() {
  items_.clear();
  items_.shrink_to_fit();
  size_ = cap_ = head_ = tail_ = cost_ = 0;
}

// The used positions ascend by id, holes included, which is what makes the halving valid. The
// result is a slot index and may be a hole; -1 means no used id is at or above the given one.
int64_t StreamCache::findGreaterOrEqual(std::string_view id) const {
  int64_t lo = 0, hi = usedSlots();
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const std::string_view s = items_[slot(mid)].id.view();
    if (s == id) return slot(mid);
    if (s < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < usedSlots() ? slot(lo) : -1;
}

int64_t StreamCache::findLessOrEqual(std::string_view id) const {
  int64_t lo = 0, hi = usedSlots();
  // The first position above id; the one before it is the answer.
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const std::string_view s = items_[slot(mid)].id.view();
    if (s == id) return slot(mid);
    if (s < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 ? slot(lo - 1) : -1;
}

int64_t StreamCache::findExact(std::string_view id) const {
  int64_t p = findGreaterOrEqual(id);
  return p >= 0 && items_[p].id == id ? p : -1;
}

void StreamCache::evictOldest(StreamFields* released) {
  Item& it = items_[head_];
  if (it.val) {
    --size_;
    cost_ -= costOf(it);
  }
  // The slot keeps its id's room: the next add writes its id there, and a full ring evicts one
  // slot per add.
  if (released != nullptr && it.val) {
    *released = std::move(it.val);
  }
  it.val.reset();
  it.used = false;
  head_ = (head_ + 1) % cap_;
}

bool StreamCache::maintainMaxMemoryCost(int64_t c, int64_t budget) {
  if (budget < c) return false;
  int64_t visited = 0;
  while (budget < c + cost_ && cap_ > 0 && visited <= cap_) {
    evictOldest();
    ++visited;
  }
  return budget >= c + cost_;
}

// Needs n above the number of live items. Holes are dropped on the way, so live items land in
// slots 0 to k - 1, and cost_ stays as it was because holes carry none.
void StreamCache::grow(int64_t n) {
  std::vector<Item> next(static_cast<size_t>(n));
  int64_t k = 0;
  const int64_t m = usedSlots();
  for (int64_t p = 0; p < m; ++p) {
    Item& it = items_[slot(p)];
    if (it.val) next[k++] = std::move(it);
  }
  items_ = std::move(next);
  head_ = 0;
  tail_ = k % n;
  size_ = k;
  cap_ = n;
}

// Fills the new ring from its last slot backwards, newest first, and stops at n - 1 items so that
// slot 0 is free for the add that follows. Shrinking six live items to n = 4 keeps three in slots
// 1 to 3, with head_ 1 and tail_ 0.
void StreamCache::shrink(int64_t n) {
  std::vector<Item> next(static_cast<size_t>(n));
  int64_t k = 0;
  for (int64_t p = usedSlots() - 1; p >= 0; --p) {
    Item& it = items_[slot(p)];
    if (!it.val) continue;
    if (k < n - 1) {
      next[n - 1 - k] = std::move(it);
      ++k;
    } else {
      cost_ -= costOf(it);
    }
  }
  items_ = std::move(next);
  head_ = (n - k) % n;
  tail_ = 0;
  size_ = k;
  cap_ = n;
}

void StreamCache::makeRoom(int64_t capacity, StreamFields* released) {
  if (cap_ == 0) {
    const int64_t n = std::min<int64_t>(capacity, kFirstSlots);
    items_.assign(static_cast<size_t>(n), Item{});
    cap_ = n;
    head_ = tail_ = 0;
    return;
  }
  if (capacity < cap_) {
    shrink(capacity);
    return;
  }
  if (head_ == tail_ && size_ > 0) {
    if (cap_ < capacity) {
      grow(std::min(capacity, 2 * cap_));
    } else {
      evictOldest(released);
    }
  }
}

void StreamCache::Add(std::string_view id, StreamFields fields, int64_t capacity, int64_t budget,
                      StreamFields* released) {
  if (capacity <= 0) {
    reset();
    return;
  }
  const int64_t c = itemCost(id, fields);
  // The ring is emptied when the entry cannot be taken: with the older ones kept, a read would
  // report itself complete while missing the newest entry.
  if (!maintainMaxMemoryCost(c, budget)) {
    reset();
    return;
  }
  makeRoom(capacity, released);
  // A ring emptied by eviction restarts where its next item goes.
  if (size_ == 0) head_ = tail_;
  Item& it = items_[tail_];
  it.id = id;
  // Null marks a hole, so an entry without fields is stored as an empty list.
  it.val = fields ? std::move(fields) : std::make_shared<const std::vector<std::string>>();
  it.used = true;
  it.cost = c >= 0 && c < kUnknownCost ? static_cast<uint32_t>(c) : kUnknownCost;
  tail_ = (tail_ + 1) % cap_;
  ++size_;
  cost_ += c;
}

void StreamCache::Delete(std::string_view id) {
  if (size_ == 0 || id < OldestId()) return;
  int64_t p = findExact(id);
  if (p < 0 || !items_[p].val) return;
  cost_ -= costOf(items_[p]);
  items_[p].val.reset();
  --size_;
}

// Whole items go, so more than amount may be freed: asking for 100 with items of 80 drops two. A
// ring left empty also gives up its slots through reset.
void StreamCache::ReclaimMemory(int64_t amount) {
  if (amount <= 0 || size_ == 0) return;
  int64_t visited = 0;
  while (amount > 0 && size_ > 0 && visited < cap_) {
    Item& it = items_[head_];
    if (it.val) {
      const int64_t c = costOf(it);
      cost_ -= c;
      amount -= c;
      --size_;
    }
    it = Item{};
    head_ = (head_ + 1) % cap_;
    ++visited;
  }
  if (size_ == 0) reset();
}

std::vector<std::string> StreamCache::GetIds(std::string_view start, std::string_view end,
                                             int64_t count, bool* complete) const {
  std::vector<std::string> out;
  *complete = false;
  if (size_ == 0 || start < OldestId()) return out;
  *complete = true;
  int64_t p = findGreaterOrEqual(start);
  if (p < 0) return out;
  const int64_t m = usedSlots();
  for (int64_t pos = ((p - head_) % cap_ + cap_) % cap_; pos < m; ++pos) {
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    const Item& it = items_[slot(pos)];
    if (!end.empty() && it.id.view() > end) break;
    if (it.val) out.emplace_back(it.id.view());
  }
  return out;
}

namespace {
int64_t entrySize(const StreamReadEntry& e) {
  int64_t n = static_cast<int64_t>(e.Id.size());
  if (e.Value) {
    for (const std::string& s : *e.Value) n += static_cast<int64_t>(s.size());
  }
  return n;
}
}  // namespace

std::vector<StreamReadEntry> StreamCache::GetEntries(std::string_view start, std::string_view end,
                                                     int64_t count, int64_t size_limit,
                                                     bool* complete) const {
  std::vector<StreamReadEntry> out;
  *complete = false;
  if (size_ == 0 || start < OldestId()) return out;
  *complete = true;
  if (count < 0) return out;
  if (size_limit <= 0) size_limit = kDefaultSizeLimit;
  int64_t p = findGreaterOrEqual(start);
  if (p < 0) return out;
  const int64_t m = usedSlots();
  int64_t used = 0;
  for (int64_t pos = ((p - head_) % cap_ + cap_) % cap_; pos < m; ++pos) {
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    // Tested before an entry is added, so the last one may overshoot the limit and a single large
    // entry is still returned.
    if (used >= size_limit) break;
    const Item& it = items_[slot(pos)];
    if (!end.empty() && it.id.view() > end) break;
    if (!it.val) continue;
    StreamId id;
    DecodeDiskStreamId(it.id, &id);
    out.push_back(StreamReadEntry{FormatStreamId(id), it.val});
    used += entrySize(out.back());
  }
  return out;
}

std::vector<StreamReadEntry> StreamCache::GetEntriesRev(std::string_view start,
                                                        std::string_view end, int64_t count,
                                                        int64_t size_limit, bool* complete) const {
  std::vector<StreamReadEntry> out;
  *complete = false;
  if (size_ == 0 || start < OldestId()) return out;
  int64_t p = findLessOrEqual(end);
  // An empty end, or one below the whole ring, leaves complete false and the result empty.
  if (p < 0 || end.empty()) return out;
  *complete = true;
  if (count < 0) return out;
  if (size_limit <= 0) size_limit = kDefaultSizeLimit;
  int64_t used = 0;
  for (int64_t pos = ((p - head_) % cap_ + cap_) % cap_; pos >= 0; --pos) {
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
    if (used >= size_limit) break;
    const Item& it = items_[slot(pos)];
    if (it.id.view() < start) break;
    if (!it.val) continue;
    StreamId id;
    DecodeDiskStreamId(it.id, &id);
    out.push_back(StreamReadEntry{FormatStreamId(id), it.val});
    used += entrySize(out.back());
  }
  return out;
}

}  // namespace kv::store
