// SearchEntry is a full-text search index as a value of the keyspace (kind "search"): the open
// native index (its Context, which owns the index's paged Directory over SearchStorage), the
// host Schema and Language, and the bounds of the index's disk queue. The index key holds the
// metadata fields ("AA"+path sizes, "AC", "AD", "AE"); the pages live under the hidden storage
// key (search_storage.h).
//
// A loaded value is first filled from its stored fields (setFieldValues, collecting the file
// table in a DirectoryBuilder) and then opened with FinalizeRestore.
//
// Thread safety: as every entry, changed under its key's write lock; the context is internally
// synchronised and its reference count lets searches outlive the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "kv/search/context.h"
#include "kv/search/schema.h"
#include "kv/store/entry.h"
#include "kv/store/search_queue.h"
#include "kv/store/search_storage.h"

namespace kv::store {

// What a search index value needs from its database.
struct SearchEntryEnv {
  PersistentStorage* persistence = nullptr;
  PersistenceView* view = nullptr;
  std::shared_ptr<shared::bytecache::PageCache> page_cache;
  ::AggregationLimitsGuard* guard = nullptr;
  uint64_t writer_memory_budget = 0;
  std::string uid;  // the database's identity
  // Queue timings other than the defaults (tests).
  std::optional<SearchQueue::Options> queue_timings;
};

// Makes the keyspace able to load search index values from disk (once per process).
void RegisterSearchEntryKind();

class SearchEntry : public Entry {
 public:
  // A new, empty index under `key` (writes its "AE" schema field first). Unless
  // skip_initial_sync, its queue holds changes back until the initial fill ends.
  static base::Result<std::shared_ptr<SearchEntry>> New(
      const SearchEntryEnv& env, const std::string& key,
      const std::map<std::string, search::FieldOptions>& fields, search::Language lang,
      bool skip_initial_sync = true);
  // An empty value to be filled by setFieldValues and opened by FinalizeRestore.
  SearchEntry() : builder_(std::make_unique<shared::directory::DirectoryBuilder>()) {}
  ~SearchEntry() override;

  // Opens a loaded value; a value already open is left as it is. Safe to call from several
  // readers at once.
  base::Status FinalizeRestore(const SearchEntryEnv& env, const std::string& key);

  EntryKind Kind() const override { return EntryKind::kSearch; }
  std::string_view Type() const override { return "search"; }
  // Indexes are not copied to other keys.
  std::shared_ptr<Entry> Duplicate() const override { return nullptr; }
  // What the keyspace has charged for the value: it changes only together with the database's
  // total (see setMemoryCost). CalculateMemoryCost is the current figure: fixed parts, the
  // queue's slots, the file table and, while a writer may be open, its budget. Pages are
  // charged to the shared page cache.
  int64_t MemoryCost() const override { return cost_.load(std::memory_order_relaxed); }
  int64_t CalculateMemoryCost() const;
  // Replaces the stored cost (plain, or only if it still is `expected`); the caller charges the
  // difference to the database.
  bool setMemoryCost(int64_t expected, int64_t cost, bool cas) {
    if (!cas) {
      cost_.store(cost, std::memory_order_relaxed);
      return true;
    }
    return cost_.compare_exchange_strong(expected, cost, std::memory_order_relaxed);
  }
  void Free() override;

  void forEachFieldValue(
      const std::function<void(std::string_view, std::string_view)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config&) override;

  // The open index; null before FinalizeRestore.
  search::Context* Value() const { return opened_.load(std::memory_order_acquire); }
  const std::shared_ptr<search::Context>& context() const { return context_; }
  const search::Schema& schema() const { return *schema_; }
  std::shared_ptr<const search::Schema> sharedSchema() const { return schema_; }
  search::Language language() const { return language_; }
  bool ready() const { return ready_; }
  void setReady(bool v) { ready_ = v; }

  // Document changes go through the queue; the queue is null before FinalizeRestore.
  SearchQueue* queue() const { return queue_.get(); }
  const std::shared_ptr<SearchQueue>& sharedQueue() const { return queue_; }
  // The persistence's enqueue sequence when the index joined the catalogue: a fill waits for
  // every write up to it to reach the disk before it reads the disk.
  uint64_t joinedSequence() const { return joined_seq_; }
  void setJoinedSequence(uint64_t s) { joined_seq_ = s; }
  void AddDocument(search::Document doc);
  void UpdateDocument(search::Document doc);
  void DeleteDocument(std::string_view key);
  uint64_t ApproxDocumentCount() const { return queue_ ? queue_->ApproxDocumentCount() : 0; }
  // Resets the queue before the database turns read-only.
  void PrepareForReadonly() {
    if (queue_) queue_->Reset();
  }

  void ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const;
  // Sum of the sizes of the paged files; atomic files are not counted.
  uint64_t IndexSize() const;
  uint64_t diskQueueStart() const { return queue_ ? queue_->diskQueueStart() : disk_queue_start_; }
  uint64_t diskQueueEnd() const { return queue_ ? queue_->diskQueueEnd() : disk_queue_end_; }
  uint64_t PendingUpdates() const {
    const uint64_t s = diskQueueStart(), e = diskQueueEnd();
    return e > s ? e - s : 0;
  }

 private:
  base::Status setMetaField(std::string_view name, std::string_view value, uint64_t seq);
  std::shared_ptr<SearchStorage> makeStorage(const SearchEntryEnv& env, const std::string& key);

  std::unique_ptr<shared::directory::DirectoryBuilder> builder_;  // until opened
  std::shared_ptr<search::Context> context_;
  std::shared_ptr<const search::Schema> schema_;
  search::Language language_ = 0;
  uint64_t disk_queue_start_ = 0;
  uint64_t disk_queue_end_ = 0;
  bool ready_ = false;
  std::atomic<search::Context*> opened_{nullptr};
  std::mutex open_mu_;  // serialises FinalizeRestore
  std::shared_ptr<SearchQueue> queue_;
  uint64_t joined_seq_ = 0;
  // What the keyspace has charged for this value: a fixed estimate until the store refreshes it
  // (the file table, and the writer budget while a writer may be open).
  std::atomic<int64_t> cost_{FixedMemoryCost()};
  static int64_t FixedMemoryCost();
};

}  // namespace kv::store
