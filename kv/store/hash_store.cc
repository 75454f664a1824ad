/*
 * Carries out operations on hash keys against the held entry and its stored field records
 * together. A write looks the key up, changes the map, charges the database with the difference in
 * cost, marks the key modified, writes or deletes the field records concerned and refreshes the
 * search documents last. Reads treat expired fields as absent and leave them in the map; the
 * purges at the end take them out, one walking the held map and one working from stored names. The
 * entry's count of expiry-marked records has to follow storage rather than the map, so a change to
 * it belongs with the write or delete of a marked record.
 */
#include "kv/store/hash_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "absl/container/flat_hash_map.h"
#include "kv/errors/errors.h"
#include "kv/store/disk_expiry.h"
#include "kv/store/encoding.h"
#include "kv/store/number_text.h"

namespace kv::store {

namespace {

// The shared pseudo-random source of repeated picks: one generator per thread, so picks never
// contend on a lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// a + b and a * b clamped to the signed 64-bit range.
int64_t clampWide(__int128 v) {
  // The parameter is 128 bits wide so that a caller can widen an operand before the operation: a
  // clock near 1.7e18 ns plus a time to live of 9e18 ns exceeds the 64-bit maximum of about
  // 9.22e18 and comes back as that maximum instead of wrapping negative.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

KeyIndexes oneHashIndex(const std::string& name) {
  KeyIndexes one;
  one.names.push_back(name);
  one.hashEnd = 1;
  one.strEnd = 1;
  return one;
}

// Writes the record of a field without expiry: under its own name, or in the marked form with
// no expiry when its name reads as a marked one (HashFieldNameNeedsMark).
void writePlainField(const std::string& key, std::string_view name, std::string_view value,
                     PersistentStorage& storage) {
  if (HashFieldNameNeedsMark(name)) {
    writeCollectionValue(key, HashFieldMarkedName(name), HashFieldMarkedValue(0, value), storage);
  } else {
    writeCollectionField(key, name, value, storage);
  }
}

// Writes the record of a field in its stored form.
void writeField(const std::string& key, const std::string& name, const HashField& f,
                PersistentStorage& storage) {
  if (f.hasExpiry()) {
    writeCollectionValue(key, HashFieldMarkedName(name),
                         HashFieldMarkedValue(f.expireTime, f.value), storage);
  } else {
    writePlainField(key, name, f.value, storage);
  }
}

}  // namespace

// ---- reads ----

StoreResult<HashStore::Found> HashStore::Get(const std::string& key, std::string_view field) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  // With no entry the result is empty, but the lookup's events still go to the caller; the reads
  // below that return a StoreResult do the same.
  if (!l.entry) return {{}, l.events, {}};
  const HashField* f = l.entry->find(field);
  if (!f) return {};
  // The clock is read just for a hash that counts marked records; without any, no held field has
  // an expiry. An expired field reads as missing and stays held for a purge.
  if (l.entry->IsFieldExpirationEnabled() && f->isExpired(NowNanos())) return {};
  return {{f->value, true}, 0, {}};
}

bool HashStore::IsFieldExpirationEnabled(const std::string& key) {
  auto l = entry(key);
  return l.entry && l.entry->IsFieldExpirationEnabled();
}

StoreResult<std::vector<std::pair<std::string, std::string>>> HashStore::GetAll(
    const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const int64_t now = NowNanos();
  const bool test = l.entry->IsFieldExpirationEnabled();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(l.entry->Value().size());
  for (const auto& [name, f] : l.entry->Value()) {
    if (test && f.isExpired(now)) continue;
    out.emplace_back(name, f.value);
  }
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<HashStore::FieldWithTTL>> HashStore::GetAllWithTTL(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const int64_t now = NowNanos();
  std::vector<FieldWithTTL> out;
  out.reserve(l.entry->Value().size());
  for (const auto& [name, f] : l.entry->Value()) {
    if (f.isExpired(now)) continue;
    // The expiry goes out as held, so a field without one shows either kHashNoExpiry or a stored
    // 0.
    out.push_back({name, f.value, f.expireTime});
  }
  return {std::move(out), 0, {}};
}

StoreResult<std::vector<std::string>> HashStore::Keys(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const int64_t now = NowNanos();
  const bool test = l.entry->IsFieldExpirationEnabled();
  std::vector<std::string> out;
  out.reserve(l.entry->Value().size());
  for (const auto& [name, f] : l.entry->Value()) {
    if (test && f.isExpired(now)) continue;
    out.push_back(name);
  }
  return {std::move(out), 0, {}};
}

StoreResult<int64_t> HashStore::Len(const std::string& key) {
  auto l = entry(key);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  const HashValue& m = l.entry->Value();
  int64_t n = static_cast<int64_t>(m.size());
  if (l.entry->fieldsWithExpiration() != 0) {
    const int64_t now = NowNanos();
    // Expired fields are still in the map, so they are taken off its size: 5 held with 2 expired
    // gives 3.
    for (const auto& [name, f] : m) n -= f.isExpired(now) ? 1 : 0;
  }
  return {n, 0, {}};
}

StoreResult<NoValue> HashStore::ForEachField(const std::string& key, const CountFn& on_count,
                                             const FieldFn& on_field) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) {
    // on_count is called even for a missing key, so a caller can rely on it to open a reply; a
    // failed lookup calls neither callback.
    on_count(0);
    return {{}, l.events, {}};
  }
  const HashValue& m = l.entry->Value();
  const bool test = l.entry->fieldsWithExpiration() != 0;
  // One clock reading serves both walks below. With a second reading a field could expire in
  // between, and fewer fields would follow than on_count announced.
  const int64_t now = test ? NowNanos() : 0;
  int64_t n = static_cast<int64_t>(m.size());
  if (test) {
    for (const auto& [name, f] : m) n -= f.isExpired(now) ? 1 : 0;
  }
  on_count(n);
  if (n == 0) return {};
  for (const auto& [name, f] : m) {
    if (test && f.isExpired(now)) continue;
    on_field(name, f.value);
  }
  return {};
}

