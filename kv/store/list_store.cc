#include "kv/store/list_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_format.h"
#include "kv/errors/errors.h"
#include "kv/store/encoding.h"

namespace kv::store {

namespace {

using Items = ListEntry::Items;
using shared::record::Field;

constexpr int64_t kMinScore = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxScore = std::numeric_limits<int64_t>::max();

// Small removals and pushes keep their scores inline; larger ones spill to the heap.
using Scores = absl::InlinedVector<int64_t, 8>;

// Renumbers the scores of every item around the middle of the list, one step apart, and
// returns the score for a new item that will sit at position p (0: before the head, Len():
// after the tail), halfway between its future neighbours. Only scores change, never the order.
int64_t rebuildEntry(ListEntry& entry, size_t p) {
  Items& d = entry.MutableValue();
  const int64_t h = static_cast<int64_t>(d.Len()) / 2;
  for (size_t i = 0; i < d.Len(); ++i) {
    d.At(i).Score = (static_cast<int64_t>(i) - h) * kListScoreStep;
  }
  return (static_cast<int64_t>(p) - h) * kListScoreStep - kListScoreHalfStep;
}

// Pushes one item at the head: one step before the head's score, or 0 in an empty list; a
// head too close to the lowest score renumbers the list first. Returns the item's score and
// whether the list was renumbered.
std::pair<int64_t, bool> pushFrontItem(ListEntry& entry, std::string value) {
  Items& d = entry.MutableValue();
  int64_t score = 0;
  bool renumbered = false;
  if (!d.Empty()) {
    const int64_t head = d.Front().Score;
    if (head < kMinScore + kListScoreStep) {
      score = rebuildEntry(entry, 0);
      renumbered = true;
    } else {
      score = head - kListScoreStep;
    }
  }
  entry.addCost(static_cast<int64_t>(value.size()));
  d.PushFront(ListItem{std::move(value), score});
  return {score, renumbered};
}

std::pair<int64_t, bool> pushBackItem(ListEntry& entry, std::string value) {
  Items& d = entry.MutableValue();
  int64_t score = 0;
  bool renumbered = false;
  if (!d.Empty()) {
    const int64_t tail = d.Back().Score;
    if (tail > kMaxScore - kListScoreStep) {
      score = rebuildEntry(entry, d.Len());
      renumbered = true;
    } else {
      score = tail + kListScoreStep;
    }
  }
  entry.addCost(static_cast<int64_t>(value.size()));
  d.PushBack(ListItem{std::move(value), score});
  return {score, renumbered};
}

bool allListItemsMatch(const Items& d, std::string_view value) {
  for (size_t i = 0; i < d.Len(); ++i) {
    if (d.At(i).Value != value) return false;
  }
  return true;
}

// What a removal strategy did: how many items went, the scores of the removed items (in the
// order their records are to be deleted) and whether the list must be rewritten instead.
struct Removal {
  int64_t removed = 0;
  Scores scores;
  bool rewrite = false;
};

// One pass from the chosen end with a write cursor: matches are dropped (up to count), every
// other item moves to the cursor; the slots left over at the far end are popped. Scores are
// kept only while fewer than half of the items have gone; past that, a rewrite writes less.
Removal removeCompact(Items& d, std::string_view value, int64_t count, bool from_head) {
  const int64_t len = static_cast<int64_t>(d.Len());
  Removal out;
  if (count >= len && allListItemsMatch(d, value)) {
    d.Clear();
    out.removed = len;
    return out;
  }
  out.scores.reserve(static_cast<size_t>(std::min<int64_t>({len, count, 64})));
  auto drop = [&](const ListItem& it) {
    ++out.removed;
    if (out.rewrite) return;
    if (2 * out.removed > len) {
      out.rewrite = true;
      out.scores.clear();
    } else {
      out.scores.push_back(it.Score);
    }
  };
  if (from_head) {
    size_t w = 0;
    for (size_t r = 0; r < d.Len(); ++r) {
      ListItem& it = d.At(r);
      if (out.removed < count && it.Value == value) {
        drop(it);
        continue;
      }
      if (w != r) d.At(w) = std::move(it);
      ++w;
    }
    for (int64_t k = 0; k < out.removed; ++k) d.PopBack();
  } else {
    size_t w = d.Len();  // one past the write cursor
    for (size_t k = d.Len(); k > 0; --k) {
      const size_t r = k - 1;
      ListItem& it = d.At(r);
      if (out.removed < count && it.Value == value) {
        drop(it);
        continue;
      }
      --w;
      if (w != r) d.At(w) = std::move(it);
    }
    for (int64_t k = 0; k < out.removed; ++k) d.PopFront();
  }
  return out;
}

// Up to 8 matches removed in place, highest position first, unless their summed distance to
// the nearer end exceeds the length (in-place removal would then move more than one pass).
Removal removeFew(Items& d, std::string_view value, int64_t count, bool from_head) {
  const size_t len = d.Len();
  std::array<size_t, 8> positions;
  std::array<int64_t, 8> scores;
  size_t found = 0, distance = 0;
  for (size_t k = 0; k < len && static_cast<int64_t>(found) < count; ++k) {
    const size_t i = from_head ? k : len - 1 - k;
    const ListItem& it = d.At(i);
    if (it.Value != value) continue;
    positions[found] = i;
    scores[found] = it.Score;
    distance += std::min(i, len - 1 - i);
    ++found;
  }
  Removal out;
  if (found == 0) return out;
  if (distance > len) return removeCompact(d, value, count, from_head);
  // Walking from the head finds positions in ascending order, from the tail in descending
  // order; removing the highest first keeps the others in place.
  for (size_t k = 0; k < found; ++k) {
    const size_t j = from_head ? found - 1 - k : k;
    d.Remove(positions[j]);
    out.scores.push_back(scores[j]);
  }
  out.removed = static_cast<int64_t>(found);
  return out;
}

}  // namespace

void ListStore::rewriteListEntry(const std::string& key, ListEntry& entry) {
  // A list that keeps its items behind it has none of them on the disk to replace.
  if (db_.fieldsStayBehind(key, entry)) {
    db_.modified(key, entry);
    return;
  }
  PersistentStorage& storage = db_.persistence();
  storage.Write(Field::KeyDelete(key));
  db_.modified(key, entry);
  entry.forEachFieldValue([&](std::string_view name, std::string_view value) {
    writeCollectionField(key, name, value, storage);
  });
}

StoreResult<const ListEntry::Items*> ListStore::Get(const std::string& key) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {nullptr, 0, std::move(l.status)};
  return {l.entry ? &l.entry->Value() : nullptr, l.events, {}};
}

