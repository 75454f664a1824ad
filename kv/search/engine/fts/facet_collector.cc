/*
 * Tallies, over the matching documents of a search, how many fall under each direct child of every
 * added path. Add the paths, call Collect, then read Children by the same encoded path.
 */
#include "kv/search/engine/fts/facet_collector.h"

#include <set>

namespace fts {

void FacetCollector::Collect(const Searcher& searcher, const Query& query) {
  for (const auto& p : paths_) counts_[p];
  std::set<std::pair<size_t, std::string>> seen;  // (path index, child) of one document
  ForEachMatch(searcher, query, [&](uint32_t, const SegmentReader& seg, uint32_t doc, float) {
    seen.clear();
    for (const std::string& value : seg.core().FastTexts(field_, doc)) {
      for (size_t i = 0; i < paths_.size(); ++i) {
        const std::string& p = paths_[i];
        size_t from;
        if (p.empty()) {
          if (value.empty()) continue;
          from = 0;
        } else {
          if (value.size() <= p.size() || value.compare(0, p.size(), p) != 0 ||
              value[p.size()] != '\0') {
            continue;
          }
          from = p.size() + 1;
        }
        // For path "a" and value "a\0b\0c", from is 2 and end is 3, so the child is the whole
        // prefix "a\0b"; a value ending there gives itself.
        const size_t end = value.find('\0', from);
        std::string child = value.substr(0, end == std::string::npos ? value.size() : end);
        if (seen.emplace(i, child).second) ++counts_[p][child];
      }
    }
  });
}

const std::map<std::string, uint64_t>& FacetCollector::Children(const std::string& encoded) const {
  static const std::map<std::string, uint64_t> kNone;
  auto it = counts_.find(encoded);
  return it == counts_.end() ? kNone : it->second;
}

}  // namespace fts
