/*
 * Turns a query text into a tree of fts queries by recursive descent over one cursor, pos_, which
 * only moves back when a word turns out not to be a field name. Expr gathers clauses with their
 * Occur, Primary reads a parenthesised group or an optional field prefix, and Value builds the
 * term, phrase or range query. The index supplies field numbers, field types and analyzers, so the
 * same text can parse under one schema and fail under another. Malformed input leaves by a thrown
 * SearchError from whatever depth the parser has reached.
 */
#include "kv/search/engine/query_string.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fts/bytes.h"
#include "kv/search/engine/query.h"

namespace search {
namespace {

using fts::Occur;
using fts::QueryPtr;

// Each "(" costs a level of parser recursion (and a boolean node when it holds several clauses),
// so nesting is bounded as deeply as the JSON query language bounds it; a deeper text would
// overflow the thread's stack.
constexpr size_t kMaxNesting = 127;

[[noreturn]] void SyntaxError(const std::string& what) {
  throw SearchError(SearchError::Kind::kQuerySyntax, "Syntax Error: " + what);
}

// Keeps a view of the text and a reference to the index, so both must outlive the parser. pos_ is
// not reset, so an instance serves one Parse call.
class StringParser {
 public:
  StringParser(std::string_view text, const fts::Index& index) : s_(text), index_(index) {}

  QueryPtr Parse() {
    QueryPtr q = Expr();
    Skip();
    // Expr stops at a ")" it did not open, so leftover text means an unbalanced group: "a)" stops
    // with pos_ at 1 of 2 and is rejected.
    if (pos_ != s_.size()) SyntaxError(std::string(s_));
    return q;
  }

 private:
  void Skip() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Accepts k only as a whole word: "NOT(" holds NOT, while "ANDROID" is not AND. On false the
  // leading blanks stay consumed, but no other character is.
  bool Keyword(std::string_view k) {
    Skip();
    if (s_.substr(pos_, k.size()) != k) return false;
    const size_t after = pos_ + k.size();
    if (after < s_.size() && s_[after] != ' ' && s_[after] != '(' && s_[after] != '\t') {
      return false;
    }
    pos_ = after;
    return true;
  }
  static bool WordChar(char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '(' && c != ')' && c != ':' &&
           c != '"' && c != '[' && c != ']' && c != '{' && c != '}';
  }
  std::string Word() {
    Skip();
    const size_t start = pos_;
    while (pos_ < s_.size() && WordChar(s_[pos_])) ++pos_;
    if (pos_ == start) SyntaxError(std::string(s_));
    return std::string(s_.substr(start, pos_ - start));
  }

  QueryPtr Expr() {
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    bool pending_and = false;
    for (;;) {
      Skip();
      if (pos_ >= s_.size() || s_[pos_] == ')') break;
      // Operators are recognised only after a first clause, so a leading "AND" or "OR" is read as
      // an ordinary word.
      if (!clauses.empty() && Keyword("AND")) {
        // AND also binds the clause already read: "a OR b AND c" makes b and c required and leaves
        // a optional. An excluded clause stays excluded.
        if (clauses.back().first == Occur::kShould) clauses.back().first = Occur::kMust;
        pending_and = true;
        continue;
      }
      // Clauses are optional by default, so OR only has to be skipped: "a OR b" gives the same
      // query as "a b".
      if (!clauses.empty() && Keyword("OR")) continue;
      Occur occur = pending_and ? Occur::kMust : Occur::kShould;
      pending_and = false;
      Skip();
      if (Keyword("NOT")) {
        // Replaces the kMust that a preceding AND asked for, so "a AND NOT b" requires a and
        // excludes b.
        occur = Occur::kMustNot;
      } else if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        occur = s_[pos_] == '+' ? Occur::kMust : Occur::kMustNot;
        ++pos_;
      }
      clauses.emplace_back(occur, Primary());
    }
    // An AND with no right-hand clause, as in "a AND", is an error. Text with no clauses at all,
    // such as "" or "()", yields the empty query instead.
    if (pending_and) SyntaxError(std::string(s_));
    if (clauses.empty()) return fts::EmptyQuery();
    // A lone clause needs no boolean node, so "(a)" and "+a" both return a's own query. A lone
    // exclusion still needs one, to have something to be taken out of.
    if (clauses.size() == 1 && clauses[0].first != Occur::kMustNot) {
      return std::move(clauses[0].second);
    }
    bool must = false, should = false;
    for (const auto& c : clauses) {
      must = must || c.first == Occur::kMust;
      should = should || c.first == Occur::kShould;
    }
    // Only exclusions: they are taken out of every document, which then must match.
    if (!must && !should) {
      clauses.emplace_back(Occur::kMust, fts::AllQuery());
      must = true;
    }
    // Passes 0 once some clause is required, as in "+a b", and 1 when clauses are only optional or
    // excluded, as in "a -b", where a must still match.
    return fts::BooleanQuery(std::move(clauses), must ? 0 : 1);
  }

