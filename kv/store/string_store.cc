/*
 * Reads, sets, appends to and increments string keys, and keeps their search documents in step. A
 * write finds the live entry, checks its limits, changes the value, adjusts the database's memory
 * count, reports the modification and touches the indexes last. An index failure on such a change
 * is therefore returned with the new value already in place. Results carry a value, key events and
 * a status. Callers hold the key's write lock for changes, as the entry class requires.
 */
#include "kv/store/string_store.h"

#include <cmath>
#include <utility>

#include "kv/errors/errors.h"
#include "kv/store/number_text.h"

namespace kv::store {

namespace {

// The document of a string key for one index. The search subsystem's per-index hooks
// (DocumentFromStringEntry, AddDocument, UpdateDocument) are reached through the keyspace's
// document hooks, which build the key's document for the indexes named.
KeyIndexes OneStringIndex(const std::string& name) {
  KeyIndexes one;
  one.names.push_back(name);
  // The single name lies between hashEnd and strEnd, so it counts as a string index and the hash
  // part is empty.
  one.hashEnd = 0;
  one.strEnd = 1;
  return one;
}

}  // namespace

std::shared_ptr<StringEntry> StringStore::GetOrNull(const std::string& key) {
  // The lookup's events and status are dropped here; Get hands on all three.
  auto l = LookupEntry<StringEntry>(db_, key);
  return std::move(l.entry);
}

StoreResult<std::shared_ptr<StringEntry>> StringStore::Get(const std::string& key) {
  auto l = LookupEntry<StringEntry>(db_, key);
  return {std::move(l.entry), l.events, std::move(l.status)};
}

std::shared_ptr<StringEntry> StringStore::newEntry(std::string value, int64_t ttl_nanos) {
  auto e = std::make_shared<StringEntry>(std::move(value));
  // The TTL is a duration, and kNoTTL leaves the new entry without an expiry.
  if (ttl_nanos != kNoTTL) e->setTTL(std::chrono::nanoseconds(ttl_nanos));
  return e;
}

OpStatus StringStore::replaceValue(const std::string& key, StringEntry& entry, std::string value,
                                   std::span<const std::string> index_names, int64_t now_nanos) {
  // The cost depends on the value's size, so it is read before the exchange. Replacing abc by
  // hello charges 2 bytes. The old text is kept because the index update needs to know whether it
  // was a JSON object.
  int64_t before = entry.MemoryCost();
  std::string old = std::exchange(entry.MutableValue(), std::move(value));
  ChargeDifference(db_, before, entry.MemoryCost());
  // A time of 0 means the caller has none, and the next modification time is worked out from the
  // entry's last one.
  db_.modifiedAt(key, entry, now_nanos != 0 ? now_nanos : NextModTime(entry.ModTime()));
  if (index_names.empty()) return {};
  return updateInIndexes(key, entry, old, index_names);
}

StoreResult<NoValue> StringStore::Set(const std::string& key, std::string value,
                                      std::span<const std::string> index_names) {
  if (auto st = CheckValueLen(db_, value.size()); !st.ok()) return {{}, 0, std::move(st)};
  auto l = LookupEntry<StringEntry>(db_, key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  // Checked before anything changes, so a refusal leaves the old value and its documents as they
  // were.
  if (!index_names.empty()) {
    if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) return {{}, 0, std::move(st)};
  }
  // The entry object stays and nothing here clears its expiry, unlike in GetAndSet.
  if (l.entry) return {{}, 0, replaceValue(key, *l.entry, std::move(value), index_names)};
  auto e = newEntry(std::move(value), kNoTTL);
  db_.setNewEntry(key, e);
  KeyEvents ev = l.events | kKeyCreated;
  if (index_names.empty()) return {{}, ev, {}};
  return {{}, ev, addToIndexes(key, *e, index_names)};
}

StoreResult<std::string> StringStore::GetAndSet(const std::string& key, std::string value,
                                                std::span<const std::string> index_names) {
  if (auto st = CheckValueLen(db_, value.size()); !st.ok()) return {{}, 0, std::move(st)};
  auto l = LookupEntry<StringEntry>(db_, key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!index_names.empty()) {
    if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) return {{}, 0, std::move(st)};
  }
  if (l.entry) {
    StringEntry& entry = *l.entry;
    int64_t before = entry.MemoryCost();
    std::string old = std::exchange(entry.MutableValue(), std::move(value));
    entry.clearTTL();
    ChargeDifference(db_, before, entry.MemoryCost());
    db_.modified(key, entry);
    OpStatus st;
    // The index update reads old, so it has to run before old is moved into the result.
    if (!index_names.empty()) st = updateInIndexes(key, entry, old, index_names);
    return {std::move(old), 0, std::move(st)};
  }
  auto e = newEntry(std::move(value), kNoTTL);
  db_.setNewEntry(key, e);
  KeyEvents ev = l.events | kKeyCreated;
  // The returned text is empty, as it would be for an empty old value; kKeyCreated is what tells
  // the two apart.
  if (index_names.empty()) return {{}, ev, {}};
  return {{}, ev, addToIndexes(key, *e, index_names)};
}

