/*
 * Implements a dynamically typed configuration tree: a Value holds one of several kinds, and a Map
 * holds Values by key, possibly with further Maps inside. Typed getters convert between related
 * kinds or return an error that names the key. Update merges one tree into another in place, while
 * MaskPassword builds a separate copy with secret entries hidden, suitable for display. The kind
 * decides which field of a Value counts, so code must check it before reading.
 */
#include "kv/util/configmap/configmap.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

namespace kv::util::configmap {

// Map and Value contain each other, so the nested map sits behind a pointer.
Value::Value(Map m) : kind_(Kind::kMap), m_(std::make_unique<Map>(std::move(m))) {}

// Shares u_ with the uint64 kind; only kind_ tells them apart, and Update and GetFloat64 treat the
// two differently.
Value Value::Size(uint64_t bytes) {
  Value v;
  v.kind_ = Kind::kSize;
  v.u_ = bytes;
  return v;
}

// Keeps the decimal text as given, without parsing or checking it. The numeric getters refuse this
// kind.
Value Value::Number(std::string decimal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.s_ = std::move(decimal);
  return v;
}

// A deep copy: the nested map is cloned, so an Update of the copy leaves the original alone.
Value::Value(const Value& o)
    : kind_(o.kind_),
      b_(o.b_),
      s_(o.s_),
      i_(o.i_),
      u_(o.u_),
      f_(o.f_),
      strings_(o.strings_),
      list_(o.list_),
      m_(o.m_ ? std::make_unique<Map>(*o.m_) : nullptr) {}

Value& Value::operator=(const Value& o) {
  // The copy is complete before the old content goes, so o may even be a value nested inside this
  // one. This relies on move assignment; without it the line would call itself.
  if (this != &o) *this = Value(o);
  return *this;
}

Value::~Value() = default;

// Spelled like Go type names. The getters and Update put them into their error texts, so renaming
// one changes those messages.
std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int64";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kSize:
      return "bytes.Size";
    case Kind::kNumber:
      return "json.Number";
    case Kind::kStrings:
      return "[]string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "configmap.Map";
  }
  return "unknown";
}

std::string Value::String() const {
  std::ostringstream os;
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kString:
    case Kind::kNumber:
      return s_;
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint64:
    case Kind::kSize:
      return std::to_string(u_);
    case Kind::kFloat:
      // Stream formatting keeps six significant digits, so 1234567.0 comes out as 1.23457e+06.
      os << f_;
      return os.str();
    case Kind::kStrings: {
      os << "[";
      // Elements are joined by a space without quotes, so {"a", "b c"} prints as [a b c]; the text
      // is for reading and cannot be parsed back.
      for (size_t i = 0; i < strings_.size(); ++i) os << (i ? " " : "") << strings_[i];
      os << "]";
      return os.str();
    }
    case Kind::kList: {
      os << "[";
      for (size_t i = 0; i < list_.size(); ++i) os << (i ? " " : "") << list_[i].String();
      os << "]";
      return os.str();
    }
    case Kind::kMap:
      return m_->String();
  }
  return "";
}

std::string QuoteKey(std::string_view key) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above are not taken for control characters; UTF-8 text
  // passes through unchanged.
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then the low half: a newline, 0x0a, gives the digits 0 and a.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Matches a word anywhere in the key, ignoring case, so "AdminPasswordHash" and "tokenTTL" both
// count.
bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"password", "hash", "secret", "token"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

