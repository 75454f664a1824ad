/*
 * Counts live documents across a searcher's segments, and on reload swaps in a new immutable
 * searcher while holders of the previous one keep using it.
 */
#include "kv/search/engine/fts/reader.h"

namespace fts {

uint64_t Searcher::NumDocs() const {
  uint64_t n = 0;
  for (const auto& s : segments_) n += s->num_docs();
  return n;
}

uint64_t Searcher::DocFreq(std::string_view term_key) const {
  uint64_t n = 0;
  for (const auto& s : segments_) {
    auto info = s->core().FindTerm(term_key);
    if (!info) continue;
    // Without deletions the dictionary's count is exact. Otherwise the postings are walked, as
    // they still list deleted documents: five postings with two deleted give 3.
    if (!s->deletes()) {
      n += info->doc_freq;
      continue;
    }
    PostingDecoder dec = s->core().Postings(term_key, *info);
    Posting p;
    while (dec.Next(p)) {
      if (!s->IsDeleted(p.doc)) ++n;
    }
  }
  return n;
}

IndexReader::IndexReader(Index index) : index_(std::move(index)) { Reload(); }

void IndexReader::Reload() {
  // Held until return, so reading the metadata and opening its segments happen under one lock. A
  // throw on the way leaves the previous searcher in place.
  std::unique_ptr<DirectoryLock> lock = index_.directory().AcquireLock(MetaLockSpec());
  IndexMeta meta = index_.LoadMetas();
  std::shared_ptr<const Searcher> old = searcher();
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  for (const SegmentMeta& m : meta.segments) {
    std::shared_ptr<const SegmentReader> reuse;
    if (old) {
      for (const auto& s : old->segments()) {
        if (s->meta().id() == m.id() && s->meta().delete_opstamp() == m.delete_opstamp()) {
          reuse = s;
        }
      }
    }
    segments.push_back(reuse ? reuse : index_.OpenSegmentReader(m));
  }
  auto next = std::make_shared<const Searcher>(std::move(segments));
  std::lock_guard g(mu_);
  searcher_ = std::move(next);
}

std::shared_ptr<const Searcher> IndexReader::searcher() const {
  std::lock_guard g(mu_);
  return searcher_;
}

}  // namespace fts
