// JsonStore is the typed store of JSON documents: every read and change of a JSON key by the
// JSON commands goes through it. A changing operation checks what needs no document (value
// size, decoding), looks the key up (WRONGTYPE for another kind), checks the covering search
// indexes' document limits, parses the path, walks the document, and only then changes it:
// the entry's cost and the database's memory total move together, the main record is written
// through `modified`, and only the field records of the positions it touched are deleted and
// written (see json_entry.h for the field form).
//
// A JsonStore holds only its database and is cheap to make. It takes no locks: callers run
// reads under the key's read lock and every other operation under its write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/store/json_entry.h"
#include "kv/store/redis_db.h"
#include "kv/store/store_frame.h"
#include "kv/util/json/value.h"

namespace kv::store {

inline constexpr std::string_view kErrNewObjectsAtRoot =
    "ERR new objects must be created at the root";
inline constexpr std::string_view kErrIndexOutOfRange = "ERR index out of range";

class JsonStore {
 public:
  using Names = std::span<const std::string>;
  // Integer results per match; kNotApplicable where the match is of another kind.
  static constexpr int64_t kNotApplicable = -2;

  explicit JsonStore(RedisDB& db) : db_(db) {}

  // Sets the value at every position the path selects (NX: only missing ones, XX: only
  // existing ones). true when something was set. A missing key is created only at "$".
  StoreResult<bool> Set(const std::string& key, std::string_view path, std::string_view text,
                        bool nx, bool xx, Names indexes);
  // The whole document (no paths), the list of matches (one path), or an object mapping each
  // path text to its matches; none for a missing key.
  StoreResult<std::optional<util::json::Value>> Get(const std::string& key,
                                                    std::span<const std::string> paths);
  // Merges the patch into every position (a missing key is created at "$" only).
  StoreResult<bool> Merge(const std::string& key, std::string_view path, std::string_view text,
                          Names indexes);
  // Removes the selected values; the number removed. Removing the root deletes the key.
  StoreResult<int64_t> Del(const std::string& key, std::string_view path, Names indexes);
  // Zeroes numbers and empties containers; the number changed.
  StoreResult<int64_t> Clear(const std::string& key, std::string_view path, Names indexes);

  // The type names of the existing matches; none for a missing key.
  StoreResult<std::optional<std::vector<std::string>>> Type(const std::string& key,
                                                            std::string_view path);
  StoreResult<std::vector<int64_t>> StrLen(const std::string& key, std::string_view path);
  StoreResult<std::vector<int64_t>> ObjLen(const std::string& key, std::string_view path);
  StoreResult<std::vector<std::optional<std::vector<std::string>>>> ObjKeys(const std::string& key,
                                                                            std::string_view path);
  StoreResult<std::vector<int64_t>> ArrLen(const std::string& key, std::string_view path);
  StoreResult<std::vector<int64_t>> ArrIndex(const std::string& key, std::string_view path,
                                             std::string_view value, int64_t start, int64_t stop);
  // The model sizes of the existing matches; none for a missing key.
  StoreResult<std::optional<std::vector<int64_t>>> DebugMemory(const std::string& key,
                                                               std::string_view path);

  // The new numbers per match (null for a match that is not a number). A failure at a later
  // position keeps the earlier changes and comes back with them.
  struct NumResult {
    std::vector<util::json::Value> values;
    bool changed = false;
  };
  StoreResult<NumResult> NumIncrBy(const std::string& key, std::string_view path,
                                   std::string_view number, Names indexes);
  StoreResult<NumResult> NumMultBy(const std::string& key, std::string_view path,
                                   std::string_view number, Names indexes);
  StoreResult<std::vector<int64_t>> StrAppend(const std::string& key, std::string_view path,
                                              std::string_view text, Names indexes);
  StoreResult<std::vector<int64_t>> Toggle(const std::string& key, std::string_view path,
                                           Names indexes);

  StoreResult<std::vector<int64_t>> ArrAppend(const std::string& key, std::string_view path,
                                              std::span<const std::string> values, Names indexes);
  StoreResult<std::vector<int64_t>> ArrInsert(const std::string& key, std::string_view path,
                                              int64_t index, std::span<const std::string> values,
                                              Names indexes);
  StoreResult<std::vector<std::optional<std::string>>> ArrPop(const std::string& key,
                                                              std::string_view path, int64_t index,
                                                              Names indexes);
  StoreResult<std::vector<int64_t>> ArrTrim(const std::string& key, std::string_view path,
                                            int64_t start, int64_t stop, Names indexes);

 private:
  enum class NumOp { kAdd, kMul };
  StoreResult<NumResult> num(const std::string& key, std::string_view path, std::string_view number,
                             NumOp op, Names indexes);
  StoreResult<std::vector<int64_t>> arrInsertOrAppend(const std::string& key, std::string_view path,
                                                      std::optional<int64_t> index,
                                                      std::span<const std::string> values,
                                                      Names indexes);

  RedisDB& db_;
};

}  // namespace kv::store
