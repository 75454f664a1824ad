#include "kv/engine/restore_receiver.h"

#include "kv/errors/errors.h"
#include "kv/rdb/format.h"
#include "kv/store/list_store.h"
#include "kv/store/string_store.h"

namespace kv::engine {

namespace {
// Items appended per store call: large enough to amortise the call, small enough to bound the
// memory a long list holds twice while it is restored.
constexpr size_t kListBatch = 1024;
}  // namespace

base::Status RestoreReceiver::Accepts(uint8_t type) {
  switch (type) {
    case rdb::kTypeString:
    case rdb::kTypeList:
    case rdb::kTypeListZiplist:
    case rdb::kTypeListQuicklist:
    case rdb::kTypeListQuicklist2:
      return base::Ok();
    case rdb::kTypeArray:
      return errors::RDBTypeNotSupported("array");
    case rdb::kTypeModule2:
      return errors::RDBTypeNotSupported("json");
    default:
      return rdb::UnknownObjectType(type);
  }
}

base::Status RestoreReceiver::HandleString(std::string_view key, std::string_view value) {
  store::StringStore strings(db_);
  auto r = strings.Set(std::string(key), std::string(value), {});
  if (!r.ok()) return r.status.error();
  return base::Ok();
}

rdb::ValueHandler::ElementFn RestoreReceiver::ListEntryHandler(std::string_view key) {
  list_key_ = std::string(key);
  return [this](std::string_view item) -> base::Status {
    pending_.emplace_back(item);
    if (pending_.size() >= kListBatch) return flushList();
    return base::Ok();
  };
}

base::Status RestoreReceiver::flushList() {
  if (pending_.empty()) return base::Ok();
  store::ListStore lists(db_);
  auto r = lists.Push(list_key_, pending_);
  pending_.clear();
  if (!r.ok()) return r.status.error();
  return base::Ok();
}

void RestoreReceiver::HandleListEnding(std::string_view key, uint64_t count) {
  error_ = flushList();
  if (error_.ok() && count > 0) ctx_.Blocking.NotifyKey(std::string(key));
}

base::Status RestoreReceiver::Finish() {
  if (!error_.ok()) return error_;
  return flushList();
}

}  // namespace kv::engine
