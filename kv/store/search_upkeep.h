// SearchStore: the search index subsystem's side of one keyspace database (RedisDB holds one
// as a member). It is the single door through which every writer of a covered key keeps the
// covering indexes' documents in step, and it holds what the database's indexes share (the
// aggregation limits, the index write counter, where fills read stored keys). Defining,
// dropping, rebuilding and searching indexes are in search_store.h; the catalogue is
// index_store.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/disk/database.h"
#include "kv/search/engine/search_engine.h"
#include "kv/store/index_store.h"

namespace kv::store {

class PersistenceView;
class RedisDB;

// Document upkeep: every write, deletion, rename, expiry and eviction of a covered key keeps
// the covering indexes' documents in step. Changes are queued on each index's queue (see
// search_queue.h); none is applied here. Callers hold the key's lock (and the covering index
// keys' locks, which the executors take with it).
class SearchStore {
 public:
  SearchStore() = default;
  SearchStore(const SearchStore&) = delete;
  SearchStore& operator=(const SearchStore&) = delete;
  void Bind(RedisDB* db) { db_ = db; }
  // Builds and queues the key's documents for its hash, string and JSON indexes (by the kind
  // of the key's current value; stream indexes are fed entry by entry).
  base::Status AddDocuments(std::string_view key, const KeyIndexes& indexes);
  // The same for a key that may already have documents: one update (delete by key, then add)
  // per index, or a delete where the value yields no document any more.
  base::Status UpdateDocuments(std::string_view key, const KeyIndexes& indexes);
  // Queues the deletes for the key's current kind, or empties its stream index.
  base::Status DeleteDocuments(std::string_view key, const KeyIndexes& indexes);
  base::Status DeleteDocument(std::string_view index, std::string_view key);
  // Queues the document of one new stream entry for the stream's index.
  base::Status AddStreamEntry(std::string_view index, const std::string& id,
                              const std::vector<std::string>& fields);
  // Empties an index (its stream key went); a failure is logged.
  void ClearIndex(std::string_view index);
  // Refuses a write while the index holds more documents than the configured limit.
  base::Status CheckMaxDocumentCount(std::string_view index);
  // The aggregation limits shared by every index of the database, made on first use: the
  // smaller of the largest entry size and a third of the memory threshold, at least 50 MiB.
  base::Result<::AggregationLimitsGuard*> AggregationLimits();
  // Frees the shared limits (the whole database left memory); indexes keep their shares.
  void resetAggregationLimits();
  ~SearchStore() { resetAggregationLimits(); }
  // Where index fills read the stored keys; unset: the resident keys are walked.
  using DiskViewSource = std::function<std::unique_ptr<disk::DatabaseView>()>;
  void SetDiskViewSource(DiskViewSource fn) { disk_view_source_ = std::move(fn); }
  std::unique_ptr<disk::DatabaseView> DiskView() const {
    return disk_view_source_ ? disk_view_source_() : nullptr;
  }
  uint64_t IndexWrites() const { return index_writes_.load(std::memory_order_relaxed); }
  void SetIndexWrites(uint64_t v) { index_writes_.store(v, std::memory_order_relaxed); }
  void AddIndexWrites(uint64_t n) { index_writes_.fetch_add(n, std::memory_order_relaxed); }
  // A key leaves memory with values kept behind its entry (RedisDB::queueBehind), under its
  // lock, its updates numbered: every scan of the disk store running now notes it, since the
  // store's view it reads may have been taken before those updates got there. (The count is
  // read by a read-modify-write, which reads its latest value; see DropWatch.)
  void NoteDropped(std::string_view key) {
    if (drop_watches_.fetch_add(0, std::memory_order_acq_rel) > 0) noteDropped(key);
  }
  class DropWatch;

 private:
  base::Status queueDocuments(std::string_view key, const KeyIndexes& indexes, bool update);
  void noteDropped(std::string_view key);

  RedisDB* db_ = nullptr;
  std::atomic<uint64_t> index_writes_{0};
  DiskViewSource disk_view_source_;
  std::atomic<::AggregationLimitsGuard*> guard_{nullptr};
  std::atomic<int> drop_watches_{0};
  base::Mutex drop_watch_mu_;
  std::vector<DropWatch*> drop_watch_list_ ZV_GUARDED_BY(drop_watch_mu_);
};

}  // namespace kv::store
