// The keyspace storage of one search index. An index named K keeps its metadata as fields of
// the key K ("AA"+path: a file's size; "AB": reload signal; "AC"/"AD": committed and last
// enqueued disk-queue sequence; "AE": the schema) and its file pages and disk-queue items as
// fields of the hidden storage key SearchStorageKey(K) (page fields 'D', queue items 'C').
// SearchStorage is the page store of the index's directory: pages go to disk through the
// write-behind persistence and come back through the persistence view; they never stay in the
// keyspace's memory. All integers here are big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/search/document.h"
#include "kv/search/schema.h"
#include "kv/shared/directory/directory.h"
#include "kv/store/persistence.h"

namespace kv::store {

// The reserved prefix of a search index's storage key.
const std::string& SearchInternalPrefix();
std::string SearchStorageKey(std::string_view index);
// 'D', u16 path length, path, u32 page.
std::string SearchPageField(std::string_view path, uint32_t page);
// 'C', u64 sequence.
std::string SearchQueueField(uint64_t seq);
// The sequence of a SearchQueueField.
uint64_t SearchQueueFieldSeq(std::string_view field);
std::string BigEndian64(uint64_t v);
// The first 8 bytes read big-endian (a shorter value reads as the bytes it has).
uint64_t ReadBigEndian64(std::string_view v);

std::string ToSearchSchemaValue(const search::Schema& schema, search::Language lang);
base::Result<std::pair<search::Schema, search::Language>> FromSearchSchemaValue(std::string_view v);

enum class QueueOp : uint8_t { kAdd = 0, kDelete = 1, kUpdate = 2 };
// One disk-queue item: u32 key length, key, operation, and for add and update the document's
// serialized form.
std::string ToSearchDiskQueueValue(std::string_view key, QueueOp op, const search::Document* doc);
struct DiskQueueItem {
  std::string key;
  QueueOp op = QueueOp::kAdd;
  std::optional<search::Document> doc;
};
base::Result<DiskQueueItem> FromSearchDiskQueueValue(std::string_view v);

class SearchStorage : public shared::directory::Storage {
 public:
  // main_value gives the serialized main value written before each page (the index value's
  // common header).
  SearchStorage(std::string index, std::function<std::string()> main_value, PersistentStorage* ps,
                PersistenceView* pv)
      : index_(std::move(index)),
        storage_key_(SearchStorageKey(index_)),
        main_value_(std::move(main_value)),
        ps_(ps),
        pv_(pv) {}

  void Delete(const std::string& path, uint32_t pages) override;
  void Flush(uint64_t seq) override;
  uint64_t LastPersistedSeq() override { return ps_->WriteSequence(); }
  shared::directory::Bytes Read(const std::string& path, uint32_t page) override;
  uint64_t Write(const std::string& path, uint64_t size, uint32_t page,
                 shared::directory::Bytes data) override;
  void WhenSequenced(std::function<void(uint64_t)> fn) override;

 private:
  std::string index_;
  std::string storage_key_;
  std::function<std::string()> main_value_;
  PersistentStorage* ps_;
  PersistenceView* pv_;
};

}  // namespace kv::store
