// A finished segment as a writer keeps it: its metadata, how far it has consumed the delete
// queue, and the deleted documents not yet stored. Plus the operations on entries: applying
// queued deletes, advancing them into a stored delete file, and merging entries into one
// segment. Used on the writer's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kv/search/engine/fts/delete_queue.h"
#include "kv/search/engine/fts/index.h"

namespace fts {

struct SegmentEntry {
  SegmentMeta meta;
  DeleteCursor cursor;
  // Deleted documents, when known in memory; `dirty` when they are more than the stored ones.
  std::shared_ptr<const DeleteBitSet> deletes;
  bool dirty = false;
  // The segment's loaded content, kept once deletes needed it.
  std::shared_ptr<const SegmentCore> core;
};

// Applies the queued deletes below `target` to the entry in memory. With doc_stamps, a delete
// removes only documents whose stamp is smaller than its own. Returns whether any document was
// newly deleted.
bool ApplyDeletes(const Index& index, SegmentEntry& entry, uint64_t target,
                  const std::vector<uint64_t>* doc_stamps = nullptr);

// Applies the deletes below `target` and, when the entry gained deletes, stores them in a new
// delete file named after `target` and updates the entry's metadata.
void AdvanceDeletes(const Index& index, SegmentEntry& entry, uint64_t target);

// Merges the entries into one new segment, dropping deleted documents (deletes queued below
// `target` included). Nothing when no document survives.
std::optional<SegmentEntry> MergeSegments(const Index& index, std::vector<SegmentEntry> entries,
                                          uint64_t target);

}  // namespace fts
