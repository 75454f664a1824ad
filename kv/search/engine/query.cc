/*
 * Turns a JSON query text into a tree of full-text library queries, and reads the RFC 3339 dates
 * that date fields need. ParseQuery has ReadJson parse the whole text, then a Parser walks the
 * value: QueryObject and ClauseOperator build the boolean structure and recurse into nested
 * clauses, while FieldQuery looks a name up in the schema and turns its operators into leaf
 * queries. Values are converted by the field's type, not by how the JSON spells them. Parser
 * errors leave through Fail as exceptions, whereas ReadJson and ParseRfc3339 return nothing and
 * fill an error text that their caller wraps. No state is kept between calls.
 */
#include "kv/search/engine/query.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fts/bytes.h"
#include "kv/search/engine/fts/error.h"

namespace search {
namespace {

namespace json = boost::json;
using fts::Occur;
using fts::QueryPtr;

// Nesting deeper than this is a JSON error.
constexpr size_t kMaxJsonDepth = 127;

// Being noreturn, it can end a function or a switch branch that would otherwise have to return a
// value; several methods below rely on that.
[[noreturn]] void Fail(std::string text) {
  throw SearchError(SearchError::Kind::kQueryParse, std::move(text));
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      break;
  }
  return "null";
}

// Members in ascending byte order of their names; a repeated name keeps its last value.
using Members = std::map<std::string, const json::value*>;
// The map points into the object it was given, so it must not outlive the parsed document. The
// sorted order makes clause order, and which of several errors is reported first, independent of
// how the members were written.
Members Ordered(const json::object& o) {
  Members m;
  for (const auto& kv : o) m[std::string(kv.key())] = &kv.value();
  return m;
}

// The three number kinds.
std::optional<uint64_t> AsUnsigned(const json::value& v) {
  // Boost.JSON stores an integer that fits as int64 and uses uint64 only above that range, so 5
  // arrives as int64 and 2^63 as uint64. Both must be tried. A double such as 5.0 gives nothing,
  // even though its value is whole.
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<uint64_t>(v.as_int64());
  return std::nullopt;
}
std::optional<int64_t> AsNegative(const json::value& v) {
  if (v.is_int64() && v.as_int64() < 0) return v.as_int64();
  return std::nullopt;
}
// The caller must have checked IsNumber first, because the last branch assumes a double.
double AsDouble(const json::value& v) {
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  return v.as_double();
}
bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }
bool IsPlain(const json::value& v) { return v.is_bool() || IsNumber(v) || v.is_string(); }
float BoostFactor(const json::value& v) { return static_cast<float>(AsDouble(v)); }

// The second argument is 1 only for a non-empty list made up wholly of kShould clauses. The two
// clauses of an $or give 1; a field condition beside a $should gives 0 for the outer query, since
// the kMust clause breaks the run. An empty list also gives 0.
QueryPtr Bool(std::vector<std::pair<Occur, QueryPtr>> clauses) {
  bool all_should = !clauses.empty();
  for (const auto& c : clauses) all_should = all_should && c.first == Occur::kShould;
  return fts::BooleanQuery(std::move(clauses), all_should ? 1 : 0);
}

// Holds references to the index and its schema, so the index must outlive the parser. Apart from
// those it has no members, and all progress lives in locals of the recursive calls.
class Parser {
 public:
  explicit Parser(const fts::Index& index) : index_(index), schema_(index.schema()) {}

