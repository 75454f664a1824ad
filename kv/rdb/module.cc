/*
 * Turns module payloads into JSON text for the handler and writes JSON text back as a module
 * value. ReadModuleObject reads the id, then either skips a foreign module or lets JsonReader
 * decode the document. JsonReader works on the caller's ValueReader, so both advance one shared
 * position, and the end marker is read from where the document stopped. The handler is called
 * last, after the value has been read to its end marker.
 */
#include "kv/rdb/module.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/json_escape.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

// The position of a character is its 6-bit code in a module id, so the order of these 64
// characters is part of the format.
constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each saved field is preceded by one of these, which lets skipModule step over data whose meaning
// it does not know.
enum ModuleOpcode : uint64_t {
  kOpEOF = 0,
  kOpSint = 1,
  kOpUint = 2,
  kOpFloat = 3,
  kOpDouble = 4,
  kOpString = 5,
};

enum JsonNode : uint64_t {
  kNodeNull = 1,
  kNodeString = 2,
  kNodeDouble = 4,
  kNodeInteger = 8,
  kNodeBoolean = 16,
  kNodeDict = 32,
  kNodeArray = 64,
  kNodeKeyVal = 128,
};

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

void quoteJson(std::string_view s, std::string* out) {
  base::AppendJsonString(*out, s, base::kJsonMinimal);
}

// The shortest text that reads back to the double, in exponent form (sign and at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
std::string shortestDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  // The exponent decides the form: 1500000 gives "1.5e+06", exponent 6, and stays as it is, while
  // 100000 gives "1e+05", exponent 5, and is printed again as "100000".
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  char fix[400];
  auto f = std::to_chars(fix, fix + sizeof fix, d, std::chars_format::fixed);
  return std::string(fix, f.ptr);
}

class JsonReader {
 public:
  explicit JsonReader(ValueReader& r) : r_(r) {}

  base::Result<uint64_t> number() {
    ZV_RETURN_IF_ERROR(expect(kOpUint));
    return r_.ReadLen();
  }
  // The eight bytes hold the double's bit pattern, so they are copied into it rather than
  // converted as a number.
  base::Result<double> dbl() {
    ZV_RETURN_IF_ERROR(expect(kOpDouble));
    ZV_ASSIGN_OR_RETURN(uint64_t bits, r_.ReadUint64());
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  base::Result<Str> str() {
    ZV_RETURN_IF_ERROR(expect(kOpString));
    return r_.ReadString();
  }

  // One node of the version-0 tree, appended to out as JSON text.
  base::Status node(std::string* out, int depth) {
    // The root has depth 0 and each dict or array adds one, so a node at depth 512 is still read
    // and one at 513 is refused. This bounds the recursion on the stack.
    if (depth > kMaxJsonDepth) return err("JSON module value nested too deep");
    ZV_ASSIGN_OR_RETURN(uint64_t type, number());
    switch (type) {
      case kNodeNull:
        *out += "null";
        return base::Ok();
      case kNodeString: {
        ZV_ASSIGN_OR_RETURN(Str s, str());
        quoteJson(s.view(), out);
        return base::Ok();
      }
      case kNodeDouble: {
        ZV_ASSIGN_OR_RETURN(double d, dbl());
        *out += shortestDouble(d);
        return base::Ok();
      }
      case kNodeInteger: {
        // Negative integers arrive as their unsigned 64-bit pattern; the cast below turns
        // 0xFFFFFFFFFFFFFFFF back into -1.
        ZV_ASSIGN_OR_RETURN(uint64_t v, number());
        *out += std::to_string(static_cast<int64_t>(v));
        return base::Ok();
      }
      case kNodeBoolean: {
        // Booleans are stored as strings: "1" is true and any other text is false.
        ZV_ASSIGN_OR_RETURN(Str s, str());
        *out += s.view() == "1" ? "true" : "false";
        return base::Ok();
      }
      case kNodeDict: {
        ZV_ASSIGN_OR_RETURN(uint64_t n, number());
        // Members in their order of first appearance; a repeated name keeps its last value.
        std::vector<std::pair<std::string, std::string>> members;
        // Maps a name to its position in members. Reading a=1, b=2, a=3 overwrites position 0 and
        // gives {"a":3,"b":2}.
        absl::flat_hash_map<std::string, size_t> index;
        // Nothing is reserved from n, and each turn consumes input, so a count larger than the
        // data ends in a read error.
        for (uint64_t i = 0; i < n; ++i) {
          ZV_ASSIGN_OR_RETURN(uint64_t inner, number());
          if (inner != kNodeKeyVal) return err("unexpected inner node type");
          ZV_ASSIGN_OR_RETURN(Str name, str());
          std::string value;
          // The value is rendered into its own string because a later duplicate may replace it;
          // array items are never replaced and go straight to out.
          ZV_RETURN_IF_ERROR(node(&value, depth + 1));
          auto [it, added] = index.emplace(std::string(name.view()), members.size());
          if (added) {
            members.emplace_back(it->first, std::move(value));
          } else {
            members[it->second].second = std::move(value);
          }
        }
        out->push_back('{');
        for (size_t i = 0; i < members.size(); ++i) {
          if (i) out->push_back(',');
          quoteJson(members[i].first, out);
          out->push_back(':');
          *out += members[i].second;
        }
        out->push_back('}');
        return base::Ok();
      }
      case kNodeArray: {
        ZV_ASSIGN_OR_RETURN(uint64_t n, number());
        out->push_back('[');
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out->push_back(',');
          ZV_RETURN_IF_ERROR(node(out, depth + 1));
        }
        out->push_back(']');
        return base::Ok();
      }
      // A kNodeKeyVal outside a dict also ends here.
      default:
        return err("unexpected node type");
    }
  }