StoreResult<HashStore::Values> HashStore::MGet(const std::string& key,
                                               std::span<const std::string> fields) {
  auto l = entry(key);
  Values out;
  if (!l.status.ok()) return {std::move(out), 0, std::move(l.status)};
  out.values.resize(fields.size());
  out.found.assign(fields.size(), false);
  if (!l.entry) return {std::move(out), l.events, {}};
  const int64_t now = NowNanos();
  for (size_t i = 0; i < fields.size(); ++i) {
    const HashField* f = l.entry->find(fields[i]);
    if (!f) continue;
    out.values[i] = f->value;
    out.found[i] = !f->isExpired(now);
  }
  return {std::move(out), 0, {}};
}

StoreResult<HashStore::Picks> HashStore::RandomFields(const std::string& key, int64_t count,
                                                      bool distinct, bool with_values) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (!l.entry) return {{}, l.events, {}};
  const HashValue& m = l.entry->Value();
  // Distinct picks are capped at the fields held, expired ones included, so fewer than `count` may
  // come back. A count of 0 or less gives an empty result.
  if (distinct) count = std::min<int64_t>(count, static_cast<int64_t>(m.size()));
  Picks out;
  if (count <= 0) return {};
  const size_t want = static_cast<size_t>(count);
  out.names.reserve(std::min(want, m.size()));
  const int64_t now = NowNanos();
  // Takes live fields in the map's own iteration order until `want` is reached, so expired ones do
  // not use up a place.
  for (const auto& [name, f] : m) {
    if (out.names.size() >= want) break;
    if (f.isExpired(now)) continue;
    out.names.push_back(name);
    if (with_values) out.values.push_back(f.value);
  }
  if (distinct || out.names.empty()) return {std::move(out), 0, {}};
  // Repeats fill the rest from the fields already taken. With 3 live fields and a count of 5, k is
  // 3 and two more draws come from indexes 0 to 2; k is fixed first, so added copies do not shift
  // the odds.
  const size_t k = out.names.size();
  std::uniform_int_distribution<size_t> pick(0, k - 1);
  out.names.reserve(want);
  if (with_values) out.values.reserve(want);
  while (out.names.size() < want) {
    const size_t i = pick(rng());
    out.names.push_back(out.names[i]);
    if (with_values) out.values.push_back(out.values[i]);
  }
  return {std::move(out), 0, {}};
}

// ---- writes ----

void HashStore::dropCreated(const std::string& key, const Lookup<HashEntry>& l) {
  // A refused change on a key it created leaves no empty hash behind.
  if (IsKeyCreated(l.events)) db_.deleteEntryTransient(key, l.entry);
}

OpStatus HashStore::refreshDocuments(const std::string& key, bool created,
                                     std::span<const std::string> index_names) {
  for (const std::string& name : index_names) {
    // A key that was there may have a document already: one update replaces it.
    auto st = created ? db_.searchStore().AddDocuments(key, oneHashIndex(name))
                      : db_.searchStore().UpdateDocuments(key, oneHashIndex(name));
    if (!st.ok()) return st;
  }
  return {};
}

