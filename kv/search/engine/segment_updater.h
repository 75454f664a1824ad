// SameThreadSegmentUpdater: commits a writer's segments, saves the index metadata with the
// commit anchor, merges segments by the log merge policy and collects unreferenced files, all
// on the calling thread. Used on the writer's thread only; not synchronised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv/search/engine/fts/delete_queue.h"
#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/merge_policy.h"
#include "kv/search/engine/segment_manager.h"

namespace search {

using Stamper = std::shared_ptr<std::atomic<uint64_t>>;
inline uint64_t TakeStamp(const Stamper& s) { return s->fetch_add(1); }

// The commit anchor: the host's sequence of the last change a commit holds.
struct CommitAnchor {
  uint64_t committed_seq = 0;
};
// `{"committed_seq":S}`.
std::string WriteCommitAnchor(const CommitAnchor& anchor);
// 0 without a payload; an invalid payload is an invalid-argument error.
uint64_t ReadCommitAnchor(const fts::IndexMeta& meta);
// Reads a payload; throws fts::FtsError (invalid argument) when it is not an anchor.
CommitAnchor ParseCommitAnchor(std::string_view payload);

class SameThreadSegmentUpdater {
 public:
  // Loads the stored metadata; `empty` starts with an empty committed register.
  SameThreadSegmentUpdater(fts::Index index, Stamper stamper, const fts::DeleteCursor& cursor,
                           bool empty);

  void AddSegment(fts::SegmentEntry entry);
  uint64_t Commit(uint64_t stamp, uint64_t sequence);
  void SaveMetas(uint64_t stamp, uint64_t sequence);
  void RunMerges();
  fts::GarbageCollectionResult GarbageCollect();

  void ResetDeleteCursors(const fts::DeleteCursor& cursor) { manager_.ResetDeleteCursors(cursor); }

  uint64_t committed_seq() const { return committed_seq_; }
  const fts::IndexMeta& active_metadata() const { return active_; }
  const SameThreadSegmentManager& segment_manager() const { return manager_; }

 private:
  fts::IndexMeta active_;
  fts::Index index_;
  SameThreadSegmentManager manager_;
  fts::LogMergePolicy merge_policy_;
  Stamper stamper_;
  uint64_t committed_seq_ = 0;
};

}  // namespace search
