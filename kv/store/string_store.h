// StringStore is the typed store of string values: every read and change of a string key by
// the string, bitmap and HyperLogLog commands, RESTORE and the search result writer goes
// through it. Each operation runs the common store steps (size limit, lookup with WRONGTYPE for
// another kind, search-document limits, the change, the memory charge, one main value record
// through `modified`, the search documents) and reports what it did to the key as KeyEvents.
//
// A StringStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the key's read lock and every other operation under its write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"
#include "kv/store/string_entry.h"

namespace kv::store {

// A time to live meaning "none".
inline constexpr int64_t kNoTTL = kNoExpiry;

// What a write already knows of its key before it changes it: the resident entry that its
// executor found while making the key resident (null when it found none or kept none), and the
// time the command read once for all its keys (Unix nanoseconds; 0 when it has read none).
// REQUIRES: the key's write lock has been held since `entry` was found, and nothing has
// written the key since, so that it is the keyspace's entry still.
struct KnownEntry {
  EntryPtr entry;
  int64_t now_nanos = 0;
};

class StringStore {
 public:
  explicit StringStore(RedisDB& db) : db_(db) {}

  // The string entry of the key (touched), or none when absent or of another kind.
  std::shared_ptr<StringEntry> GetOrNull(const std::string& key);
  // The string entry (touched); none with kKeyMissed when absent; WRONGTYPE for another kind.
  StoreResult<std::shared_ptr<StringEntry>> Get(const std::string& key);

  // Stores the value, keeping an existing expiry.
  StoreResult<NoValue> Set(const std::string& key, std::string value,
                           std::span<const std::string> index_names);
  // As Set, but an existing key loses its expiry; returns the old value (empty when absent).
  StoreResult<std::string> GetAndSet(const std::string& key, std::string value,
                                     std::span<const std::string> index_names);
  // Replaces whatever the key holds with a string and a time to live in nanoseconds (kNoTTL:
  // none). A time to live of 0 or less removes the key; on an absent key it stores nothing and
  // reports missed, deleted and created together.
  StoreResult<NoValue> SetOrOverwrite(const std::string& key, std::string value, int64_t ttl_nanos,
                                      const KeyIndexes& indexes);
  // SetOrOverwrite starting from what the command knows of the key: its entry is not looked up
  // again when `known` holds it, and the clock is not read again when `known` has the time.
  StoreResult<NoValue> SetOrOverwrite(const std::string& key, std::string value, int64_t ttl_nanos,
                                      const KeyIndexes& indexes, KnownEntry known);
  // Appends the suffix, keeping the expiry; returns the new length.
  StoreResult<size_t> Append(const std::string& key, std::string_view suffix,
                             std::span<const std::string> index_names);
  // Adds delta to a decimal integer value (absent: 0); returns the new number.
  StoreResult<int64_t> Increment(const std::string& key, int64_t delta);
  // Increment starting from what the command knows of the key (see SetOrOverwrite).
  StoreResult<int64_t> Increment(const std::string& key, int64_t delta, KnownEntry known);
  // Adds delta to a float value (absent: 0); returns the stored text.
  StoreResult<std::string> IncrementFloat(const std::string& key, double delta);

  // Removes the key's document from each named string index; the first error.
  base::Status removeFromIndexes(std::span<const std::string> index_names, const std::string& key);

 private:
  base::Status addToIndexes(const std::string& key, const StringEntry& entry,
                            std::span<const std::string> index_names);
  base::Status updateInIndexes(const std::string& key, const StringEntry& entry,
                               std::string_view old_value,
                               std::span<const std::string> index_names);
  // Replaces an existing string's value in place: charge, modified (at `now_nanos` when the
  // caller has read the time, else now), documents.
  OpStatus replaceValue(const std::string& key, StringEntry& entry, std::string value,
                        std::span<const std::string> index_names, int64_t now_nanos = 0);
  std::shared_ptr<StringEntry> newEntry(std::string value, int64_t ttl_nanos);
  // The live resident entry of `key`, from `known` when it holds it (an expired one is removed,
  // as LiveEntry does); none when absent or expired.
  EntryPtr liveEntry(const std::string& key, KnownEntry& known);

  RedisDB& db_;
};

}  // namespace kv::store