// Puts a value without expiry into the map and adjusts cost and count, but leaves the write of the
// plain record to the caller, who decides by `same`. The caller also charges the cost difference
// and marks the key modified.
HashStore::Put HashStore::putPlain(const std::string& key, HashEntry& e, const std::string& field,
                                   std::string value, int64_t now) {
  auto [it, added] = e.MutableValue().try_emplace(field);
  HashField& f = it->second;
  bool was_live = false;
  bool same = false;
  if (added) {
    e.addCost(HashFieldCost(field, value));
  } else {
    was_live = !f.isExpired(now);
    // Evaluated before the old value is overwritten. A live field with an expiry is never `same`,
    // even with an equal value: its marked record is deleted below, so the plain one has to be
    // written.
    same = was_live && !f.hasExpiry() && f.value == value;
    if (was_live && f.hasExpiry()) {
      e.addFieldsWithExpiration(-1);
      deleteCollectionValue(key, HashFieldMarkedName(field), db_.persistence());
    }
    // The name is already paid for, so the value's growth is the whole change: "abc" replaced by
    // "hello" adds 2.
    e.addCost(static_cast<int64_t>(value.size()) - static_cast<int64_t>(f.value.size()));
  }
  f.expireTime = kHashNoExpiry;
  f.value = std::move(value);
  return {was_live, same, f.value};
}

// The main value of a hash is its header and the count of fields with their own expiry: when
// the count is what it was, the stored main value still says all the disk needs.
void HashStore::modifiedPlain(const std::string& key, HashEntry& e, int64_t expiring_before,
                              int64_t now) {
  if (e.fieldsWithExpiration() == expiring_before) {
    db_.modifiedHeaderOnlyAt(key, e, now);
  } else {
    db_.modifiedAt(key, e, now);
  }
}

StoreResult<bool> HashStore::Set(const std::string& key, const std::string& field,
                                 std::string value, bool only_if_absent,
                                 std::span<const std::string> index_names) {
  // Comes before EnsureEntry, so an oversized value is refused without a key having been created.
  if (auto st = db_.checkFieldValueSize(field, value.size()); !st.ok()) return {false, 0, st};
  auto l = EnsureEntry<HashEntry>(db_, key);
  if (!l.status.ok()) return {false, 0, std::move(l.status)};
  if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) {
    dropCreated(key, l);
    return {false, 0, std::move(st)};
  }
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  // A key created by this call holds no live field, so this return cannot leave an empty hash
  // behind. An expired field counts as absent and may be set.
  if (only_if_absent && e.isLive(field, now)) return {false, l.events, {}};
  // Asked before the map changes; when true, the field record is not written below.
  const bool behind = db_.fieldsStayBehind(key, e, IsKeyCreated(l.events));
  const int64_t before = e.chargeable();
  const int64_t expiring = e.fieldsWithExpiration();
  const Put put = putPlain(key, e, field, std::move(value), now);
  ChargeDifference(db_, before, e.chargeable());
  modifiedPlain(key, e, expiring, now);
  // `value` was moved into the map, so the record is written from put.value. An unchanged live
  // field needs no new record.
  if (!put.same && !behind) writePlainField(key, field, put.value, db_.persistence());
  // The field is changed by now: a failure of the document services is returned along with the
  // result and undoes nothing.
  OpStatus st = refreshDocuments(key, IsKeyCreated(l.events), index_names);
  return {!put.was_live, l.events, std::move(st)};
}

StoreResult<int64_t> HashStore::MSet(const std::string& key, std::span<const std::string> pairs,
                                     std::span<const std::string> index_names) {
  // All sizes are checked before the first change, so one oversized value leaves the hash
  // untouched. A trailing name without a value is ignored.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (auto st = db_.checkFieldValueSize(pairs[i], pairs[i + 1].size()); !st.ok()) {
      return {0, 0, st};
    }
  }
  auto l = EnsureEntry<HashEntry>(db_, key);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) {
    dropCreated(key, l);
    return {0, 0, std::move(st)};
  }
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  const bool behind = db_.fieldsStayBehind(key, e, IsKeyCreated(l.events));
  const int64_t before = e.chargeable();
  const int64_t expiring = e.fieldsWithExpiration();
  int64_t added = 0;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const Put put = putPlain(key, e, pairs[i], pairs[i + 1], now);
    // A name given twice counts once: for a 1, a 2 on a missing key the first pass adds the field
    // and the second finds it live, so `added` is 1 and the value is 2.
    if (!put.was_live) ++added;
    if (!put.same && !behind) writePlainField(key, pairs[i], put.value, db_.persistence());
  }
  ChargeDifference(db_, before, e.chargeable());
  modifiedPlain(key, e, expiring, now);
  OpStatus st = refreshDocuments(key, IsKeyCreated(l.events), index_names);
  return {added, l.events, std::move(st)};
}