  // An empty object matches everything. A single member is returned as its own query without a
  // boolean wrapper; several members become clauses of one boolean query, in which field
  // conditions are kMust.
  QueryPtr QueryObject(const json::value& v) {
    if (!v.is_object()) Fail("Query must be an object or a string");
    const Members m = Ordered(v.get_object());
    if (m.empty()) return fts::AllQuery();
    if (m.size() == 1) {
      const auto& [k, val] = *m.begin();
      if (k.empty() || k[0] != '$') return FieldQuery(k, *val);
      if (k == "$and" || k == "$must") return ClauseOperator(k, *val, Occur::kMust);
      if (k == "$or" || k == "$should") return ClauseOperator(k, *val, Occur::kShould);
      // A lone exclusion has no positive clause to subtract from, so it takes the route that adds
      // one. With siblings it becomes a kMustNot clause beside them instead.
      if (k == "$mustNot") return MustNotAlone(k, *val);
      // With no sibling to scale, only the object form of $boost makes sense here, and Boost
      // rejects a bare number.
      if (k == "$boost") return Boost(*val);
      Fail("Unknown field operator: " + k);
    }
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    std::optional<float> factor;
    bool seen_and = false, seen_or = false;
    for (const auto& [k, val] : m) {
      if (k.empty() || k[0] != '$') {
        clauses.emplace_back(Occur::kMust, FieldQuery(k, *val));
      } else if (k == "$and" || k == "$must") {
        if (k == "$and") CheckAndOr(seen_and, seen_or);
        clauses.emplace_back(Occur::kMust, ClauseOperator(k, *val, Occur::kMust));
      } else if (k == "$or" || k == "$should") {
        if (k == "$or") CheckAndOr(seen_or, seen_and);
        clauses.emplace_back(Occur::kShould, ClauseOperator(k, *val, Occur::kShould));
      } else if (k == "$mustNot") {
        // The conditions are joined as kShould inside the excluded clause, so matching one of them
        // is enough to drop a document. Joining them as kMust would exclude only documents that
        // match them all.
        clauses.emplace_back(Occur::kMustNot, ClauseOperator(k, *val, Occur::kShould));
      } else if (k == "$boost") {
        // $boost has two forms: a number scales the whole query built from this object, while an
        // object with query and value is a further required clause with its own factor.
        if (IsNumber(*val)) {
          factor = BoostFactor(*val);
        } else {
          clauses.emplace_back(Occur::kMust, Boost(*val));
        }
      } else {
        Fail("Unknown field operator: " + k);
      }
    }
    QueryPtr q = Bool(std::move(clauses));
    return factor ? fts::BoostQuery(std::move(q), *factor) : std::move(q);
  }

 private:
  // The flags are locals of one call, so the ban covers a single nesting level and an $or inside
  // an $and is accepted. The callers test for $and and $or only, which leaves $must and $should
  // free to be mixed with either.
  static void CheckAndOr(bool& mine, bool other) {
    mine = true;
    if (other) Fail("$and and $or operators cannot be used on the same nested level");
  }

  // "$mustNot" with no sibling: every document except those matching any of its conditions.
  QueryPtr MustNotAlone(const std::string& name, const json::value& v) {
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    clauses.emplace_back(Occur::kMust, fts::AllQuery());
    clauses.emplace_back(Occur::kMustNot, ClauseOperator(name, v, Occur::kShould));
    return Bool(std::move(clauses));
  }

  // Joins the operator's conditions with the given occur, taking either an object, whose members
  // are the conditions, or an array of query objects. For example, $or over {"a":1,"b":2} gives
  // the same two kShould clauses as over [{"a":1},{"b":2}]. Empty containers and other kinds fall
  // through to the final error.
  QueryPtr ClauseOperator(const std::string& name, const json::value& v, Occur occur) {
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    if (v.is_object() && !v.get_object().empty()) {
      std::optional<float> factor;
      bool seen_and = false, seen_or = false;
      for (const auto& [k, val] : Ordered(v.get_object())) {
        if (k.empty() || k[0] != '$') {
          clauses.emplace_back(occur, FieldQuery(k, *val));
        } else if (k == "$and" || k == "$must") {
          if (k == "$and") CheckAndOr(seen_and, seen_or);
          clauses.emplace_back(occur, ClauseOperator(k, *val, Occur::kMust));
        } else if (k == "$or" || k == "$should") {
          if (k == "$or") CheckAndOr(seen_or, seen_and);
          clauses.emplace_back(occur, ClauseOperator(k, *val, Occur::kShould));
        } else if (k == "$mustNot") {
          // The exclusion is wrapped together with a match-all clause so that it can stand as one
          // condition under the given occur. Under $or it is then an alternative of its own and
          // does not restrict its siblings.
          clauses.emplace_back(occur, MustNotAlone(k, *val));
        } else if (k == "$boost") {
          if (IsNumber(*val)) {
            factor = BoostFactor(*val);
          } else {
            clauses.emplace_back(occur, Boost(*val));
          }
        } else {
          Fail("Unknown field operator: " + k);
        }
      }
      QueryPtr q = Bool(std::move(clauses));
      return factor ? fts::BoostQuery(std::move(q), *factor) : std::move(q);
    }
    if (v.is_array() && !v.get_array().empty()) {
      for (const json::value& e : v.get_array()) {
        if (!e.is_object()) Fail("Clause in '" + name + "' must be an object");
        clauses.emplace_back(occur, QueryObject(e));
      }
      return Bool(std::move(clauses));
    }
    Fail("Value for operator '" + name + "' must be a non-empty array or object");
  }

