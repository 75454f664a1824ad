// Field score functions: a document's score computed from its first value in numeric fast
// columns, each value passed through a modifier and multiplied by a factor, the contributions
// combined with each other and with the relevance score. Plain values owned by one search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kv/search/engine/fts/collector.h"

namespace search {

enum class ColumnKind : uint8_t { kU64 = 0, kI64 = 1, kF64 = 2 };
enum class ScoreMode : uint8_t { kSum = 0, kMultiply = 1, kReplace = 2 };
enum class CombineMode : uint8_t { kSum = 0, kMultiply = 1 };

struct FieldScoreFunction {
  std::string field;
  double factor = 1;
  double missing = 0;
  ColumnKind kind = ColumnKind::kU64;
  uint8_t modifier = 0;  // 0 NONE ... 9 RECIPROCAL
};

// The modifier applied to a value (outside a function's domain the value is left unchanged).
double ApplyModifier(uint8_t modifier, double v);

// The final score of a document from its functions' values (a value per function, nullopt
// when the document has none) and its relevance score.
float CombinedScore(const std::vector<FieldScoreFunction>& functions,
                    const std::vector<std::optional<double>>& values, CombineMode combine,
                    ScoreMode mode, float relevance);

// The best `n` documents by final score, best first (equal scores by ascending address).
std::vector<fts::ScoredAddress> TopByFieldScore(const fts::Searcher& searcher,
                                                const fts::Query& query,
                                                const std::vector<FieldScoreFunction>& functions,
                                                CombineMode combine, ScoreMode mode, size_t n);

}  // namespace search