// Returns the entry to work on, or null when the key is missing or has just been dropped as
// expired. The caller's entry is moved out of known, but its clock reading stays there for later
// use.
EntryPtr StringStore::liveEntry(const std::string& key, KnownEntry& known) {
  if (!known.entry) return LiveEntry(db_, key, true);
  EntryPtr e = std::move(known.entry);
  // A string without an expiry is live whatever the time; only other entries need the clock.
  if (e->Kind() == StringEntry::kKind && e->attributes().ExpireUnits() == 0) return e;
  // The caller's clock reading is used when there is one. An entry is also gone when it has not
  // expired itself but holds nothing live any more.
  const bool gone = known.now_nanos != 0
                        ? (e->attributes().ExpireUnits() != 0 && e->isExpired(known.now_nanos)) ||
                              e->holdsNothingLive(known.now_nanos)
                        : Expired(*e);
  if (!gone) return e;
  DropExpired(db_, key);
  return nullptr;
}

StoreResult<NoValue> StringStore::SetOrOverwrite(const std::string& key, std::string value,
                                                 int64_t ttl_nanos, const KeyIndexes& indexes) {
  return SetOrOverwrite(key, std::move(value), ttl_nanos, indexes, KnownEntry{});
}

StoreResult<NoValue> StringStore::SetOrOverwrite(const std::string& key, std::string value,
                                                 int64_t ttl_nanos, const KeyIndexes& indexes,
                                                 KnownEntry known) {
  if (auto st = CheckValueLen(db_, value.size()); !st.ok()) return {{}, 0, std::move(st)};
  std::span<const std::string> names = StringIndexNames(indexes);
  EntryPtr old = liveEntry(key, known);
  if (!old) {
    // A TTL of 0 or less on a missing key stores nothing, yet the events are reported as if the
    // key had been created and deleted.
    if (ttl_nanos <= 0) return {{}, kKeyMissed | kKeyDeleted | kKeyCreated, {}};
    if (auto st = CheckDocumentLimits(db_, names); !st.ok()) return {{}, 0, std::move(st)};
    auto e = newEntry(std::move(value), ttl_nanos);
    db_.setNewEntry(key, e);
    KeyEvents ev = kKeyMissed | kKeyCreated;
    if (names.empty()) return {{}, ev, {}};
    return {{}, ev, addToIndexes(key, *e, names)};
  }
  if (old->Kind() != StringEntry::kKind) {
    // The old value is of another kind, so its documents go from all the given indexes, not just
    // the string ones. This comes first, so that a failure leaves the old entry in place.
    if (!indexes.empty()) {
      if (auto st = db_.searchStore().DeleteDocuments(key, indexes); !st.ok()) {
        return {{}, 0, std::move(st)};
      }
    }
    if (ttl_nanos <= 0) {
      db_.Delete(key);
      return {{}, kKeyDeleted, {}};
    }
    if (auto st = CheckDocumentLimits(db_, names); !st.ok()) return {{}, 0, std::move(st)};
    auto e = newEntry(std::move(value), ttl_nanos);
    db_.setOrOverwriteEntry(key, e);
    if (names.empty()) return {{}, 0, {}};
    return {{}, 0, addToIndexes(key, *e, names)};
  }
  // The new value would be expired at once, so the key is deleted instead and its documents are
  // then removed.
  if (ttl_nanos <= 0) {
    db_.Delete(key);
    return {{}, kKeyDeleted, names.empty() ? OpStatus() : OpStatus(removeFromIndexes(names, key))};
  }
  if (auto st = CheckDocumentLimits(db_, names); !st.ok()) return {{}, 0, std::move(st)};
  auto& entry = static_cast<StringEntry&>(*old);
  // The expiry is counted from now, not from the entry's last modification; one reading of the
  // clock serves the expiry and the modification. Without an expiry the modification time is
  // all the reading is for.
  int64_t now;
  if (known.now_nanos != 0) {
    // Keeps modification times strictly rising: with a last time of 100, a reading of 90 becomes
    // 101.
    now = known.now_nanos > entry.ModTime() ? known.now_nanos : entry.ModTime() + 1;
  } else {
    now = ttl_nanos == kNoTTL ? NextModTime(entry.ModTime()) : NowNanos();
  }
  entry.modTime(now);
  if (ttl_nanos == kNoTTL) {
    entry.clearTTL();
  } else {
    entry.setTTLFrom(now, std::chrono::nanoseconds(ttl_nanos));
  }
  // Passing now on makes the recorded modification match the moment the expiry is counted from.
  return {{}, 0, replaceValue(key, entry, std::move(value), names, now)};
}

