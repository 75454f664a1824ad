// HashStore is the typed store of hash values: every read and change of a hash key by the
// hash commands, RESTORE, DUMP and the two purges of expired fields goes through it. Each
// changing operation runs the common store steps (size limits, lookup with WRONGTYPE for
// another kind, search-document limits, the change, the memory charge of the difference, one
// main value record through `modified`, one field record per changed field, deletion of an
// emptied key, the search documents) and reports what it did to the key as KeyEvents.
//
// Fields may carry their own expiry. A *live* field is held and not expired at the
// operation's time; a *held* one is in the map, expired or not. Reads see live fields only;
// expired fields stay held (and charged) until a purge takes them out.
//
// A HashStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the key's read lock and every other operation under its write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/store/hash_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"

namespace kv::store {

// Per-field codes of Expire, Persist and TTL.
inline constexpr int64_t kHashNoField = -2;
inline constexpr int64_t kHashNoTTL = -1;
inline constexpr int64_t kHashConditionNotMet = 0;
inline constexpr int64_t kHashExpirySet = 1;
inline constexpr int64_t kHashFieldDeleted = 2;

// The time to live of MSetOrOverwrite that keeps each field's present expiry.
inline constexpr int64_t kHashKeepTTL = -kHashNoExpiry;

// The periodic purge's visit limit per hash and call.
inline constexpr int kHashPurgeVisitLimit = 1000;

class HashStore {
 public:
  explicit HashStore(RedisDB& db) : db_(db) {}

  struct Found {
    std::string value;
    bool found = false;
  };
  struct Values {
    std::vector<std::string> values;
    std::vector<bool> found;
  };
  struct Picks {
    std::vector<std::string> names;
    std::vector<std::string> values;
  };
  struct SetEx {
    int64_t handled = 0;
    int64_t removed = 0;
  };
  struct ExpireResult {
    std::vector<int64_t> codes;
    int64_t set = 0;
    bool deleted = false;
  };
  struct PersistResult {
    std::vector<int64_t> codes;
    int64_t removed = 0;
  };
  struct FieldWithTTL {
    std::string name;
    std::string value;
    int64_t expireTime = kHashNoExpiry;
  };
  using ExpireFlags = uint8_t;
  static constexpr ExpireFlags kNX = 1, kXX = 2, kGT = 4, kLT = 8;

  // ---- reads ----
  StoreResult<Found> Get(const std::string& key, std::string_view field);
  bool IsFieldExpirationEnabled(const std::string& key);
  StoreResult<std::vector<std::pair<std::string, std::string>>> GetAll(const std::string& key);
  StoreResult<std::vector<FieldWithTTL>> GetAllWithTTL(const std::string& key);
  StoreResult<std::vector<std::string>> Keys(const std::string& key);
  // `on_count` gets the number of live fields (0 for an absent key), then `on_field` each
  // live field.
  using CountFn = std::function<void(int64_t n)>;
  using FieldFn = std::function<void(std::string_view name, std::string_view value)>;
  StoreResult<NoValue> ForEachField(const std::string& key, const CountFn& on_count,
                                    const FieldFn& on_field);
  StoreResult<int64_t> Len(const std::string& key);
  // As long as the field list; a value slot holds the held value even when expired.
  StoreResult<Values> MGet(const std::string& key, std::span<const std::string> fields);
  StoreResult<Picks> RandomFields(const std::string& key, int64_t count, bool distinct,
                                  bool with_values);

  // ---- writes ----
  StoreResult<bool> Set(const std::string& key, const std::string& field, std::string value,
                        bool only_if_absent, std::span<const std::string> index_names);
  // pairs: field, value, field, value, ...
  StoreResult<int64_t> MSet(const std::string& key, std::span<const std::string> pairs,
                            std::span<const std::string> index_names);
  // ttl_nanos: kHashNoExpiry (none), kHashKeepTTL, or a relative time to live (0 or less
  // removes the fields).
  StoreResult<SetEx> MSetOrOverwrite(const std::string& key, std::span<const std::string> pairs,
                                     bool fnx, bool fxx, int64_t ttl_nanos,
                                     std::span<const std::string> index_names);
  StoreResult<int64_t> Remove(const std::string& key, std::span<const std::string> fields,
                              std::span<const std::string> index_names);
  StoreResult<int64_t> Increment(const std::string& key, const std::string& field, int64_t delta,
                                 std::span<const std::string> index_names);
  StoreResult<std::string> IncrementFloat(const std::string& key, const std::string& field,
                                          std::span<const std::string> index_names, double delta);

  // ---- per-field expiry ----
  StoreResult<ExpireResult> Expire(const std::string& key, std::span<const std::string> fields,
                                   int64_t time, ExpireFlags conditions, bool in_seconds,
                                   bool absolute, std::span<const std::string> index_names);
  StoreResult<std::vector<int64_t>> TTL(const std::string& key, std::span<const std::string> fields,
                                        bool in_seconds, bool absolute);
  StoreResult<PersistResult> Persist(const std::string& key, std::span<const std::string> fields);

  // ---- purges ----
  // Takes expired fields out of a resident hash, visiting at most `limit` fields. In
  // memory-only mode storage and the count stay as they are and the key is never deleted.
  // Returns (purged, key deleted).
  std::pair<int, bool> purgeFields(KeyLockSession* locker, int64_t now_nanos,
                                   const std::string& key, const EntryPtr& entry, bool memory_only,
                                   const FieldExpiredFn& on_field_expired, int limit,
                                   const std::vector<std::string>& index_names);
  // The disk purge's removal of stored expiry-marked records (`stored_names`) whose expiry has
  // passed, for a resident entry or the header-only entry of ReadHashEntryMainValue.
  void ExpireFields(KeyLockSession* locker, const std::string& key,
                    const std::shared_ptr<HashEntry>& entry,
                    std::span<const std::string> stored_names,
                    const FieldExpiredFn& on_field_expired,
                    const std::vector<std::string>& index_names);

 private:
  void modifiedPlain(const std::string& key, HashEntry& e, int64_t expiring_before, int64_t now);
  Lookup<HashEntry> entry(const std::string& key, bool write = false) {
    return LookupEntry<HashEntry>(db_, key, write);
  }
  // What putPlain did: whether the field was live, whether it already held the value as a live
  // field without expiry (its record on disk, or queued, says the same), and the value held now.
  struct Put {
    bool was_live;
    bool same;
    const std::string& value;
  };
  // Puts a field without expiry (the write steps shared by Set and MSet): the marked record
  // of a live field with expiry goes, the cost follows. One lookup of the field serves it all.
  Put putPlain(const std::string& key, HashEntry& e, const std::string& field, std::string value,
               int64_t now);
  void dropCreated(const std::string& key, const Lookup<HashEntry>& l);
  // The documents of the key's covering hash indexes after a change.
  OpStatus refreshDocuments(const std::string& key, bool created,
                            std::span<const std::string> index_names);

  RedisDB& db_;
};

// Installs the hash purger into the keyspace and the disk purge's hash hooks (done by a static
// initialiser of hash_store.cc).
void RegisterHashFieldPurger();

}  // namespace kv::store
