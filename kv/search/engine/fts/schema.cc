/*
 * Converts the schema to and from JSON, and facet paths and typed values to the bytes used in term
 * keys. A field's number is its position in the schema's list, so the order of the JSON array
 * carries it and term keys begin with it. Numbers pass through SortableBits, which yields an
 * unsigned integer ordered like the value, and NumericTermKey writes that big-endian so that byte
 * order agrees with numeric order.
 */
#include "kv/search/engine/fts/schema.h"

#include <bit>
#include <boost/json.hpp>
#include <stdexcept>

#include "kv/search/engine/fts/bytes.h"
#include "kv/search/engine/fts/error.h"

namespace fts {
namespace json = boost::json;

namespace {

const char* TypeName(FieldType t) {
  switch (t) {
    case FieldType::kText:
      return "text";
    case FieldType::kFacet:
      return "facet";
    case FieldType::kU64:
      return "u64";
    case FieldType::kI64:
      return "i64";
    case FieldType::kF64:
      return "f64";
    case FieldType::kBool:
      return "bool";
    case FieldType::kDate:
      return "date";
  }
  return "text";
}

// The names must stay equal to those of TypeName, since a stored schema is read back through them.
// An unknown name throws and does not fall back to text.
FieldType TypeFromName(std::string_view s) {
  static const std::pair<const char*, FieldType> kTypes[] = {
      {"text", FieldType::kText}, {"facet", FieldType::kFacet}, {"u64", FieldType::kU64},
      {"i64", FieldType::kI64},   {"f64", FieldType::kF64},     {"bool", FieldType::kBool},
      {"date", FieldType::kDate}};
  for (const auto& [name, t] : kTypes) {
    if (s == name) return t;
  }
  throw Corrupted("unknown field type in schema: " + std::string(s));
}

}  // namespace

std::optional<uint32_t> Schema::Find(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

json::value Schema::ToJson() const {
  json::array arr;
  for (const FieldEntry& f : fields_) {
    json::object o;
    o["name"] = f.name;
    o["type"] = TypeName(f.type);
    o["indexed"] = f.indexed;
    o["analyzer"] = f.analyzer;
    // The enumerator's number is stored, so renumbering IndexRecord would change the meaning of
    // schemas already written.
    o["record"] = static_cast<int>(f.record);
    o["fieldnorms"] = f.fieldnorms;
    o["stored"] = f.stored;
    o["fast"] = f.fast;
    o["coerce"] = f.coerce;
    o["date_seconds"] = f.date_seconds;
    arr.push_back(std::move(o));
  }
  return arr;
}

Schema Schema::FromJson(const json::value& v) {
  // Each key is required: a missing one or a value of the wrong JSON kind throws, and the last
  // handler reports it as corruption.
  try {
    std::vector<FieldEntry> fields;
    for (const json::value& item : v.as_array()) {
      const json::object& o = item.as_object();
      FieldEntry f;
      f.name = json::value_to<std::string>(o.at("name"));
      f.type = TypeFromName(o.at("type").as_string());
      f.indexed = o.at("indexed").as_bool();
      f.analyzer = json::value_to<std::string>(o.at("analyzer"));
      const int64_t record = o.at("record").to_number<int64_t>();
      // Checked before the cast, so only 0, 1 and 2 become an IndexRecord.
      if (record < 0 || record > 2) throw Corrupted("bad record option in schema");
      f.record = static_cast<IndexRecord>(record);
      f.fieldnorms = o.at("fieldnorms").as_bool();
      f.stored = o.at("stored").as_bool();
      f.fast = o.at("fast").as_bool();
      f.coerce = o.at("coerce").as_bool();
      f.date_seconds = o.at("date_seconds").as_bool();
      fields.push_back(std::move(f));
    }
    return Schema(std::move(fields));
  } catch (const FtsError&) {
    throw;
  } catch (const std::exception& e) {
    throw Corrupted(std::string("unreadable schema: ") + e.what());
  }
}

// Returns the new field's number, which is its position: the first field gets 0.
uint32_t SchemaBuilder::AddField(FieldEntry entry) {
  for (const FieldEntry& f : fields_) {
    if (f.name == entry.name) throw std::logic_error("field name added twice: " + entry.name);
  }
  fields_.push_back(std::move(entry));
  return static_cast<uint32_t>(fields_.size() - 1);
}

Value Value::F64(double v) { return Value{Kind::kF64, {}, std::bit_cast<uint64_t>(v)}; }

// Negative values have all bits inverted, so larger magnitudes sort lower; the others get the top
// bit set, which puts them above every negative. -1.0 gives 0x400FFFFFFFFFFFFF and 1.0 gives
// 0xBFF0000000000000.
uint64_t F64ToSortable(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

// Joins the segments with zero bytes and drops the leading slash: "/a/b" becomes a, 0, b, and the
// root "/" becomes empty.
std::string ParseFacetPath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    throw FtsError(ErrorKind::kFacetParse,
                   "Failed to parse the facet string: '" + std::string(path) + "'");
  }
  std::string out;
  bool first = true;
  size_t i = 1;
  if (path.size() == 1) return out;  // the root
  std::string segment;
  for (; i <= path.size(); ++i) {
    // The loop runs one step past the last character so that the final segment is flushed too.
    if (i == path.size() || path[i] == '/') {
      // Testing the flag and not whether the output is empty keeps an empty first segment: "//a"
      // gives 0, a.
      if (!first) out.push_back('\0');
      out += segment;
      segment.clear();
      first = false;
      continue;
    }
    // A backslash makes the next character literal, so an escaped slash does not split the
    // segment. One at the very end is kept as itself.
    if (path[i] == '\\' && i + 1 < path.size()) {
      segment.push_back(path[++i]);
      continue;
    }
    segment.push_back(path[i]);
  }
  return out;
}

// Reverses ParseFacetPath, escaping slashes and backslashes inside segments so that the text
// parses back to the same bytes.
std::string FacetPathText(std::string_view encoded) {
  std::string out = "/";
  for (char c : encoded) {
    if (c == '\0') {
      out.push_back('/');
    } else {
      if (c == '/' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// The field number comes first in big-endian order, so the keys of one field sort together and
// fields sort by number; 258 gives the bytes 0, 0, 1, 2.
std::string TermKey(uint32_t field, std::string_view value_bytes) {
  std::string key;
  key.reserve(4 + value_bytes.size());
  key.push_back(static_cast<char>(field >> 24));
  key.push_back(static_cast<char>(field >> 16));
  key.push_back(static_cast<char>(field >> 8));
  key.push_back(static_cast<char>(field));
  key.append(value_bytes);
  return key;
}

uint64_t SortableBits(const FieldEntry& field, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kU64:
    case Value::Kind::kBool:
      return v.bits;
    case Value::Kind::kI64:
      return I64ToSortable(static_cast<int64_t>(v.bits));
    case Value::Kind::kF64:
      return F64ToSortable(std::bit_cast<double>(v.bits));
    case Value::Kind::kDate: {
      int64_t nanos = static_cast<int64_t>(v.bits);
      if (field.date_seconds) {
        // Truncate towards negative infinity to whole seconds, kept in nanoseconds.
        int64_t secs = nanos / 1000000000;
        // Division rounds towards zero, so a negative remainder needs one second less: -1500000000
        // gives -1, then -2, and is kept as -2000000000.
        if (nanos % 1000000000 < 0) --secs;
        nanos = secs * 1000000000;
      }
      return I64ToSortable(nanos);
    }
    default:
      break;
  }
  throw std::logic_error("not a numeric value");
}

std::string NumericTermKey(uint32_t field, uint64_t sortable) {
  std::string key = TermKey(field, {});
  PutBigEndian64(key, sortable);
  return key;
}

}  // namespace fts