StoreResult<size_t> StringStore::Append(const std::string& key, std::string_view suffix,
                                        std::span<const std::string> index_names) {
  auto l = LookupEntry<StringEntry>(db_, key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  // The limit applies to the joined length, so it is checked before the value grows. A missing key
  // counts as empty.
  size_t len = suffix.size() + (l.entry ? l.entry->Value().size() : 0);
  if (auto st = CheckValueLen(db_, len); !st.ok()) return {0, 0, std::move(st)};
  if (!index_names.empty()) {
    if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) return {0, 0, std::move(st)};
  }
  if (l.entry) {
    StringEntry& entry = *l.entry;
    std::string old;
    // Copied only when indexes are named, which spares a full copy of a long value on a plain
    // append.
    if (!index_names.empty()) old = entry.Value();
    entry.MutableValue().append(suffix.data(), suffix.size());
    // The cost is a fixed part plus the value's size, so it grows by exactly the suffix.
    db_.addMemoryCost(static_cast<int64_t>(suffix.size()));
    db_.modified(key, entry);
    OpStatus st;
    if (!index_names.empty()) st = updateInIndexes(key, entry, old, index_names);
    return {len, 0, std::move(st)};
  }
  auto e = newEntry(std::string(suffix), kNoTTL);
  db_.setNewEntry(key, e);
  KeyEvents ev = l.events | kKeyCreated;
  if (index_names.empty()) return {len, ev, {}};
  return {len, ev, addToIndexes(key, *e, index_names)};
}

StoreResult<int64_t> StringStore::Increment(const std::string& key, int64_t delta) {
  return Increment(key, delta, KnownEntry{});
}

StoreResult<int64_t> StringStore::Increment(const std::string& key, int64_t delta,
                                            KnownEntry known) {
  // The live entry may be of any kind; the kind check happens in this second step and shows in the
  // status.
  auto l = LookupFound<StringEntry>(db_, key, liveEntry(key, known));
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) {
    // A missing key counts as 0, so the delta itself is stored as decimal text.
    db_.setNewEntry(key, newEntry(FormatDecimalInt(delta), kNoTTL));
    return {delta, static_cast<KeyEvents>(l.events | kKeyCreated), {}};
  }
  StringEntry& entry = *l.entry;
  std::optional<int64_t> current = ParseDecimalInt(entry.Value());
  if (!current) return {0, 0, errors::kNotInteger};
  int64_t sum = 0;
  // Adding 1 to the largest 64-bit value fails here, before the entry is touched, so the old
  // number stays.
  if (__builtin_add_overflow(*current, delta, &sum)) return {0, 0, errors::kOverflow};
  (void)replaceValue(key, entry, FormatDecimalInt(sum), {},
                     known.now_nanos > entry.ModTime() ? known.now_nanos : 0);
  // Dropping the status of replaceValue loses nothing: without index names it returns an empty
  // one. A caller's time that is not newer than the entry's was passed as 0.
  return {sum, 0, {}};
}

StoreResult<std::string> StringStore::IncrementFloat(const std::string& key, double delta) {
  auto l = LookupEntry<StringEntry>(db_, key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) {
    // The same text is stored and returned, so the reply matches a later read exactly.
    std::string text = FormatFloatText(delta);
    db_.setNewEntry(key, newEntry(text, kNoTTL));
    return {std::move(text), static_cast<KeyEvents>(l.events | kKeyCreated), {}};
  }
  StringEntry& entry = *l.entry;
  std::optional<double> current = ParseFloatText(entry.Value());
  // A stored NaN parses but is refused like text that is no number.
  if (!current || std::isnan(*current)) return {{}, 0, errors::kNotFloat};
  std::string text = FormatFloatText(*current + delta);
  (void)replaceValue(key, entry, text, {});
  return {std::move(text), 0, {}};
}

base::Status StringStore::addToIndexes(const std::string& key, const StringEntry& entry,
                                       std::span<const std::string> index_names) {
  // Only a JSON object has a document; other values succeed without one. A failure stops the loop,
  // and the names before it stay done.
  if (!IsJsonObject(entry.Value())) return base::Ok();
  for (const std::string& name : index_names) {
    ZV_RETURN_IF_ERROR(db_.searchStore().AddDocuments(key, OneStringIndex(name)));
  }
  return base::Ok();
}

base::Status StringStore::updateInIndexes(const std::string& key, const StringEntry& entry,
                                          std::string_view old_value,
                                          std::span<const std::string> index_names) {
  // The new value decides first: a JSON object updates the document whatever was there before.
  // Otherwise a document exists only if the old value was an object, and then it is removed. Plain
  // text replaced by plain text touches no index.
  if (IsJsonObject(entry.Value())) {
    for (const std::string& name : index_names) {
      // The new document replaces the old one in one update.
      ZV_RETURN_IF_ERROR(db_.searchStore().UpdateDocuments(key, OneStringIndex(name)));
    }
    return base::Ok();
  }
  if (IsJsonObject(old_value)) return removeFromIndexes(index_names, key);
  return base::Ok();
}

base::Status StringStore::removeFromIndexes(std::span<const std::string> index_names,
                                            const std::string& key) {
  for (const std::string& name : index_names) {
    // Stops at the first failure, so later names keep their documents.
    ZV_RETURN_IF_ERROR(db_.searchStore().DeleteDocument(name, key));
  }
  return base::Ok();
}

}  // namespace kv::store
