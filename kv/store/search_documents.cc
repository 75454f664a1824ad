/*
 * Turns stored hashes, stream entries, strings and JSON values into typed search documents. Text
 * sources go through FromTexts with a lookup of their own, object sources through
 * ObjectToDocument; both walk the schema, find each field's source value and hand it to AddValues.
 * AddValues picks the conversion by field kind and, for the kinds that allow lists, lets Expand
 * feed it the elements one by one. Finish then turns a document without fields into nullopt. The
 * helpers share no state, and number texts travel beside the value they were read with.
 */
#include "kv/store/search_documents.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "kv/store/hash_entry.h"
#include "kv/store/json_entry.h"
#include "kv/store/store_frame.h"
#include "kv/util/json/text.h"

namespace kv::store {
namespace {

namespace json = util::json;
using search::Document;
using search::Field;
using search::FieldType;

// Counted in bytes and inclusive: a keyword of 256 is kept, one of 257 is dropped whole rather
// than cut.
constexpr size_t kMaxKeywordLen = 256;

std::optional<int64_t> ParseI64(std::string_view s) {
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be consumed: "4.2" stops at the dot and is refused. Out-of-range digits
  // come back as an error code, and from_chars takes neither blanks nor a leading plus.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars reads no minus sign for an unsigned type, so "-1" is refused instead of wrapping
  // round to a huge number.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Decimal or hexadecimal notation, infinities and NaN included; no surrounding blanks.
std::optional<double> ParseF64(std::string_view s) {
  // strtod would skip leading blanks, so they are refused here; trailing ones fail the end check
  // below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string z(s);
  char* end = nullptr;
  // strtod leaves errno alone on success, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  // Overflow is accepted as infinity ("1e400" gives inf) and underflow to zero as zero. What is
  // refused is a nonzero finite result reported out of range, one too small for full precision.
  if (errno == ERANGE && v != 0 && !std::isinf(v)) return std::nullopt;
  return v;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, and the field gets no value.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

using Numbers = json::NumberTextValue;

// The text of a number that was read as text (from a string value, or an array text), or
// nullptr: then `e` is another kind of value, or a number of a JSON document, held converted.
const std::string* NumberTextOf(const json::Value& e, const Numbers* texts) {
  return texts ? texts->NumberText(e) : nullptr;
}

// Calls fn for the elements of an array (or of a text holding an array) that qualify; when none
// does, for the whole value if it qualifies. `texts`: the number texts `v` was read with.
void Expand(const json::Value& v, const Numbers* texts, bool strings_only,
            const std::function<void(const json::Value&, const Numbers*)>& fn) {
  auto qualifies = [&](const json::Value& e) {
    return strings_only ? e.is_string() : !e.is_null();
  };
  const json::Array* arr = v.if_array();
  const Numbers* arr_texts = texts;
  // Owns the array decoded from a text; arr and arr_texts point into it, so it must live until the
  // last fn call.
  std::optional<Numbers> parsed;
  if (!arr && v.is_string()) {
    std::string_view s = v.get_string();
    // The bracket must be the very first byte, so " [1]" with a leading blank is handled as a
    // plain text.
    if (!s.empty() && s[0] == '[') {
      auto r = json::UnmarshalWithNumber(s);
      if (r && r->value.is_array()) {
        // Moved before the pointers are taken, so that they refer to parsed and not to the local
        // result.
        parsed = std::move(*r);
        arr = parsed->value.if_array();
        arr_texts = &*parsed;
      }
    }
  }
  if (arr) {
    bool any = false;
    // Only one level is opened: an element that is itself an array, or a text holding one, goes to
    // fn as it is.
    for (const json::Value& e : *arr) {
      if (!qualifies(e)) continue;
      fn(e, arr_texts);
      any = true;
    }
    if (any) return;
  }
  // For a text field "[1,2]" has no string element, so the whole text is added, and "[unclosed"
  // arrives here because it did not decode. The value came from the outer read, hence texts and
  // not arr_texts.
  if (qualifies(v)) fn(v, texts);
}

// Adds the values of one field. `text_source`: the value came as text (hash, stream), so
// numbers and booleans are parsed from strings; from JSON they must be JSON numbers/booleans.
// Numbers read as text are converted here, each as its field kind takes it.
void AddValues(Document& d, const Field& f, const json::Value& v, const Numbers* texts,
               bool text_source) {
  const uint32_t id = f.ID;
  switch (f.Opts.Type) {
    case FieldType::kText:
      Expand(v, texts, true, [&](const json::Value& e, const Numbers*) {
        (void)d.AddTextField(id, e.get_string());
      });
      return;
    case FieldType::kKeyword:
      Expand(v, texts, true, [&](const json::Value& e, const Numbers*) {
        if (e.get_string().size() <= kMaxKeywordLen) (void)d.AddKeywordField(id, e.get_string());
      });
      return;
    case FieldType::kDate:
      Expand(v, texts, true, [&](const json::Value& e, const Numbers*) {
        if (auto n = ParseRfc3339Nanos(e.get_string())) (void)d.AddDateField(id, *n);
      });
      return;
    case FieldType::kI64:
      // Uses the t handed in by Expand, not the outer texts: the elements of an array text have
      // number texts of their own.
      Expand(v, texts, false, [&](const json::Value& e, const Numbers* t) {
        if (const std::string* text = NumberTextOf(e, t)) {
          if (auto n = ParseI64(*text)) (void)d.AddI64Field(id, *n);
        } else if (e.is_int64()) {
          (void)d.AddI64Field(id, e.get_int64());
        } else if (e.is_uint64()) {
          // A larger value, such as 9223372036854775808, would turn negative in the cast, so it is
          // skipped. A double has no branch here at all: 3.0 in a JSON document adds nothing to an
          // integer field.
          if (e.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
            (void)d.AddI64Field(id, static_cast<int64_t>(e.get_uint64()));
          }
        } else if (text_source && e.is_string()) {
          if (auto n = ParseI64(e.get_string())) (void)d.AddI64Field(id, *n);
        }
      });
      return;
    case FieldType::kU64:
      Expand(v, texts, false, [&](const json::Value& e, const Numbers* t) {
        if (const std::string* text = NumberTextOf(e, t)) {
          if (auto n = ParseU64(*text)) (void)d.AddU64Field(id, *n);
        } else if (e.is_int64()) {
          // Checked before the cast, which would turn -3 into a value near the top of the unsigned
          // range.
          if (e.get_int64() >= 0) (void)d.AddU64Field(id, static_cast<uint64_t>(e.get_int64()));
        } else if (e.is_uint64()) {
          (void)d.AddU64Field(id, e.get_uint64());
        } else if (text_source && e.is_string()) {
          if (auto n = ParseU64(e.get_string())) (void)d.AddU64Field(id, *n);
        }
      });
      return;
    case FieldType::kF64:
      Expand(v, texts, false, [&](const json::Value& e, const Numbers* t) {
        if (const std::string* text = NumberTextOf(e, t)) {
          if (auto n = ParseF64(*text)) (void)d.AddF64Field(id, *n);
        } else if (e.is_double()) {
          (void)d.AddF64Field(id, e.get_double());
        } else if (e.is_int64()) {
          (void)d.AddF64Field(id, static_cast<double>(e.get_int64()));
        } else if (e.is_uint64()) {
          (void)d.AddF64Field(id, static_cast<double>(e.get_uint64()));
        } else if (text_source && e.is_string()) {
          if (auto n = ParseF64(e.get_string())) (void)d.AddF64Field(id, *n);
        }
      });
      return;
    case FieldType::kBool:
      // Tests v itself without Expand, so an array of booleans adds nothing.
      if (v.is_bool()) {
        (void)d.AddBoolField(id, v.get_bool());
      } else if (text_source && v.is_string()) {
        if (auto b = ParseBool(v.get_string())) (void)d.AddBoolField(id, *b);
      }
      return;
    case FieldType::kFacet:
      if (v.is_string()) (void)d.AddFacetField(id, v.get_string());
      return;
  }
}

// Returns a reference to one of its arguments, so both must outlive its use.
const std::string& SourceOf(const std::string& name, const Field& f) {
  return f.Opts.Alias.empty() ? name : f.Opts.Alias;
}

base::Result<OptionalDocument> Finish(Document doc) {
  if (doc.Fields().empty()) return OptionalDocument();
  return OptionalDocument(std::move(doc));
}

// The document of a set of text values by source name.
template <typename Lookup>
base::Result<OptionalDocument> FromTexts(const std::string& key, const search::Schema& schema,
                                         Lookup lookup) {
  auto doc = Document::New(key);
  // A key the document refuses is an error for the caller, unlike a field value that does not fit,
  // which is merely left out.
  if (!doc) return doc.error();
  schema.ForEachField([&](const std::string& name, const Field& f) {
    const std::string* v = lookup(SourceOf(name, f));
    if (!v || v->empty()) return true;
    // Wrapping the text as a JSON string lets hashes and streams share Expand and the conversions
    // with JSON. No number has been decoded yet, so there are no number texts to pass.
    AddValues(*doc, f, json::Value(boost::json::string_view(v->data(), v->size())), nullptr, true);
    return true;
  });
  return Finish(std::move(*doc));
}

// The value a source name selects in an object: a member, or with dots a walk through nested
// objects.
const json::Value* Select(const json::Object& root, const std::string& source) {
  const json::Object* obj = &root;
  size_t pos = 0;
  while (true) {
    size_t dot = source.find('.', pos);
    std::string_view step = std::string_view(source).substr(
        pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // For "a.b" the first round looks up "a" and moves pos to 2, the second looks up "b" and
    // returns it. Two dots in a row look up a member with an empty name.
    auto it = obj->find(boost::json::string_view(step.data(), step.size()));
    if (it == obj->end()) return nullptr;
    if (dot == std::string::npos) return &it->value();
    // A step before the last must land on an object; a string, number or array there ends the walk
    // with no value.
    obj = it->value().if_object();
    if (!obj) return nullptr;
    pos = dot + 1;
  }
}

// The document of a decoded object; `texts`: the number texts it was read with, if any.
base::Result<OptionalDocument> ObjectToDocument(const std::string& key, const json::Value& root,
                                                const Numbers* texts,
                                                const search::Schema& schema) {
  const json::Object* obj = root.if_object();
  if (!obj) return OptionalDocument();
  auto doc = Document::New(key);
  if (!doc) return doc.error();
  schema.ForEachField([&](const std::string& name, const Field& f) {
    const json::Value* v = Select(*obj, SourceOf(name, f));
    if (!v || v->is_null() || (v->is_string() && v->get_string().empty())) return true;
    // With false, the member "3" as a string adds nothing to a number field. The string "[1,2]"
    // still adds 1 and 2, since Expand decodes it and its elements are numbers.
    AddValues(*doc, f, *v, texts, false);
    return true;
  });
  return Finish(std::move(*doc));
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: January of year
  // 0 becomes year -1, era -1, year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year is 1969, era 4, year of era 369,
  // day of year 306 and day of era 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> ParseRfc3339Nanos(std::string_view s) {
  // Reads exactly n digits and checks the length itself, so a short text gives nullopt and is not
  // read past its end.
  auto digits = [&](size_t at, size_t n) -> std::optional<int64_t> {
    if (at + n > s.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from positions 17 and 18, so the text has at least 19 bytes and these
  // indexes are in range. This test must stay after the digit checks.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  int64_t mdays = kDays[*month - 1] + (*month == 2 && Leap(*year) ? 1 : 0);
  // Second 60 is refused, so a leap second does not parse.
  if (*day > mdays || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0, and further digits are read but dropped without rounding.
      if (scale > 0) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The zone is required: a date-time that ends after its seconds is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a blank.
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:01.5+02:00 gives 0 + 7200 + 1 - 7200 =
  // 1 second, and the fraction is added afterwards.
  int64_t secs =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + *second - offset;
  return secs * 1000000000 + frac;
}

base::Result<OptionalDocument> HashEntryToDocument(const std::string& key, const HashEntry& h,
                                                   const search::Schema& schema, int64_t now) {
  return FromTexts(key, schema, [&](const std::string& source) -> const std::string* {
    const HashField* hf = h.find(source);
    if (!hf || hf->isExpired(now)) return nullptr;
    // Points into the hash entry, which must stay unchanged until the document is built.
    return &hf->value;
  });
}

base::Result<OptionalDocument> StreamEntryToDocument(const std::string& id,
                                                     const std::vector<std::string>& fields,
                                                     const search::Schema& schema) {
  // A later pair with the same name wins; an odd last name is ignored.
  std::map<std::string_view, const std::string*> values;
  // Names and values are views and pointers into fields, so nothing is copied; the bound i + 1
  // also covers an empty list.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) values[fields[i]] = &fields[i + 1];
  return FromTexts(id, schema, [&](const std::string& source) -> const std::string* {
    auto it = values.find(source);
    return it == values.end() ? nullptr : it->second;
  });
}

base::Result<OptionalDocument> JsonObjectToDocument(const std::string& key, const json::Value& root,
                                                    const search::Schema& schema) {
  return ObjectToDocument(key, root, nullptr, schema);
}

base::Result<OptionalDocument> JsonObjectToDocument(const std::string& key,
                                                    const json::NumberTextValue& decoded,
                                                    const search::Schema& schema) {
  return ObjectToDocument(key, decoded.value, &decoded, schema);
}

base::Result<OptionalDocument> StringEntryToDocument(const std::string& key, std::string_view text,
                                                     const search::Schema& schema) {
  // The quick check spares other strings a full decode.
  if (!IsJsonObject(text)) return OptionalDocument();
  // A text the quick check takes for an object may still not decode (a lone surrogate escape,
  // one level of nesting too many): it is no document, as any other text that is not an object,
  // and the write that stored it goes through.
  auto v = json::UnmarshalWithNumber(text);
  if (!v) return OptionalDocument();
  return JsonObjectToDocument(key, *v, schema);
}

base::Result<OptionalDocument> JsonEntryToDocument(const std::string& key, const JsonEntry& j,
                                                   const search::Schema& schema) {
  const json::Value* root = j.Value();
  // Without a value there is nothing to index: no document, and no error either.
  if (!root) return OptionalDocument();
  return JsonObjectToDocument(key, *root, schema);
}

}  // namespace kv::store
