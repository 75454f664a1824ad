// SetStore is the typed store of set values: every read and change of a set key by the set
// commands, RESTORE and DUMP goes through it. Each changing operation runs the common store
// steps (member size limits before anything changes, lookup with WRONGTYPE for another kind,
// the change, the memory charge of the difference, one main value record through `modified`,
// one field record per named member, deletion of an emptied key) and reports what it did to the
// key as KeyEvents. Beside the single-key operations it holds the set algebra (new member sets
// that belong to the caller) and the counting forms that stop at a limit.
//
// A SetStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the keys' read locks and every other operation under their write locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/store/redis_db.h"
#include "kv/store/set_entry.h"
#include "kv/store/store_frame.h"

namespace kv::store {

class SetStore {
 public:
  explicit SetStore(RedisDB& db) : db_(db) {}

  struct MoveEvents {
    bool moved = false;
    KeyEvents source = 0;
    KeyEvents destination = 0;
  };

  // The set entry of the key (touched), none with kKeyMissed when absent.
  StoreResult<std::shared_ptr<SetEntry>> Get(const std::string& key);

  // Adds the members; one field record per member named, present or not. Returns the number
  // added.
  StoreResult<int64_t> Add(const std::string& key, std::span<const std::string> members);
  StoreResult<int64_t> Cardinality(const std::string& key);
  // Moves a member from source to destination (created when absent). The destination's kind
  // is checked even when the member is not in the source.
  StoreResult<MoveEvents> Move(const std::string& source, const std::string& destination,
                               const std::string& member);
  // Takes up to count members out, in iteration order.
  StoreResult<std::vector<std::string>> PopRandomMembers(const std::string& key, int64_t count);
  StoreResult<int64_t> Remove(const std::string& key, std::span<const std::string> members);
  StoreResult<std::vector<std::string>> Members(const std::string& key);
  StoreResult<bool> IsMember(const std::string& key, std::string_view member);
  StoreResult<std::vector<bool>> AreMembers(const std::string& key,
                                            std::span<const std::string> members);
  // Replaces whatever the key holds with a set of these members (never empty); the key loses
  // any expiry. kKeyCreated when the key was absent.
  KeyEvents Overwrite(const std::string& key, SetMembers members);

  StoreResult<SetMembers> Intersection(const std::string& first,
                                       std::span<const std::string> others);
  StoreResult<SetMembers> Union(std::span<const std::string> keys);
  StoreResult<SetMembers> Diff(const std::string& first, std::span<const std::string> others);
  StoreResult<int64_t> DiffCardinality(const std::string& first,
                                       std::span<const std::string> others, int64_t limit);
  StoreResult<int64_t> UnionCardinality(std::span<const std::string> keys, int64_t limit);
  // The union's size estimated through a HyperLogLog, never above the limit.
  StoreResult<int64_t> ApproxUnionCardinality(std::span<const std::string> keys, int64_t limit);

 private:
  Lookup<SetEntry> entry(const std::string& key, bool write = false) {
    return LookupEntry<SetEntry>(db_, key, write);
  }
  // The existing sets of the keys, in order; WRONGTYPE for any key of another kind.
  OpStatus existing(std::span<const std::string> keys, std::vector<std::shared_ptr<SetEntry>>* out);

  RedisDB& db_;
};

}  // namespace kv::store