  // The inner query goes back through QueryObject, so it may be any query object, including
  // another $boost.
  QueryPtr Boost(const json::value& v) {
    if (!v.is_object()) Fail("Value for $boost must be an object");
    const json::object& o = v.get_object();
    const json::value* query = o.if_contains("query");
    const json::value* value = o.if_contains("value");
    if (query == nullptr || value == nullptr || !IsNumber(*value)) {
      Fail("$boost must have a 'query' object and a numeric 'value' field");
    }
    return fts::BoostQuery(QueryObject(*query), BoostFactor(*value));
  }

  struct Field {
    uint32_t number;
    const fts::FieldEntry* entry;
    const std::string& name() const { return entry->name; }
    // Text fields with the fast flag count as keywords; BoundBytes accepts string ranges on these
    // alone among text fields.
    bool keyword() const { return entry->type == fts::FieldType::kText && entry->fast; }
  };

  // Used when the value's kind is acceptable in general but does not fit this field's type.
  // Unsupported, below, is for kinds that the operator takes on no field, such as null or an array
  // in $eq.
  [[noreturn]] static void TypeError(const Field& f) {
    Fail("Field '" + f.name() + "' has type " + FieldTypeName(f.entry->type) +
         " in schema, but query value was of an incompatible type");
  }
  [[noreturn]] static void Unsupported(const Field& f, const json::value& v) {
    Fail("Unsupported value type for field '" + f.name() + "': " + KindName(v));
  }

  // A bare value is matched as by $smart, and an object is read as a set of operators that must
  // all hold. An empty operator object matches nothing, unlike an empty query object, which
  // matches everything.
  QueryPtr FieldQuery(const std::string& name, const json::value& v) {
    auto n = schema_.Find(name);
    if (!n) Fail("Field '" + name + "' not found in schema");
    const Field f{*n, &schema_.field(*n)};
    if (IsPlain(v)) return Plain(f, v, /*exact=*/false);
    if (!v.is_object()) Unsupported(f, v);
    const Members m = Ordered(v.get_object());
    if (m.empty()) return fts::EmptyQuery();
    if (m.size() == 1) {
      const auto& [op, val] = *m.begin();
      fts::Bound lower, upper;
      if (SetBound(f, op, *val, lower, upper)) {
        return fts::RangeQuery(f.number, std::move(lower), std::move(upper));
      }
      // A field-level $boost only scales the other operators beside it, so it is an error when it
      // is alone.
      if (op == "$boost") Fail("Unknown field operator: $boost");
      return FieldOperator(f, op, *val);
    }
    fts::Bound lower, upper;
    std::optional<float> factor;
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    // Range operators do not make clauses of their own; they fill the shared bounds, and one range
    // query is built after the loop. {"$gt":1,"$lte":9} thus becomes a single range that excludes
    // 1 and includes 9.
    for (const auto& [op, val] : m) {
      if (SetBound(f, op, *val, lower, upper)) continue;
      if (op == "$boost") {
        if (!IsNumber(*val)) Fail("Value for $boost operator must be a number");
        factor = BoostFactor(*val);
        continue;
      }
      clauses.emplace_back(Occur::kMust, FieldOperator(f, op, *val));
    }
    QueryPtr q;
    const bool ranged =
        lower.kind != fts::Bound::Kind::kUnbounded || upper.kind != fts::Bound::Kind::kUnbounded;
    if (ranged) {
      QueryPtr range = fts::RangeQuery(f.number, std::move(lower), std::move(upper));
      // A range with no other operator is used directly; otherwise it joins them as one more
      // required clause. A factor, if given, is applied around whichever query results.
      if (clauses.empty()) {
        q = std::move(range);
      } else {
        clauses.emplace_back(Occur::kMust, std::move(range));
      }
    }
    if (!q) q = Bool(std::move(clauses));
    return factor ? fts::BoostQuery(std::move(q), *factor) : std::move(q);
  }

