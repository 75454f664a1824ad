// RestoreReceiver writes a decoded RDB value into the keyspace for RESTORE, through the typed
// stores of the value kinds this server has: strings (stored whole) and lists (items appended
// at the tail in batches). Kinds the server cannot take are refused up front (Accepts), before
// RESTORE changes anything. A list with at least one item wakes the clients blocked on its key.
//
// One receiver serves one RESTORE on the connection's thread, under the key's write lock.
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

class RestoreReceiver final : public rdb::ValueHandler {
 public:
  RestoreReceiver(store::RedisDB& db, clients::Context& ctx) : db_(db), ctx_(ctx) {}

  // None when the receiver takes values of this RDB type; else the not-supported error.
  static base::Status Accepts(uint8_t type);

  base::Status HandleString(std::string_view key, std::string_view value) override;
  ElementFn ListEntryHandler(std::string_view key) override;
  void HandleListEnding(std::string_view key, uint64_t count) override;
  // Stores what is still buffered; the error a store refused with, if any.
  base::Status Finish();

 private:
  base::Status flushList();

  store::RedisDB& db_;
  clients::Context& ctx_;
  std::string list_key_;
  std::vector<std::string> pending_;
  base::Status error_;
};

}  // namespace kv::engine
