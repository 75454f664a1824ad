/*
 * Keeps a writer's segments in a committed and an uncommitted register and rewrites them as
 * commits and merges finish. New segments enter the uncommitted register; a commit installs the
 * entry list it is given as the committed register and empties the other. A merge takes two calls:
 * StartMerge copies the source entries out, and EndMerge swaps them for the result. The ids of one
 * merge must all lie in one register.
 */
#include "kv/search/engine/segment_manager.h"

#include <algorithm>

#include "kv/search/engine/fts/error.h"

namespace search {

SameThreadSegmentManager SameThreadSegmentManager::FromSegments(
    const std::vector<fts::SegmentMeta>& metas, const fts::DeleteCursor& cursor) {
  SameThreadSegmentManager m;
  for (const fts::SegmentMeta& meta : metas) {
    fts::SegmentEntry e;
    e.meta = meta;
    e.cursor = cursor;
    m.committed_.push_back(std::move(e));
  }
  return m;
}

std::vector<fts::SegmentEntry> SameThreadSegmentManager::SegmentEntries() const {
  std::vector<fts::SegmentEntry> out = uncommitted_;
  out.insert(out.end(), committed_.begin(), committed_.end());
  return out;
}

std::pair<std::vector<fts::SegmentMeta>, std::vector<fts::SegmentMeta>>
SameThreadSegmentManager::GetMergeableSegments() const {
  std::pair<std::vector<fts::SegmentMeta>, std::vector<fts::SegmentMeta>> out;
  for (const auto& e : committed_) out.first.push_back(e.meta);
  for (const auto& e : uncommitted_) out.second.push_back(e.meta);
  return out;
}

std::vector<fts::SegmentMeta> SameThreadSegmentManager::CommittedSegmentMetas() {
  // The erase changes the register itself, so later merges and counts no longer see these
  // segments. With max_doc 5, a segment with 5 deletions goes and one with 4 stays.
  std::erase_if(committed_, [](const fts::SegmentEntry& e) {
    return e.meta.max_doc() == 0 || e.meta.num_deleted() == e.meta.max_doc();
  });
  std::vector<fts::SegmentMeta> out;
  for (const auto& e : committed_) out.push_back(e.meta);
  return out;
}

void SameThreadSegmentManager::Commit(std::vector<fts::SegmentEntry> entries) {
  // Replaces the register rather than adding to it, so `entries` must already include the old
  // committed segments that are to survive, as the union from SegmentEntries does.
  committed_ = std::move(entries);
  uncommitted_.clear();
}

void SameThreadSegmentManager::ResetDeleteCursors(const fts::DeleteCursor& cursor) {
  for (auto* reg : {&committed_, &uncommitted_}) {
    for (fts::SegmentEntry& e : *reg) e.cursor = cursor;
  }
}

bool SameThreadSegmentManager::AllIn(const std::vector<fts::SegmentEntry>& reg,
                                     const std::vector<std::string>& ids) {
  // An empty id list is in every register, so both merge calls then pick the uncommitted one.
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(reg.begin(), reg.end(),
                       [&](const fts::SegmentEntry& e) { return e.meta.id() == id; });
  });
}

std::vector<fts::SegmentEntry> SameThreadSegmentManager::StartMerge(
    const std::vector<std::string>& ids) const {
  const std::vector<fts::SegmentEntry>* reg = nullptr;
  if (AllIn(uncommitted_, ids)) {
    reg = &uncommitted_;
  } else if (AllIn(committed_, ids)) {
    reg = &committed_;
  } else {
    throw fts::InvalidArgument(kMergeNotAllSame);
  }
  std::vector<fts::SegmentEntry> out;
  // The result follows the order of `ids`, not that of the register.
  for (const std::string& id : ids) {
    for (const auto& e : *reg) {
      if (e.meta.id() == id) out.push_back(e);
    }
  }
  return out;
}

bool SameThreadSegmentManager::EndMerge(const std::vector<std::string>& ids,
                                        std::optional<fts::SegmentEntry> merged) {
  std::vector<fts::SegmentEntry>* reg = nullptr;
  bool committed = false;
  // The register is looked up afresh, so sources that a commit has moved since StartMerge are
  // found where they now are. If an id is gone, the throw comes before anything is erased.
  if (AllIn(uncommitted_, ids)) {
    reg = &uncommitted_;
  } else if (AllIn(committed_, ids)) {
    reg = &committed_;
    committed = true;
  } else {
    throw fts::InvalidArgument(kMergedNotFound);
  }
  std::erase_if(*reg, [&](const fts::SegmentEntry& e) {
    return std::find(ids.begin(), ids.end(), e.meta.id()) != ids.end();
  });
  // Without a merged entry the sources are just removed.
  if (merged) reg->push_back(std::move(*merged));
  return committed;
}

}  // namespace search