StoreResult<ListStore::IndexResult> ListStore::Index(const std::string& key, int64_t index) {
  auto l = entry(key, false);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const Items& d = l.entry->Value();
  if (index < 0) index += static_cast<int64_t>(d.Len());
  if (index < 0 || index >= static_cast<int64_t>(d.Len())) return {{}, 0, {}};
  return {{d.At(static_cast<size_t>(index)).Value, true}, 0, {}};
}

StoreResult<NoValue> ListStore::Set(const std::string& key, std::string value, int64_t index) {
  if (auto st = CheckValueLen(db_, value.size()); !st.ok()) return {{}, 0, std::move(st)};
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, errors::kNoSuchKey};
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  if (index < 0) index += static_cast<int64_t>(d.Len());
  if (index < 0 || index >= static_cast<int64_t>(d.Len())) return {{}, 0, errors::kIndexOutOfRange};
  ListItem& it = d.At(static_cast<size_t>(index));
  const int64_t before = e.MemoryCost();
  e.addCost(static_cast<int64_t>(value.size()) - static_cast<int64_t>(it.Value.size()));
  it.Value = std::move(value);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modifiedHeaderOnly(key, e);
  if (!db_.fieldsStayBehind(key, e)) {
    writeCollectionField(key, ListScoreName(it.Score), it.Value, db_.persistence());
  }
  db_.stampWrites(key, e);
  return {};
}

