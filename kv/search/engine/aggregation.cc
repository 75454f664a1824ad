#include "kv/search/engine/aggregation.h"

#include <bit>
#include <boost/json.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <shared_mutex>

#include "kv/search/engine/context.h"
#include "kv/search/engine/error.h"
#include "kv/search/engine/query.h"
#include "kv/search/engine/query_string.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/typed_key.h"
#include "kv/search/engine/util.h"

namespace search {
namespace {

namespace json = boost::json;
using Case = AggParseErrorCase;
using Members = std::map<std::string, const json::value*>;

Members Ordered(const json::object& o) {
  Members m;
  for (const auto& kv : o) m[std::string(kv.key())] = &kv.value();
  return m;
}

std::optional<uint64_t> Unsigned(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  return std::nullopt;
}
bool IsNumber(const json::value* v) {
  return v != nullptr && (v->is_int64() || v->is_uint64() || v->is_double());
}
std::optional<double> Number(const json::value* v) {
  if (!IsNumber(v)) return std::nullopt;
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  return v->as_double();
}
std::optional<bool> Bool(const json::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}
std::optional<std::string> String(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

struct Kind {
  const char* key;
  fts::AggKind kind;
  bool metric;
  const char* allowed;
};
constexpr const char* kNumericDate = "U64, I64, F64, DATE";
constexpr const char* kMetricTypes = "U64, I64, F64, BOOL, DATE";
const Kind kKinds[] = {
    {"$terms", fts::AggKind::kTerms, false, "U64, I64, F64, BOOL, DATE, KEYWORD"},
    {"$range", fts::AggKind::kRange, false, kNumericDate},
    {"$histogram", fts::AggKind::kHistogram, false, kNumericDate},
    {"$dateHistogram", fts::AggKind::kDateHistogram, false, "DATE"},
    {"$avg", fts::AggKind::kAvg, true, kMetricTypes},
    {"$min", fts::AggKind::kMin, true, kMetricTypes},
    {"$max", fts::AggKind::kMax, true, kMetricTypes},
    {"$sum", fts::AggKind::kSum, true, kMetricTypes},
    {"$stats", fts::AggKind::kStats, true, kMetricTypes},
    {"$count", fts::AggKind::kCount, true, "KEYWORD, U64, I64, F64, BOOL, DATE"},
    {"$extendedStats", fts::AggKind::kExtendedStats, true, kNumericDate},
    {"$percentiles", fts::AggKind::kPercentiles, true, kNumericDate},
    {"$cardinality", fts::AggKind::kCardinality, true, "U64, I64, F64, BOOL, DATE, KEYWORD"},
};

// The name messages print for a field type.
const char* TypeWord(fts::FieldType t) {
  switch (t) {
    case fts::FieldType::kText:
      return "KEYWORD";
    case fts::FieldType::kFacet:
      return "FACET";
    case fts::FieldType::kU64:
      return "U64";
    case fts::FieldType::kI64:
      return "I64";
    case fts::FieldType::kF64:
      return "F64";
    case fts::FieldType::kBool:
      return "BOOL";
    case fts::FieldType::kDate:
      break;
  }
  return "DATE";
}

// The one-letter code of a field type ("suifodhbjp").
char TypeLetter(fts::FieldType t) {
  switch (t) {
    case fts::FieldType::kText:
      return 's';
    case fts::FieldType::kU64:
      return 'u';
    case fts::FieldType::kI64:
      return 'i';
    case fts::FieldType::kF64:
      return 'f';
    case fts::FieldType::kBool:
      return 'o';
    case fts::FieldType::kDate:
      return 'd';
    case fts::FieldType::kFacet:
      break;
  }
  return 'h';
}

bool Allowed(const char* list, fts::FieldType t) {
  const std::string word = TypeWord(t);
  std::string_view l = list;
  size_t at = 0;
  while (at <= l.size()) {
    size_t end = l.find(", ", at);
    if (end == std::string_view::npos) end = l.size();
    if (l.substr(at, end - at) == word) return true;
    at = end + 2;
  }
  return false;
}

class AggParser {
 public:
  AggParser(const fts::Schema& schema, AggParseErrorCase* failed)
      : schema_(schema), failed_(failed) {}

  [[noreturn]] void Fail(Case c, std::string text) {
    if (failed_) *failed_ = c;
    throw SearchError(SearchError::Kind::kAggParse, std::move(text));
  }

  ParsedAggregationRequest Top(const json::value& v) {
    if (!v.is_object()) Fail(Case::kNotObject, "Aggregation must be a JSON object");
    ParsedAggregationRequest out;
    for (const auto& [name, value] : Ordered(v.get_object())) {
      if (!value->is_object()) NotObject(name);
      const auto [type, params] = TypeKey(name, value->get_object());
      if (type == "$facet") {
        out.facets.emplace_back(name, Facet(name, value->get_object(), *params));
      } else {
        out.aggregations[name] = Aggregation(name, *value, false);
      }
    }
    return out;
  }

 private:
  [[noreturn]] void NotObject(const std::string& name) {
    Fail(Case::kAggregationNotObject, "Aggregation '" + name + "' must be a JSON object");
  }

  std::pair<std::string, const json::object*> TypeKey(const std::string& name,
                                                      const json::object& o) {
    std::optional<std::pair<std::string, const json::object*>> found;
    for (const auto& [k, v] : Ordered(o)) {
      if (k == "$aggs") continue;
      if (found)
        Fail(Case::kMultipleTypeKeys, "Aggregation '" + name + "' has multiple $type keys");
      if (!v->is_object()) {
        Fail(Case::kTypeValueNotObject,
             "Aggregation '" + name + "' type key value must be an object");
      }
      found.emplace(k, &v->get_object());
    }
    if (!found) {
      Fail(Case::kNoTypeKey,
           "Aggregation '" + name + "' must have exactly one $type key (e.g. $terms, $avg)");
    }
    return *found;
  }

  std::string FieldName(const std::string& name, const json::object& params) {
    const json::value* f = params.if_contains("field");
    if (f == nullptr) {
      Fail(Case::kMissingField, "Aggregation '" + name + "' is missing required 'field' property");
    }
    if (!f->is_string()) {
      Fail(Case::kFieldNotString, "Aggregation '" + name + "' 'field' property must be a string");
    }
    return std::string(f->get_string());
  }

  const fts::FieldEntry& Resolve(const std::string& name, const std::string& field) {
    auto n = schema_.Find(field);
    if (!n) {
      Fail(Case::kUnknownField,
           "Aggregation '" + name + "' references unknown field '" + field + "'");
    }
    return schema_.field(*n);
  }

  void CheckField(const std::string& name, const std::string& op, const std::string& field,
                  const char* allowed, const char* letters) {
    const fts::FieldEntry& e = Resolve(name, field);
    if (!e.fast) {
      Fail(Case::kFieldNotFast, "Aggregation '" + name + "' operator '" + op +
                                    "' requires field '" + field + "' to be FAST");
    }
    const bool ok =
        letters ? std::strchr(letters, TypeLetter(e.type)) != nullptr : Allowed(allowed, e.type);
    if (!ok) {
      Fail(Case::kFieldTypeNotAllowed, "Aggregation '" + name + "' operator '" + op +
                                           "' cannot be used with field '" + field +
                                           "'. Allowed types: " + allowed);
    }
  }

  [[noreturn]] void MissingOption(const std::string& name, const char* option) {
    Fail(Case::kMissingOption,
         "Aggregation '" + name + "' is missing required option '" + option + "'");
  }
  [[noreturn]] void InvalidOrder(const std::string& name) {
    Fail(Case::kInvalidOrder, "Aggregation '" + name + "' has invalid 'order'");
  }

  fts::Aggregation Aggregation(const std::string& name, const json::value& value, bool is_sub) {
    if (!value.is_object()) NotObject(name);
    const json::object& obj = value.get_object();
    const auto [type, params_ptr] = TypeKey(name, obj);
    const json::object& params = *params_ptr;
    fts::Aggregation a;
    bool metric = false;
    if (type == "$composite") {
      a.kind = fts::AggKind::kComposite;
      Composite(name, params, a);
    } else {
      if (type == "$facet" && is_sub) {
        Fail(Case::kFacetAsSub, "Aggregation '" + name +
                                    "' uses '$facet' as a sub-aggregation, which is not supported");
      }
      a.field = FieldName(name, params);
      const Kind* kind = nullptr;
      for (const Kind& k : kKinds) {
        if (type == k.key) kind = &k;
      }
      if (kind == nullptr) {
        Fail(Case::kUnknownTypeKey,
             "Aggregation '" + name + "' has unknown type key '" + type + "'");
      }
      a.kind = kind->kind;
      metric = kind->metric;
      CheckField(name, type, a.field, kind->allowed, nullptr);
      Params(name, params, a);
    }
    if (const json::value* subs = obj.if_contains("$aggs")) {
      if (metric) {
        Fail(Case::kMetricWithSubs,
             "Aggregation '" + name + "' is a metric aggregation and cannot have sub-aggregations");
      }
      a.subs = SubAggregations(*subs);
    }
    return a;
  }

  fts::AggregationMap SubAggregations(const json::value& v) {
    if (!v.is_object()) Fail(Case::kNotObject, "Aggregation must be a JSON object");
    fts::AggregationMap out;
    for (const auto& [name, value] : Ordered(v.get_object())) {
      out[name] = Aggregation(name, *value, true);
    }
    return out;
  }

  static std::optional<fts::MissingKey> MissingKey(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return fts::MissingKey{std::string(v->get_string())};
    if (auto u = Unsigned(v)) return fts::MissingKey{*u};
    if (v->is_int64()) return fts::MissingKey{v->as_int64()};
    if (v->is_double()) return fts::MissingKey{v->as_double()};
    return std::nullopt;
  }

  std::optional<fts::TermFilter> Filter(const std::string& name, const char* option,
                                        const json::value* v) {
    if (v == nullptr) return std::nullopt;
    fts::TermFilter f;
    if (v->is_string()) {
      f.regex = std::string(v->get_string());
      return f;
    }
    if (v->is_array()) {
      for (const json::value& e : v->get_array()) {
        if (!e.is_string()) {
          Fail(Case::kOptionType,
               std::string("Option '") + option + "' must be of type string or array of strings");
        }
        f.exact.emplace_back(e.get_string());
      }
      return f;
    }
    Fail(Case::kOptionType, std::string("Option '") + option +
                                "' must be of type string or array of strings in aggregation '" +
                                name + "'");
  }

  static std::optional<fts::Bounds> BoundsOf(const json::value* v) {
    if (v == nullptr || !v->is_object()) return std::nullopt;
    auto lo = Number(v->get_object().if_contains("min"));
    auto hi = Number(v->get_object().if_contains("max"));
    if (!lo || !hi) return std::nullopt;
    return fts::Bounds{*lo, *hi};
  }

  void Params(const std::string& name, const json::object& p, fts::Aggregation& a) {
    auto get = [&](const char* k) { return p.if_contains(k); };
    switch (a.kind) {
      case fts::AggKind::kTerms: {
        if (auto u = Unsigned(get("size"))) a.size = static_cast<uint32_t>(*u);
        if (auto u = Unsigned(get("segmentSize"))) a.segment_size = static_cast<uint32_t>(*u);
        a.show_term_doc_count_error = Bool(get("showTermDocCountError"));
        a.min_doc_count = Unsigned(get("minDocCount"));
        if (const json::value* o = get("order")) {
          if (!o->is_object() || o->get_object().size() != 1) InvalidOrder(name);
          const auto& [k, v] = *o->get_object().begin();
          if (!v.is_string() || (v.get_string() != "asc" && v.get_string() != "desc")) {
            InvalidOrder(name);
          }
          a.order = std::make_pair(std::string(k), v.get_string() == "desc");
        }
        a.missing_key = MissingKey(get("missing"));
        a.include = Filter(name, "include", get("include"));
        a.exclude = Filter(name, "exclude", get("exclude"));
        break;
      }
      case fts::AggKind::kRange: {
        const json::value* r = get("ranges");
        if (r == nullptr) MissingOption(name, "ranges");
        auto invalid = [&] {
          Fail(Case::kInvalidRanges, "Aggregation '" + name +
                                         "' has invalid 'ranges' (must be a non-empty array of "
                                         "objects)");
        };
        if (!r->is_array() || r->get_array().empty()) invalid();
        for (const json::value& e : r->get_array()) {
          if (!e.is_object()) invalid();
          const json::object& o = e.get_object();
          a.ranges.push_back({String(o.if_contains("key")), Number(o.if_contains("from")),
                              Number(o.if_contains("to"))});
        }
        a.keyed = Bool(get("keyed")).value_or(false);
        break;
      }
      case fts::AggKind::kHistogram:
      case fts::AggKind::kDateHistogram: {
        if (a.kind == fts::AggKind::kHistogram) {
          auto iv = Number(get("interval"));
          if (!iv) MissingOption(name, "interval");
          a.interval = *iv;
          a.offset = Number(get("offset"));
        } else {
          auto iv = String(get("fixedInterval"));
          if (!iv) MissingOption(name, "fixedInterval");
          a.fixed_interval = *iv;
          a.offset_text = String(get("offset"));
        }
        a.min_doc_count = Unsigned(get("minDocCount"));
        a.hard_bounds = BoundsOf(get("hardBounds"));
        a.extended_bounds = BoundsOf(get("extendedBounds"));
        a.keyed = Bool(get("keyed")).value_or(false);
        break;
      }
      case fts::AggKind::kPercentiles: {
        if (const json::value* pc = get("percents")) {
          std::vector<double> percents;
          bool ok = pc->is_array();
          if (ok) {
            for (const json::value& e : pc->get_array()) {
              if (!IsNumber(&e)) {
                ok = false;
                break;
              }
              percents.push_back(*Number(&e));
            }
          }
          if (!ok) {
            Fail(Case::kInvalidPercents,
                 "Aggregation '" + name + "' has invalid 'percents' (must be an array of numbers)");
          }
          a.percents = std::move(percents);
        }
        a.keyed = Bool(get("keyed")).value_or(true);
        a.missing = Number(get("missing"));
        break;
      }
      case fts::AggKind::kCardinality:
        a.missing_key = MissingKey(get("missing"));
        break;
      case fts::AggKind::kSum:
        a.missing = Number(get("missing"));
        a.null_if_no_match = Bool(get("nullIfNoMatch"));
        break;
      case fts::AggKind::kExtendedStats:
        a.missing = Number(get("missing"));
        a.sigma = Number(get("sigma"));
        break;
      default:
        a.missing = Number(get("missing"));
        break;
    }
  }

  void Composite(const std::string& name, const json::object& p, fts::Aggregation& a) {
    if (const json::value* s = p.if_contains("size")) {
      auto u = Unsigned(s);
      if (!u || *u < 1 || *u > 4294967295u) {
        Fail(Case::kInvalidSize, "Aggregation '" + name +
                                     "' has an invalid 'size' (must be an integer between 1 and "
                                     "4294967295)");
      }
      a.composite_size = static_cast<uint32_t>(*u);
    }
    const json::value* sources = p.if_contains("sources");
    if (sources == nullptr) MissingOption(name, "sources");
    auto invalid_sources = [&] {
      Fail(Case::kInvalidSources, "Aggregation '" + name +
                                      "' has invalid 'sources' (must be a non-empty array of "
                                      "single-key source objects)");
    };
    auto invalid_source = [&] {
      Fail(Case::kInvalidCompositeSource,
           "Aggregation '" + name +
               "' has an invalid composite source (each source must have exactly one $type key "
               "with an object value)");
    };
    if (!sources->is_array() || sources->get_array().empty()) invalid_sources();
    for (const json::value& e : sources->get_array()) {
      if (!e.is_object() || e.get_object().size() != 1) invalid_sources();
      const auto& [src_name, src_value] = *e.get_object().begin();
      if (!src_value.is_object() || src_value.get_object().size() != 1) invalid_source();
      const auto& [type, params_value] = *src_value.get_object().begin();
      if (!params_value.is_object()) invalid_source();
      const json::object& sp = params_value.get_object();
      fts::CompositeSource src;
      src.name = std::string(src_name);
      src.field = FieldName(name, sp);
      if (const json::value* o = sp.if_contains("order")) {
        if (!o->is_string() || (o->get_string() != "asc" && o->get_string() != "desc")) {
          InvalidOrder(name);
        }
        src.descending = o->get_string() == "desc";
      }
      src.missing_bucket = Bool(sp.if_contains("missingBucket")).value_or(false);
      if (const json::value* mo = sp.if_contains("missingOrder")) {
        const auto text = String(mo);
        if (text == "default") {
          src.missing_order = fts::CompositeSource::MissingOrder::kDefault;
        } else if (text == "first") {
          src.missing_order = fts::CompositeSource::MissingOrder::kFirst;
        } else if (text == "last") {
          src.missing_order = fts::CompositeSource::MissingOrder::kLast;
        } else {
          InvalidOrder(name);
        }
      }
      if (type == "$terms") {
        src.kind = fts::CompositeSource::Kind::kTerms;
        CheckField(name, "$composite.$terms", src.field, "U64, I64, F64, BOOL, DATE, KEYWORD",
                   "suifod");
      } else if (type == "$histogram") {
        src.kind = fts::CompositeSource::Kind::kHistogram;
        CheckField(name, "$composite.$histogram", src.field, kNumericDate, "uifd");
        auto iv = Number(sp.if_contains("interval"));
        if (!iv) MissingOption(name, "interval");
        src.interval = *iv;
      } else if (type == "$dateHistogram") {
        src.kind = fts::CompositeSource::Kind::kDateHistogram;
        CheckField(name, "$composite.$dateHistogram", src.field, "DATE", "d");
        src.fixed_interval = String(sp.if_contains("fixedInterval"));
        if (const json::value* ci = sp.if_contains("calendarInterval")) {
          const auto text = String(ci);
          if (text != "year" && text != "month" && text != "week") invalid_source();
          src.calendar_interval = text;
        }
        if (!src.fixed_interval && !src.calendar_interval) {
          MissingOption(name, "fixedInterval or calendarInterval");
        }
      } else {
        Fail(Case::kUnknownTypeKey,
             "Aggregation '" + name + "' has unknown type key '" + std::string(type) + "'");
      }
      a.sources.push_back(std::move(src));
    }
    if (const json::value* after = p.if_contains("after")) {
      auto invalid_after = [&] {
        Fail(Case::kInvalidAfter, "Aggregation '" + name +
                                      "' has an invalid 'after' (must be an object mapping source "
                                      "names to '<type>:<value>' keys)");
      };
      if (!after->is_object()) invalid_after();
      for (const auto& [k, v] : Ordered(after->get_object())) {
        if (!v->is_string()) invalid_after();
        auto key = ParseTypedKeyText(v->get_string());
        if (!key) invalid_after();
        a.after.emplace_back(k, ToCompositeValue(*key));
      }
    }
  }

  static fts::CompositeValue ToCompositeValue(const TypedKey& k) {
    struct V {
      fts::CompositeValue operator()(std::monostate) const { return {}; }
      fts::CompositeValue operator()(bool b) const { return b; }
      fts::CompositeValue operator()(const std::string& s) const { return s; }
      fts::CompositeValue operator()(double d) const { return d; }
      fts::CompositeValue operator()(int64_t v) const { return v; }
      fts::CompositeValue operator()(uint64_t v) const { return v; }
      // Date values of composite keys are milliseconds.
      fts::CompositeValue operator()(DateKey d) const { return d.nanos / 1'000'000; }
      fts::CompositeValue operator()(const IpKey& ip) const { return FormatTypedKey(ip).substr(3); }
    };
    return std::visit(V{}, k);
  }

  FacetAggregation Facet(const std::string& name, const json::object& obj, const json::object& p) {
    if (obj.if_contains("$aggs")) {
      Fail(Case::kFacetWithSubs, "Aggregation '" + name +
                                     "' is a facet hierarchy aggregation and cannot have "
                                     "sub-aggregations");
    }
    FacetAggregation f;
    f.field = FieldName(name, p);
    const fts::FieldEntry& e = Resolve(name, f.field);
    if (e.type != fts::FieldType::kFacet) {
      Fail(Case::kFieldTypeNotAllowed, "Aggregation '" + name +
                                           "' operator '$facet' cannot be used with field '" +
                                           f.field + "'. Allowed types: FACET");
    }
    const auto path = String(p.if_contains("path"));
    if (!path || path->empty() || (*path)[0] != '/') {
      Fail(Case::kInvalidPath,
           "Aggregation '" + name + "' has invalid 'path' (must be a string starting with '/')");
    }
    f.path = *path;
    if (const json::value* d = p.if_contains("depth")) {
      auto u = Unsigned(d);
      if (!u || *u < 1) {
        Fail(Case::kInvalidDepth,
             "Aggregation '" + name + "' has invalid 'depth' (must be an integer >= 1)");
      }
      f.depth = *u;
    }
    f.size = Unsigned(p.if_contains("size")).value_or(10);
    f.min_doc_count = Unsigned(p.if_contains("minDocCount")).value_or(1);
    if (const json::value* o = p.if_contains("order")) {
      if (!o->is_object() || o->get_object().size() != 1) InvalidOrder(name);
      const auto& [k, v] = *o->get_object().begin();
      if ((k != "count" && k != "path") || !v.is_string() ||
          (v.get_string() != "asc" && v.get_string() != "desc")) {
        InvalidOrder(name);
      }
      f.order_by_path = k == "path";
      f.descending = v.get_string() == "desc";
    }
    return f;
  }

  const fts::Schema& schema_;
  AggParseErrorCase* failed_;
};

// The tagged writer.
class Writer {
 public:
  std::string out;

  void Map(uint32_t n) { Header(0, n); }
  void Array(uint32_t n) { Header(1, n); }
  // A map header whose count is written later.
  size_t OpenMap() {
    const size_t at = out.size();
    Header(0, 0);
    return at;
  }
  void CloseMap(size_t at, uint32_t n) {
    for (int i = 0; i < 4; ++i)
      out[at + 1 + static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  }
  void Str(std::string_view s) {
    Header(2, static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  void U64(uint64_t v) { Fixed(3, v); }
  void I64(int64_t v) { Fixed(4, static_cast<uint64_t>(v)); }
  void F64(double v) { Fixed(5, std::bit_cast<uint64_t>(v)); }
  void Bool(bool b) {
    out.push_back(6);
    out.push_back(b ? 1 : 0);
  }
  void Null() { out.push_back(7); }
  void OptF64(const std::optional<double>& v) { v ? F64(*v) : Null(); }

  void Results(const fts::AggResults& results) {
    for (const auto& [name, r] : results) {
      Str(name);
      Result(r);
    }
  }

 private:
  void Header(char tag, uint32_t n) {
    out.push_back(tag);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  void Fixed(char tag, uint64_t v) {
    out.push_back(tag);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }

  void Key(const fts::BucketKey& k) {
    struct V {
      Writer& w;
      void operator()(const std::string& s) const { w.Str(s); }
      void operator()(int64_t v) const { w.I64(v); }
      void operator()(uint64_t v) const { w.U64(v); }
      void operator()(double v) const { w.F64(v); }
    };
    std::visit(V{*this}, k);
  }
  void Value(const fts::CompositeValue& v) {
    struct V {
      Writer& w;
      void operator()(std::monostate) const { w.Null(); }
      void operator()(bool b) const { w.Bool(b); }
      void operator()(const std::string& s) const { w.Str(s); }
      void operator()(int64_t v) const { w.I64(v); }
      void operator()(uint64_t v) const { w.U64(v); }
      void operator()(double v) const { w.F64(v); }
    };
    std::visit(V{*this}, v);
  }
  static TypedKey AsTypedKey(const fts::CompositeValue& v) {
    struct V {
      TypedKey operator()(std::monostate) const { return {}; }
      TypedKey operator()(bool b) const { return b; }
      TypedKey operator()(const std::string& s) const { return s; }
      TypedKey operator()(int64_t v) const { return v; }
      TypedKey operator()(uint64_t v) const { return v; }
      TypedKey operator()(double v) const { return v; }
    };
    return std::visit(V{}, v);
  }

  void BucketMap(const fts::Bucket& b) {
    const size_t at = OpenMap();
    uint32_t n = 2;
    Str("key");
    Key(b.key);
    Str("docCount");
    U64(b.doc_count);
    if (b.key_as_string) {
      Str("keyAsString");
      Str(*b.key_as_string);
      ++n;
    }
    Results(b.subs);
    CloseMap(at, n + static_cast<uint32_t>(b.subs.size()));
  }
  void RangeMap(const fts::RangeBucket& b) {
    const size_t at = OpenMap();
    uint32_t n = 2;
    Str("key");
    Key(b.key);
    Str("docCount");
    U64(b.doc_count);
    auto opt_f = [&](const char* k, const std::optional<double>& v) {
      if (!v) return;
      Str(k);
      F64(*v);
      ++n;
    };
    auto opt_s = [&](const char* k, const std::optional<std::string>& v) {
      if (!v) return;
      Str(k);
      Str(*v);
      ++n;
    };
    opt_f("from", b.from);
    opt_f("to", b.to);
    opt_s("fromAsString", b.from_as_string);
    opt_s("toAsString", b.to_as_string);
    Results(b.subs);
    CloseMap(at, n + static_cast<uint32_t>(b.subs.size()));
  }

  void Result(const fts::AggResult& r) {
    using fts::AggKind;
    switch (r.kind) {
      case AggKind::kAvg:
      case AggKind::kMin:
      case AggKind::kMax:
      case AggKind::kSum:
      case AggKind::kCount:
      case AggKind::kCardinality:
        Map(1);
        Str("value");
        OptF64(r.value);
        return;
      case AggKind::kStats:
        Stats(r.stats);
        return;
      case AggKind::kExtendedStats: {
        const auto& e = r.extended;
        Map(13);
        Str("count");
        U64(e.base.count);
        Str("sum");
        F64(e.base.sum);
        const std::pair<const char*, const std::optional<double>*> fields[] = {
            {"min", &e.base.min},
            {"max", &e.base.max},
            {"avg", &e.base.avg},
            {"sumOfSquares", &e.sum_of_squares},
            {"variance", &e.variance},
            {"variancePopulation", &e.variance_population},
            {"varianceSampling", &e.variance_sampling},
            {"stdDeviation", &e.std_deviation},
            {"stdDeviationPopulation", &e.std_deviation_population},
            {"stdDeviationSampling", &e.std_deviation_sampling},
        };
        for (const auto& [k, v] : fields) {
          Str(k);
          OptF64(*v);
        }
        Str("stdDeviationBounds");
        if (!e.bounds) {
          Null();
        } else {
          static const char* kNames[] = {"upper",         "lower",           "upperSampling",
                                         "lowerSampling", "upperPopulation", "lowerPopulation"};
          Map(6);
          for (size_t i = 0; i < 6; ++i) {
            Str(kNames[i]);
            F64((*e.bounds)[i]);
          }
        }
        return;
      }
      case AggKind::kPercentiles:
        Map(1);
        Str("values");
        if (r.keyed) {
          Map(static_cast<uint32_t>(r.keyed_percentiles.size()));
          for (const auto& [k, v] : r.keyed_percentiles) {
            Str(k);
            F64(v);
          }
        } else {
          Array(static_cast<uint32_t>(r.percentiles.size()));
          for (const auto& [k, v] : r.percentiles) {
            Map(2);
            Str("key");
            F64(k);
            Str("value");
            F64(v);
          }
        }
        return;
      case AggKind::kRange:
        Map(1);
        Str("buckets");
        if (r.keyed) {
          Map(static_cast<uint32_t>(r.keyed_ranges.size()));
          for (const auto& [k, b] : r.keyed_ranges) {
            Str(k);
            RangeMap(b);
          }
        } else {
          Array(static_cast<uint32_t>(r.ranges.size()));
          for (const auto& b : r.ranges) RangeMap(b);
        }
        return;
      case AggKind::kHistogram:
      case AggKind::kDateHistogram:
        Map(1);
        Str("buckets");
        if (r.keyed) {
          Map(static_cast<uint32_t>(r.keyed_buckets.size()));
          for (const auto& [k, b] : r.keyed_buckets) {
            Str(k);
            BucketMap(b);
          }
        } else {
          Array(static_cast<uint32_t>(r.buckets.size()));
          for (const auto& b : r.buckets) BucketMap(b);
        }
        return;
      case AggKind::kTerms:
        Map(r.doc_count_error_upper_bound ? 3 : 2);
        Str("buckets");
        Array(static_cast<uint32_t>(r.buckets.size()));
        for (const auto& b : r.buckets) BucketMap(b);
        Str("sumOtherDocCount");
        U64(r.sum_other_doc_count);
        if (r.doc_count_error_upper_bound) {
          Str("docCountErrorUpperBound");
          U64(*r.doc_count_error_upper_bound);
        }
        return;
      case AggKind::kComposite:
        Map(r.after_key.empty() ? 1 : 2);
        Str("buckets");
        Array(static_cast<uint32_t>(r.composite.size()));
        for (const auto& b : r.composite) {
          const size_t at = OpenMap();
          Str("key");
          Map(static_cast<uint32_t>(b.key.size()));
          for (const auto& [k, v] : b.key) {
            Str(k);
            Value(v);
          }
          Str("docCount");
          U64(b.doc_count);
          Results(b.subs);
          CloseMap(at, 2 + static_cast<uint32_t>(b.subs.size()));
        }
        if (!r.after_key.empty()) {
          Str("afterKey");
          Map(static_cast<uint32_t>(r.after_key.size()));
          for (const auto& [k, v] : r.after_key) {
            Str(k);
            Str(FormatTypedKey(AsTypedKey(v)));
          }
        }
        return;
    }
  }

  void Stats(const fts::StatsResult& s) {
    Map(5);
    Str("count");
    U64(s.count);
    Str("sum");
    F64(s.sum);
    Str("min");
    OptF64(s.min);
    Str("max");
    OptF64(s.max);
    Str("avg");
    OptF64(s.avg);
  }

 public:
  void Node(const FacetBucketNode& n) {
    Map(n.children ? 4 : 3);
    Str("path");
    Str(n.path);
    Str("docCount");
    U64(n.doc_count);
    Str("sumOtherDocCount");
    U64(n.sum_other_doc_count);
    if (n.children) Children(*n.children);
  }
  void Children(const std::vector<FacetBucketNode>& c) {
    Str("children");
    Array(static_cast<uint32_t>(c.size()));
    for (const auto& n : c) Node(n);
  }
};

// Meters one aggregation call against a share of the context's limits.
class LimitsBudget : public fts::AggregationBudget {
 public:
  explicit LimitsBudget(AggregationLimits& limits) : limits_(limits) {}
  void AddMemory(uint64_t bytes) override {
    if (!limits_.TryAdd(bytes)) {
      throw SearchError(SearchError::Kind::kMessage,
                        "Aggregation memory usage exceeded. Reduce aggregation cardinality or "
                        "filter the query more narrowly");
    }
  }
  void AddBuckets(uint64_t n) override {
    buckets_ += n;
    if (buckets_ > limits_.bucket_limit()) {
      throw SearchError(SearchError::Kind::kMessage,
                        "Aborting aggregation because bucket limit was exceeded. Limit: " +
                            std::to_string(limits_.bucket_limit()) +
                            ", Current: " + std::to_string(buckets_));
    }
  }

 private:
  AggregationLimits& limits_;
  uint64_t buckets_ = 0;
};

}  // namespace

ParsedAggregationRequest ParseAggregationRequest(std::string_view text, const fts::Schema& schema,
                                                 AggParseErrorCase* failed_case) {
  AggParser parser(schema, failed_case);
  std::string error;
  std::optional<json::value> v = ReadJson(text, error);
  if (!v) parser.Fail(Case::kJson, "Failed to parse aggregation JSON: " + error);
  return parser.Top(*v);
}

std::string SerializeAggregate(
    const fts::AggResults* results,
    const std::vector<std::pair<std::string, FacetAggregationResult>>& facets) {
  Writer w;
  w.Map(static_cast<uint32_t>(results ? results->size() : 0) +
        static_cast<uint32_t>(facets.size()));
  if (results) w.Results(*results);
  for (const auto& [name, f] : facets) {
    w.Str(name);
    w.Map(f.children ? 3 : 2);
    w.Str("path");
    w.Str(f.path);
    w.Str("sumOtherDocCount");
    w.U64(f.sum_other_doc_count);
    if (f.children) w.Children(*f.children);
  }
  return std::move(w.out);
}

namespace {

AggregateResult* Aggregate(Context* ctx, std::string_view query, bool syntax,
                           std::string_view request) {
  if (ctx == nullptr) throw std::logic_error("null context");
  Context& c = *ctx;
  std::shared_lock lock(c.reader_mu);
  std::unique_ptr<AggregationLimits> limits = c.limits->Share();
  if (limits->used() > limits->memory_limit()) {
    throw SearchError(SearchError::Kind::kLibrary,
                      "Aborting aggregation because memory limit was exceeded before "
                      "aggregation is executed");
  }
  if (auto fault = Utf8Fault(query)) throw SearchError(SearchError::Kind::kInvalidUtf8, *fault);
  const fts::Index& index = c.reader_index;
  fts::QueryPtr q = syntax ? ParseQueryString(query, index) : ParseQuery(query, index);
  if (auto fault = Utf8Fault(request)) throw SearchError(SearchError::Kind::kInvalidUtf8, *fault);
  ParsedAggregationRequest parsed = ParseAggregationRequest(request, index.schema());
  auto reader = QueryReader(ctx, lock);
  std::shared_ptr<const fts::Searcher> searcher = reader->searcher();
  std::optional<fts::AggResults> results;
  if (!parsed.aggregations.empty()) {
    LimitsBudget budget(*limits);
    results = fts::RunAggregations(*searcher, *q, parsed.aggregations, budget);
  }
  std::vector<std::pair<std::string, FacetAggregationResult>> facets;
  for (const auto& [name, f] : parsed.facets) {
    facets.emplace_back(name, ExecuteFacetAggregation(*searcher, *q, f));
  }
  return new AggregateResult{SerializeAggregate(results ? &*results : nullptr, facets)};
}

}  // namespace
}  // namespace search

extern "C" {

AggregateResult* context_aggregate(Context* c, const uint8_t* query, uint32_t query_len,
                                   uint8_t query_syntax, const uint8_t* request,
                                   uint32_t request_len, char** err) {
  return search::Guarded<AggregateResult*>(err, nullptr, [&] {
    return search::Aggregate(c, search::Bytes(query, query_len), query_syntax != 0,
                             search::Bytes(request, request_len));
  });
}

const uint8_t* aggregate_result_serialized(const AggregateResult* r, char**) {
  return r == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(r->serialized.data());
}

uint32_t aggregate_result_serialized_len(const AggregateResult* r, char**) {
  return r == nullptr ? 0 : static_cast<uint32_t>(r->serialized.size());
}

void aggregate_result_free(AggregateResult* r, char**) { delete r; }

}  // extern "C"
