// The keyspace's view of the search index subsystem: the index catalogue (IndexStore,
// index_store.h) and the document hooks (SearchStore). The vector façade lives in
// vector_store.h.
//
// Documents are kept for hash indexes; string, JSON and stream documents are not indexed yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "kv/store/index_store.h"

namespace kv::store {

class PersistenceView;
class RedisDB;

// Document upkeep: hash writes, deletions and renames keep the covering indexes' documents in
// step. Changes go straight to the index writer and are committed when the index is next read.
class SearchStore {
 public:
  void Bind(RedisDB* db) { db_ = db; }
  base::Status AddDocuments(std::string_view key, const KeyIndexes& indexes);
  base::Status DeleteDocuments(std::string_view key, const KeyIndexes& indexes);
  base::Status DeleteDocument(std::string_view index, std::string_view key);
  void ClearIndex(std::string_view) {}
  base::Status CheckMaxDocumentCount(std::string_view) { return base::Ok(); }
  void resetAggregationLimits() {}
  uint64_t IndexWrites() const { return index_writes_.load(std::memory_order_relaxed); }
  void SetIndexWrites(uint64_t v) { index_writes_.store(v, std::memory_order_relaxed); }

 private:
  RedisDB* db_ = nullptr;
  std::atomic<uint64_t> index_writes_{0};
};

}  // namespace kv::store