  // True when op is a range operator (the bound then set).
  bool SetBound(const Field& f, const std::string& op, const json::value& v, fts::Bound& lower,
                fts::Bound& upper) {
    fts::Bound* side;
    fts::Bound::Kind kind;
    if (op == "$gt" || op == "$gte") {
      side = &lower;
      kind = op == "$gt" ? fts::Bound::Kind::kExcluded : fts::Bound::Kind::kIncluded;
    } else if (op == "$lt" || op == "$lte") {
      side = &upper;
      kind = op == "$lt" ? fts::Bound::Kind::kExcluded : fts::Bound::Kind::kIncluded;
    } else {
      return false;
    }
    // BoundBytes treats whatever is not a number as a string, so booleans, null and containers
    // have to be stopped here.
    if (!IsNumber(v) && !v.is_string()) Unsupported(f, v);
    side->kind = kind;
    side->value = BoundBytes(f, v);
    return true;
  }

  // Encodes a bound as bytes for the range query. Numbers and dates become sortable bits in
  // big-endian form, because only with the high byte first does byte order agree with numeric
  // order. Keyword strings are taken as they are, without running the analyzer.
  std::string BoundBytes(const Field& f, const json::value& v) {
    using fts::FieldType;
    const FieldType t = f.entry->type;
    std::string out;
    if (IsNumber(v)) {
      if (t == FieldType::kU64 || t == FieldType::kI64 || t == FieldType::kF64) {
        fts::PutBigEndian64(out, NumericBits(f, v));
        return out;
      }
      TypeError(f);
    }
    const std::string_view s = v.get_string();
    switch (t) {
      case FieldType::kDate:
        fts::PutBigEndian64(out, fts::I64ToSortable(Date(s)));
        return out;
      case FieldType::kText:
        if (!f.keyword()) Fail("Only KEYWORD field typed strings can be used in range queries");
        return std::string(s);
      default:
        TypeError(f);
    }
  }

  // Sortable bits of a number on a numeric field, with the type errors of plain values.
  uint64_t NumericBits(const Field& f, const json::value& v) {
    switch (f.entry->type) {
      case fts::FieldType::kU64:
        // Negative numbers and doubles give nothing here and end in the type error, so an unsigned
        // field accepts 5 but neither -5 nor 5.0.
        if (auto u = AsUnsigned(v)) return *u;
        break;
      case fts::FieldType::kI64:
        if (auto n = AsNegative(v)) return fts::I64ToSortable(*n);
        // The limit must be tested before the cast: 2^63 fits in uint64_t but has no int64_t
        // value, and is reported as a type error.
        if (auto u = AsUnsigned(v);
            u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return fts::I64ToSortable(static_cast<int64_t>(*u));
        }
        break;
      case fts::FieldType::kF64:
        // Each number kind is accepted. Integers are converted to double first, so 5 and 5.0
        // produce the same term.
        return fts::F64ToSortable(AsDouble(v));
      default:
        break;
    }
    TypeError(f);
  }

  static int64_t Date(std::string_view s) {
    std::string error;
    auto nanos = ParseRfc3339(s, error);
    if (!nanos) Fail("Couldn't parse the value as RFC 3339 date string: " + error);
    return *nanos;
  }

  // A plain value; `exact` forces exact text matching.
  QueryPtr Plain(const Field& f, const json::value& v, bool exact) {
    using fts::FieldType;
    // The field type alone decides which JSON kind is accepted and how it is encoded. Numbers,
    // dates and booleans use NumericTermKey; bounds and plain values share NumericBits and Date,
    // so both accept the same values.
    const FieldType t = f.entry->type;
    switch (t) {
      case FieldType::kText:
        if (!v.is_string()) TypeError(f);
        return Text(f, v.get_string(), exact);
      case FieldType::kU64:
      case FieldType::kI64:
      case FieldType::kF64:
        if (!IsNumber(v)) TypeError(f);
        return fts::TermQuery(fts::NumericTermKey(f.number, NumericBits(f, v)), false);
      case FieldType::kBool:
        if (!v.is_bool()) TypeError(f);
        return fts::TermQuery(fts::NumericTermKey(f.number, v.get_bool() ? 1 : 0), false);
      case FieldType::kDate:
        if (!v.is_string()) TypeError(f);
        return fts::TermQuery(
            fts::NumericTermKey(f.number, fts::I64ToSortable(Date(v.get_string()))), false);
      case FieldType::kFacet: {
        if (!v.is_string()) TypeError(f);
        std::string encoded;
        try {
          encoded = fts::ParseFacetPath(v.get_string());
        } catch (const fts::FtsError& e) {
          // The library's exception is turned into a query parse error, so a bad path reaches the
          // caller in the same form as other mistakes in the query.
          Fail(std::string("Couldn't parse the value as facet path: ") + e.what());
        }
        return fts::TermQuery(fts::TermKey(f.number, encoded), false);
      }
    }
    TypeError(f);
  }

