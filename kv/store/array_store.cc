/*
 * Runs each array command as one pass over a keyed entry: look it up, work on its in-memory array,
 * then return the value with key events and a status. Changes take the memory cost before and
 * after and charge the difference, so every mutation has to fall between the two readings. Insert
 * and Ring also move the entry's cursor and store it as a field, which is what lets a later call
 * continue where the last one stopped. Reads on a missing key return an empty result with the
 * lookup's events, not an error.
 */
#include "kv/store/array_store.h"

#include <algorithm>
#include <utility>

#include "kv/errors/errors.h"
#include "kv/store/encoding.h"

namespace kv::store {

namespace {

// Builds a failed result with a default value and no events, so the events of a lookup made before
// the failure are not passed on.
template <typename T>
StoreResult<T> Fail(OpStatus st) {
  return {T{}, 0, std::move(st)};
}

// Lets callers give bounds in either order: (10, 0) becomes (0, 10). The direction is lost here,
// so Scan compares the original a and b to recover it.
std::pair<uint64_t, uint64_t> Ordered(uint64_t a, uint64_t b) {
  return a <= b ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace

// Returns the first failing status. It has to run before EnsureEntry, so that an oversized value
// neither creates a key nor leaves part of a batch applied.
OpStatus ArrayStore::checkSizes(std::span<const std::string> values) {
  for (const std::string& v : values) {
    if (OpStatus st = CheckValueLen(db_, v.size()); !st.ok()) return st;
  }
  return {};
}

// Stores the cursor in the same encoding as index names. Call it after setCursor, since it reads
// the value from the entry; an unset cursor is written as its sentinel.
void ArrayStore::writeCursor(const std::string& key, const ArrayEntry& e) {
  writeCollectionValue(key, std::string(kArrayCursorField), ArrayIndexName(e.cursor()),
                       db_.persistence());
}

StoreResult<std::optional<std::string>> ArrayStore::Get(const std::string& key, uint64_t index) {
  auto l = entry(key);
  if (!l.status.ok()) return Fail<std::optional<std::string>>(l.status);
  if (!l.entry) return {std::nullopt, l.events, {}};
  auto v = l.entry->Value().Get(index);
  // A missing index in an existing key also gives an empty optional, but with zero events; only a
  // missing key carries the lookup's events. The value is copied into an owned string, so the
  // result doesn't depend on the array staying unchanged.
  return {v ? std::optional<std::string>(std::string(*v)) : std::nullopt, 0, {}};
}

StoreResult<std::vector<std::optional<std::string>>> ArrayStore::MGet(
    const std::string& key, std::span<const uint64_t> indexes) {
  using R = std::vector<std::optional<std::string>>;
  auto l = entry(key);
  if (!l.status.ok()) return Fail<R>(l.status);
  // Sized up front so that out[i] answers indexes[i]: unset indexes and a missing key leave empty
  // optionals in place, and repeated indexes are each answered.
  R out(indexes.size());
  if (!l.entry) return {std::move(out), l.events, {}};
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (auto v = l.entry->Value().Get(indexes[i])) out[i] = std::string(*v);
  }
  return {std::move(out), 0, {}};
}

StoreResult<uint64_t> ArrayStore::Count(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return Fail<uint64_t>(l.status);
  if (!l.entry) return {0, l.events, {}};
  return {l.entry->Value().Count(), 0, {}};
}

StoreResult<uint64_t> ArrayStore::MaxIndex(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return Fail<uint64_t>(l.status);
  if (!l.entry) return {0, l.events, {}};
  return {l.entry->MaxIndex(), 0, {}};
}

StoreResult<int64_t> ArrayStore::MSet(const std::string& key,
                                      const std::vector<std::pair<uint64_t, std::string>>& values) {
  for (const auto& [i, v] : values) {
    if (OpStatus st = CheckValueLen(db_, v.size()); !st.ok()) return Fail<int64_t>(st);
  }
  auto l = EnsureEntry<ArrayEntry>(db_, key);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  ArrayEntry& e = *l.entry;
  // Read after the lookup, so the difference charged below covers only what this batch adds or
  // replaces.
  const int64_t before = e.MemoryCost();
  int64_t added = 0;
  for (const auto& [i, v] : values) {
    // Set reports whether the index was unset before. For the pairs {5, a}, {5, b} the count is 1,
    // the later value wins, and the records are written in the same order.
    if (e.Value().Set(i, v)) ++added;
    writeCollectionValue(key, ArrayIndexName(i), v, db_.persistence());
  }
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  return {added, l.events, {}};
}

StoreResult<int64_t> ArrayStore::MDel(const std::string& key, std::span<const uint64_t> indexes) {
  auto l = entry(key, true);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  if (!l.entry) return {0, l.events, {}};
  ArrayEntry& e = *l.entry;
  const int64_t before = e.MemoryCost();
  std::vector<uint64_t> cleared;
  for (uint64_t i : indexes) {
    // Delete succeeds only for a set index, so repeats and holes drop out: with 7 set and 8 unset,
    // the request 7, 7, 8 clears one. Only cleared indexes get a deletion record.
    if (e.Value().Delete(i)) cleared.push_back(i);
  }
  // Charged before the test for an emptied array, so the shrink is booked whether the key stays or
  // goes.
  ChargeDifference(db_, before, e.MemoryCost());
  const auto n = static_cast<int64_t>(cleared.size());
  if (e.Value().Count() == 0) {
    db_.deleteEntry(key, l.entry);
    return {n, kKeyDeleted, {}};
  }
  // When nothing was cleared the key isn't marked modified and no record is written.
  if (n > 0) {
    db_.modified(key, e);
    for (uint64_t i : cleared) deleteCollectionValue(key, ArrayIndexName(i), db_.persistence());
  }
  return {n, 0, {}};
}

StoreResult<int64_t> ArrayStore::DelRange(const std::string& key, uint64_t a, uint64_t b) {
  auto l = entry(key, true);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  if (!l.entry) return {0, l.events, {}};
  ArrayEntry& e = *l.entry;
  const auto [lo, hi] = Ordered(a, b);
  // The indexes are collected before the range is removed, because afterwards nothing would tell
  // which ones need a deletion record. Its size is also the returned count.
  std::vector<uint64_t> listed;
  e.Value().Scan(lo, hi, false, [&](uint64_t i, std::string_view) {
    listed.push_back(i);
    return true;
  });
  const int64_t before = e.MemoryCost();
  e.Value().DelRange(lo, hi);
  ChargeDifference(db_, before, e.MemoryCost());
  const auto n = static_cast<int64_t>(listed.size());
  if (e.Value().Count() == 0) {
    // The key deletion record erases every index record at once.
    db_.deleteEntry(key, l.entry);
    return {n, kKeyDeleted, {}};
  }
  if (n > 0) {
    db_.modified(key, e);
    for (uint64_t i : listed) deleteCollectionValue(key, ArrayIndexName(i), db_.persistence());
  }
  return {n, 0, {}};
}

StoreResult<std::vector<ArrayElement>> ArrayStore::Scan(
    const std::string& key, uint64_t a, uint64_t b, uint64_t limit,
    const std::function<bool(std::string_view)>& accept) {
  using R = std::vector<ArrayElement>;
  auto l = entry(key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return {{}, l.events, {}};
  const auto [lo, hi] = Ordered(a, b);
  R out;
  l.entry->Value().Scan(lo, hi, a > b, [&](uint64_t i, std::string_view v) {
    // Returning true moves on to the next index. A rejected value doesn't use up the limit, which
    // counts only the elements taken.
    if (accept && !accept(v)) return true;
    out.push_back({i, std::string(v)});
    // The test follows the push, so the scan stops as soon as the limit is reached. With 5, 7 and
    // 9 set, bounds (10, 0) and limit 2 give 9, then 7.
    return limit == 0 || out.size() < limit;
  });
  return {std::move(out), 0, {}};
}

StoreResult<NoValue> ArrayStore::ScanAggregate(
    const std::string& key, uint64_t a, uint64_t b,
    const std::function<void(uint64_t, std::string_view)>& fn) {
  auto l = entry(key);
  if (!l.status.ok()) return Fail<NoValue>(l.status);
  if (!l.entry) return {{}, l.events, {}};
  const auto [lo, hi] = Ordered(a, b);
  l.entry->Value().Scan(lo, hi, false, [&](uint64_t i, std::string_view v) {
    // The values are handed over as views without copying, and fn has no way to stop the walk
    // early.
    fn(i, v);
    return true;
  });
  return {{}, 0, {}};
}

StoreResult<uint64_t> ArrayStore::Insert(const std::string& key,
                                         std::span<const std::string> values) {
  if (OpStatus st = checkSizes(values); !st.ok()) return Fail<uint64_t>(st);
  auto l = EnsureEntry<ArrayEntry>(db_, key);
  if (!l.status.ok()) return Fail<uint64_t>(l.status);
  ArrayEntry& e = *l.entry;
  // The whole range is claimed before any write, so an insert that doesn't fit changes nothing. A
  // batch of zero values is refused here as well.
  auto range = e.InsertRange(values.size());
  if (!range.ok()) {
    // Only a key that this call created is taken out again; an existing key keeps its contents and
    // cursor.
    if (IsKeyCreated(l.events)) db_.deleteEntryTransient(key, l.entry);
    return Fail<uint64_t>(range.error());
  }
  const int64_t before = e.MemoryCost();
  uint64_t i = range->first;
  for (const std::string& v : values) {
    e.Value().Set(i, v);
    writeCollectionValue(key, ArrayIndexName(i), v, db_.persistence());
    ++i;
  }
  // The cursor goes to the last index written, which is also the return value. With the cursor at
  // 9, two values land on 10 and 11 and the call returns 11.
  e.setCursor(range->second);
  writeCursor(key, e);
  ChargeDifference(db_, before, e.MemoryCost());
  db_.modified(key, e);
  return {range->second, l.events, {}};
}

StoreResult<uint64_t> ArrayStore::Ring(const std::string& key, uint64_t size,
                                       std::span<const std::string> values) {
  // A ring of size zero has no slot to write to. Refusing it before the lookup means no key is
  // created.
  if (size == 0) return Fail<uint64_t>(errors::kIndexOutOfRange);
  if (OpStatus st = checkSizes(values); !st.ok()) return Fail<uint64_t>(st);
  auto l = EnsureEntry<ArrayEntry>(db_, key);
  if (!l.status.ok()) return Fail<uint64_t>(l.status);
  std::shared_ptr<ArrayEntry> e = l.entry;
  // A resize can leave the cursor inside the array, where plain wrapping would no longer overwrite
  // the oldest value first. RingNeedsRework detects this and gives the old span and the number of
  // newest values to keep.
  if (auto rw = e->RingNeedsRework(size)) {
    // The compacted array replaces the key's entry whole; it keeps the key's expiry.
    std::shared_ptr<ArrayEntry> fresh = e->RingRework(rw->modulus, rw->keep);
    db_.deleteEntry(key, e);
    db_.setNewEntry(key, fresh);
    e = std::move(fresh);
  }
  // Measured after the possible swap, so the difference relates to the entry now held by the
  // database and not to the one it replaced.
  const int64_t before = e->MemoryCost();
  // The size record is written only on a change. A reworked entry starts with ring size 0, so it
  // always gets one.
  if (e->ringSize() != size) {
    e->setRingSize(size);
    writeCollectionValue(key, std::string(kArraySizeField), ArrayIndexName(size),
                         db_.persistence());
  }
  uint64_t last = 0;
  for (const std::string& v : values) {
    // Each step depends on the cursor left by the previous value, so setCursor belongs inside the
    // loop. With size 3 and a new key, four values go to 0, 1, 2 and 0. The cursor record is
    // needed once, after the last value.
    last = e->NextRingIndex(size);
    e->Value().Set(last, v);
    writeCollectionValue(key, ArrayIndexName(last), v, db_.persistence());
    e->setCursor(last);
  }
  writeCursor(key, *e);
  ChargeDifference(db_, before, e->MemoryCost());
  db_.modified(key, *e);
  return {last, l.events, {}};
}

StoreResult<std::pair<uint64_t, bool>> ArrayStore::Next(const std::string& key) {
  using R = std::pair<uint64_t, bool>;
  auto l = entry(key);
  if (!l.status.ok()) return Fail<R>(l.status);
  if (!l.entry) return {R{0, false}, l.events, {}};
  // This is the cursor itself, not the slot after it: following an insert that ended at 11 it is
  // 11. Info reports the next insert index instead.
  return {R{l.entry->cursor(), true}, 0, {}};
}

StoreResult<int64_t> ArrayStore::Seek(const std::string& key, uint64_t index) {
  auto l = entry(key, true);
  if (!l.status.ok()) return Fail<int64_t>(l.status);
  if (!l.entry) return {0, l.events, {}};
  ArrayEntry& e = *l.entry;
  // Inserts go to the slot after the cursor, so seeking to 10 stores 9. Index 0 has no
  // predecessor; subtracting would wrap, so the unset cursor stands for it.
  e.setCursor(index == 0 ? kArrayCursorUnset : index - 1);
  writeCursor(key, e);
  db_.modified(key, e);
  return {1, 0, {}};
}

StoreResult<std::vector<std::optional<std::string>>> ArrayStore::LastItems(const std::string& key,
                                                                           uint64_t n,
                                                                           bool newest_first) {
  using R = std::vector<std::optional<std::string>>;
  auto l = entry(key);
  if (!l.status.ok()) return Fail<R>(l.status);
  // A missing key gives an empty list, not n empty optionals.
  if (!l.entry) return {{}, l.events, {}};
  return {l.entry->LastItems(n, newest_first), 0, {}};
}

StoreResult<ArrayStore::InfoResult> ArrayStore::Info(const std::string& key, bool detailed) {
  auto l = entry(key);
  if (!l.status.ok()) return Fail<InfoResult>(l.status);
  if (!l.entry) return {InfoResult{}, l.events, {}};
  InfoResult r;
  r.stats = l.entry->Value().GetStats(detailed);
  r.next = l.entry->NextInsertIndex();
  // The length is one past the highest set index, holes included, so it can exceed the number of
  // values. The exists flag tells a missing key from one whose figures are zero.
  r.len = l.entry->MaxIndex();
  r.exists = true;
  return {r, 0, {}};
}

}  // namespace kv::store
