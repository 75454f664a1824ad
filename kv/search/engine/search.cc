/*
 * Runs searches and counts against an index context and exposes them, with their results, through
 * a C interface. Search parses the query, ranks limit + offset documents by a sort field, by score
 * functions or by relevance, then drops the first offset hits and loads the stored key of the
 * others. If highlighting is requested, it also builds one SnippetGenerator per requested field,
 * which the caller later applies to texts of its own choosing. Results are heap objects owned by
 * the caller, and the pointers read out of them last only until the matching free call.
 */
#include "kv/search/engine/search.h"

#include <cmath>
#include <limits>
#include <shared_mutex>
#include <stdexcept>

#include "kv/search/engine/context.h"
#include "kv/search/engine/error.h"
#include "kv/search/engine/handles.h"
#include "kv/search/engine/query.h"
#include "kv/search/engine/query_string.h"
#include "kv/search/engine/score_function.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/sort_by_static_fast_value.h"
#include "kv/search/engine/util.h"
#include "kv/shared/unicode/unicode.h"

namespace search {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
}

namespace {

// A half-open byte range of the text, with marked telling whether it matched a query term.
struct Token {
  size_t start, end;
  bool marked;
};

// Cuts a text to at most n bytes at a character boundary.
size_t CharBoundary(std::string_view text, size_t n) {
  // This return also keeps text[n] below in range. Stepping back over continuation bytes means a
  // two-byte character cut at n = 1 gives 0, not half a character.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string SnippetGenerator::Highlight(std::string_view text, std::string_view open,
                                        std::string_view close) const {
  std::vector<Token> tokens;
  // The word goes through the field's analyzer before the lookup, so it is compared in the same
  // form as analyzed terms. One word may produce several terms, and a single hit marks it.
  auto marked = [&](std::string_view word) {
    bool hit = false;
    if (analyzer_) {
      analyzer_->Analyze(
          word, [&](std::string_view t, uint32_t) { hit = hit || terms_.count(std::string(t)); });
    }
    return hit;
  };
  if (whole_value_) {
    if (!text.empty()) tokens.push_back({0, text.size(), marked(text)});
  } else {
    // Tokens are maximal runs of alphanumeric characters: "red-hot" gives the ranges 0 to 3 and 4
    // to 7. Here at is the first byte of the current character, while pos has already moved past
    // it.
    size_t pos = 0, start = 0;
    bool in = false;
    while (pos < text.size()) {
      const size_t at = pos;
      const auto b = static_cast<unsigned char>(text[pos]);
      char32_t cp = b;
      if (b < 0x80) {
        ++pos;
      } else {
        cp = kv::unicode::DecodeUtf8(text, pos);
      }
      const bool alnum = kv::unicode::IsAlphanumeric(cp);
      if (alnum && !in) {
        start = at;
        in = true;
      } else if (!alnum && in) {
        tokens.push_back({start, at, marked(text.substr(start, at - start))});
        in = false;
      }
    }
    // A word that reaches the end of the text has no separator after it to close it.
    if (in) tokens.push_back({start, text.size(), marked(text.substr(start))});
  }
  // The fragment: the whole text when it fits, else the window of whole tokens holding the most
  // marked tokens (the first such window).
  size_t from = 0, to = text.size();
  size_t first = 0, last = tokens.size();
  if (text.size() > kMaxFragmentBytes) {
    size_t best = 0, best_i = 0, best_j = 0;
    bool found = false;
    // A sliding window over tokens i to j - 1, where count is the number of marked ones. Neither
    // index moves back, so the scan is linear. With tokens at 0-5, 140-146 and 160-165, all
    // marked, the window from the first token stops before the third, since 165 exceeds 150, and
    // holds two. The window from the second token also holds two, so the earlier one stays.
    for (size_t i = 0, j = 0, count = 0; i < tokens.size(); ++i) {
      // The previous token alone was longer than the limit, so j never passed it; the window
      // restarts empty at i.
      if (j < i) {
        j = i;
        count = 0;
      }
      while (j < tokens.size() && tokens[j].end - tokens[i].start <= kMaxFragmentBytes) {
        count += tokens[j].marked;
        ++j;
      }
      // The strict comparison keeps the earliest of equal windows. The found flag lets a window
      // without any marked token win too, so a long text with no match still gives a fragment.
      if (j > i && (!found || count > best)) {
        best = count;
        best_i = i;
        best_j = j;
        found = true;
      }
      // Token i leaves the window before i advances; it is subtracted only if it had been counted.
      if (j > i) count -= tokens[i].marked;
    }
    if (found) {
      first = best_i;
      last = best_j;
      from = tokens[first].start;
      to = tokens[last - 1].end;
    } else {
      // Every token is over the limit, or there are none: the fragment is a plain prefix without
      // marks.
      first = last = 0;
      to = CharBoundary(text, kMaxFragmentBytes);
    }
  }
  std::string out;
  // From here at is the end of what has been written. With tags "[" and "]" and fox marked, "red
  // fox" comes out as "red [fox]". The tags are copied as given, and the 150 byte limit applies to
  // the source text, so escapes and tags can make the output longer.
  size_t at = from;
  for (size_t i = first; i < last; ++i) {
    if (!tokens[i].marked) continue;
    AppendEscaped(out, text.substr(at, tokens[i].start - at));
    out.append(open);
    AppendEscaped(out, text.substr(tokens[i].start, tokens[i].end - tokens[i].start));
    out.append(close);
    at = tokens[i].end;
  }
  AppendEscaped(out, text.substr(at, to - at));
  return out;
}

SnippetGenerator MakeSnippetGenerator(const fts::Index& index, uint32_t field,
                                      const fts::Query& query) {
  const fts::FieldEntry& e = index.schema().field(field);
  std::vector<std::string> keys;
  query.CollectTerms(keys);
  std::set<std::string> terms;
  for (const auto& k : keys) {
    // Terms queried in other fields are left out, so they cause no marks here. The first four
    // bytes of a key are a prefix ahead of the value, and Highlight compares values alone.
    if (fts::TermField(k) == field) terms.insert(k.substr(4));
  }
  std::shared_ptr<const fts::Analyzer> analyzer;
  // Fields of other types keep a null analyzer, so their snippets are escaped text without marks.
  if (e.type == fts::FieldType::kText) analyzer = index.analyzers().Get(e.analyzer);
  return SnippetGenerator(analyzer, e.analyzer == "raw", std::move(terms));
}

namespace {

// Throws rather than returning a status, so a null handle takes the same error path as other
// failures inside Guarded.
Context& NeedContext(Context* c) {
  if (c == nullptr) throw std::logic_error("null context");
  return *c;
}

// The UTF-8 check comes first, so both parsers receive only text that passed it.
fts::QueryPtr ParseAny(std::string_view text, bool syntax, const fts::Index& index) {
  if (auto fault = Utf8Fault(text)) throw SearchError(SearchError::Kind::kInvalidUtf8, *fault);
  return syntax ? ParseQueryString(text, index) : ParseQuery(text, index);
}

// The view borrows the caller's bytes, and the null test must precede its construction, which
// scans for the terminator.
std::string_view CText(const char* p) {
  if (p == nullptr) throw std::logic_error("null field name");
  std::string_view s(p);
  if (auto fault = Utf8Fault(s)) throw SearchError(SearchError::Kind::kInvalidUtf8, *fault);
  return s;
}

uint32_t FieldOrFail(const fts::Schema& schema, std::string_view name) {
  auto f = schema.Find(name);
  if (!f) {
    throw SearchError(SearchError::Kind::kLibrary,
                      "The field does not exist: '" + std::string(name) + "'");
  }
  return *f;
}

// The key is the stored text value of field 0. The first value of that field decides: if it is not
// text, the key counts as not found. A 0 byte is refused because document_score_key returns a C
// string, which would end there.
std::string KeyOf(const fts::SegmentReader& seg, uint32_t doc) {
  for (auto& [field, value] : seg.core().StoredDocument(doc)) {
    if (field != 0) continue;
    if (value.kind != fts::Value::Kind::kText) break;
    if (value.text.find('\0') != std::string::npos) {
      throw std::logic_error("stored key holds a 0 byte");
    }
    return std::move(value.text);
  }
  throw SearchError(SearchError::Kind::kKeyNotFound, std::string(kKeyNotFound));
}

// The three orders exclude each other: a non-null order_by wins and the score functions are then
// ignored, even if some are given.
SearchResult* Search(Context* ctx, std::string_view query, bool syntax, uint64_t limit,
                     uint64_t offset, const uint8_t* order_by, uint32_t order_by_len, bool desc,
                     uint32_t nfuncs, const FieldScoreFunc* funcs, uint8_t score_mode,
                     uint8_t combine_mode, uint32_t nhighlight, const char* const* highlight) {
  Context& c = NeedContext(ctx);
  if (limit == 0) throw std::logic_error("limit 0");
  // Shared mode lets searches and counts run side by side. The lock is taken before reader_index
  // is first used, and the same lock object is handed to QueryReader.
  std::shared_lock lock(c.reader_mu);
  const fts::Index& index = c.reader_index;
  const fts::Schema& schema = index.schema();
  fts::QueryPtr q = ParseAny(query, syntax, index);
  auto reader = QueryReader(ctx, lock);
  std::shared_ptr<const fts::Searcher> searcher = reader->searcher();
  // Ranking starts at the best hit, so a page needs the skipped hits as well: limit 10 with offset
  // 20 collects 30. An unsigned sum that wraps comes out smaller than limit, which the first test
  // catches.
  const uint64_t n64 = limit + offset;
  if (n64 < limit || n64 > std::numeric_limits<uint32_t>::max()) {
    throw std::logic_error("collection size out of range");
  }
  const size_t n = static_cast<size_t>(n64);

  std::vector<std::pair<double, fts::DocAddress>> ranked;
  if (order_by != nullptr) {
    const std::string_view name = ReadUtf8(order_by, order_by_len);
    const uint32_t field = FieldOrFail(schema, name);
    if (LoaderFor(schema.field(field).type) == nullptr) {
      throw SearchError(SearchError::Kind::kMessage,
                        "Field " + std::string(name) +
                            " must be of type U64, I64, F64, DATE, or BOOL for order by");
    }
    for (const SortedHit& h : TopByField(*searcher, *q, schema, field, desc, n)) {
      // A document without a value reports NaN as its score, which keeps it distinct from a stored
      // 0.
      ranked.emplace_back(h.value.value_or(std::numeric_limits<double>::quiet_NaN()), h.address);
    }
  } else if (nfuncs > 0) {
    // These two range checks make the later casts to ScoreMode and CombineMode land on a declared
    // enumerator.
    if (score_mode > 2) {
      throw SearchError(SearchError::Kind::kMessage,
                        "Unknown score mode: '" + std::to_string(score_mode) + "'");
    }
    if (combine_mode > 1) {
      throw SearchError(SearchError::Kind::kMessage,
                        "Unknown score combine mode: '" + std::to_string(combine_mode) + "'");
    }
    if (funcs == nullptr) throw std::logic_error("null score functions");
    std::vector<FieldScoreFunction> functions;
    for (uint32_t i = 0; i < nfuncs; ++i) {
      const std::string_view name = CText(funcs[i].field);
      const uint32_t field = FieldOrFail(schema, name);
      const fts::FieldEntry& e = schema.field(field);
      // Checked here so the error names the field, and is raised even when no document matches.
      if (!e.fast) {
        throw SearchError(SearchError::Kind::kMessage,
                          "Field " + std::string(name) + " is not configured as fast field");
      }
      // The kind has to agree with the column's type, since FirstValue reinterprets the raw word
      // by it.
      ColumnKind kind;
      if (e.type == fts::FieldType::kU64) {
        kind = ColumnKind::kU64;
      } else if (e.type == fts::FieldType::kI64) {
        kind = ColumnKind::kI64;
      } else if (e.type == fts::FieldType::kF64) {
        kind = ColumnKind::kF64;
      } else {
        throw SearchError(
            SearchError::Kind::kMessage,
            "Field " + std::string(name) + " must be of type U64, I64, or F64 for score functions");
      }
      // ApplyModifier returns the value unchanged for an unknown code, so without this check a
      // wrong code would go unnoticed.
      if (funcs[i].modifier > 9) {
        throw SearchError(SearchError::Kind::kMessage, "Unknown field score modifier: '" +
                                                           std::to_string(funcs[i].modifier) + "'");
      }
      functions.push_back(
          {std::string(name), funcs[i].factor, funcs[i].missing, kind, funcs[i].modifier});
    }
    for (const auto& h :
         TopByFieldScore(*searcher, *q, functions, static_cast<CombineMode>(combine_mode),
                         static_cast<ScoreMode>(score_mode), n)) {
      ranked.emplace_back(h.score, h.address);
    }
  } else {
    for (const auto& h : fts::TopDocs(*searcher, *q, n)) ranked.emplace_back(h.score, h.address);
  }

  // Held by a unique_ptr until the end, because KeyOf and FieldOrFail below can throw.
  auto result = std::make_unique<SearchResult>();
  // An offset at or past the number of ranked documents gives an empty result, not an error.
  // Stored documents are read only for the hits returned.
  for (size_t i = static_cast<size_t>(offset); i < ranked.size(); ++i) {
    const auto& [score, addr] = ranked[i];
    result->hits.push_back(
        DocumentScore{KeyOf(*searcher->segments()[addr.segment], addr.doc), score});
  }
  if (highlight != nullptr) {
    result->highlight.present = true;
    for (uint32_t i = 0; i < nhighlight; ++i) {
      const uint32_t field = FieldOrFail(schema, CText(highlight[i]));
      // The position in this list is the field_index that highlight_metas_highlight expects, not
      // the schema's field number.
      result->highlight.fields.push_back(MakeSnippetGenerator(index, field, *q));
    }
  }
  return result.release();
}

}  // namespace
}  // namespace search

