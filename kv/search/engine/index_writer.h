// SameThreadIndexWriter: the index's single writer. It builds the current segment in memory,
// finishes it when its memory passes the budget less the margin, applies deletes by operation
// stamp, commits with the host's sequence and merges, all on the calling thread. It holds the
// index-writer lock for its whole life. Not synchronised: the index context serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kv/search/engine/fts/delete_queue.h"
#include "kv/search/engine/fts/directory.h"
#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/segment_writer.h"
#include "kv/search/engine/segment_updater.h"

namespace search {

inline constexpr uint64_t kWriterMargin = 1'048'576;

inline constexpr const char* kWriterLockMessage =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `SameThreadIndexWriterOptions` working on this `Directory`, in this process or in "
    "a different process.";
inline constexpr const char* kReplacingWriterLockMessage =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `SameThreadIndexWriter` working on this `Directory`, in this process or in a "
    "different process.";

class SameThreadIndexWriter {
 public:
  // Takes the index-writer lock (without waiting) and creates the writer.
  static std::unique_ptr<SameThreadIndexWriter> Open(const fts::Index& index, uint64_t budget,
                                                     bool replacing);
  // Creates a writer with a lock already taken; the guard is released on failure.
  static std::unique_ptr<SameThreadIndexWriter> CreateIndexWriter(
      const fts::Index& index, uint64_t budget, uint64_t margin,
      std::unique_ptr<fts::DirectoryLock> guard, bool replacing);
  SameThreadIndexWriter(const SameThreadIndexWriter&) = delete;
  SameThreadIndexWriter& operator=(const SameThreadIndexWriter&) = delete;

  uint64_t AddDocument(const fts::Document& doc);
  uint64_t DeleteTerm(uint32_t field, std::string_view value);
  void FinishSegment();
  uint64_t Commit(uint64_t sequence);
  void GarbageCollect();
  std::unique_ptr<fts::DirectoryLock> TakeGuard() { return std::move(guard_); }

  uint64_t memory_budget() const { return budget_; }
  // The bytes the writer holds now: the segment it builds, the deletes it keeps until the next
  // commit and its own records. Far below the budget until the segment is nearly full.
  uint64_t MemoryUsage() const;
  // The memory use past which the current segment is finished.
  uint64_t FinishThreshold() const;
  const SameThreadSegmentUpdater& updater() const { return *updater_; }
  size_t delete_queue_size() const { return delete_queue_.size(); }
  uint64_t current_segment_docs() const { return segment_writer_->max_doc(); }

 private:
  SameThreadIndexWriter() = default;

  fts::Index index_;
  std::unique_ptr<SameThreadSegmentUpdater> updater_;
  std::unique_ptr<fts::SegmentWriter> segment_writer_;
  Stamper stamper_;
  fts::DeleteQueue delete_queue_;
  fts::DeleteCursor delete_cursor_;
  std::unique_ptr<fts::DirectoryLock> guard_;
  uint64_t budget_ = 0;
  uint64_t margin_ = kWriterMargin;
  // Set when a finished segment's documents were lost; commits fail with it until the writer
  // is rolled back or dropped, so the host never takes the loss for a durable commit.
  std::optional<fts::FtsError> lost_;
};

}  // namespace search