  // Runs the text through the field's own analyzer and returns full term keys, each made from the
  // field number and a token. Order and repeats are kept because phrase queries depend on them.
  // The result may be empty, and each caller handles that before building a query.
  std::vector<std::string> Analyze(const Field& f, std::string_view text) {
    auto analyzer = index_.analyzers().Get(f.entry->analyzer);
    if (!analyzer) {
      Fail("Generic error while parsing query: No analyzer '" + f.entry->analyzer +
           "' registered for field '" + f.name() + "'");
    }
    std::vector<std::string> terms;
    analyzer->Analyze(text, [&](std::string_view token, uint32_t) {
      terms.push_back(fts::TermKey(f.number, token));
    });
    return terms;
  }

  // No terms match nothing, one term needs no phrase, and several must stand next to each other in
  // order, since the slop is 0.
  static QueryPtr Exact(std::vector<std::string> terms) {
    if (terms.empty()) return fts::EmptyQuery();
    if (terms.size() == 1) return fts::TermQuery(std::move(terms[0]), false);
    return fts::PhraseQuery(std::move(terms), 0);
  }

  QueryPtr Text(const Field& f, std::string_view s, bool exact) {
    // Text in double quotes is matched exactly, even for a bare value or $smart. The length test
    // means there must be something between the quotes; two quotes alone go on to ordinary
    // analysis.
    if (s.size() > 2 && s.front() == '"' && s.back() == '"') {
      return Exact(Analyze(f, s.substr(1, s.size() - 2)));
    }
    std::vector<std::string> terms = Analyze(f, s);
    // The relaxed matching below includes phrase queries, so it is used only on indexed fields
    // that have positions.
    if (exact || !f.entry->indexed || !f.entry->HasPositions()) return Exact(std::move(terms));
    if (terms.empty()) return fts::EmptyQuery();
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    // Builds alternatives of different weight, so closer matches score higher. For the two terms
    // of "red car" there are seven: an exact and a fuzzy clause per term, a prefix clause for the
    // last term, and two phrase clauses. A single term gives three.
    for (const std::string& t : terms) {
      clauses.emplace_back(Occur::kShould, fts::BoostQuery(fts::TermQuery(t, false), 2.0f));
      // A term key begins with the four-byte field number. FuzzyQuery receives the field
      // separately, so substr(4) passes on the token alone.
      clauses.emplace_back(Occur::kShould, fts::FuzzyQuery(f.number, t.substr(4), 1, true, false));
    }
    // The last word may also match as the beginning of a longer one, so "red ca" can find "red
    // car" before the word is complete.
    clauses.emplace_back(Occur::kShould,
                         fts::FuzzyQuery(f.number, terms.back().substr(4), 1, true, true));
    // A phrase needs at least two terms. The strict phrase has factor 4 and the one with slop 2
    // has factor 2, and a document where the words are adjacent satisfies both.
    if (terms.size() >= 2) {
      clauses.emplace_back(Occur::kShould, fts::BoostQuery(fts::PhraseQuery(terms, 0), 4.0f));
      clauses.emplace_back(Occur::kShould, fts::BoostQuery(fts::PhraseQuery(terms, 2), 2.0f));
    }
    return Bool(std::move(clauses));
  }

  QueryPtr FieldOperator(const Field& f, const std::string& op, const json::value& v) {
    if (op == "$eq" || op == "$smart") {
      if (!IsPlain(v)) Unsupported(f, v);
      // The exact flag matters for text fields only; on the other types $eq and $smart build the
      // same query.
      return Plain(f, v, op == "$eq");
    }
    if (op == "$in") {
      if (!v.is_array() || v.get_array().empty()) Fail("Value for $in must be a non-empty array");
      std::vector<std::pair<Occur, QueryPtr>> clauses;
      for (const json::value& e : v.get_array()) {
        if (!IsPlain(e)) Unsupported(f, e);
        // Elements are matched exactly as with $eq, and one match is enough. Element types are
        // checked one by one, so a single unsuitable element fails the whole query.
        clauses.emplace_back(Occur::kShould, Plain(f, e, true));
      }
      return Bool(std::move(clauses));
    }
    if (op == "$regex") return Regex(f, v);
    if (op == "$fuzzy") return Fuzzy(f, v);
    if (op == "$phrase") return Phrase(f, v);
    Fail("Unknown field operator: " + op);
  }

