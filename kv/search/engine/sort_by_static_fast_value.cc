/*
 * Finds the best documents of a query by one fast field in two stages. Within a segment, a loader
 * chosen by field type turns stored bits into unsigned keys whose integer order is the value
 * order, and a bounded buffer keeps the best n. The survivors' keys are then turned back into
 * doubles and compete in a second buffer across segments. Both stages put missing values last and
 * break ties by position.
 */
#include "kv/search/engine/sort_by_static_fast_value.h"

#include <bit>

#include "kv/search/engine/fts/error.h"

namespace search {
namespace {

constexpr uint64_t kTop = uint64_t{1} << 63;

class U64Loader : public TypedColumnLoader {
 public:
  uint64_t SortKey(uint64_t v) const override { return v; }
  double KeyToF64(uint64_t k) const override { return static_cast<double>(k); }
};
class I64Loader : public TypedColumnLoader {
 public:
  // Flipping the sign bit moves negatives below positives: -1 becomes 0x7FFFFFFFFFFFFFFF, 0
  // becomes 0x8000000000000000 and 1 follows it.
  uint64_t SortKey(uint64_t v) const override { return v ^ kTop; }
  double KeyToF64(uint64_t k) const override {
    return static_cast<double>(static_cast<int64_t>(k ^ kTop));
  }
};
class F64Loader : public TypedColumnLoader {
 public:
  // Negative doubles grow in bits as they fall in value, so all their bits are inverted; others
  // just get the top bit. -2.0 gives 0x3FFFFFFFFFFFFFFF, -1.0 gives 0x400FFFFFFFFFFFFF and 1.0
  // gives 0xBFF0000000000000, in ascending order.
  uint64_t SortKey(uint64_t v) const override { return (v & kTop) ? ~v : v | kTop; }
  double KeyToF64(uint64_t k) const override {
    // A set top bit marks a value that was not negative, which selects the step to undo.
    return std::bit_cast<double>((k & kTop) ? k & ~kTop : ~k);
  }
};
class BoolLoader : public TypedColumnLoader {
 public:
  uint64_t SortKey(uint64_t v) const override { return v != 0 ? 1 : 0; }
  double KeyToF64(uint64_t k) const override { return k != 0 ? 1.0 : 0.0; }
};

struct KeyedDoc {
  std::optional<uint64_t> key;
  uint32_t doc;
};

}  // namespace

void TypedColumnLoader::load_column(const fts::SegmentCore& core, uint32_t field) const {
  // Only a check; no data is loaded or kept.
  if (!core.HasFast(field)) {
    throw fts::FtsError(
        fts::ErrorKind::kSchema,
        "Schema error: 'Field `" + core.schema().field(field).name + "` is not a fast field.'");
  }
}

const TypedColumnLoader* LoaderFor(fts::FieldType type) {
  // The loaders hold no state, so one shared instance of each serves all callers, who must not
  // delete the pointer.
  static const U64Loader u64;
  static const I64Loader i64;  // dates share the signed mapping of their nanoseconds
  static const F64Loader f64;
  static const BoolLoader boolean;
  switch (type) {
    case fts::FieldType::kU64:
      return &u64;
    case fts::FieldType::kI64:
    case fts::FieldType::kDate:
      return &i64;
    case fts::FieldType::kF64:
      return &f64;
    case fts::FieldType::kBool:
      return &boolean;
    default:
      return nullptr;
  }
}

std::vector<SortedHit> TopByField(const fts::Searcher& searcher, const fts::Query& query,
                                  const fts::Schema& schema, uint32_t field, bool descending,
                                  size_t n) {
  const fts::FieldEntry& entry = schema.field(field);
  if (!entry.fast) {
    throw fts::FtsError(fts::ErrorKind::kSchema,
                        "Schema error: 'Field `" + entry.name + "` is not a fast field.'");
  }
  const TypedColumnLoader* loader = LoaderFor(entry.type);
  if (loader == nullptr) throw std::logic_error("sorting on an unsortable type");
  auto key_better = [descending](const KeyedDoc& a, const KeyedDoc& b) {
    // Decided before `descending` is looked at, which keeps documents without a value last in both
    // directions. Ties also go to the lower document id in both.
    if (a.key.has_value() != b.key.has_value()) return a.key.has_value();
    if (a.key && *a.key != *b.key) return descending ? *a.key > *b.key : *a.key < *b.key;
    return a.doc < b.doc;
  };
  auto hit_better = [descending](const SortedHit& a, const SortedHit& b) {
    if (a.value.has_value() != b.value.has_value()) return a.value.has_value();
    if (a.value) {
      if (descending ? *a.value > *b.value : *a.value < *b.value) return true;
      // The reverse test is needed so that only values that do not differ reach the address
      // comparison.
      if (descending ? *b.value > *a.value : *b.value < *a.value) return false;
    }
    return a.address < b.address;
  };
  fts::TopNBuffer<SortedHit, decltype(hit_better)> merged(n, hit_better);
  fts::SearchStats stats(searcher);
  fts::DocScores ds;
  for (size_t s = 0; s < searcher.segments().size(); ++s) {
    const fts::SegmentReader& seg = *searcher.segments()[s];
    loader->load_column(seg.core(), field);
    ds = {};
    query.Evaluate(stats, seg, ds);
    // n per segment is enough: a document among the best n overall is also among the best n of its
    // own segment.
    fts::TopNBuffer<KeyedDoc, decltype(key_better)> top(n, key_better);
    for (uint32_t doc : ds.docs) {
      if (seg.IsDeleted(doc)) continue;
      const std::vector<uint64_t> vals = seg.core().FastValues(field, doc);
      KeyedDoc k{std::nullopt, doc};
      // Only the first value counts, so a document holding 5 and 1 sorts as 5.
      if (!vals.empty()) k.key = loader->SortKey(vals[0]);
      top.Offer(k);
    }
    for (const KeyedDoc& k : std::move(top).Finish()) {
      // The segment's position in the searcher becomes part of the address, since document ids
      // repeat across segments.
      SortedHit h{std::nullopt, {static_cast<uint32_t>(s), k.doc}};
      if (k.key) h.value = loader->KeyToF64(*k.key);
      merged.Offer(h);
    }
  }
  return std::move(merged).Finish();
}

}  // namespace search