StoreResult<int64_t> HashStore::Remove(const std::string& key, std::span<const std::string> fields,
                                       std::span<const std::string> index_names) {
  auto l = entry(key, true);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (!l.entry) return {0, l.events, {}};
  if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) return {0, 0, std::move(st)};
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  const bool behind = db_.fieldsStayBehind(key, e);
  const int64_t before = e.chargeable();
  int64_t removed = 0, with_expiry = 0;
  // The stored names of the removed fields; an emptied key needs only its key delete record.
  std::vector<std::string> stored;
  for (const std::string& name : fields) {
    auto it = e.MutableValue().find(name);
    // A name given twice is removed once, since the first pass erases it. An expired field counts
    // as missing and is left to a purge.
    if (it == e.MutableValue().end() || it->second.isExpired(now)) continue;
    // Cost and stored name are worked out before the erase, which invalidates `it`.
    e.addCost(-HashFieldCost(it->first, it->second.value));
    if (it->second.hasExpiry()) {
      ++with_expiry;
      stored.push_back(HashFieldMarkedName(name));
    } else {
      stored.push_back(HashFieldPlainStoredName(name));
    }
    e.MutableValue().erase(it);
    ++removed;
  }
  ChargeDifference(db_, before, e.chargeable());
  // The last live field gone, the key goes: expired fields still held go with it, and the key
  // delete record takes every stored field record along.
  const bool emptied = removed > 0 && e.holdsNothingLive(now);
  // The record deletes wait until here because only the full pass over the names shows whether the
  // key itself goes.
  if (!emptied && !behind) {
    for (std::string& s : stored) deleteCollectionValue(key, std::move(s), db_.persistence());
  }
  if (emptied) {
    db_.deleteEntry(key, l.entry);
    for (const std::string& name : index_names) {
      if (!db_.searchStore().DeleteDocument(name, key).ok()) break;
    }
    return {removed, kKeyDeleted, {}};
  }
  if (removed > 0) {
    const int64_t expiring = e.fieldsWithExpiration();
    e.addFieldsWithExpiration(-with_expiry);
    modifiedPlain(key, e, expiring, now);
    // A failure of the document services after the change is not the removal's: the count
    // stands.
    (void)refreshDocuments(key, false, index_names);
  }
  return {removed, 0, {}};
}

StoreResult<int64_t> HashStore::Increment(const std::string& key, const std::string& field,
                                          int64_t delta, std::span<const std::string> index_names) {
  // The sum is not known yet, so the check takes 20 bytes, the length of -9223372036854775808,
  // which no signed 64-bit decimal text exceeds.
  if (auto st = db_.checkFieldValueSize(field, 20); !st.ok()) return {0, 0, st};
  auto l = EnsureEntry<HashEntry>(db_, key);
  if (!l.status.ok()) return {0, 0, std::move(l.status)};
  if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) {
    dropCreated(key, l);
    return {0, 0, std::move(st)};
  }
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  const bool behind = db_.fieldsStayBehind(key, e, IsKeyCreated(l.events));
  HashField* held = e.find(field);
  const bool live = held && !held->isExpired(now);
  // An expired or missing field starts from 0, and 0 plus any 64-bit delta fits. Both error
  // returns below therefore need a live field, which a key created by this call does not have, so
  // no empty hash is left behind.
  int64_t old = 0;
  if (live) {
    std::optional<int64_t> v = ParseDecimalInt(held->value);
    if (!v) return {0, l.events, errors::kNotInteger};
    old = *v;
  }
  int64_t sum = 0;
  // Checked before anything is changed: 9223372036854775807 plus 1 is refused and the field keeps
  // its text.
  if (__builtin_add_overflow(old, delta, &sum)) return {0, l.events, errors::kOverflow};
  std::string text = FormatDecimalInt(sum);
  const int64_t expiry = live && held->hasExpiry() ? held->expireTime : kHashNoExpiry;
  const int64_t before = e.chargeable();
  if (held) {
    e.addCost(static_cast<int64_t>(text.size()) - static_cast<int64_t>(held->value.size()));
  } else {
    e.addCost(HashFieldCost(field, text));
    // `held` points into a flat map, where an insertion can move the elements. None follows before
    // writeField uses it.
    held = &e.MutableValue()[field];
  }
  held->expireTime = expiry;
  held->value = std::move(text);
  ChargeDifference(db_, before, e.chargeable());
  // The field keeps its expiry: the count of fields with one stays as stored.
  db_.modifiedHeaderOnlyAt(key, e, now);
  if (!behind) writeField(key, field, *held, db_.persistence());
  OpStatus st = refreshDocuments(key, IsKeyCreated(l.events), index_names);
  return {sum, l.events, std::move(st)};
}