  QueryPtr Regex(const Field& f, const json::value& v) {
    if (f.entry->type != fts::FieldType::kText || !v.is_string()) TypeError(f);
    const std::string_view s = v.get_string();
    // An empty pattern is settled here as matching nothing and does not reach the regex library.
    if (s.empty()) return fts::EmptyQuery();
    try {
      // The inline flag makes each pattern case-insensitive. The pattern is not analyzed, so it is
      // applied to the terms as they are stored in the index.
      return fts::RegexQuery(f.number, "(?i)" + std::string(s));
    } catch (const fts::FtsError& e) {
      Fail(std::string("Invalid regex pattern: ") + e.what());
    }
  }

  // A plain string uses distance 1, with a swap of neighbouring letters counted as one edit and no
  // prefix matching. The object form can change each of the three settings.
  QueryPtr Fuzzy(const Field& f, const json::value& v) {
    if (f.entry->type != fts::FieldType::kText) TypeError(f);
    std::string_view text;
    uint8_t distance = 1;
    bool transposition = true, prefix = false;
    if (v.is_string()) {
      text = v.get_string();
    } else if (v.is_object()) {
      const json::object& o = v.get_object();
      const json::value* value = o.if_contains("value");
      if (value == nullptr || !value->is_string() || value->get_string().empty()) {
        Fail("$fuzzy object must have a non-empty 'value' string field");
      }
      text = value->get_string();
      if (const json::value* d = o.if_contains("distance")) {
        auto u = AsUnsigned(*d);
        // The range test keeps the cast below from dropping bits: 256 would otherwise turn into
        // distance 0.
        if (!u || *u > 255) {
          Fail("$fuzzy 'distance' must be a non-negative integer that fits in a u8 (0-255)");
        }
        distance = static_cast<uint8_t>(*u);
      }
      if (const json::value* t = o.if_contains("transpositionCostOne")) {
        if (!t->is_bool()) Fail("$fuzzy 'transpositionCostOne' must be a boolean");
        transposition = t->get_bool();
      }
      if (const json::value* p = o.if_contains("prefix")) {
        if (!p->is_bool()) Fail("$fuzzy 'prefix' must be a boolean");
        prefix = p->get_bool();
      }
    } else {
      Fail("$fuzzy value must be a string or an object");
    }
    std::vector<std::string> terms = Analyze(f, text);
    if (terms.empty()) return fts::EmptyQuery();
    auto node = [&](const std::string& t) {
      return fts::FuzzyQuery(f.number, t.substr(4), distance, transposition, prefix);
    };
    if (terms.size() == 1) return node(terms[0]);
    std::vector<std::pair<Occur, QueryPtr>> clauses;
    // Every word has to match within the distance, in whatever order, unlike the phrase operator,
    // which depends on word order.
    for (const auto& t : terms) clauses.emplace_back(Occur::kMust, node(t));
    return Bool(std::move(clauses));
  }

  QueryPtr Phrase(const Field& f, const json::value& v) {
    if (f.entry->type != fts::FieldType::kText) TypeError(f);
    std::string_view text;
    uint32_t slop = 0;
    bool prefix = false;
    if (v.is_string()) {
      text = v.get_string();
    } else if (v.is_object()) {
      const json::object& o = v.get_object();
      const json::value* value = o.if_contains("value");
      if (value == nullptr || !value->is_string() || value->get_string().empty()) {
        Fail("$phrase object must have a non empty 'value' string field");
      }
      text = value->get_string();
      if (const json::value* s = o.if_contains("slop")) {
        if (auto u = AsUnsigned(*s)) slop = static_cast<uint32_t>(*u);
      }
      if (const json::value* p = o.if_contains("prefix"); p && p->is_bool()) prefix = p->get_bool();
      if (slop != 0 && prefix) Fail("$phrase operator cannot contain both slop and prefix");
    } else {
      Fail("$phrase value must be a string or an object");
    }
    std::vector<std::string> terms = Analyze(f, text);
    if (terms.empty()) return fts::EmptyQuery();
    // This must come before the single-term shortcut: with prefix set, even a lone term has to
    // match as a beginning and not as a whole word.
    if (prefix) return fts::PhrasePrefixQuery(std::move(terms));
    if (terms.size() == 1) return fts::TermQuery(std::move(terms[0]), false);
    return fts::PhraseQuery(std::move(terms), slop);
  }

