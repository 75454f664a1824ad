// RdbValueHandler is what RESTORE hands the RDB value reader: it rebuilds the decoded value in
// the keyspace through the ordinary operations of each value kind's typed store, so the
// rebuilt key reaches the persistence queue like any other write. Strings are stored whole;
// list items, set members and hash fields are stored in batches; sorted-set members one by
// one; hash fields with an expiry of their own get it set after the field (an expiry already
// past removes the field at once); stream entries are appended with their ids, then each
// consumer group is created at its last id and each consumer's pending list set. A list,
// sorted set or stream with at least one element wakes the clients blocked on its key.
//
// JSON documents are stored through the JSON store at the root; sparse array indexes in
// batches, then the insert cursor.
//
// One handler serves one RESTORE call, on the command's thread under the key's write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/clients/context.h"
#include "kv/rdb/reader.h"
#include "kv/store/redis_db.h"

namespace kv::engine {

class RdbValueHandler final : public rdb::ValueHandler {
 public:
  // stream_index: the search index bound to the key when it is a stream with one.
  RdbValueHandler(store::RedisDB& db, clients::Context& ctx, std::string stream_index = "");

  // None when values of this RDB type can be restored; else the not-supported error.
  static base::Status Accepts(uint8_t type);

  bool AllowPartialRead() override { return false; }
  base::Status HandleString(std::string_view key, std::string_view value) override;
  ElementFn ListEntryHandler(std::string_view key) override;
  void HandleListEnding(std::string_view key, uint64_t count) override;
  ElementFn SetEntryHandler(std::string_view key) override;
  ZsetFn ZsetEntryHandler(std::string_view key) override;
  void HandleZsetEnding(std::string_view key, uint64_t count) override;
  PairFn HashEntryHandler(std::string_view key) override;
  HashExpFn HashWithExpEntryHandler(std::string_view key) override;
  ArrayFn ArrayEntryHandler(std::string_view key) override;
  void HandleArrayEnding(std::string_view key, uint64_t count, uint64_t cursor) override;
  StreamEntryFn StreamEntryHandler(std::string_view key) override;
  StreamGroupFn StreamGroupHandler(std::string_view key) override;
  void HandleStreamEnding(std::string_view key, uint64_t count) override;
  base::Status HandleLibrary(std::string_view) override { return base::Ok(); }
  // A JSON document, stored through the JSON store at the root.
  base::Status HandleModule(std::string_view key, std::string_view value,
                            std::string_view marker) override;

  // Stores what is still batched; the first error a store refused with, if any. RESTORE calls
  // it once the reader has returned without an error.
  base::Status Finish();

 private:
  enum class Batch { kNone, kList, kSet, kHash, kArray };
  base::Status add(Batch kind, std::string_view a, std::string_view b = {});
  base::Status flush();
  void notifyIfAny(std::string_view key, uint64_t count);

  store::RedisDB& db_;
  clients::Context& ctx_;
  uint64_t stream_pel_limit_;
  int64_t stream_cache_cap_;
  uint64_t max_entry_size_;
  std::string stream_index_;
  std::string key_;
  Batch batch_ = Batch::kNone;
  std::vector<std::string> pending_;  // list items, set members, or field, value pairs
  std::vector<std::pair<uint64_t, std::string>> pending_array_;
  base::Status error_;
};

}  // namespace kv::engine