 private:
  base::Status expect(uint64_t opcode) {
    ZV_ASSIGN_OR_RETURN(uint64_t op, r_.ReadLen());
    if (op != opcode) return err("unexpected opcode");
    return base::Ok();
  }
  ValueReader& r_;
};

// Consumes fields up to and including kOpEOF, leaving the reader just after the value. Each case
// must consume exactly the width of its field, or the next opcode would be read from the middle of
// data.
base::Status skipModule(ValueReader& r) {
  while (true) {
    ZV_ASSIGN_OR_RETURN(uint64_t op, r.ReadLen());
    switch (op) {
      case kOpEOF:
        return base::Ok();
      case kOpSint:
      case kOpUint:
        ZV_RETURN_IF_ERROR(r.ReadLen());
        break;
      case kOpFloat:
        ZV_RETURN_IF_ERROR(r.ReadUint32());
        break;
      case kOpDouble:
        ZV_RETURN_IF_ERROR(r.ReadUint64());
        break;
      case kOpString:
        ZV_RETURN_IF_ERROR(r.ReadString());
        break;
      default:
        return err("unexpected module opcode");
    }
  }
}

}  // namespace

std::string ModuleTypeName(uint64_t id) {
  std::string name(9, ' ');
  // Dropping the 10 version bits leaves 54 bits, nine codes of six bits. The lowest six are the
  // last character, so the name is filled from the end: code 11 there gives 'L'.
  uint64_t bits = id >> 10;
  for (int i = 8; i >= 0; --i, bits >>= 6) name[static_cast<size_t>(i)] = kNameChars[bits & 63];
  return name;
}

base::Status ReadModuleObject(ValueReader& r, std::string_view key, ValueHandler& h) {
  const bool partial = h.AllowPartialRead();
  ZV_ASSIGN_OR_RETURN(uint64_t id, r.ReadLen());
  // The version bits are masked out, so every version of the JSON module passes here and the
  // switch below sorts them.
  if ((id & ~uint64_t{0x3FF}) != kJsonModuleId) {
    if (!partial) return base::Error("unsupported module " + ModuleTypeName(id));
    // skipModule has already consumed the end marker, so this path returns without the check made
    // below.
    ZV_RETURN_IF_ERROR(skipModule(r));
    return h.HandleModule(key, "", "");
  }
  JsonReader json(r);
  std::string text;
  switch (id & 0x3FF) {
    case 3: {
      ZV_ASSIGN_OR_RETURN(Str s, json.str());
      text = std::string(s.view());
      break;
    }
    case 0:
      ZV_RETURN_IF_ERROR(json.node(&text, 0));
      break;
    default:
      return err("unexpected JSON module version");
  }
  // Both encodings must stop exactly at the marker; a value that does not is refused before the
  // handler sees its text.
  ZV_ASSIGN_OR_RETURN(uint64_t end, r.ReadLen());
  if (end != kOpEOF) return err("module not terminated with EOF");
  return h.HandleModule(key, text, kJsonMarker);
}

// Writes the fields in the order ReadModuleObject expects: type, id, string opcode, text, end
// marker. The low ten bits of kJsonModuleId are zero, so OR-ing in 3 sets the version.
base::Status WriteJSONValue(Writer& w, std::string_view json) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeModule2));
  ZV_RETURN_IF_ERROR(w.writeLen(kJsonModuleId | 3));
  ZV_RETURN_IF_ERROR(w.writeLen(kOpString));
  ZV_RETURN_IF_ERROR(w.WriteString(json));
  return w.writeLen(kOpEOF);
}

}  // namespace kv::rdb