StoreResult<std::string> HashStore::IncrementFloat(const std::string& key, const std::string& field,
                                                   std::span<const std::string> index_names,
                                                   double delta) {
  if (auto st = db_.checkFieldValueSize(field, 24); !st.ok()) return {{}, 0, st};
  auto l = EnsureEntry<HashEntry>(db_, key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  if (auto st = CheckDocumentLimits(db_, index_names); !st.ok()) {
    dropCreated(key, l);
    return {{}, 0, std::move(st)};
  }
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  const bool behind = db_.fieldsStayBehind(key, e, IsKeyCreated(l.events));
  HashField* held = e.find(field);
  const bool live = held && !held->isExpired(now);
  double old = 0;
  if (live) {
    std::optional<double> v = ParseFloatText(held->value);
    // A value that parses to NaN is refused like text that is no number; a sum with it would be
    // NaN again.
    if (!v || std::isnan(*v)) return {{}, l.events, errors::kNotFloat};
    old = *v;
  }
  std::string text = FormatFloatText(old + delta);
  // A live field hands its expiry on; an expired one starts over without any, just as it starts
  // over from 0.
  const int64_t expiry = live && held->hasExpiry() ? held->expireTime : kHashNoExpiry;
  const int64_t before = e.chargeable();
  if (held) {
    e.addCost(static_cast<int64_t>(text.size()) - static_cast<int64_t>(held->value.size()));
  } else {
    e.addCost(HashFieldCost(field, text));
    held = &e.MutableValue()[field];
  }
  held->expireTime = expiry;
  held->value = text;
  ChargeDifference(db_, before, e.chargeable());
  // The field keeps its expiry: the count of fields with one stays as stored.
  db_.modifiedHeaderOnlyAt(key, e, now);
  if (!behind) writeField(key, field, *held, db_.persistence());
  OpStatus st = refreshDocuments(key, IsKeyCreated(l.events), index_names);
  return {std::move(text), l.events, std::move(st)};
}

StoreResult<HashStore::SetEx> HashStore::MSetOrOverwrite(const std::string& key,
                                                         std::span<const std::string> pairs,
                                                         bool fnx, bool fxx, int64_t ttl_nanos,
                                                         std::span<const std::string> index_names) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (auto st = db_.checkFieldValueSize(pairs[i], pairs[i + 1].size()); !st.ok()) {
      return {{}, 0, st};
    }
  }
  auto l = entry(key, true);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  // Without a key no field is live, so a call that demands present fields ends here.
  if (!l.entry && fxx) return {{}, l.events, {}};
  const int64_t now = NowNanos();
  // The conditions are settled for all fields before any change: with fnx, one live field among
  // ten refuses all ten and nothing is written.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const bool live = l.entry && l.entry->isLive(pairs[i], now);
    if ((fnx && live) || (fxx && !live)) return {{}, l.events, {}};
  }
  // A field given twice keeps its last value.
  absl::flat_hash_map<std::string, std::string> fields;
  fields.reserve(pairs.size() / 2);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) fields[pairs[i]] = pairs[i + 1];
  SetEx out;
  KeyEvents events = 0;
  // The names are distinct now, so a 1, a 2 is handled once, with 2. The steps below look the key
  // up themselves, since one of them may create or delete it; an error ends the loop with the
  // earlier fields already changed.
  for (auto& [name, value] : fields) {
    int64_t expiry = kHashNoExpiry;
    if (ttl_nanos == kHashKeepTTL) {
      // Read before Set, which clears the field's expiry; the old one is given again through
      // Expire further down.
      auto cur = LookupEntry<HashEntry>(db_, key, true);
      const HashField* f = cur.entry ? cur.entry->find(name) : nullptr;
      expiry = f ? (f->expireTime == 0 ? kHashNoExpiry : f->expireTime) : kHashNoExpiry;
    } else if (ttl_nanos <= 0) {
      // A time to live of 0 or less removes the field instead of writing it; `removed` goes up
      // even when the field was not there.
      const std::string one[] = {name};
      auto r = Remove(key, one, index_names);
      if (!r.ok()) return {{}, events, std::move(r.status)};
      events |= r.events;
      ++out.removed;
      ++out.handled;
      continue;
    } else if (ttl_nanos != kHashNoExpiry) {
      // A time to live past the last representable instant keeps that instant, as HEXPIRE
      // does: it must not land on the mark of a field without an expiry.
      expiry = std::min(clampWide(static_cast<__int128>(now) + ttl_nanos), kHashNoExpiry - 1);
    }
    auto s = Set(key, name, value, false, index_names);
    if (!s.ok()) return {{}, events, std::move(s.status)};
    if (expiry != kHashNoExpiry) {
      // Expire is called with a relative time in milliseconds, so the instant is turned back into
      // the time left from now: 2,500,000,000 ns left gives 2500.
      const int64_t ms =
          static_cast<int64_t>((static_cast<__int128>(expiry) - NowNanos()) / 1000000);
      const std::string one[] = {name};
      auto x = Expire(key, one, ms, 0, false, false, index_names);
      if (!x.ok()) return {{}, events, std::move(x.status)};
    }
    ++out.handled;
  }
  // Of the events gathered from the removals, just the key deletion is passed on.
  return {out, static_cast<KeyEvents>(events & kKeyDeleted), {}};
}

