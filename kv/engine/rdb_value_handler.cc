#include "kv/engine/rdb_value_handler.h"

#include "kv/store/list_store.h"
#include "kv/store/string_store.h"

namespace kv::engine {

namespace {
base::Status Unsupported() { return base::Error(std::string(kUnsupportedKind)); }

base::Status ToStatus(const store::OpStatus& s) {
  if (s.ok()) return base::Ok();
  return s.error();
}
}  // namespace

RdbValueHandler::RdbValueHandler(store::RedisDB& db, clients::Context& ctx,
                                 std::string stream_index)
    : db_(db),
      ctx_(ctx),
      stream_pel_limit_(db.config()->StreamPELSize),
      stream_cache_cap_(db.config()->StreamCacheCap),
      max_entry_size_(db.config()->MaxEntrySize),
      stream_index_(std::move(stream_index)) {}

base::Status RdbValueHandler::HandleString(const std::string& key, std::string value) {
  store::StringStore s(db_);
  return ToStatus(s.Set(key, std::move(value), {}).status);
}

std::function<base::Status(std::string)> RdbValueHandler::ListEntryHandler(const std::string& key) {
  return [this, key](std::string element) -> base::Status {
    store::ListStore l(db_);
    std::string one[1] = {std::move(element)};
    return ToStatus(l.Push(key, one).status);
  };
}

void RdbValueHandler::notifyIfAny(const std::string& key, int64_t count) {
  if (count > 0) ctx_.Blocking.NotifyKey(key);
}

base::Status RdbValueHandler::HandleListEnding(const std::string& key, int64_t count) {
  notifyIfAny(key, count);
  return base::Ok();
}

std::function<base::Status(std::string)> RdbValueHandler::SetEntryHandler(const std::string&) {
  return [](std::string) { return Unsupported(); };
}

std::function<base::Status(std::string, double)> RdbValueHandler::ZsetEntryHandler(
    const std::string&) {
  return [](std::string, double) { return Unsupported(); };
}

base::Status RdbValueHandler::HandleZsetEnding(const std::string& key, int64_t count) {
  notifyIfAny(key, count);
  return base::Ok();
}

std::function<base::Status(std::string, std::string)> RdbValueHandler::HashEntryHandler(
    const std::string&) {
  return [](std::string, std::string) { return Unsupported(); };
}

std::function<base::Status(std::string, std::string, int64_t)>
RdbValueHandler::HashWithExpEntryHandler(const std::string&) {
  return [](std::string, std::string, int64_t) { return Unsupported(); };
}

base::Status RdbValueHandler::HandleModule(const std::string&, std::string,
                                           const std::string& marker) {
  if (marker != "json") return base::Ok();
  return Unsupported();
}

base::Status RdbValueHandler::HandleStreamEnding(const std::string& key, int64_t count) {
  notifyIfAny(key, count);
  return base::Ok();
}

base::Status RdbValueHandler::HandleArrayEnding(const std::string&, int64_t, uint64_t) {
  error_ = base::Error(std::string(kUnsupportedKind));
  return base::Ok();
}

}  // namespace kv::engine
