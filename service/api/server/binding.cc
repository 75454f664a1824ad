// The request records' binding: JSON bodies (strict or lenient about unknown keys, one record
// or an array of them) and query parameters filled into the fields a record names, then the
// record's own validation. Kept apart from the server so the HTTP frame's file holds only the
// frame.
#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <set>

#include "base/ascii.h"
#include "service/api/server/server.h"

namespace zolvex::api::server {

// ---- JSON binding ----

namespace {

namespace json = boost::json;

// Fills a record's fields from one JSON object. The record's BindJson calls Field once per name,
// and Finish, called last, reports the first error and, when strict, unknown keys. JSON null
// leaves a field at its previous value in the overloads other than RawJson. The object is held by
// reference and must outlive the binder.
class ObjectBinder : public JsonBinder {
 public:
  explicit ObjectBinder(const json::object& obj) : obj_(obj) {}

  void Field(std::string_view key, std::string* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_string()) return TypeError(key, "string", j);
      *v = std::string(j.get_string());
      return base::Ok();
    });
  }
  // Integers above INT64_MAX arrive as uint64 and are refused. A number written with a fraction,
  // such as 5.0, is a double in the parsed value and is refused too.
  void Field(std::string_view key, int64_t* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (j.is_int64()) {
        *v = j.get_int64();
      } else if (j.is_uint64() && j.get_uint64() <= INT64_MAX) {
        *v = static_cast<int64_t>(j.get_uint64());
      } else {
        return TypeError(key, "int64", j);
      }
      return base::Ok();
    });
  }
  void Field(std::string_view key, int32_t* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      // The range is tested before the cast, so 2147483648 is a type error instead of wrapping to
      // a negative number.
      if (!j.is_int64() || j.get_int64() < INT32_MIN || j.get_int64() > INT32_MAX) {
        if (j.is_uint64() && j.get_uint64() <= INT32_MAX) {
          *v = static_cast<int32_t>(j.get_uint64());
          return base::Ok();
        }
        return TypeError(key, "int32", j);
      }
      *v = static_cast<int32_t>(j.get_int64());
      return base::Ok();
    });
  }
  void Field(std::string_view key, bool* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_bool()) return TypeError(key, "bool", j);
      *v = j.get_bool();
      return base::Ok();
    });
  }
  // Accepts integers as well as fractions, so 3 and 3.0 both bind.
  void Field(std::string_view key, double* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_number()) return TypeError(key, "float64", j);
      *v = j.to_number<double>();
      return base::Ok();
    });
  }
  void Field(std::string_view key, std::vector<std::string>* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_array()) return TypeError(key, "[]string", j);
      // The list replaces any default, so an empty array empties the field while null or a missing
      // key keeps it.
      v->clear();
      for (const auto& e : j.get_array()) {
        // Items are not converted: ["a", 1] is an error, and so is a null item.
        if (!e.is_string()) return TypeError(key, "string", e);
        v->emplace_back(e.get_string());
      }
      return base::Ok();
    });
  }
  void Field(std::string_view key, std::map<std::string, std::string>* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_object()) return TypeError(key, "map[string]string", j);
      v->clear();
      for (const auto& [k, e] : j.get_object()) {
        if (!e.is_string()) return TypeError(key, "string", e);
        (*v)[std::string(k)] = std::string(e.get_string());
      }
      return base::Ok();
    });
  }

  void Field(std::string_view key, std::map<std::string, std::vector<std::string>>* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      if (j.is_null()) return base::Ok();
      if (!j.is_object()) return TypeError(key, "map[string][]string", j);
      v->clear();
      for (const auto& [k, e] : j.get_object()) {
        // A null list becomes an entry with an empty list, so the key is kept. Inside a list, a
        // null item is still an error.
        if (e.is_null()) {
          (*v)[std::string(k)];
          continue;
        }
        if (!e.is_array()) return TypeError(key, "[]string", e);
        auto& list = (*v)[std::string(k)];
        for (const auto& x : e.get_array()) {
          if (!x.is_string()) return TypeError(key, "string", x);
          list.emplace_back(x.get_string());
        }
      }
      return base::Ok();
    });
  }
  // Keeps the value as text for later use. Null counts as not present although its text is "null";
  // for a missing key the field is not touched at all.
  void Field(std::string_view key, RawJson* v) override {
    Bind(key, [&](const json::value& j) -> base::Status {
      v->present = !j.is_null();
      v->text = json::serialize(j);
      return base::Ok();
    });
  }

  // Call it after BindJson, since `used_` is complete just then. A type error takes precedence
  // over an unknown key.
  base::Status Finish(bool strict) {
    if (!status_) return status_;
    if (!strict) return base::Ok();
    for (const auto& kv : obj_) {
      // Keys are recorded in the spelling the body used, so one matched while ignoring case counts
      // as known.
      if (!used_.count(std::string(kv.key()))) {
        return base::Error("json: unknown field \"" + std::string(kv.key()) + "\"");
      }
    }
    return base::Ok();
  }

 private:
  static std::string Kind(const json::value& j) {
    if (j.is_string()) return "string";
    if (j.is_number()) return "number";
    if (j.is_bool()) return "bool";
    if (j.is_array()) return "array";
    if (j.is_object()) return "object";
    return "null";
  }
  // Example: 1.5 for an int64 field named count gives: json: cannot unmarshal number into field
  // count of type int64.
  static base::Status TypeError(std::string_view key, std::string_view want, const json::value& j) {
    return base::Error("json: cannot unmarshal " + Kind(j) + " into field " + std::string(key) +
                       " of type " + std::string(want));
  }
  template <typename F>
  void Bind(std::string_view key, F&& fill) {
    // Once a field has failed, the later ones are skipped, so the first error is the one reported.
    if (!status_) return;
    const json::key_value_pair* hit = nullptr;
    // An exact match is preferred, and it may reuse a key that another field already took through
    // the looser match below.
    for (const auto& kv : obj_) {
      if (kv.key() == key) {
        hit = &kv;
        break;
      }
    }
    // Falls back to ignoring case, but only over keys no field has used. With the fields callerIp
    // and callerIP and the body key callerIp, the second field stays empty; with the body key
    // callerIP, both are filled.
    if (hit == nullptr) {
      for (const auto& kv : obj_) {
        if (!used_.count(std::string(kv.key())) && base::EqualsIgnoreCase(kv.key(), key)) {
          hit = &kv;
          break;
        }
      }
    }
    if (hit == nullptr) return;
    // Marked before filling, so a key with a null value is known to the strict check as well.
    used_.insert(std::string(hit->key()));
    status_ = fill(hit->value());
  }

  const json::object& obj_;
  std::set<std::string> used_;
  base::Status status_;
};

}  // namespace

