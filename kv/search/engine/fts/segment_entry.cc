/*
 * Turns queued delete terms into sets of deleted document numbers and rewrites segments without
 * those documents. ApplyDeletes is the shared step and works in memory only: AdvanceDeletes stores
 * its result as a delete file, while MergeSegments uses it to choose which documents to copy.
 * Progress through the delete queue is kept in the entry's own cursor, so a delete consumed once
 * is not looked up again for that entry.
 */
#include "kv/search/engine/fts/segment_entry.h"

#include <algorithm>
#include <queue>

#include "kv/search/engine/fts/error.h"

namespace fts {

// Looks up each queued term in the segment's postings and marks the documents found. The loaded
// core stays in the entry, so a later call or a merge need not open it again. Without doc_stamps a
// delete hits every document holding its term.
bool ApplyDeletes(const Index& index, SegmentEntry& entry, uint64_t target,
                  const std::vector<uint64_t>* doc_stamps) {
  if (!entry.cursor.HasPendingBelow(target)) return false;
  if (!entry.core) entry.core = index.OpenCore(entry.meta);
  const std::shared_ptr<const SegmentCore>& core = entry.core;
  std::shared_ptr<const DeleteBitSet> base = entry.deletes;
  if (!base) base = LoadDeletes(index.directory(), entry.meta);
  // Works on a copy because the set is shared and const: whoever else holds the old pointer keeps
  // seeing the old deletions.
  auto next = base ? std::make_shared<DeleteBitSet>(*base)
                   : std::make_shared<DeleteBitSet>(entry.meta.max_doc());
  bool changed = false;
  entry.cursor.ConsumeUpTo(target, [&](const DeleteOp& op) {
    auto info = core->FindTerm(op.term_key);
    if (!info) return;
    PostingDecoder dec = core->Postings(op.term_key, *info);
    Posting p;
    while (dec.Next(p)) {
      // A document stamped at or above the delete was added after it and stays. A delete stamped
      // 10 removes a document stamped 9 but not one stamped 10.
      if (doc_stamps && (*doc_stamps)[p.doc] >= op.stamp) continue;
      if (next->Insert(p.doc)) changed = true;
    }
  });
  if (changed) {
    entry.deletes = std::move(next);
    entry.dirty = true;
  } else if (!entry.deletes) {
    // Nothing new was deleted, but the set read from the directory is kept to spare the next call
    // the read. It is still null if the segment has no stored deletions.
    entry.deletes = std::move(base);
  }
  return changed;
}

void AdvanceDeletes(const Index& index, SegmentEntry& entry, uint64_t target) {
  ApplyDeletes(index, entry, target);
  // Tests dirty and not the result of ApplyDeletes, since an earlier call may have marked
  // documents that were never stored.
  if (!entry.dirty || !entry.deletes) return;
  SegmentMeta next = index.WithDeletes(entry.meta, entry.deletes->count(), target);
  const std::string path = *next.DeleteFileName();
  // The name carries the commit's stamp, above that of every deletions file a stored commit
  // names, so a file already there was left by a commit whose metadata was never stored (a
  // crash or a failure came first). A writer opened afterwards starts again from the stored
  // stamp and numbers the same changes alike, so the same commit names the same file: the
  // leftover is replaced rather than failing every such commit.
  if (index.directory().Exists(path)) index.directory().Delete(path);
  std::unique_ptr<FileWriter> w = index.directory().OpenWrite(path);
  w->Write(entry.deletes->ToBytes());
  w->Terminate();
  // The metadata changes only once the file is complete. If writing throws, the entry still has
  // its old metadata and stays dirty, so a later call writes the file again.
  entry.meta = std::move(next);
  entry.dirty = false;
}

// Takes the entries by value, so the cursors and deletions advanced here are those of copies and
// the caller's entries stay as they were.
std::optional<SegmentEntry> MergeSegments(const Index& index, std::vector<SegmentEntry> entries,
                                          uint64_t target) {
  const Schema& schema = index.schema();
  std::vector<std::shared_ptr<const SegmentCore>> cores;
  std::vector<std::vector<int64_t>> remap;
  uint32_t max_doc = 0;
  for (SegmentEntry& e : entries) {
    ApplyDeletes(index, e, target);
    // ApplyDeletes returns early when nothing is pending and then loads nothing, so deletions
    // already stored must be fetched here or the merge would bring those documents back.
    if (!e.deletes) e.deletes = LoadDeletes(index.directory(), e.meta);
    cores.push_back(e.core ? e.core : index.OpenCore(e.meta));
    // Maps old document numbers to new ones, with -1 for dropped documents. Three documents with
    // number 1 deleted give 0, -1, 1, and the next segment's first survivor becomes 2.
    std::vector<int64_t> map(e.meta.max_doc(), -1);
    for (uint32_t d = 0; d < e.meta.max_doc(); ++d) {
      if (!e.deletes || !e.deletes->Contains(d)) map[d] = max_doc++;
    }
    remap.push_back(std::move(map));
  }
  if (max_doc == 0) return std::nullopt;

  // Terms: a k-way merge of the sorted dictionaries.
  std::vector<std::pair<std::string_view, PostingBuf>> terms;
  using Head = std::pair<std::string_view, size_t>;  // key, segment
  // The comparison is reversed because priority_queue puts the largest element on top: this way
  // the smallest key comes first, and for equal keys the lowest segment. As new numbers rise with
  // the segment, each merged posting list receives its documents in ascending order.
  auto cmp = [](const Head& a, const Head& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(cmp)> heap(cmp);
  std::vector<size_t> next(cores.size(), 0);
  for (size_t s = 0; s < cores.size(); ++s) {
    if (cores[s]->num_terms() > 0) heap.emplace(cores[s]->TermKeyAt(0), s);
  }
  Posting p;
  while (!heap.empty()) {
    const std::string_view key = heap.top().first;
    PostingBuf buf;
    buf.record = schema.field(TermField(key)).record;
    while (!heap.empty() && heap.top().first == key) {
      const size_t s = heap.top().second;
      heap.pop();
      const size_t i = next[s]++;
      PostingDecoder dec = cores[s]->Postings(key, cores[s]->TermInfoAt(i));
      while (dec.Next(p)) {
        const int64_t nd = remap[s][p.doc];
        if (nd < 0) continue;
        buf.Add(static_cast<uint32_t>(nd), p.tf, p.positions.data());
      }
      if (next[s] < cores[s]->num_terms()) heap.emplace(cores[s]->TermKeyAt(next[s]), s);
    }
    // A term whose documents were all dropped gets no dictionary entry.
    if (buf.doc_freq > 0) terms.emplace_back(key, std::move(buf));
  }

  SegmentContent content;
  content.max_doc = max_doc;
  // Stores pointers into `terms`, so this waits until the vector has stopped growing; a
  // reallocation would move the buffers.
  for (const auto& [key, buf] : terms) content.terms.emplace_back(key, &buf);
  content.norms.resize(schema.size());
  content.fast.resize(schema.size());
  for (size_t f = 0; f < schema.size(); ++f) {
    const FieldEntry& fe = schema.field(static_cast<uint32_t>(f));
    content.fast[f].text = fe.type == FieldType::kText || fe.type == FieldType::kFacet;
  }
  // Visits segments and documents in the same order as the numbering above, so the values appended
  // to each column line up with the new document numbers.
  for (size_t s = 0; s < cores.size(); ++s) {
    const SegmentCore& core = *cores[s];
    for (uint32_t d = 0; d < core.max_doc(); ++d) {
      if (remap[s][d] < 0) continue;
      for (size_t f = 0; f < schema.size(); ++f) {
        const auto field = static_cast<uint32_t>(f);
        const FieldEntry& fe = schema.field(field);
        if (fe.indexed && fe.fieldnorms) content.norms[f].push_back(core.Norm(field, d));
        if (fe.fast) {
          FastColumnData& col = content.fast[f];
          if (col.text) {
            for (std::string& t : core.FastTexts(field, d)) col.texts.push_back(std::move(t));
            col.offsets.push_back(static_cast<uint32_t>(col.texts.size()));
          } else {
            for (uint64_t v : core.FastValues(field, d)) col.nums.push_back(v);
            col.offsets.push_back(static_cast<uint32_t>(col.nums.size()));
          }
        }
      }
      const auto stored = core.StoredDocument(d);
      std::vector<std::pair<uint32_t, const Value*>> refs;
      for (const auto& [field, v] : stored) refs.emplace_back(field, &v);
      AppendStoredRecord(content.store_data, refs);
      content.store_offsets.push_back(static_cast<uint32_t>(content.store_data.size()));
    }
  }
  SegmentMeta meta = index.WithMaxDoc(index.NewSegmentMeta(), max_doc);
  WriteSegmentFiles(index.directory(), schema, meta, index.settings(), content);
  SegmentEntry merged;
  merged.meta = std::move(meta);
  // ApplyDeletes has already moved this cursor past the deletes below `target`, so the merged
  // segment does not apply them again.
  merged.cursor = entries.front().cursor;
  return merged;
}

}  // namespace fts
