// The hooks through which the disk expiry purge removes expired hash fields of keys on disk,
// resident or not. The hash kind installs them once at start-up; until then the purge handles
// whole keys only.
//
// Installing and reading the hooks is thread-safe; the hooks themselves run on the purge's
// thread, ExpireFields under the key's write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/store/redis_db.h"

namespace kv::store {

// The 5-byte prefix of stored hash field names that carry their own expiry; such fields sort
// together.
inline constexpr std::string_view kExpiringFieldPrefix(
    "\x80"
    "EXP\xFF",
    5);

struct DiskHashExpiry {
  // The hash header decoded from a stored main value of type 10 (without its fields), and
  // whether the hash has fields with their own expiry; (none, false) for other values.
  std::function<std::pair<EntryPtr, bool>(int64_t now_nanos, std::string_view main_value)>
      ReadHashEntryMainValue;
  // The own expiry (Unix nanoseconds) of a stored field; kNoExpiry when it has none.
  std::function<int64_t(std::string_view stored_name, std::string_view value)>
      ReadHashFieldExpirationTime;
  // Removes the named expired fields from the hash (resident, or the header decoded from
  // disk), writing their deletes and the hash's new main value.
  std::function<void(RedisDB& db, KeyLockSession* locker, const std::string& key,
                     const EntryPtr& hash, const std::vector<std::string>& stored_names,
                     const FieldExpiredFn& on_field_expired,
                     const std::vector<std::string>& hash_indexes)>
      ExpireFields;
  bool installed() const {
    return ReadHashEntryMainValue && ReadHashFieldExpirationTime && ExpireFields;
  }
};

void SetDiskHashExpiry(DiskHashExpiry hooks);
DiskHashExpiry CurrentDiskHashExpiry();

}  // namespace kv::store