  QueryPtr Primary() {
    Skip();
    if (pos_ < s_.size() && s_[pos_] == '(') {
      ++pos_;
      // The 127th open parenthesis passes and the 128th throws. The count drops again after each
      // group, so "(a) (b)" never goes above 1.
      if (++depth_ > kMaxNesting) {
        SyntaxError("parentheses nested more than " + std::to_string(kMaxNesting) + " deep");
      }
      QueryPtr q = Expr();
      --depth_;
      Skip();
      if (pos_ >= s_.size() || s_[pos_] != ')') SyntaxError(std::string(s_));
      ++pos_;
      return q;
    }
    uint32_t field = 0;
    if (pos_ < s_.size() && s_[pos_] != '"') {
      // A word is a field name only when ":" follows it directly. Otherwise the cursor returns to
      // the word's start and Value reads it again as a term of field 0.
      const size_t save = pos_;
      std::string w = Word();
      if (pos_ < s_.size() && s_[pos_] == ':') {
        ++pos_;
        auto f = index_.schema().Find(w);
        if (!f) {
          throw SearchError(SearchError::Kind::kQuerySyntax, "Field does not exist: '" + w + "'");
        }
        field = *f;
      } else {
        pos_ = save;
      }
    }
    return Value(field);
  }

  // Encodes a value the way its field type is stored as a term. Numbers must use up the whole
  // text, so "12x" is refused.
  std::string TermBytes(uint32_t field, const std::string& text) {
    const fts::FieldEntry& e = index_.schema().field(field);
    std::string out;
    auto number_error = [&] { SyntaxError("'" + text + "' is not a valid value of " + e.name); };
    switch (e.type) {
      case fts::FieldType::kU64: {
        uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) number_error();
        // Big-endian bytes compare in numeric order, which ranges rely on: 2 sorts before 256,
        // whereas little-endian bytes would put 256 first.
        fts::PutBigEndian64(out, v);
        return out;
      }
      case fts::FieldType::kI64: {
        int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) number_error();
        fts::PutBigEndian64(out, fts::I64ToSortable(v));
        return out;
      }
      case fts::FieldType::kF64: {
        double v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) number_error();
        fts::PutBigEndian64(out, fts::F64ToSortable(v));
        return out;
      }
      case fts::FieldType::kBool:
        if (text != "true" && text != "false") number_error();
        fts::PutBigEndian64(out, text == "true" ? 1 : 0);
        return out;
      case fts::FieldType::kDate: {
        std::string error;
        auto nanos = ParseRfc3339(text, error);
        if (!nanos) number_error();
        fts::PutBigEndian64(out, fts::I64ToSortable(*nanos));
        return out;
      }
      case fts::FieldType::kFacet:
        try {
          return fts::ParseFacetPath(text);
        } catch (const fts::FtsError& err) {
          SyntaxError(err.what());
        }
      case fts::FieldType::kText:
        break;
    }
    return text;
  }

  std::vector<std::string> Analyze(uint32_t field, const std::string& text) {
    const fts::FieldEntry& e = index_.schema().field(field);
    // Fields other than text skip analysis and give exactly one key, so they never become a
    // phrase.
    if (e.type != fts::FieldType::kText) return {fts::TermKey(field, TermBytes(field, text))};
    auto analyzer = index_.analyzers().Get(e.analyzer);
    if (!analyzer) SyntaxError("no analyzer for field " + e.name);
    std::vector<std::string> keys;
    analyzer->Analyze(
        text, [&](std::string_view t, uint32_t) { keys.push_back(fts::TermKey(field, t)); });
    return keys;
  }

  QueryPtr Value(uint32_t field) {
    Skip();
    if (pos_ < s_.size() && (s_[pos_] == '[' || s_[pos_] == '{')) {
      // The brackets are independent: "[1 TO 5}" includes 1 and excludes 5. A "*" leaves its side
      // as a default-constructed Bound.
      const bool lower_inc = s_[pos_++] == '[';
      std::string lo = Word();
      if (!Keyword("TO")) SyntaxError(std::string(s_));
      std::string hi = Word();
      Skip();
      if (pos_ >= s_.size() || (s_[pos_] != ']' && s_[pos_] != '}')) SyntaxError(std::string(s_));
      const bool upper_inc = s_[pos_++] == ']';
      fts::Bound lower, upper;
      if (lo != "*") {
        lower = {lower_inc ? fts::Bound::Kind::kIncluded : fts::Bound::Kind::kExcluded,
                 TermBytes(field, lo)};
      }
      if (hi != "*") {
        upper = {upper_inc ? fts::Bound::Kind::kIncluded : fts::Bound::Kind::kExcluded,
                 TermBytes(field, hi)};
      }
      return fts::RangeQuery(field, std::move(lower), std::move(upper));
    }
    std::string text;
    if (pos_ < s_.size() && s_[pos_] == '"') {
      // Quotes have no escape: the next one ends the text. Quoting is how a value containing
      // blanks, ":" or brackets is given to a field.
      const size_t end = s_.find('"', pos_ + 1);
      if (end == std::string_view::npos) SyntaxError(std::string(s_));
      text = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
    } else {
      text = Word();
    }
    std::vector<std::string> keys = Analyze(field, text);
    // Analysis can drop everything, for instance a token that is too long, and the clause then
    // matches nothing.
    if (keys.empty()) return fts::EmptyQuery();
    if (keys.size() == 1) return fts::TermQuery(std::move(keys[0]), true);
    // Several keys make a phrase even without quotes: an unquoted WORLD-wide in a "default"
    // analyzed field becomes "world" followed by "wide".
    return fts::PhraseQuery(std::move(keys), 0);
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;  // open parentheses around the current position
  const fts::Index& index_;
};

}  // namespace

fts::QueryPtr ParseQueryString(std::string_view text, const fts::Index& index) {
  return StringParser(text, index).Parse();
}

}  // namespace search