const Value* Map::Get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Value* Map::Mutable(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// A missing key gives an empty map, which the caller cannot tell from a stored empty one. The
// result is a copy, so changes to it do not reach this map.
base::Result<Map> Map::GetMap(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return Map();
  if (v->IsMap()) return v->AsMap();
  return base::Error(QuoteKey(key) + " is not a map type: " + std::string(v->KindName()));
}

// The second member of the pair says whether the key was present. A present value of the wrong
// kind is an error, not an absence; the getters below follow the same scheme.
base::Result<std::pair<std::string, bool>> Map::GetString(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::make_pair(std::string(), false);
  if (v->kind() == Value::Kind::kString) return std::make_pair(v->AsString(), true);
  return base::Error(QuoteKey(key) + " is not a string type: " + std::string(v->KindName()));
}

base::Result<std::pair<bool, bool>> Map::GetBool(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::make_pair(false, false);
  if (v->kind() == Value::Kind::kBool) return std::make_pair(v->AsBool(), true);
  // An integer counts as a boolean, with any nonzero value true. Unsigned and float values are
  // refused.
  if (v->kind() == Value::Kind::kInt) return std::make_pair(v->AsInt() != 0, true);
  return base::Error(QuoteKey(key) + " is not boolean value: " + v->String());
}

base::Result<std::pair<int64_t, bool>> Map::GetInt64(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::make_pair(int64_t{0}, false);
  switch (v->kind()) {
    case Value::Kind::kInt:
      return std::make_pair(v->AsInt(), true);
    case Value::Kind::kUint64:
    case Value::Kind::kSize:
      // Values above the int64 maximum wrap, so 2^64 - 1 comes back as -1.
      return std::make_pair(static_cast<int64_t>(v->AsUint()), true);
    case Value::Kind::kFloat:
      // Drops the fraction toward zero: 2.7 gives 2 and -2.7 gives -2.
      return std::make_pair(static_cast<int64_t>(std::trunc(v->AsFloat())), true);
    default:
      return base::Error(QuoteKey(key) +
                         " is not an expected number type: " + std::string(v->KindName()));
  }
}

base::Result<std::pair<uint64_t, bool>> Map::GetUint64(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::make_pair(uint64_t{0}, false);
  switch (v->kind()) {
    case Value::Kind::kInt:
      // A negative integer wraps: -1 becomes 18446744073709551615.
      return std::make_pair(static_cast<uint64_t>(v->AsInt()), true);
    case Value::Kind::kUint64:
    case Value::Kind::kSize:
      return std::make_pair(v->AsUint(), true);
    case Value::Kind::kFloat: {
      double f = v->AsFloat();
      // From 2^63 up a double no longer fits int64 and is converted directly. Smaller ones go
      // through int64, because converting a negative double straight to unsigned is undefined;
      // -3.0 thus becomes 2^64 - 3.
      if (f >= 9223372036854775808.0) return std::make_pair(static_cast<uint64_t>(f), true);
      return std::make_pair(static_cast<uint64_t>(static_cast<int64_t>(f)), true);
    }
    default:
      return base::Error(QuoteKey(key) +
                         " is not an expected number type: " + std::string(v->KindName()));
  }
}

base::Result<std::pair<double, bool>> Map::GetFloat64(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::make_pair(0.0, false);
  switch (v->kind()) {
    case Value::Kind::kInt:
      return std::make_pair(static_cast<double>(v->AsInt()), true);
    // The size kind is not accepted here, although the integer getters take it.
    case Value::Kind::kUint64:
      return std::make_pair(static_cast<double>(v->AsUint()), true);
    case Value::Kind::kFloat:
      return std::make_pair(v->AsFloat(), true);
    default:
      return base::Error(QuoteKey(key) +
                         " is not an expected number type: " + std::string(v->KindName()));
  }
}

namespace {
// Finds maps at any depth inside lists. Other list elements have no key to judge by and are
// returned unchanged.
Value MaskValue(const Value& v) {
  if (v.IsMap()) return Value(v.AsMap().MaskPassword());
  if (v.kind() == Value::Kind::kList) {
    std::vector<Value> out;
    for (const auto& e : v.AsList()) out.push_back(MaskValue(e));
    return Value(std::move(out));
  }
  return v;
}
}  // namespace

Map Map::MaskPassword() const {
  Map out;
  for (const auto& [k, v] : entries_) {
    // A map under a secret key is kept and masked by its own keys. Any other kind, even a whole
    // list or a null, is replaced by the mask.
    if (IsSecretKey(k) && !v.IsMap()) {
      out.Set(k, Value(std::string(kMask)));
    } else {
      out.Set(k, MaskValue(v));
    }
  }
  return out;
}

// Merges entry by entry in place. An error stops the merge, and the entries handled before it stay
// applied.
base::Status Map::Update(const Map& updates, bool allow_new_keys) {
  for (const auto& [k, v] : updates.entries_) {
    Value* cur = Mutable(k);
    if (cur == nullptr) {
      if (!allow_new_keys) return base::Error("unknown field: " + QuoteKey(k));
      // A new key takes a value of any kind, including those the switch below refuses for an
      // existing key.
      Set(k, v);
      continue;
    }
    switch (v.kind()) {
      // Null clears the value but keeps the key, so Get then finds a null Value and not a null
      // pointer.
      case Value::Kind::kNull:
        *cur = Value();
        break;
      // The current kind is not compared, so a string may replace an integer or even a whole map.
      case Value::Kind::kBool:
      case Value::Kind::kString:
      case Value::Kind::kInt:
      case Value::Kind::kUint64:
      case Value::Kind::kFloat:
      case Value::Kind::kStrings:
      case Value::Kind::kList:
        *cur = v;
        break;
      case Value::Kind::kMap: {
        // A map merges only into a map; a field cleared by null also fails here.
        if (!cur->IsMap()) {
          return base::Error("conflicting field types! Field: " + QuoteKey(k) +
                             ", Current: " + std::string(cur->KindName()) + ", New: configmap.Map");
        }
        // New keys are allowed at every level below these two. With allow_new_keys false,
        // {"Flags": {"x": true}} adds x, while under another existing map an absent x is an
        // unknown field.
        const bool below = allow_new_keys || k == "Metadata" || k == "Flags";
        auto st = cur->AsMap().Update(v.AsMap(), below);
        if (!st.ok()) return st;
        break;
      }
      default:
        return base::Error("invalid type for field " + QuoteKey(k) + ": " +
                           std::string(v.KindName()));
    }
  }
  return base::Ok();
}

// Nested maps print through Value::String, which calls back here: an integer a and a map b give
// map[a:1 b:map[c:x]].
std::string Map::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v.String();
  }
  return out + "]";
}

}  // namespace kv::util::configmap
