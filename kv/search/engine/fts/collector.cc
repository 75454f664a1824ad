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
  uint64_t n = 0;
  ForEachMatch(searcher, query, [&](uint32_t, const SegmentReader&, uint32_t, float) { ++n; });
  return n;
}

}  // namespace fts
