/*
 * Answers two questions about a query, which documents rank best and how many match, by walking
 * the searcher's segments and leaving out deleted documents.
 */
#include "kv/search/engine/fts/collector.h"

namespace fts {

std::vector<ScoredAddress> TopDocs(const Searcher& searcher, const Query& query, size_t n) {
  TopNBuffer<ScoredAddress, decltype(&ScoreBetter)> top(n, &ScoreBetter);
  ForEachMatch(searcher, query, [&](uint32_t s, const SegmentReader&, uint32_t doc, float score) {
    top.Offer(ScoredAddress{score, DocAddress{s, doc}});
  });
  return std::move(top).Finish();
}

uint64_t CountDocs(const Searcher& searcher, const Query& query) {
  SearchStats stats(searcher);
  DocScores ds;
  uint64_t n = 0;
  for (const auto& seg : searcher.segments()) {
    // A segment's fast count is added as it stands, so it must already exclude deleted documents;
    // without one, the matches are evaluated and checked singly.
    if (auto c = query.FastCount(*seg)) {
      n += *c;
      continue;
    }
    ds = {};
    query.Evaluate(stats, *seg, ds);
    for (uint32_t doc : ds.docs) n += seg->IsDeleted(doc) ? 0 : 1;
  }
  return n;
}

}  // namespace fts