namespace {

// Parses one JSON value from the body and turns parser errors into messages that start with "json:
// ", except for a blank body, which has its own text.
base::Result<json::value> ReadJsonValue(std::string_view body) {
  json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(body.data(), body.size(), ec);
  (void)used;
  // Tells the parser that no more input follows. A bare number such as 12 needs this, as more
  // digits could come, and a cut-off body such as {"a": turns into an error here.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    // A body that is empty or holds nothing but whitespace gets this message in place of the
    // parser's own.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return base::Error("unexpected end of JSON input");
    }
    return base::Error("json: " + ec.message());
  }
  return p.release();
}

std::string JsonKind(const json::value& v) {
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_bool()) return "bool";
  return "null";
}

// Binds without validating, so ParseJsonArray can bind the whole list first. Null leaves the
// record untouched; for a single body ParseJsonWith has refused null before, so this case serves
// array elements.
base::Status BindObject(const json::value& v, Validator& record, bool strict) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    return base::Error("json: cannot unmarshal " + JsonKind(v) + " into a record");
  }
  ObjectBinder b(v.get_object());
  record.BindJson(b);
  return b.Finish(strict);
}

// The steps stop at the first failure, so Validate() sees a record whose fields were bound without
// error.
base::Status ParseJsonWith(std::string_view body, Validator& record, bool strict) {
  auto v = ReadJsonValue(body);
  if (!v) return v.error();
  if (v->is_null()) return base::Error("json: cannot unmarshal null into a record");
  if (auto st = BindObject(*v, record, strict); !st) return st;
  return record.Validate();
}

}  // namespace

