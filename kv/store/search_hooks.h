// The keyspace's view of the search and vector index subsystems: the index catalogue
// (IndexStore), the document hooks (SearchStore) and the vector facade (VectorStore).
//
// Until the search and vector subsystems are built into this server these hold no indexes:
// every key is covered by no index, catalogue restores find nothing, and document hooks have
// nothing to update. They are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace kv::store {

class PersistenceView;

// The search indexes that cover one key: hash indexes first (up to hashEnd), then string
// indexes (up to strEnd), then JSON indexes; `stream` names the index bound to a stream key.
struct KeyIndexes {
  std::vector<std::string> names;
  int32_t hashEnd = 0;
  int32_t strEnd = 0;
  std::string stream;
  bool empty() const { return names.empty() && stream.empty(); }
};

class IndexStore {
 public:
  KeyIndexes IndexesOf(std::string_view) const { return {}; }
  base::Status RestoreIndexes(PersistenceView&) {
    base::MutexLock lock(mu_);
    return base::Ok();
  }
  void ResetIndexes() { base::MutexLock lock(mu_); }
  bool HasIndex(std::string_view) const { return false; }
  void DeleteIndex(std::string_view) { base::MutexLock lock(mu_); }
  int64_t IndexCount() const { return 0; }

 private:
  // Serialises catalogue changes; the catalogue holds nothing yet, so it guards no data.
  mutable base::Mutex mu_;
};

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
