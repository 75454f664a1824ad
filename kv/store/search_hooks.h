// The keyspace's view of the search and vector index subsystems: the index catalogue
// (IndexStore, index_store.h), the document hooks (SearchStore) and the vector facade
// (VectorStore).
//
// The document hooks keep no documents yet: every update succeeds and changes nothing. They
// are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/shared/sync/thread_annotations.h"
#include "kv/store/index_store.h"

namespace kv::store {

class PersistenceView;

class SearchStore {
 public:
  base::Status AddDocuments(std::string_view, const KeyIndexes&) { return base::Ok(); }
  base::Status DeleteDocuments(std::string_view, const KeyIndexes&) { return base::Ok(); }
  base::Status DeleteDocument(std::string_view, std::string_view) { return base::Ok(); }
  void ClearIndex(std::string_view) {}
  base::Status CheckMaxDocumentCount(std::string_view) { return base::Ok(); }
  void resetAggregationLimits() {}
  uint64_t IndexWrites() const { return index_writes_.load(std::memory_order_relaxed); }
  void SetIndexWrites(uint64_t v) { index_writes_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> index_writes_{0};
};

class VectorStore {};

}  // namespace kv::store
