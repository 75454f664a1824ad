// Facet hierarchy aggregation: counts of matching documents under each child path of a root,
// level by level, each level sorted, truncated and expanded in turn. One query execution per
// level over the same searcher. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/search/engine/fts/query.h"

namespace search {

struct FacetAggregation {
  std::string field;
  std::string path;
  uint64_t depth = 1;
  uint64_t size = 10;
  uint64_t min_doc_count = 1;
  bool order_by_path = false;
  bool descending = true;
};

struct FacetBucket {
  std::string path;
  uint64_t doc_count = 0;
};

struct FacetBucketNode {
  std::string path;
  std::optional<std::vector<FacetBucketNode>> children;
  uint64_t doc_count = 0;
  uint64_t sum_other_doc_count = 0;
};

struct FacetAggregationResult {
  std::string path;
  std::optional<std::vector<FacetBucketNode>> children;
  uint64_t sum_other_doc_count = 0;
};

// Filters buckets below min_doc_count, sorts them and keeps the first `size`; returns the sum
// of the counts cut by the size.
uint64_t SortAndTruncateFacetBuckets(std::vector<FacetBucket>& buckets, uint64_t min_doc_count,
                                     uint64_t size, bool order_by_path, bool descending);

// Throws SearchError.
FacetAggregationResult ExecuteFacetAggregation(const fts::Searcher& searcher,
                                               const fts::Query& query,
                                               const FacetAggregation& request);

}  // namespace search