StoreResult<int64_t> ListStore::Insert(const std::string& key, std::string value, int direction,
                                       std::string_view pivot) {
  if (auto st = CheckValueLen(db_, value.size()); !st.ok()) return {0, 0, std::move(st)};
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  const size_t len = d.Len();
  size_t at = 0;
  while (at < len && d.At(at).Value != pivot) ++at;
  if (at == len) return {-1, 0, {}};
  // The bounds are computed wide: neighbours far apart (after pops in between) or a pivot
  // near either end of the score range must not overflow.
  const __int128 pivot_score = d.At(at).Score;
  __int128 lower = 0, upper = 0;
  size_t p = 0;
  if (direction == kListInsertAfter) {
    p = at + 1;
    lower = pivot_score;
    upper = p < len ? __int128{d.At(p).Score} : pivot_score + kListScoreEndGap;
  } else if (direction == kListInsertBefore) {
    p = at;
    upper = pivot_score;
    lower = at > 0 ? __int128{d.At(at - 1).Score} : pivot_score - kListScoreEndGap;
  } else {
    return {0, 0, base::Error(absl::StrFormat("invalid list insert direction: %d", direction))};
  }
  const __int128 half = (upper - lower) / 2;
  const __int128 candidate = lower + half;
  // No room between the neighbours, or a score past the range at either end: renumber.
  const bool renumber = half == 0 || candidate < kMinScore || candidate > kMaxScore;
  const int64_t score = renumber ? rebuildEntry(e, p) : static_cast<int64_t>(candidate);
  const int64_t before = e.MemoryCost();
  e.addCost(static_cast<int64_t>(value.size()));
  d.Insert(p, ListItem{std::move(value), score});
  ChargeDifference(db_, before, e.MemoryCost());
  if (renumber) {
    rewriteListEntry(key, e);
  } else {
    db_.modifiedHeaderOnly(key, e);
    if (!db_.fieldsStayBehind(key, e)) {
      writeCollectionField(key, ListScoreName(score), d.At(p).Value, db_.persistence());
    }
    db_.stampWrites(key, e);
  }
  return {static_cast<int64_t>(d.Len()), 0, {}};
}

StoreResult<ListStore::PushResult> ListStore::pushMulti(const std::string& key, bool at_head,
                                                        bool create,
                                                        std::span<const std::string> values) {
  for (const std::string& v : values) {
    if (auto st = CheckValueLen(db_, v.size()); !st.ok()) return {{}, 0, std::move(st)};
  }
  // Nothing to push never creates a key: a list key always holds an item.
  auto l = create && !values.empty() ? EnsureEntry<ListEntry>(db_, key) : entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{0, false}, l.events, {}};
  ListEntry& e = *l.entry;
  const bool existed = !IsKeyCreated(l.events);
  const bool behind = db_.fieldsStayBehind(key, e, !existed);
  const int64_t before = e.MemoryCost();
  Scores scores;
  bool renumbered = false;
  for (const std::string& v : values) {
    auto [score, r] = at_head ? pushFrontItem(e, v) : pushBackItem(e, v);
    renumbered = renumbered || r;
    if (!renumbered) scores.push_back(score);
  }
  ChargeDifference(db_, before, e.MemoryCost());
  const int64_t length = static_cast<int64_t>(e.Value().Len());
  if (values.empty()) return {{length, existed}, l.events, {}};
  if (renumbered) {
    rewriteListEntry(key, e);
  } else {
    db_.modifiedHeaderOnly(key, e);
    for (size_t i = 0; !behind && i < values.size(); ++i) {
      writeCollectionField(key, ListScoreName(scores[i]), values[i], db_.persistence());
    }
    db_.stampWrites(key, e);
  }
  return {{length, existed}, l.events, {}};
}

StoreResult<ListStore::PopResult> ListStore::popOne(const std::string& key, bool at_head) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || l.entry->Value().Empty()) return {{}, l.events, {}};
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  const int64_t before = e.MemoryCost();
  ListItem it = at_head ? d.PopFront() : d.PopBack();
  e.addCost(-static_cast<int64_t>(it.Value.size()));
  ChargeDifference(db_, before, e.MemoryCost());
  if (d.Empty()) {
    db_.deleteEntry(key, l.entry);
    return {{std::move(it.Value), true}, kKeyDeleted, {}};
  }
  db_.modifiedHeaderOnly(key, e);
  if (!db_.fieldsStayBehind(key, e)) {
    deleteCollectionValue(key, ListScoreName(it.Score), db_.persistence());
  }
  db_.stampWrites(key, e);
  return {{std::move(it.Value), true}, 0, {}};
}