base::Status ParseJson(std::string_view body, Validator& record) {
  return ParseJsonWith(body, record, true);
}

// Ignores keys the record does not name; type errors and failed validation are still reported.
base::Status ParseJsonLenient(std::string_view body, Validator& record) {
  return ParseJsonWith(body, record, false);
}

base::Status ParseBodyAsJson(Ctx& ctx, Validator& record) { return ParseJson(ctx.Body(), record); }

// Binds an array into records the caller owns: `resize` makes room once, then `at(i)` must give
// the same record for an index in both loops. A null body succeeds without calling either.
base::Status ParseJsonArray(std::string_view body, const std::function<void(size_t)>& resize,
                            const std::function<Validator&(size_t)>& at) {
  auto v = ReadJsonValue(body);
  if (!v) return v.error();
  if (v->is_null()) return base::Ok();
  if (!v->is_array()) {
    return base::Error("json: cannot unmarshal " + JsonKind(*v) + " into a list of records");
  }
  const auto& arr = v->get_array();
  resize(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    if (auto st = BindObject(arr[i], at(i), true); !st) return st;
  }
  // Validation starts after the whole array is bound, so a type error in the last element is
  // reported before a rule broken in the first.
  for (size_t i = 0; i < arr.size(); ++i) {
    if (auto st = at(i).Validate(); !st) return st;
  }
  return base::Ok();
}

// Returns the object itself, so that checks can be chained and end in Result().
FieldRules& FieldRules::Required(std::string_view field, std::string_view value) {
  if (value.empty()) Fail(field, "required");
  return *this;
}

// Failures add up, one per line, so a caller sees each broken rule at once instead of the first
// alone.
FieldRules& FieldRules::Fail(std::string_view field, std::string_view rule) {
  if (!text_.empty()) text_ += "\n";
  text_ += "Key: '" + record_ + "." + std::string(field) + "' Error:Field validation for '" +
           std::string(field) + "' failed on the '" + std::string(rule) + "' tag";
  return *this;
}

base::Status FieldRules::Result() const {
  if (text_.empty()) return base::Ok();
  return base::Error(text_);
}