using search::Guarded;
using search::GuardedVoid;

extern "C" {

SearchResult* context_search(Context* c, const uint8_t* query, uint32_t query_len,
                             uint8_t query_syntax, uint64_t limit, uint64_t offset,
                             const uint8_t* order_by, uint32_t order_by_len, uint8_t order_desc,
                             uint32_t num_score_functions, const FieldScoreFunc* score_functions,
                             uint8_t score_mode, uint8_t combine_mode, uint32_t num_highlight,
                             const char* const* highlight_fields, char** err) {
  return Guarded<SearchResult*>(err, nullptr, [&] {
    return search::Search(c, search::Bytes(query, query_len), query_syntax != 0, limit, offset,
                          order_by, order_by_len, order_desc != 0, num_score_functions,
                          score_functions, score_mode, combine_mode, num_highlight,
                          highlight_fields);
  });
}

// Parses and locks in the same order as Search, but ranks nothing and loads no keys.
uint64_t context_count(Context* ctx, const uint8_t* query, uint32_t query_len, uint8_t query_syntax,
                       char** err) {
  return Guarded<uint64_t>(err, 0, [&] {
    Context& c = search::NeedContext(ctx);
    std::shared_lock lock(c.reader_mu);
    fts::QueryPtr q =
        search::ParseAny(search::Bytes(query, query_len), query_syntax != 0, c.reader_index);
    auto reader = search::QueryReader(ctx, lock);
    return fts::CountDocs(*reader->searcher(), *q);
  });
}

uint32_t search_result_scores_size(const SearchResult* r, char**) {
  return r == nullptr ? 0 : static_cast<uint32_t>(r->hits.size());
}

// The pointer refers into the result's own vector: it is not freed separately and dies with
// search_result_free.
const DocumentScore* search_result_get_score(const SearchResult* r, uint32_t index, char**) {
  if (r == nullptr || index >= r->hits.size()) return nullptr;
  return &r->hits[index];
}

// Non-null for any non-null result, even without highlighting; the present flag tells the two
// cases apart.
const HighlightMetas* search_result_highlight_metas(const SearchResult* r, char**) {
  return r == nullptr ? nullptr : &r->highlight;
}

const char* document_score_key(const DocumentScore* d, char**) {
  return d == nullptr ? nullptr : d->key.c_str();
}

double document_score_score(const DocumentScore* d, char**) { return d == nullptr ? 0 : d->score; }

HighlightedString* highlight_metas_highlight(const HighlightMetas* h, uint32_t field_index,
                                             const uint8_t* text, uint32_t text_len,
                                             const uint8_t* open_tag, uint32_t open_len,
                                             const uint8_t* close_tag, uint32_t close_len,
                                             char** err) {
  return Guarded<HighlightedString*>(err, nullptr, [&]() -> HighlightedString* {
    if (h == nullptr || !h->present) return nullptr;
    const std::string_view t = search::ReadUtf8(text, text_len);
    const std::string_view open = search::ReadUtf8(open_tag, open_len);
    const std::string_view close = search::ReadUtf8(close_tag, close_len);
    if (field_index >= h->fields.size()) return nullptr;
    std::string out = h->fields[field_index].Highlight(t, open, close);
    // highlighted_string_get returns a C string, so a 0 byte carried over from the text or the
    // tags would cut it short; it is reported as an error instead.
    if (auto pos = out.find('\0'); pos != std::string::npos)
      throw search::SearchError::InteriorNul(pos);
    return new HighlightedString{std::move(out)};
  });
}

const char* highlighted_string_get(const HighlightedString* s, char**) {
  return s == nullptr ? nullptr : s->text.c_str();
}

// Null is accepted here and in search_result_free, as deleting a null pointer does nothing.
void highlighted_string_free(HighlightedString* s, char**) { delete s; }

void search_result_free(SearchResult* r, char**) { delete r; }

}  // extern "C"
