// The frame every typed value store is built on: the lookup of a key's entry of one kind, the
// creating lookup, the memory charge of a change, the search-document limit check, the runs of
// a key's covering search indexes, and the result shape of a store operation.
//
// A typed store holds only its database; all state lives in the keyspace's entries and the
// database's counters. Stores take no locks: the engine runs every store operation under the
// key's write lock (read lock for reads), so these helpers assume that lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/errors/errors.h"
#include "kv/store/entry.h"
#include "kv/store/key_events.h"
#include "kv/store/redis_db.h"
#include "kv/store/search_upkeep.h"

namespace kv::store {

// The error side of a store operation: none on success. Unlike base::Status, success holds
// nothing, so the common path of a store operation makes no allocation for it.
class OpStatus {
 public:
  OpStatus() = default;
  OpStatus(const base::Status& st) {  // NOLINT: converts the services' statuses
    if (!st.ok()) err_ = st.error();
  }
  OpStatus(base::Error e) : err_(std::move(e)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  // REQUIRES: !ok().
  const base::Error& error() const { return *err_; }

 private:
  std::optional<base::Error> err_;
};

// What a store operation gives back: its result, what it did to the key, and an error. A
// failure of the search-index services after the change comes with the change's events.
template <typename T>
struct StoreResult {
  T value{};
  KeyEvents events = 0;
  OpStatus status;
  bool ok() const { return status.ok(); }
};

// Without a result of its own.
struct NoValue {};

// Whether a resident entry's time to live has run out, or it holds nothing live (a hash whose
// every field expired). The engine drops such keys before a closure runs; the stores still
// never serve one, so a key is never read past its expiry. The clock is read only when time
// can decide: for an entry with a time to live, or for a kind whose fields expire one by one.
inline bool Expired(const Entry& e) {
  if (e.attributes().ExpireUnits() == 0) {
    return e.FieldsMayExpire() && e.holdsNothingLive(NowNanos());
  }
  const int64_t now = NowNanos();
  return e.isExpired(now) || e.holdsNothingLive(now);
}

// Removes a resident key whose time to live has run out, as the expiry purge does. REQUIRES:
// the key's write lock.
void DropExpired(RedisDB& db, const std::string& key);

// The entry of `key` when it is of kind T (found: touched, no bits), none with kKeyMissed when
// absent, none with the WRONGTYPE error when the key holds another kind. It never reads
// storage. An expired entry counts as absent; under the key's write lock (`write`) it is also
// removed.
template <typename T>
struct Lookup {
  std::shared_ptr<T> entry;
  KeyEvents events = 0;
  OpStatus status;
};

// The resident entry of any kind, none when absent or expired (see LookupEntry).
inline EntryPtr LiveEntry(RedisDB& db, const std::string& key, bool write) {
  EntryPtr e = db.GetEntry(key).first;
  if (e && Expired(*e)) {
    if (write) DropExpired(db, key);
    return nullptr;
  }
  return e;
}

// LookupEntry's answer for `e`, the live resident entry of `key` or none.
template <typename T>
Lookup<T> LookupFound(RedisDB& db, const std::string& key, EntryPtr e) {
  if (!e) return {nullptr, kKeyMissed, {}};
  if (e->Kind() != T::kKind) return {nullptr, 0, errors::kWrongType};
  db.touch(key, *e);
  return {std::static_pointer_cast<T>(std::move(e)), 0, {}};
}

template <typename T>
Lookup<T> LookupEntry(RedisDB& db, const std::string& key, bool write = false) {
  return LookupFound<T>(db, key, LiveEntry(db, key, write));
}

// The entry of kind T, created empty (zeroed attributes, charged, not yet persisted) when the
// key is absent, with kKeyMissed | kKeyCreated then. The first change's modified() persists it.
template <typename T>
Lookup<T> EnsureEntry(RedisDB& db, const std::string& key) {
  Lookup<T> l = LookupEntry<T>(db, key, true);
  if (l.entry || !l.status.ok()) return l;
  l.entry = std::make_shared<T>();
  db.setNewEntryTransient(key, l.entry);
  l.events |= kKeyCreated;
  return l;
}

// Charges (or releases) the difference between an entry's cost after and before a change.
inline void ChargeDifference(RedisDB& db, int64_t before, int64_t after) {
  if (after != before) db.addMemoryCost(after - before);
}

// The string-index run of a key's covering indexes (names from hashEnd to strEnd).
std::span<const std::string> StringIndexNames(const KeyIndexes& indexes);
// The hash-index run (names before hashEnd).
std::span<const std::string> HashIndexNames(const KeyIndexes& indexes);
// Every covering index name, then the stream index when there is one: the lock list of a writer
// that may replace the key whatever its kind.
std::vector<std::string> IndexLockNames(const KeyIndexes& indexes);

// The value-size limit: the max-value-size error for a length above MaxValueSize.
inline OpStatus CheckValueLen(RedisDB& db, size_t len) {
  if (len <= db.config()->MaxValueSize) return {};
  return db.CheckValueLen(len);
}

// The document limit of each named index in order; the first refusal.
OpStatus CheckDocumentLimits(RedisDB& db, std::span<const std::string> index_names);

// Whether a value is a JSON object document: after leading spaces, tabs, carriage returns and
// line feeds it starts with "{", and the whole text is valid JSON.
bool IsJsonObject(std::string_view text);

}  // namespace kv::store
