// Bulk writes. BulkIndexer batches "create" and "delete" items into bulk requests
// (POST /<index>/_bulk) up to a flush threshold in bytes; its one worker is the thread that
// adds and closes, so the callbacks run one at a time and the counts are exact after Close.
// Its requests run on a context of their own, not the caller's.
//
// BulkInsert cuts encoded documents into chunks of at most 5 MiB, each under the process-wide
// in-flight limit, and writes them as "create" items: an id that exists already (409) counts
// as written, items refused for load (429, "circuit_breaking_exception",
// "es_rejected_execution_exception") are sent again one at a time after 1 s, every other
// failure ends in "indexed %d documents with %d errors". BulkDelete removes by id with the same
// rules, 404 counting as deleted. Both may be called from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"
#include "service/logging/logger.h"

namespace zolvex::elasticsearch {

inline constexpr int64_t kMaxChunkBytes = 5242880;
inline constexpr int64_t kInsertFlushRoom = 4096;
inline constexpr int64_t kDeleteFlushBytes = 1000000;

struct BulkItemResponse {
  int status = 0;
  std::string error_type;
  std::string error_reason;
};

struct BulkItem {
  std::string action;  // "create" or "delete"
  std::string doc_id;
  std::string body;  // for "create": one JSON document without a newline
  // Called for each item the bulk answer reports as failed (no error), or with an error when
  // the item cannot be put into a request.
  std::function<void(const BulkItem&, const BulkItemResponse&, const std::optional<base::Error>&)>
      on_failure;
};

class BulkIndexer {
 public:
  struct Config {
    const Client* client = nullptr;
    std::string index;
    int64_t flush_bytes = kDeleteFlushBytes;
    // Called for a bulk request that failed as a whole; its items all count as failed.
    std::function<void(const base::Error&)> on_error;
  };

  static base::Result<std::unique_ptr<BulkIndexer>> New(Config config);

  base::Status Add(BulkItem item);
  // Sends what remains. Adding after Close is an error.
  base::Status Close();

  uint64_t NumFailed() const { return failed_; }
  uint64_t NumFlushed() const { return flushed_; }
  uint64_t NumRequests() const { return requests_; }

 private:
  explicit BulkIndexer(Config c) : config_(std::move(c)) {}
  void Flush();

  Config config_;
  std::string buffer_;
  std::vector<BulkItem> pending_;
  bool closed_ = false;
  uint64_t failed_ = 0, flushed_ = 0, requests_ = 0;
};

// One encoded document of a bulk insert.
struct BulkInsertDocument {
  std::string body;
  std::string docId;
};

// Row type R, document type D: Convert gives the document and its id, Marshal its JSON text.
template <typename R, typename D>
struct BulkInsertOptions {
  std::string Index;
  std::function<base::Result<std::pair<D, std::string>>(const R&)> Convert;
  std::function<base::Result<std::string>(const D&)> Marshal;
  std::vector<R> Documents;
};

// The chunking and writing of already encoded documents.
base::Status BulkInsertDocuments(const Context& ctx, const Client& c, const logging::Logger& log,
                                 const std::string& index,
                                 const std::vector<BulkInsertDocument>& docs);

template <typename R, typename D>
base::Status BulkInsert(const Context& ctx, const Client& c, const logging::Logger& log,
                        const BulkInsertOptions<R, D>& o) {
  if (o.Documents.empty()) return base::Ok();
  std::vector<BulkInsertDocument> docs;
  docs.reserve(o.Documents.size());
  for (const auto& row : o.Documents) {
    auto conv = o.Convert(row);
    if (!conv.ok()) {
      log.Error().Err(conv.error()).Msg("failed to convert item for bulk insert");
      continue;
    }
    auto body = o.Marshal(conv->first);
    if (!body.ok()) {
      log.Error().Err(body.error()).Msg("failed to marshal converted item");
      continue;
    }
    docs.push_back({std::move(*body), std::move(conv->second)});
  }
  return BulkInsertDocuments(ctx, c, log, o.Index, docs);
}

struct BulkDeleteOptions {
  std::string Index;
  std::vector<std::string> DocumentIDs;
};

base::Status BulkDelete(const Context& ctx, const Client& c, const BulkDeleteOptions& o,
                        const logging::Logger& log);

// Inserts one document after another with refresh "false"; the first error ends the walk. A
// document whose id exists already counts as written.
base::Status InsertOneByOne(const Context& ctx, const Client& c, const std::string& index,
                            const std::vector<BulkInsertDocument>& docs);

// The pause before items refused for load are sent again one at a time (1 s).
std::chrono::milliseconds BulkRetryPause();
// Test hook: replaces the pause.
void SetBulkRetryPauseForTest(std::chrono::milliseconds pause);

}  // namespace zolvex::elasticsearch