StoreResult<ListStore::PopManyResult> ListStore::popNInto(const std::string& key, int64_t count,
                                                          bool at_head, const CountFn& on_count,
                                                          const ItemFn& on_item) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{0, false}, l.events, {}};
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  const int64_t len = static_cast<int64_t>(d.Len());
  const int64_t n = std::clamp<int64_t>(count, 0, len);
  if (on_count) on_count(n);
  if (n == 0) return {{0, true}, 0, {}};
  if (n == len) {
    // Everything goes: the key delete record alone erases every item record.
    for (int64_t k = 0; k < n; ++k) {
      if (on_item) on_item(d.At(static_cast<size_t>(at_head ? k : len - 1 - k)).Value);
    }
    db_.deleteEntry(key, l.entry);
    return {{n, true}, kKeyDeleted, {}};
  }
  // Fewer items left than popped: rewriting the rest writes less than deleting each one.
  const bool rewrite = len - n < n;
  const bool behind = db_.fieldsStayBehind(key, e);
  const int64_t before = e.MemoryCost();
  for (int64_t k = 0; k < n; ++k) {
    ListItem it = at_head ? d.PopFront() : d.PopBack();
    e.addCost(-static_cast<int64_t>(it.Value.size()));
    if (on_item) on_item(it.Value);
    if (!rewrite && !behind) {
      deleteCollectionValue(key, ListScoreName(it.Score), db_.persistence());
    }
  }
  ChargeDifference(db_, before, e.MemoryCost());
  if (rewrite) {
    rewriteListEntry(key, e);
  } else {
    db_.modifiedHeaderOnly(key, e);
  }
  return {{n, true}, 0, {}};
}

StoreResult<int64_t> ListStore::remove(const std::string& key, std::string_view value,
                                       int64_t count, bool from_head) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  if (count <= 0) count = static_cast<int64_t>(d.Len());
  const int64_t before = e.MemoryCost();
  Removal r =
      count > 8 ? removeCompact(d, value, count, from_head) : removeFew(d, value, count, from_head);
  if (r.removed == 0) return {0, 0, {}};
  e.addCost(-static_cast<int64_t>(value.size()) * r.removed);
  ChargeDifference(db_, before, e.MemoryCost());
  if (d.Empty()) {
    db_.deleteEntry(key, l.entry);
    return {r.removed, kKeyDeleted, {}};
  }
  if (r.rewrite) {
    rewriteListEntry(key, e);
  } else {
    if (!db_.fieldsStayBehind(key, e)) {
      for (int64_t score : r.scores) {
        deleteCollectionValue(key, ListScoreName(score), db_.persistence());
      }
    }
    db_.modifiedHeaderOnly(key, e);
  }
  return {r.removed, 0, {}};
}

StoreResult<NoValue> ListStore::Trim(const std::string& key, int64_t drop_front, int64_t end) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry || l.entry->Value().Empty() || drop_front < 0 || end < 0) {
    return {{}, l.events, {}};
  }
  ListEntry& e = *l.entry;
  Items& d = e.MutableValue();
  const int64_t len = static_cast<int64_t>(d.Len());
  const int64_t drop_back = std::max<int64_t>(0, len - end);
  if (drop_front >= len || len - drop_front - drop_back <= 0) {
    db_.deleteEntry(key, l.entry);
    return {{}, kKeyDeleted, {}};
  }
  const int64_t kept = len - drop_front - drop_back;
  // Fewer items kept than dropped: rewriting the rest writes less.
  const bool rewrite = kept < drop_front + drop_back;
  const bool behind = db_.fieldsStayBehind(key, e);
  const int64_t before = e.MemoryCost();
  auto drop = [&](bool front) {
    ListItem it = front ? d.PopFront() : d.PopBack();
    e.addCost(-static_cast<int64_t>(it.Value.size()));
    if (!rewrite && !behind) {
      deleteCollectionValue(key, ListScoreName(it.Score), db_.persistence());
    }
  };
  for (int64_t k = 0; k < drop_front; ++k) drop(true);
  for (int64_t k = 0; k < drop_back; ++k) drop(false);
  ChargeDifference(db_, before, e.MemoryCost());
  if (rewrite) {
    rewriteListEntry(key, e);
  } else {
    db_.modifiedHeaderOnly(key, e);
  }
  return {};
}

}  // namespace kv::store
