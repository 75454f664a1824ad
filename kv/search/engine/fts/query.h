// Queries of the full-text library: a tree of nodes evaluated segment by segment into the
// matching documents (ascending document numbers) with their relevance scores. Scoring is BM25
// (k1 1.2, b 0.75) with statistics over every segment of the searcher; nodes that match by
// dictionary expansion (fuzzy, regular expression, range) give a constant score of 1.
// Query trees are immutable once built and may be evaluated from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/search/engine/fts/reader.h"
#include "kv/search/engine/fts/schema.h"

namespace fts {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
inline constexpr size_t kPhrasePrefixMaxExpansions = 50;

// Statistics of one searcher, cached for the duration of one search.
class SearchStats {
 public:
  explicit SearchStats(const Searcher& searcher);
  const Searcher& searcher() const { return searcher_; }
  // Documents of every segment, deleted ones included.
  uint64_t total_docs() const { return total_docs_; }
  double AverageNorm(uint32_t field) const;
  // Documents holding the term in the dictionaries of every segment.
  uint64_t DocFreq(std::string_view term_key) const;
  // The BM25 inverse document frequency of a term.
  double Idf(std::string_view term_key) const;

 private:
  const Searcher& searcher_;
  uint64_t total_docs_ = 0;
  std::vector<double> avg_norm_;
};

// The matching documents of one segment, ascending, each with its score.
struct DocScores {
  std::vector<uint32_t> docs;
  std::vector<float> scores;
  size_t size() const { return docs.size(); }
  void Add(uint32_t d, float s) {
    docs.push_back(d);
    scores.push_back(s);
  }
};

class Query {
 public:
  virtual ~Query() = default;
  // The matching documents of the segment (deleted ones included) with their scores. Throws
  // FtsError when the node cannot run.
  virtual void Evaluate(const SearchStats& stats, const SegmentReader& seg,
                        DocScores& out) const = 0;
  // The number of live matching documents of the segment when it is known without
  // evaluating the node.
  virtual std::optional<uint64_t> FastCount(const SegmentReader& /*seg*/) const {
    return std::nullopt;
  }
  // Appends the term keys whose occurrences the node matches literally (for snippets).
  virtual void CollectTerms(std::vector<std::string>& /*keys*/) const {}
  // A readable form of the tree, for tests and diagnostics.
  virtual std::string Debug() const = 0;
};

using QueryPtr = std::unique_ptr<Query>;

enum class Occur : uint8_t { kMust, kShould, kMustNot };

QueryPtr AllQuery();
QueryPtr EmptyQuery();
// with_freqs false: the score ignores how often the term occurs in a document.
QueryPtr TermQuery(std::string term_key, bool with_freqs);
// Terms of one field at consecutive positions within `slop` extra positions.
QueryPtr PhraseQuery(std::vector<std::string> term_keys, uint32_t slop);
// The last term is a prefix expanded to at most 50 dictionary terms.
QueryPtr PhrasePrefixQuery(std::vector<std::string> term_keys);
// Terms of the field within Levenshtein `distance` of the text (code points); a transposition
// of two adjacent characters costs one when `transposition_one`; with `prefix`, terms that
// begin with such a string. A distance above 2 fails when the query runs.
QueryPtr FuzzyQuery(uint32_t field, std::string text, uint8_t distance, bool transposition_one,
                    bool prefix);
// Terms of the field that match the pattern as a whole (RE2 syntax). Throws FtsError
// (kInvalidArgument, RE2's text) for a pattern RE2 refuses.
QueryPtr RegexQuery(uint32_t field, const std::string& pattern);
struct Bound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::string value;  // term value bytes (after the field number)
};
// Terms of the field whose value bytes lie between the bounds.
QueryPtr RangeQuery(uint32_t field, Bound lower, Bound upper);
QueryPtr BooleanQuery(std::vector<std::pair<Occur, QueryPtr>> clauses, size_t minimum_should);
QueryPtr BoostQuery(QueryPtr inner, float factor);

// Text of a term key for messages and tests: the field number and the value bytes.
std::string DebugTerm(std::string_view key);

}  // namespace fts
