// SameThreadSegmentManager: the committed and uncommitted segment registers of a writer. Used on
// the writer's thread only; not synchronised.
#pragma once

#include <string>
#include <vector>

#include "kv/search/engine/fts/segment_entry.h"

namespace search {

inline constexpr const char* kMergeNotAllSame =
    "Merge operation sent for segments that are not all uncommitted or committed.";
inline constexpr const char* kMergedNotFound =
    "The segments that were merged could not be found in the SegmentManager. This is not "
    "necessarily a bug, and can happen after a rollback for instance.";

class SameThreadSegmentManager {
 public:
  static SameThreadSegmentManager FromSegments(const std::vector<fts::SegmentMeta>& metas,
                                               const fts::DeleteCursor& cursor);

  void AddSegment(fts::SegmentEntry entry) { uncommitted_.push_back(std::move(entry)); }
  // The uncommitted entries, then the committed ones.
  std::vector<fts::SegmentEntry> SegmentEntries() const;
  // The committed metadata, then the uncommitted.
  std::pair<std::vector<fts::SegmentMeta>, std::vector<fts::SegmentMeta>> GetMergeableSegments()
      const;
  // Drops committed segments without a live document, then lists the committed metadata.
  std::vector<fts::SegmentMeta> CommittedSegmentMetas();
  void Commit(std::vector<fts::SegmentEntry> entries);
  std::vector<fts::SegmentEntry> StartMerge(const std::vector<std::string>& ids) const;
  // True when the merged segments were committed ones.
  bool EndMerge(const std::vector<std::string>& ids, std::optional<fts::SegmentEntry> merged);

  // Points every entry's delete cursor at `cursor` (used once every queued delete is applied).
  void ResetDeleteCursors(const fts::DeleteCursor& cursor);

  size_t num_committed() const { return committed_.size(); }
  size_t num_uncommitted() const { return uncommitted_.size(); }

 private:
  static bool AllIn(const std::vector<fts::SegmentEntry>& reg, const std::vector<std::string>& ids);
  std::vector<fts::SegmentEntry> committed_;
  std::vector<fts::SegmentEntry> uncommitted_;
};

}  // namespace search