// ---- per-field expiry ----

StoreResult<HashStore::ExpireResult> HashStore::Expire(const std::string& key,
                                                       std::span<const std::string> fields,
                                                       int64_t time, ExpireFlags conditions,
                                                       bool in_seconds, bool absolute,
                                                       std::span<const std::string> index_names) {
  auto l = entry(key, true);
  ExpireResult out;
  if (!l.status.ok()) return {std::move(out), 0, std::move(l.status)};
  if (!l.entry) {
    out.codes.assign(fields.size(), kHashNoField);
    return {std::move(out), l.events, {}};
  }
  // Remove may delete the key halfway through the loop; the shared pointer keeps the entry usable
  // for the remaining fields.
  std::shared_ptr<HashEntry> e = l.entry;
  // A field's own expiry is kept in its stored record: the fields kept behind go to the store
  // first, and stay there.
  db_.settleFieldsBehind(key, *e);
  out.codes.reserve(fields.size());
  KeyEvents events = 0;
  const int64_t now = NowNanos();
  const __int128 unit = in_seconds ? 1000000000 : 1000000;
  // An absolute time is kept exactly as given: read back (HPEXPIRETIME) or dumped and restored,
  // it stays the same millisecond. A relative one runs from the moment it is set.
  const int64_t at = clampWide(static_cast<__int128>(time) * unit);
  // `c` is the time left from now in both modes, so the conditions and the sign test below work on
  // one scale: a relative 10 seconds gives 10,000,000,000. The subtraction happens in 128 bits
  // before the clamp, so a far absolute time is not cut short first.
  const int64_t c = absolute ? clampWide(static_cast<__int128>(time) * unit - now)
                             : clampWide(static_cast<__int128>(time) * unit);
  for (const std::string& name : fields) {
    HashField* f = e->find(name);
    if (!f || f->isExpired(now)) {
      out.codes.push_back(kHashNoField);
      continue;
    }
    const int64_t left = f->remainingTTL(now);
    // A field without expiry has the largest time left, so kGT never holds for it, and kLT holds
    // unless the new time is clamped to that same maximum. With 5 s left, kGT refuses 3 s and also
    // 5 s; kLT refuses 5 s and more.
    if (((conditions & kNX) && f->hasExpiry()) || ((conditions & kXX) && !f->hasExpiry()) ||
        ((conditions & kGT) && left >= c) || ((conditions & kLT) && c >= left)) {
      out.codes.push_back(kHashConditionNotMet);
      continue;
    }
    // A time that is not ahead removes the field at once. This follows the conditions, so a
    // refused field stays even when the given time has passed.
    if (c <= 0) {
      const std::string one[] = {name};
      auto r = Remove(key, one, index_names);
      events |= r.events;
      if (IsKeyDeleted(r.events)) out.deleted = true;
      // A refused removal leaves the field as it was: reported as unchanged, not as deleted.
      const bool gone = r.ok() && r.value > 0;
      if (gone) out.deleted = true;
      out.codes.push_back(gone ? kHashFieldDeleted : kHashConditionNotMet);
      continue;
    }
    // A first expiry raises the count and retires the plain record; a later one overwrites the
    // record under the same marked name. The delete has to precede the write: for a name that
    // needs the mark anyway, both records share one stored name.
    if (!f->hasExpiry()) {
      e->addFieldsWithExpiration(1);
      deleteCollectionValue(key, HashFieldPlainStoredName(name), db_.persistence());
    }
    f->expireTime = absolute ? at : clampWide(static_cast<__int128>(NowNanos()) + c);
    // The clamped maximum is the mark for no expiry; one nanosecond less keeps it an expiry.
    if (f->expireTime == kHashNoExpiry) --f->expireTime;
    writeCollectionValue(key, HashFieldMarkedName(name),
                         HashFieldMarkedValue(f->expireTime, f->value), db_.persistence());
    out.codes.push_back(kHashExpirySet);
    ++out.set;
  }
  if (!IsKeyDeleted(events)) db_.modified(key, *e);
  return {std::move(out), events, {}};
}

