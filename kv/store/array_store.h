// ArrayStore is the typed store of sparse array keys: every read and change of an array key by
// the array commands and RESTORE goes through it. A change checks the value sizes before
// anything, looks the key up (WRONGTYPE for another kind), changes the array, charges the
// change of its memory size, marks the key modified and writes one field record per index it
// set or cleared ("P" for the cursor, "S" for the ring size); an emptied array deletes its key.
//
// An ArrayStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the key's read lock and every other operation under its write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/store/array_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"

namespace kv::store {

struct ArrayElement {
  uint64_t Index = 0;
  std::string Value;
};

class ArrayStore {
 public:
  explicit ArrayStore(RedisDB& db) : db_(db) {}

  StoreResult<std::optional<std::string>> Get(const std::string& key, uint64_t index);
  StoreResult<std::vector<std::optional<std::string>>> MGet(const std::string& key,
                                                            std::span<const uint64_t> indexes);
  StoreResult<uint64_t> Count(const std::string& key);
  // Sets every pair in order; the number of indexes not set before.
  StoreResult<int64_t> MSet(const std::string& key,
                            const std::vector<std::pair<uint64_t, std::string>>& values);
  StoreResult<int64_t> MDel(const std::string& key, std::span<const uint64_t> indexes);
  StoreResult<int64_t> DelRange(const std::string& key, uint64_t a, uint64_t b);
  // The set indexes between the bounds (inclusive, either order): ascending when a <= b, else
  // descending; at most `limit` (0: no limit) of those `accept` takes.
  StoreResult<std::vector<ArrayElement>> Scan(
      const std::string& key, uint64_t a, uint64_t b, uint64_t limit,
      const std::function<bool(std::string_view)>& accept = nullptr);
  // Every set value between the bounds, ascending.
  StoreResult<NoValue> ScanAggregate(const std::string& key, uint64_t a, uint64_t b,
                                     const std::function<void(uint64_t, std::string_view)>& fn);
  StoreResult<uint64_t> Insert(const std::string& key, std::span<const std::string> values);
  StoreResult<uint64_t> Ring(const std::string& key, uint64_t size,
                             std::span<const std::string> values);
  // The cursor and whether the key exists.
  StoreResult<std::pair<uint64_t, bool>> Next(const std::string& key);
  StoreResult<int64_t> Seek(const std::string& key, uint64_t index);
  StoreResult<std::vector<std::optional<std::string>>> LastItems(const std::string& key, uint64_t n,
                                                                 bool newest_first);
  struct InfoResult {
    util::sparsearray::Stats stats;
    uint64_t next = 0;
    uint64_t len = 0;
    bool exists = false;
  };
  StoreResult<InfoResult> Info(const std::string& key, bool detailed);
  // One past the highest set index, from memory (0 when absent or empty).
  StoreResult<uint64_t> MaxIndex(const std::string& key);

 private:
  Lookup<ArrayEntry> entry(const std::string& key, bool write = false) {
    return LookupEntry<ArrayEntry>(db_, key, write);
  }
  OpStatus checkSizes(std::span<const std::string> values);
  void writeCursor(const std::string& key, const ArrayEntry& e);

  RedisDB& db_;
};

}  // namespace kv::store
