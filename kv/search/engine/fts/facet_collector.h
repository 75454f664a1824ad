// The facet collector: for a set of facet paths (none an ancestor of another), counts the live
// matching documents under each direct child of each path, a document once per child. Reads
// the field's fast column of encoded paths. Plain values owned by one search.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kv/search/engine/fts/collector.h"

namespace fts {

class FacetCollector {
 public:
  explicit FacetCollector(uint32_t field) : field_(field) {}
  // An encoded path (segments separated by 0 bytes; the root is empty).
  void AddFacet(std::string encoded) { paths_.push_back(std::move(encoded)); }
  void Collect(const Searcher& searcher, const Query& query);
  // The children of an added path with their counts, children ascending; zero counts absent.
  const std::map<std::string, uint64_t>& Children(const std::string& encoded) const;

 private:
  uint32_t field_;
  std::vector<std::string> paths_;
  std::map<std::string, std::map<std::string, uint64_t>> counts_;
};

}  // namespace fts
