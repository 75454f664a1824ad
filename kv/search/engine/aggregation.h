// The aggregation request language (a JSON object of named aggregations, each with one "$type"
// key and optional "$aggs"), its parser, and the tagged binary form in which results leave the
// engine. Pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/search/engine/facet.h"
#include "kv/search/engine/fts/aggregation.h"
#include "kv/search/engine/fts/schema.h"

namespace search {

// The request's 26 refusals, in declaration order.
enum class AggParseErrorCase : uint8_t {
  kJson,
  kNotObject,
  kAggregationNotObject,
  kNoTypeKey,
  kMultipleTypeKeys,
  kUnknownTypeKey,
  kTypeValueNotObject,
  kMissingField,
  kFieldNotString,
  kMissingOption,
  kOptionType,
  kInvalidRanges,
  kInvalidPercents,
  kInvalidOrder,
  kInvalidSources,
  kInvalidCompositeSource,
  kInvalidSize,
  kInvalidAfter,
  kInvalidPath,
  kInvalidDepth,
  kUnknownField,
  kFieldTypeNotAllowed,
  kFieldNotFast,
  kFacetAsSub,
  kFacetWithSubs,
  kMetricWithSubs,
};

struct ParsedAggregationRequest {
  fts::AggregationMap aggregations;
  std::vector<std::pair<std::string, FacetAggregation>> facets;  // ascending names
};

// Throws SearchError of kind kAggParse with the message of the first refusal; the case is
// recorded in `failed_case` when given.
ParsedAggregationRequest ParseAggregationRequest(std::string_view text, const fts::Schema& schema,
                                                 AggParseErrorCase* failed_case = nullptr);

// The tagged binary form of library results (null when the request held none) and facet
// results.
std::string SerializeAggregate(
    const fts::AggResults* results,
    const std::vector<std::pair<std::string, FacetAggregationResult>>& facets);

}  // namespace search

struct AggregateResult {
  std::string serialized;
};