namespace {

// Collects the names a record binds from the query, then fills them.
class NameCollector : public QueryBinder {
 public:
  // The value pointers are ignored: this pass learns the names and leaves the record unchanged.
  void Field(std::string_view n, std::string*) override { names.emplace(n); }
  void Field(std::string_view n, int64_t*) override { names.emplace(n); }
  void Field(std::string_view n, int32_t*) override { names.emplace(n); }
  void Field(std::string_view n, bool*) override { names.emplace(n); }
  void Field(std::string_view n, std::vector<std::string>*) override { names.emplace(n); }
  std::set<std::string, std::less<>> names;
};

// Second pass over the query: writes the values into the record. Parameters that are missing keep
// the field's default, and the first failure is kept in `status`. The parameter list is held by
// reference and must outlive the filler.
class QueryFiller : public QueryBinder {
 public:
  explicit QueryFiller(const std::vector<std::pair<std::string, std::string>>& q) : q_(q) {}
  void Field(std::string_view n, std::string* v) override {
    if (auto x = First(n)) *v = *x;
  }
  void Field(std::string_view n, int64_t* v) override {
    if (auto x = First(n)) Int(n, *x, v);
  }
  void Field(std::string_view n, int32_t* v) override {
    if (auto x = First(n)) {
      // Parsed at 64 bits first, so a value that fits there but not in 32 bits is reported as out
      // of range.
      int64_t wide = 0;
      if (!Int(n, *x, &wide)) return;
      if (wide < INT32_MIN || wide > INT32_MAX) {
        Fail(n, *x, "value out of range");
        return;
      }
      *v = static_cast<int32_t>(wide);
    }
  }
  void Field(std::string_view n, bool* v) override {
    auto x = First(n);
    if (!x) return;
    static const std::set<std::string, std::less<>> kTrue{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string, std::less<>> kFalse{"0",     "f",     "F",
                                                           "FALSE", "false", "False"};
    // A parameter with an empty value, as in async=, means false, not true.
    if (x->empty() || kFalse.count(*x)) {
      *v = false;
    } else if (kTrue.count(*x)) {
      *v = true;
    } else {
      Fail(n, *x, "invalid syntax");
    }
  }
  void Field(std::string_view n, std::vector<std::string>* v) override {
    bool any = false;
    for (const auto& [k, x] : q_) {
      if (k != n) continue;
      // Cleared at the first hit, so defaults survive when the name is missing. Repeats are kept
      // in order: label=a&label=b gives a and b. A joined a,b stays one item until the record's
      // Validate() splits it.
      if (!any) v->clear();
      any = true;
      v->push_back(x);
    }
  }
  base::Status status;

 private:
  // When a single-valued parameter is repeated, the first one wins: count=1&count=2 gives 1.
  std::optional<std::string> First(std::string_view n) const {
    for (const auto& [k, x] : q_) {
      if (k == n) return x;
    }
    return std::nullopt;
  }
  bool Int(std::string_view n, const std::string& x, int64_t* v) {
    // An empty value reads as 0 and not as an error.
    if (x.empty()) {
      *v = 0;
      return true;
    }
    const char* b = x.data();
    const char* e = b + x.size();
    // from_chars does not accept a leading plus sign, so it is stepped over.
    if (*b == '+') ++b;
    auto [p, err] = std::from_chars(b, e, *v);
    // from_chars stops at the first character it cannot use, so the end is tested as well: 12x
    // would otherwise pass as 12.
    if (err != std::errc() || p != e) {
      Fail(n, x, err == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      return false;
    }
    return true;
  }
  void Fail(std::string_view n, const std::string& x, std::string_view why) {
    // A status that is still ok converts to true, so this keeps the first failure and drops later
    // ones.
    if (status) {
      status = base::Error("failed to parse query parameter " + std::string(n) + ": \"" + x +
                           "\": " + std::string(why));
    }
  }
  const std::vector<std::pair<std::string, std::string>>& q_;
};

}  // namespace

// A body that is not empty wins, and the query is then not checked for unknown names either.
base::Status BodyOrQueryParser(Ctx& ctx, Validator& record) {
  return ctx.Body().empty() ? QueryParser(ctx, record) : ParseBodyAsJson(ctx, record);
}

// Calls BindQuery twice: once to collect the names the record knows, once to fill it. BindQuery
// must therefore name the same fields on each call and not depend on their values.
base::Status QueryParser(Ctx& ctx, Validator& record) {
  NameCollector names;
  record.BindQuery(names);
  for (const auto& [k, v] : ctx.QueryParams()) {
    // The token parameter and names with the service header prefix may appear on any route, so
    // they pass without being bound.
    if (k == kTokenQueryParameter || k.rfind(kServiceHeaderPrefix, 0) == 0) continue;
    if (names.names.count(k)) continue;
    // Returned before the filling pass, so an unknown name leaves the record unchanged. Names are
    // compared exactly here, while JSON keys may differ in case.
    return base::Error(kUnknownQueryParameter + k);
  }
  QueryFiller fill(ctx.QueryParams());
  record.BindQuery(fill);
  if (!fill.status) return fill.status;
  return record.Validate();
}

}  // namespace zolvex::api::server