StoreResult<std::vector<int64_t>> HashStore::TTL(const std::string& key,
                                                 std::span<const std::string> fields,
                                                 bool in_seconds, bool absolute) {
  auto l = entry(key);
  if (!l.status.ok()) return {{}, 0, std::move(l.status)};
  std::vector<int64_t> out(fields.size(), kHashNoField);
  if (!l.entry) return {std::move(out), l.events, {}};
  const int64_t now = NowNanos();
  for (size_t i = 0; i < fields.size(); ++i) {
    const HashField* f = l.entry->find(fields[i]);
    if (!f || f->isExpired(now)) continue;
    if (!f->hasExpiry()) {
      out[i] = kHashNoTTL;
      continue;
    }
    const int64_t d = f->expireTime - now;
    if (absolute) {
      out[i] = in_seconds ? f->expireTime / 1000000000 : f->expireTime / 1000000;
    } else if (in_seconds) {
      // Time left in seconds is rounded to the nearest: 1.5 s shows as 2 and 1.499 s as 1. The
      // other three forms drop the remainder.
      out[i] = (d + 500000000) / 1000000000;
    } else {
      out[i] = d / 1000000;
    }
  }
  return {std::move(out), 0, {}};
}

StoreResult<HashStore::PersistResult> HashStore::Persist(const std::string& key,
                                                         std::span<const std::string> fields) {
  auto l = entry(key, true);
  PersistResult out;
  if (!l.status.ok()) return {std::move(out), 0, std::move(l.status)};
  if (!l.entry) {
    out.codes.assign(fields.size(), kHashNoField);
    return {std::move(out), l.events, {}};
  }
  HashEntry& e = *l.entry;
  const int64_t now = NowNanos();
  out.codes.reserve(fields.size());
  for (const std::string& name : fields) {
    HashField* f = e.find(name);
    if (!f || f->isExpired(now)) {
      out.codes.push_back(kHashNoField);
    } else if (!f->hasExpiry()) {
      out.codes.push_back(kHashNoTTL);
    } else {
      // A name given twice gets kHashNoTTL the second time, as the first pass already took its
      // expiry.
      f->expireTime = kHashNoExpiry;
      // Deleted before the plain write: a name that needs the mark is stored under this same
      // marked name, and the other order would lose the field's record.
      deleteCollectionValue(key, HashFieldMarkedName(name), db_.persistence());
      writePlainField(key, name, f->value, db_.persistence());
      e.addFieldsWithExpiration(-1);
      out.codes.push_back(kHashExpirySet);
      ++out.removed;
    }
  }
  db_.modifiedAt(key, e, now);
  return {std::move(out), 0, {}};
}

// ---- purges ----

std::pair<int, bool> HashStore::purgeFields(KeyLockSession* locker, int64_t now_nanos,
                                            const std::string& key, const EntryPtr& entry,
                                            bool memory_only,
                                            const FieldExpiredFn& on_field_expired, int limit,
                                            const std::vector<std::string>& index_names) {
  if (!entry || entry->Kind() != HashEntry::kKind) return {0, false};
  auto e = std::static_pointer_cast<HashEntry>(entry);
  if (e->fieldsWithExpiration() <= 0) return {0, false};
  const int64_t count_before = e->fieldsWithExpiration();
  const int64_t before = e->chargeable();
  HashValue& m = e->MutableValue();
  int purged = 0, visits = 0;
  // `limit` bounds the fields looked at, not those purged: with a limit of 2 over a live, an
  // expired and another expired field, one is purged. The walk starts from the map's beginning on
  // every call.
  for (auto it = m.begin(); it != m.end() && visits < limit; ++visits) {
    if (!it->second.isExpired(now_nanos)) {
      ++it;
      continue;
    }
    e->addCost(-HashFieldCost(it->first, it->second.value));
    // A memory-only purge frees the field but keeps its stored record, so the count, which follows
    // storage, stays too.
    if (!memory_only) {
      deleteCollectionValue(key, HashFieldMarkedName(it->first), db_.persistence());
      e->addFieldsWithExpiration(-1);
    }
    // Stepped on before the erase, since erasing from this map leaves the other iterators valid
    // but not this one.
    m.erase(it++);
    ++purged;
  }
  ChargeDifference(db_, before, e->chargeable());
  // The stored state is unchanged, so nothing is marked modified and the key stays, even with an
  // empty map.
  if (memory_only) return {purged, false};
  // The fields' "hexpired" (and their search documents) come first, also when the last field
  // went and the key goes after them.
  if (e->fieldsWithExpiration() != count_before) {
    db_.modified(key, *e);
    if (on_field_expired) on_field_expired(locker, key, entry, index_names, false);
  }
  // Goes by the map being empty, so expired fields beyond the limit keep the key until a later
  // purge.
  if (purged > 0 && e->IsEmpty()) {
    db_.deleteEntry(key, entry);
    return {purged, true};
  }
  return {purged, false};
}

