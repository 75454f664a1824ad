// Collectors of the full-text library: they run a query over every segment of a searcher, one
// segment after another on the calling thread, skipping deleted documents. TopNBuffer keeps the
// best N entries of a stream under a strict "better" order: it holds up to 2 N entries, cuts to
// the best N when full, and from the first cut on rejects anything not better than the worst
// entry kept. Plain values owned by one search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kv/search/engine/fts/query.h"

namespace fts {

struct DocAddress {
  uint32_t segment = 0;
  uint32_t doc = 0;
  friend bool operator<(const DocAddress& a, const DocAddress& b) {
    return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
  }
  friend bool operator==(const DocAddress& a, const DocAddress& b) = default;
};

// Better(a, b): a ranks before b; must order equal keys by address so the order is total.
template <typename Entry, typename Better>
class TopNBuffer {
 public:
  TopNBuffer(size_t n, Better better) : n_(n == 0 ? 1 : n), better_(std::move(better)) {}

  void Offer(Entry e) {
    if (threshold_ && !better_(e, *threshold_)) return;
    if (entries_.size() >= 2 * n_) Cut();
    entries_.push_back(std::move(e));
  }

  // The best N entries, best first.
  std::vector<Entry> Finish() && {
    std::stable_sort(entries_.begin(), entries_.end(), better_);
    if (entries_.size() > n_) entries_.resize(n_);
    return std::move(entries_);
  }

 private:
  void Cut() {
    // A stable merge sort stays well-behaved when NaN scores make the order non-transitive.
    std::stable_sort(entries_.begin(), entries_.end(), better_);
    entries_.resize(n_);
    threshold_ = entries_.back();
  }

  size_t n_;
  Better better_;
  std::vector<Entry> entries_;
  std::optional<Entry> threshold_;
};

struct ScoredAddress {
  float score = 0;
  DocAddress address;
};

// Higher score first; equal (or unordered, NaN) scores by ascending address.
inline bool ScoreBetter(const ScoredAddress& a, const ScoredAddress& b) {
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  return a.address < b.address;
}

// Calls visit(segment index, segment, doc, score) for every live matching document.
template <typename F>
void ForEachMatch(const Searcher& searcher, const Query& query, F&& visit) {
  SearchStats stats(searcher);
  DocScores ds;
  for (size_t s = 0; s < searcher.segments().size(); ++s) {
    const SegmentReader& seg = *searcher.segments()[s];
    ds.docs.clear();
    ds.scores.clear();
    query.Evaluate(stats, seg, ds);
    for (size_t i = 0; i < ds.size(); ++i) {
      if (seg.IsDeleted(ds.docs[i])) continue;
      visit(static_cast<uint32_t>(s), seg, ds.docs[i], ds.scores[i]);
    }
  }
}

// The best n documents by relevance, best first.
std::vector<ScoredAddress> TopDocs(const Searcher& searcher, const Query& query, size_t n);
// The number of live matching documents.
uint64_t CountDocs(const Searcher& searcher, const Query& query);

}  // namespace fts
