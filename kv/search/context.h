// Context is the host's handle on one open search index: the native index context and the
// paged directory that keeps the index files in the key-value store. It is shared by the index
// value that owns it and by every sync, reindex and search running on it; a reference count
// decides when it is released. Operations may be called from several threads while the caller
// holds a reference (the engine serialises writer calls itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "kv/search/binding.h"
#include "kv/search/document.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/schema.h"
#include "kv/shared/directory/directory.h"

namespace kv::search {

inline constexpr uint64_t kDefaultWriterMemoryBudget = 15'000'000;

struct IndexOptions {
  std::map<std::string, FieldOptions> Fields;
  const shared::directory::DirectoryBuilder* DirectoryBuilder = nullptr;
  std::shared_ptr<shared::bytecache::PageCache> PageCache;
  ::AggregationLimitsGuard* AggregationLimitsGuard = nullptr;
  Language Lang = 0;
  uint64_t WriterMemoryBudget = 0;
};

class Context {
 public:
  // A new, empty index; the schema is handed over whatever the outcome.
  static base::Result<std::shared_ptr<Context>> New(std::shared_ptr<shared::directory::Storage> st,
                                                    const IndexOptions& opts, CSchema schema);
  // The index whose files the options' builder lists.
  static base::Result<std::shared_ptr<Context>> Open(std::shared_ptr<shared::directory::Storage> st,
                                                     const IndexOptions& opts);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  void ForEachFile(const std::function<void(const std::string&, uint64_t)>& fn) const {
    directory_->ForEachFile(fn);
  }
  void SetFileMetadata(const std::string& path, uint64_t size, uint64_t seq) {
    directory_->SetFileMetadata(path, size, seq);
  }
  void DeleteFileMetadata(const std::string& path) { directory_->DeleteFileMetadata(path); }

  // The document is handed over whatever the outcome.
  base::Status AddDocument(Document& d);
  base::Status TryAddDocument(Document& d);
  base::Status UpdateDocument(Document& d);
  base::Status DeleteDocument(std::string_view key);
  base::Status InitWriter();
  base::Status InitReplacingWriter();
  base::Status ResetWriter();
  base::Status Commit(uint64_t seq);
  base::Status Rollback();
  base::Status Reload();
  base::Status GarbageCollect();
  base::Result<uint64_t> NumOfDocuments();
  base::Result<uint64_t> CommittedSequence();
  // The number of documents matching a query (the JSON query language, or the full-text
  // library's own syntax when library_syntax).
  base::Result<uint64_t> Count(std::string_view query, bool library_syntax);

  void Ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Gives back one reference; the last releases the native index and the directory.
  base::Status Unref();
  int64_t MemoryUsage(bool count_writer) const;

  ::Context* native() const { return handle_; }
  uint64_t writer_memory_budget() const { return writer_memory_budget_; }
  uint64_t directory_handle() const { return directory_handle_; }
  const std::shared_ptr<shared::directory::Directory>& directory() const { return directory_; }

 private:
  Context(::Context* h, std::shared_ptr<shared::directory::Directory> d, uint64_t dh,
          uint64_t budget)
      : handle_(h),
        directory_(std::move(d)),
        directory_handle_(dh),
        writer_memory_budget_(budget) {}
  static base::Result<std::shared_ptr<Context>> Make(std::shared_ptr<shared::directory::Storage> st,
                                                     const IndexOptions& opts, CSchema* schema);

  std::atomic<::Context*> handle_{nullptr};
  std::shared_ptr<shared::directory::Directory> directory_;
  uint64_t directory_handle_ = 0;
  std::atomic<int32_t> ref_count_{1};
  uint64_t writer_memory_budget_ = 0;
  // The native writer's bytes as the last writer call left them (noteWriter, after each one).
  std::atomic<uint64_t> writer_memory_{0};
  void noteWriter();
};

}  // namespace kv::search
