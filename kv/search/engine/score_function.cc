/*
 * Ranks the matches of a query by numbers stored in fast columns. TopByFieldScore resolves each
 * function's field, then for every match gathers one value per function and hands them to
 * CombinedScore, which runs each through ApplyModifier and folds in the relevance. The functions,
 * field numbers and values run in parallel by index, so all three must keep the same length and
 * order.
 */
#include "kv/search/engine/score_function.h"

#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace search {

// The guards keep logarithms, roots and reciprocals finite at the edge of their domain: modifier 1
// turns 100 into 2 but leaves 0 as 0, where log10 would give minus infinity.
double ApplyModifier(uint8_t modifier, double v) {
  switch (modifier) {
    case 1:
      return v > 0 ? std::log10(v) : v;
    case 2:
      return v > -1 ? std::log10(v + 1) : v;
    case 3:
      return v > -2 ? std::log10(v + 2) : v;
    case 4:
      return v > 0 ? std::log(v) : v;
    case 5:
      return v > -1 ? std::log(v + 1) : v;
    case 6:
      return v > -2 ? std::log(v + 2) : v;
    case 7:
      return v * v;
    case 8:
      return v >= 0 ? std::sqrt(v) : v;
    case 9:
      return v != 0 ? 1 / v : v;
    default:
      return v;
  }
}

float CombinedScore(const std::vector<FieldScoreFunction>& functions,
                    const std::vector<std::optional<double>>& values, CombineMode combine,
                    ScoreMode mode, float relevance) {
  // Starts at the neutral element, so an empty function list yields 0 for a sum and 1 for a
  // product.
  double acc = combine == CombineMode::kSum ? 0.0 : 1.0;
  for (size_t i = 0; i < functions.size(); ++i) {
    const FieldScoreFunction& f = functions[i];
    // The fallback for a missing value also passes through modifier and factor. With modifier 8,
    // value 9 and factor 2 the contribution is 3 * 2 = 6.
    const double v = ApplyModifier(f.modifier, values[i].value_or(f.missing)) * f.factor;
    acc = combine == CombineMode::kSum ? acc + v : acc * v;
  }
  const auto s = static_cast<float>(acc);
  switch (mode) {
    case ScoreMode::kReplace:
      return s;
    case ScoreMode::kMultiply:
      return s * relevance;
    case ScoreMode::kSum:
      break;
  }
  return s + relevance;
}

namespace {

// Columns hold raw 64-bit words, and kind decides how the bits are read: a word of all ones is -1
// as kI64 but about 1.8e19 as kU64.
std::optional<double> FirstValue(const fts::SegmentCore& core, uint32_t field, ColumnKind kind,
                                 uint32_t doc) {
  const std::vector<uint64_t> vals = core.FastValues(field, doc);
  if (vals.empty()) return std::nullopt;
  switch (kind) {
    case ColumnKind::kU64:
      return static_cast<double>(vals[0]);
    case ColumnKind::kI64:
      return static_cast<double>(static_cast<int64_t>(vals[0]));
    case ColumnKind::kF64:
      break;
  }
  return std::bit_cast<double>(vals[0]);
}

}  // namespace

std::vector<fts::ScoredAddress> TopByFieldScore(const fts::Searcher& searcher,
                                                const fts::Query& query,
                                                const std::vector<FieldScoreFunction>& functions,
                                                CombineMode combine, ScoreMode mode, size_t n) {
  std::vector<uint32_t> fields;
  for (const auto& f : functions) {
    auto num = searcher.segments().empty() ? std::nullopt
                                           : searcher.segments()[0]->core().schema().Find(f.field);
    // An unresolved name still takes a slot, which keeps fields aligned with functions.
    fields.push_back(num.value_or(UINT32_MAX));
  }
  fts::TopNBuffer<fts::ScoredAddress, decltype(&fts::ScoreBetter)> top(n, &fts::ScoreBetter);
  // One buffer serves all matches; every slot is overwritten before CombinedScore reads it.
  std::vector<std::optional<double>> values(functions.size());
  fts::ForEachMatch(searcher, query,
                    [&](uint32_t s, const fts::SegmentReader& seg, uint32_t doc, float r) {
                      for (size_t i = 0; i < functions.size(); ++i) {
                        if (!seg.core().HasFast(fields[i])) {
                          throw std::logic_error("failed to create segment score function");
                        }
                        values[i] = FirstValue(seg.core(), fields[i], functions[i].kind, doc);
                      }
                      top.Offer({CombinedScore(functions, values, combine, mode, r), {s, doc}});
                    });
  return std::move(top).Finish();
}

}  // namespace search