void HashStore::ExpireFields(KeyLockSession* locker, const std::string& key,
                             const std::shared_ptr<HashEntry>& entry,
                             std::span<const std::string> stored_names,
                             const FieldExpiredFn& on_field_expired,
                             const std::vector<std::string>& index_names) {
  if (!entry) return;
  const int64_t count_before = entry->fieldsWithExpiration();
  const int64_t now = NowNanos();
  const int64_t before = entry->chargeable();
  // A held field costs at least 40, so cost 0 means no field is held. Expiry cannot be checked
  // here: the given names must be those of marked records already past it, as each one is deleted
  // and counted off.
  if (entry->IsEmpty() || entry->cost() == 0) {
    for (const std::string& stored : stored_names) {
      deleteCollectionValue(key, stored, db_.persistence());
      entry->addFieldsWithExpiration(-1);
    }
  } else {
    HashValue& m = entry->MutableValue();
    for (const std::string& stored : stored_names) {
      auto [name, marked] = parseHashFieldKey(stored);
      auto it = m.find(absl::string_view(name.data(), name.size()));
      if (it == m.end()) {
        // A marked record whose expiry had passed when the hash was loaded (at a restart's
        // hot-key restore, or by a command) was counted but not loaded: nothing in memory
        // holds the field, so its record goes as a non-resident hash's would.
        if (!marked) continue;
        deleteCollectionValue(key, stored, db_.persistence());
        entry->addFieldsWithExpiration(-1);
        continue;
      }
      // The expiry held in memory decides: a field still live by it keeps its record and stays
      // counted.
      if (!it->second.isExpired(now)) continue;
      entry->addCost(-HashFieldCost(it->first, it->second.value));
      m.erase(it);
      deleteCollectionValue(key, stored, db_.persistence());
      entry->addFieldsWithExpiration(-1);
    }
  }
  // A header-only entry is not resident and was never charged.
  EntryPtr resident = db_.GetEntry(key).first;
  if (resident == entry) ChargeDifference(db_, before, entry->chargeable());
  if (entry->fieldsWithExpiration() != count_before) {
    db_.modified(key, *entry);
    if (on_field_expired) on_field_expired(locker, key, entry, index_names, false);
  }
}

void RegisterHashFieldPurger() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetHashFieldPurger([](RedisDB& db, KeyLockSession* locker, int64_t now, const std::string& key,
                          const EntryPtr& entry, bool memory_only, const FieldExpiredFn& on_expired,
                          int limit, const std::vector<std::string>& index_names) {
      return HashStore(db).purgeFields(locker, now, key, entry, memory_only, on_expired, limit,
                                       index_names);
    });
    // The disk purge reaches the fields of hashes that are on disk, resident or not, through
    // these.
    DiskHashExpiry disk;
    disk.ReadHashEntryMainValue = [](int64_t now_nanos, std::string_view main_value) {
      // The header is read with a time in whole seconds, so the nanoseconds are divided down:
      // 1,700,000,000,500,000,000 becomes 1,700,000,000.
      auto [header, has_expiring] = ReadHashEntryMainValue(now_nanos / 1'000'000'000, main_value);
      return std::make_pair(EntryPtr(std::move(header)), has_expiring);
    };
    disk.ReadHashFieldExpirationTime = [](std::string_view name, std::string_view value) {
      return ReadHashFieldExpirationTime(name, value);
    };
    disk.ExpireFields = [](RedisDB& db, KeyLockSession* locker, const std::string& key,
                           const EntryPtr& hash, const std::vector<std::string>& stored_names,
                           const FieldExpiredFn& on_expired,
                           const std::vector<std::string>& index_names) {
      if (!hash || hash->Kind() != EntryKind::kHash) return;
      HashStore(db).ExpireFields(locker, key, std::static_pointer_cast<HashEntry>(hash),
                                 stored_names, on_expired, index_names);
    };
    SetDiskHashExpiry(std::move(disk));
  });
}

namespace {
// Runs the registration while static objects are initialised; call_once makes a later explicit
// call do nothing.
const bool kPurgerRegistered = (RegisterHashFieldPurger(), true);
}  // namespace

}  // namespace kv::store