  const fts::Index& index_;
  const fts::Schema& schema_;
};

std::string JsonError(std::string_view text, const boost::system::error_code& ec, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return ec.message() + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads exactly n digits and accepts no sign or blank. On failure the output may be unset or
// partly built, so it may be used only after a true result.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, which puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. January of
  // year 0 becomes y -1, which must fall in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11; adding -3 to an unsigned month relies on wraparound. The
  // formula then yields the days before the month: April is 1, and 155 / 5 is 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

const char* FieldTypeName(fts::FieldType type) {
  switch (type) {
    case fts::FieldType::kText:
      return "Str";
    case fts::FieldType::kFacet:
      return "Facet";
    case fts::FieldType::kU64:
      return "U64";
    case fts::FieldType::kI64:
      return "I64";
    case fts::FieldType::kF64:
      return "F64";
    case fts::FieldType::kBool:
      return "Bool";
    case fts::FieldType::kDate:
      break;
  }
  return "Date";
}

std::optional<int64_t> ParseRfc3339(std::string_view s, std::string& error) {
  int year, month, day, hour, minute, second;
  auto bad = [&](const char* why) -> std::optional<int64_t> {
    error = why;
    return std::nullopt;
  };
  // The shortest valid form, date and time to the second plus Z, has 20 characters. This check
  // also makes the fixed positions read below lie within the text.
  if (s.size() < 20) return bad("premature end of input");
  if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad("invalid character");
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month has to be checked before it is used as an index into kDays.
  if (month < 1 || month > 12) return bad("input is out of range");
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is allowed for leap seconds and is simply added, so 23:59:60 gives the same instant
  // as midnight of the next day.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) {
    return bad("input is out of range");
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are read but dropped, which truncates to whole nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return bad("invalid character");
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit and multiplied
    // by ten eight times, giving 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (at >= s.size()) return bad("premature end of input");
  int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // The length test stands before s[at + 3] is read, so an offset cut off after its hours is
    // reported as an error without reading past the end.
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om)) {
      return bad(at + 6 > s.size() ? "premature end of input" : "invalid character");
    }
    if (oh > 23 || om > 59) return bad("input is out of range");
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 02:00:00+02:00
    // on 1970-01-01 comes out as 0.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return bad("invalid character");
  }
  if (at != s.size()) return bad("trailing input");
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  int64_t total;
  // Signed 64-bit nanoseconds reach only from about 1677 to 2262, so a well-formed date in 2300 is
  // rejected here. The fraction is added even before the epoch: 1969-12-31T23:59:59.5Z is -1
  // second plus half a second, or -500000000.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return bad("input is out of range");
  }
  return total;
}

std::optional<json::value> ReadJson(std::string_view text, std::string& error) {
  json::parse_options opts;
  // Parser recurses along the nesting of the document, so this limit bounds its stack depth as
  // well.
  opts.max_depth = kMaxJsonDepth;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  const size_t used = p.write_some(text.data(), text.size(), ec);
  size_t at = used;
  if (!ec) {
    // Only whitespace may follow the value.
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
    // A number at the very end of the text is not finished until the parser is told that no more
    // input comes, so "12" needs finish too. If the value is truly incomplete, finish reports it
    // and the position given is the end of the text.
    if (!p.done()) {
      p.finish(ec);
      at = text.size();
    } else if (at != text.size()) {
      ec = json::error::extra_data;
    }
  }
  if (ec) {
    error = JsonError(text, ec, at);
    return std::nullopt;
  }
  return p.release();
}

fts::QueryPtr ParseQuery(std::string_view text, const fts::Index& index) {
  std::string error;
  std::optional<json::value> v = ReadJson(text, error);
  if (!v) Fail("Failed to parse query JSON: " + error);
  // The parsed value must stay alive throughout this call, because the parser works with pointers
  // and string views into it.
  return Parser(index).QueryObject(*v);
}

}  // namespace search
