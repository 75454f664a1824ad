#include "kv/engine/rdb_value_handler.h"

#include <chrono>
#include <span>

#include "kv/errors/errors.h"
#include "kv/rdb/array.h"
#include "kv/rdb/format.h"
#include "kv/rdb/module.h"
#include "kv/rdb/stream.h"
#include "kv/store/array_store.h"
#include "kv/store/hash_store.h"
#include "kv/store/json_store.h"
#include "kv/store/list_store.h"
#include "kv/store/set_store.h"
#include "kv/store/stream_id.h"
#include "kv/store/stream_store.h"
#include "kv/store/string_store.h"
#include "kv/store/zset_store.h"

namespace kv::engine {

namespace {

// Elements stored per store call: large enough to amortise the call, small enough to bound the
// memory a large value holds twice while it is restored.
constexpr size_t kBatch = 1024;

// A consumer's pending list longer than the store's limit (the text of the payload checks).
constexpr std::string_view kPELTooLarge = "max stream pel size is exceeded. current: ";

base::Status statusOf(const store::OpStatus& s) {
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

base::Status RdbValueHandler::Accepts(uint8_t type) {
  switch (type) {
    case rdb::kTypeArray:
    case rdb::kTypeModule2:
    case rdb::kTypeString:
    case rdb::kTypeList:
    case rdb::kTypeListZiplist:
    case rdb::kTypeListQuicklist:
    case rdb::kTypeListQuicklist2:
    case rdb::kTypeSet:
    case rdb::kTypeSetIntset:
    case rdb::kTypeSetListpack:
    case rdb::kTypeZset:
    case rdb::kTypeZset2:
    case rdb::kTypeZsetZiplist:
    case rdb::kTypeZsetListpack:
    case rdb::kTypeHash:
    case rdb::kTypeHashZipmap:
    case rdb::kTypeHashZiplist:
    case rdb::kTypeHashListpack:
    case rdb::kTypeHashMetadata:
    case rdb::kTypeHashListpackEx:
    case rdb::kTypeStreamListpacks:
    case rdb::kTypeStreamListpacks2:
    case rdb::kTypeStreamListpacks3:
      return base::Ok();
    default:
      return rdb::UnknownObjectType(type);
  }
}

// ---- batches ----

base::Status RdbValueHandler::add(Batch kind, std::string_view a, std::string_view b) {
  batch_ = kind;
  pending_.emplace_back(a);
  if (kind == Batch::kHash) pending_.emplace_back(b);
  if (pending_.size() >= kBatch) return flush();
  return base::Ok();
}

base::Status RdbValueHandler::flush() {
  if (batch_ == Batch::kArray && !pending_array_.empty()) {
    store::OpStatus st = store::ArrayStore(db_).MSet(key_, pending_array_).status;
    pending_array_.clear();
    return statusOf(st);
  }
  if (pending_.empty()) return base::Ok();
  store::OpStatus st;
  switch (batch_) {
    case Batch::kList:
      st = store::ListStore(db_).Push(key_, pending_).status;
      break;
    case Batch::kSet:
      st = store::SetStore(db_).Add(key_, pending_).status;
      break;
    case Batch::kHash:
      st = store::HashStore(db_).MSet(key_, pending_, {}).status;
      break;
    case Batch::kNone:
    case Batch::kArray:
      break;
  }
  pending_.clear();
  return statusOf(st);
}

base::Status RdbValueHandler::Finish() {
  if (!error_.ok()) return error_;
  return flush();
}

void RdbValueHandler::notifyIfAny(std::string_view key, uint64_t count) {
  if (count > 0) ctx_.Blocking.NotifyKey(std::string(key));
}

// ---- kinds ----

base::Status RdbValueHandler::HandleString(std::string_view key, std::string_view value) {
  return statusOf(store::StringStore(db_).Set(std::string(key), std::string(value), {}).status);
}

base::Status RdbValueHandler::HandleModule(std::string_view key, std::string_view value,
                                           std::string_view marker) {
  if (marker != rdb::kJsonMarker) return errors::RDBTypeNotSupported("module");
  return statusOf(store::JsonStore(db_).Set(std::string(key), "$", value, false, false, {}).status);
}

rdb::ValueHandler::ArrayFn RdbValueHandler::ArrayEntryHandler(std::string_view key) {
  key_ = std::string(key);
  batch_ = Batch::kArray;
  return [this](uint64_t index, std::string_view value) {
    pending_array_.emplace_back(index, std::string(value));
    if (pending_array_.size() >= kBatch) return flush();
    return base::Ok();
  };
}

void RdbValueHandler::HandleArrayEnding(std::string_view key, uint64_t, uint64_t cursor) {
  error_ = flush();
  // The cursor names the last index inserted; seeking to the index after it restores it.
  if (error_.ok() && cursor != rdb::kNoArrayCursor) {
    error_ = statusOf(store::ArrayStore(db_).Seek(std::string(key), cursor + 1).status);
  }
}

rdb::ValueHandler::ElementFn RdbValueHandler::ListEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](std::string_view item) { return add(Batch::kList, item); };
}

void RdbValueHandler::HandleListEnding(std::string_view key, uint64_t count) {
  error_ = flush();
  if (error_.ok()) notifyIfAny(key, count);
}

rdb::ValueHandler::ElementFn RdbValueHandler::SetEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](std::string_view member) { return add(Batch::kSet, member); };
}

