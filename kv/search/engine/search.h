// Searches of an index context: hits (key and score) in one of three orders, counts, and the
// snippet generator that marks a query's terms in a text of one field. The result objects
// belong to one thread at a time.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/fts/query.h"

namespace search {

inline constexpr size_t kMaxFragmentBytes = 150;

// Marks the query terms of one field in texts.
class SnippetGenerator {
 public:
  SnippetGenerator(std::shared_ptr<const fts::Analyzer> analyzer, bool whole_value,
                   std::set<std::string> terms)
      : analyzer_(std::move(analyzer)), whole_value_(whole_value), terms_(std::move(terms)) {}
  // The best fragment of at most 150 bytes as HTML: marked ranges between the tags, the rest
  // with &, <, >, " and ' escaped.
  std::string Highlight(std::string_view text, std::string_view open, std::string_view close) const;

 private:
  std::shared_ptr<const fts::Analyzer> analyzer_;  // null: nothing is marked
  bool whole_value_;                               // the whole text is one token
  std::set<std::string> terms_;                    // value bytes of the field's terms
};

// Builds the generator of a field for a query.
SnippetGenerator MakeSnippetGenerator(const fts::Index& index, uint32_t field,
                                      const fts::Query& query);

// Appends the text with the five HTML escapes.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace search

struct DocumentScore {
  std::string key;
  double score = 0;
};

struct HighlightMetas {
  bool present = false;
  std::vector<search::SnippetGenerator> fields;
};

struct SearchResult {
  std::vector<DocumentScore> hits;
  HighlightMetas highlight;
};

struct HighlightedString {
  std::string text;
};
