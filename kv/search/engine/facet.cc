/*
 * Counts the documents a query matches under a facet path and returns them as a tree of buckets.
 * The tree is built one level at a time: each pass collects the children of all paths in the
 * current level, and the buckets that survive sorting and cutting form the next level. Results go
 * into a flat map from path to children, which is nested only at the end.
 */
#include "kv/search/engine/facet.h"

#include <algorithm>
#include <unordered_map>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fts/facet_collector.h"

namespace search {

// The minimum is applied before the cut, so the returned sum covers only buckets lost to size.
// Counts 5, 3 and 1 with a minimum of 2 and size 1 keep the 5 and return 3.
uint64_t SortAndTruncateFacetBuckets(std::vector<FacetBucket>& buckets, uint64_t min_doc_count,
                                     uint64_t size, bool order_by_path, bool descending) {
  std::erase_if(buckets, [&](const FacetBucket& b) { return b.doc_count < min_doc_count; });
  std::stable_sort(buckets.begin(), buckets.end(), [&](const FacetBucket& a, const FacetBucket& b) {
    if (order_by_path) {
      if (a.path != b.path) return descending ? a.path > b.path : a.path < b.path;
      return a.doc_count > b.doc_count;
    }
    if (a.doc_count != b.doc_count) {
      return descending ? a.doc_count > b.doc_count : a.doc_count < b.doc_count;
    }
    return a.path < b.path;
  });
  uint64_t other = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i >= size) other += buckets[i].doc_count;
  }
  if (buckets.size() > size) buckets.resize(static_cast<size_t>(size));
  return other;
}

namespace {

struct ChildrenResult {
  std::vector<FacetBucket> buckets;
  uint64_t sum_other_doc_count = 0;
};
using ChildrenMap = std::unordered_map<std::string, ChildrenResult>;

// No value means the path was not expanded, because the depth was reached; an empty list means it
// was expanded and had no children left.
std::optional<std::vector<FacetBucketNode>> Nest(const ChildrenMap& map, const std::string& text) {
  auto it = map.find(text);
  if (it == map.end()) return std::nullopt;
  std::vector<FacetBucketNode> out;
  for (const FacetBucket& b : it->second.buckets) {
    FacetBucketNode node;
    node.path = b.path;
    node.children = Nest(map, b.path);
    node.doc_count = b.doc_count;
    auto own = map.find(b.path);
    node.sum_other_doc_count = own == map.end() ? 0 : own->second.sum_other_doc_count;
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

FacetAggregationResult ExecuteFacetAggregation(const fts::Searcher& searcher,
                                               const fts::Query& query,
                                               const FacetAggregation& request) {
  ChildrenMap children;
  std::vector<std::string> level = {request.path};
  uint32_t field = 0;
  // The schema comes from the first segment. Without segments the field name is not checked and
  // there is nothing to count.
  if (!searcher.segments().empty()) {
    auto f = searcher.segments()[0]->core().schema().Find(request.field);
    if (!f) {
      throw SearchError(SearchError::Kind::kLibrary,
                        "The field does not exist: '" + request.field + "'");
    }
    field = *f;
  }
  uint64_t counted = 0;
  while (!level.empty()) {
    fts::FacetCollector collector(field);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& text : level) {
      std::string encoded;
      try {
        encoded = fts::ParseFacetPath(text);
      } catch (const fts::FtsError&) {
        throw SearchError(SearchError::Kind::kMessage,
                          "Failed to parse the facet string: '" + text + "'.");
      }
      collector.AddFacet(encoded);
      pairs.emplace_back(text, std::move(encoded));
    }
    collector.Collect(searcher, query);
    std::vector<std::string> next;
    for (const auto& [text, encoded] : pairs) {
      std::vector<FacetBucket> buckets;
      for (const auto& [child, count] : collector.Children(encoded)) {
        buckets.push_back({fts::FacetPathText(child), count});
      }
      ChildrenResult r;
      r.sum_other_doc_count = SortAndTruncateFacetBuckets(
          buckets, request.min_doc_count, request.size, request.order_by_path, request.descending);
      // Only kept buckets are expanded, so paths that were cut cost no further pass.
      for (const FacetBucket& b : buckets) next.push_back(b.path);
      r.buckets = std::move(buckets);
      children[text] = std::move(r);
    }
    level = std::move(next);
    // Depth 1 stops after the direct children. Depth 0 never equals the count, so the loop runs
    // until no children are left.
    if (++counted == request.depth) break;
  }
  FacetAggregationResult result;
  result.path = request.path;
  result.children = Nest(children, request.path);
  auto root = children.find(request.path);
  result.sum_other_doc_count = root == children.end() ? 0 : root->second.sum_other_doc_count;
  return result;
}

}  // namespace search