rdb::ValueHandler::ZsetFn RdbValueHandler::ZsetEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](std::string_view member, double score) -> base::Status {
    return statusOf(store::SortedSetStore(db_).Add(key_, std::string(member), score).status);
  };
}

void RdbValueHandler::HandleZsetEnding(std::string_view key, uint64_t count) {
  notifyIfAny(key, count);
}

rdb::ValueHandler::PairFn RdbValueHandler::HashEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](std::string_view field, std::string_view value) {
    return add(Batch::kHash, field, value);
  };
}

rdb::ValueHandler::HashExpFn RdbValueHandler::HashWithExpEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return
      [this](std::string_view field, std::string_view value, rdb::TimePoint exp) -> base::Status {
        if (exp == rdb::TimePoint()) return add(Batch::kHash, field, value);
        // The batch goes first, so a field named twice ends with its last value and expiry.
        ZV_RETURN_IF_ERROR(flush());
        store::HashStore hashes(db_);
        std::string name(field);
        ZV_RETURN_IF_ERROR(statusOf(hashes.Set(key_, name, std::string(value), false, {}).status));
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(exp.time_since_epoch()).count();
        const std::string one[] = {std::move(name)};
        return statusOf(hashes.Expire(key_, one, ms, 0, false, true, {}).status);
      };
}

rdb::ValueHandler::StreamEntryFn RdbValueHandler::StreamEntryHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](const rdb::StreamEntry& e) -> base::Status {
    auto r =
        store::StreamStore(db_).Add(key_, store::FormatStreamId(e.ID.Millis, e.ID.Seq), e.Value,
                                    stream_cache_cap_, max_entry_size_, stream_index_);
    return statusOf(r.status);
  };
}

rdb::ValueHandler::StreamGroupFn RdbValueHandler::StreamGroupHandler(std::string_view key) {
  key_ = std::string(key);
  return [this](const rdb::StreamConsumerGroup& g) -> base::Status {
    store::StreamStore streams(db_);
    // A stream whose entries were all deleted still has its groups: the first group makes it.
    ZV_RETURN_IF_ERROR(
        statusOf(streams
                     .CreateGroup(key_, g.Name,
                                  store::FormatDiskStreamId(g.LastID.Millis, g.LastID.Seq), true)
                     .status));
    for (const rdb::StreamConsumer& c : g.Consumers) {
      if (stream_pel_limit_ > 0 && c.PendingEntries.size() > stream_pel_limit_) {
        return base::Error(std::string(kPELTooLarge) + std::to_string(c.PendingEntries.size()) +
                           ", limit: " + std::to_string(stream_pel_limit_));
      }
      std::vector<store::PendingEntry> list;
      list.reserve(c.PendingEntries.size());
      for (const rdb::StreamPendingEntry& p : c.PendingEntries) {
        list.push_back(rdb::ToPendingEntry(p));
      }
      ZV_RETURN_IF_ERROR(
          statusOf(streams.SetPendingEntriesList(key_, g.Name, c.Name, std::move(list)).status));
    }
    return base::Ok();
  };
}

void RdbValueHandler::HandleStreamEnding(std::string_view key, uint64_t count) {
  // A stream without entries or groups (the DUMP of one whose entries were all deleted) is
  // still a stream: nothing above created it.
  if (count == 0) {
    key_ = std::string(key);
    error_ = statusOf(store::StreamStore(db_).CreateEmpty(key_).status);
    return;
  }
  notifyIfAny(key, count);
}

}  // namespace kv::engine
