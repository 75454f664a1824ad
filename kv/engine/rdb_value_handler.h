// RdbValueHandler is what RESTORE hands the RDB value reader: it rebuilds the decoded value in
// the keyspace through the ordinary operations of each value kind, element by element, so the
// rebuilt key reaches the persistence queue like any other write. One handler serves one
// RESTORE call, on the command's thread under the key's write lock.
//
// Entry handlers return the function the reader calls per element; an error from one ends the
// reading and is RESTORE's answer. Kinds whose stores this server does not have yet answer
// kUnsupportedKind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/clients/context.h"
#include "kv/store/redis_db.h"

namespace kv::engine {

inline constexpr std::string_view kUnsupportedKind =
    "ERR this server cannot restore values of this kind yet";

class RdbValueHandler {
 public:
  RdbValueHandler(store::RedisDB& db, clients::Context& ctx, std::string stream_index = "");

  bool AllowPartialRead() const { return false; }
  base::Status HandleString(const std::string& key, std::string value);

  std::function<base::Status(std::string element)> ListEntryHandler(const std::string& key);
  base::Status HandleListEnding(const std::string& key, int64_t count);

  std::function<base::Status(std::string member)> SetEntryHandler(const std::string& key);
  std::function<base::Status(std::string member, double score)> ZsetEntryHandler(
      const std::string& key);
  base::Status HandleZsetEnding(const std::string& key, int64_t count);
  std::function<base::Status(std::string field, std::string value)> HashEntryHandler(
      const std::string& key);
  // expiry: Unix milliseconds, 0 for none.
  std::function<base::Status(std::string field, std::string value, int64_t expiry_ms)>
  HashWithExpEntryHandler(const std::string& key);
  // Only "json" values are restored; other module markers restore nothing, without an error.
  base::Status HandleModule(const std::string& key, std::string value, const std::string& marker);
  base::Status HandleStreamEnding(const std::string& key, int64_t count);
  base::Status HandleArrayEnding(const std::string& key, int64_t count, uint64_t insert_index);
  base::Status HandleLibrary(const std::string&) { return base::Ok(); }

  // A failure reported by an ending handler, read by RESTORE after the reader returns.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  void notifyIfAny(const std::string& key, int64_t count);

  store::RedisDB& db_;
  clients::Context& ctx_;
  uint64_t stream_pel_limit_;
  int64_t stream_cache_cap_;
  uint64_t max_entry_size_;
  std::string stream_index_;
  std::optional<base::Error> error_;
};

}  // namespace kv::engine
