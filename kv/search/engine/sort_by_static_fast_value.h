// Ordering hits by their first value in one fast field (unsigned, signed, float, bool or date):
// order-preserving unsigned sort keys within a segment, 64-bit floats across segments, and
// documents without a value after all others in both orders. Plain values owned by one search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/search/engine/fts/collector.h"

namespace search {

// One value type's mapping onto order-preserving sort keys.
class TypedColumnLoader {
 public:
  virtual ~TypedColumnLoader() = default;
  // Checks that the segment has the field's column; throws FtsError otherwise.
  virtual void load_column(const fts::SegmentCore& core, uint32_t field) const;
  virtual uint64_t SortKey(uint64_t stored_bits) const = 0;
  virtual double KeyToF64(uint64_t key) const = 0;
};

// The loader of a field type, or null for a type that cannot be sorted on.
const TypedColumnLoader* LoaderFor(fts::FieldType type);

struct SortedHit {
  std::optional<double> value;
  fts::DocAddress address;
};

// The best `n` documents by the field's first value, best first. Throws FtsError (schema
// error) when the field is not fast.
std::vector<SortedHit> TopByField(const fts::Searcher& searcher, const fts::Query& query,
                                  const fts::Schema& schema, uint32_t field, bool descending,
                                  size_t n);

}  // namespace search
