// The JSON module that scripts get as cjson: encode (compact, object keys sorted, HTML-safe
// escapes, invalid UTF-8 replaced) and decode (numbers as doubles, nulls dropped). Both refuse
// nesting beyond kMaxNestingDepth instead of recursing without bound.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_escape.h"
#include "base/utf8.h"
#include "kv/scripting/modules.h"
#include "lua/charged_buffer.h"

namespace kv::scripting {

using lua::LState;
using lua::LTable;
using lua::LValue;
using lua::LValueType;

namespace {
// The number in this text is a literal, not built from kMaxNestingDepth, so a change of that limit
// has to be repeated here.
constexpr const char* kTooDeep = "cannot encode tables nested deeper than 1000 levels";

// Thrown from whatever depth the encoder has reached and caught in encode, which turns it into the
// results nil and message. Text written up to that point is dropped with the Encoder.
struct EncodeError {
  std::string text;
};

// Writes the shortest digits that read back as the same double, plain from 1e-6 up to but not
// including 1e21 and with an exponent outside that range. Negative zero compares equal to 0 and
// becomes "0". NaN and infinities have no JSON form, so the caller has to refuse them first, as
// Encoder::value does.
void appendNumber(std::string* out, double x) {
  if (x == 0) {
    out->push_back('0');
    return;
  }
  char buf[64];
  double a = std::fabs(x);
  if (a >= 1e-6 && a < 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out->append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  char sign = s[e + 1];
  std::string digits = s.substr(e + 2);
  // to_chars pads the exponent to two digits, and the padding is stripped here: 1.5e-7 arrives as
  // "1.5e-07" and leaves as "1.5e-7".
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  out->append(mant);
  out->push_back('e');
  out->push_back(sign);
  out->append(digits);
}

// HTML-safe, JavaScript-safe, always valid UTF-8, with the short \b and \f forms.
constexpr base::JsonEscape kCjsonEscape{.html = true,
                                        .short_bf = true,
                                        .line_separators = true,
                                        .invalid = base::JsonEscape::Invalid::kReplace};

void appendString(std::string* out, std::string_view s) {
  base::AppendJsonString(*out, s, kCjsonEscape);
}

// The state of one encode call: value and table call each other and append to the same out.
// Members are initialised in declaration order, so held has to stay above growth, whose
// constructor is given its address.
struct Encoder {
  explicit Encoder(LState* state) : L(state), held(state), growth(state, &held) {}

  LState* L;
  std::string out;
  std::unordered_set<const LTable*> seen;
  // The text's room is charged before it grows; a string's escapes are charged once written.
  lua::HeldCharge held;
  lua::GrowthCharge growth;

  void value(const LValue& v, int depth) {
    // 32 bytes cover the literals and numbers written below; with 17 significant digits, a sign
    // and leading zeros, a number takes about 25 characters.
    growth.Before(out, 32);
    switch (v.Type()) {
      case LValueType::kNil:
        out.append("null");
        return;
      case LValueType::kBool:
        out.append(v.AsBool() ? "true" : "false");
        return;
      case LValueType::kNumber: {
        double x = v.AsNumber();
        if (std::isnan(x) || std::isinf(x)) {
          throw EncodeError{"json: unsupported value: " + lua::NumberToString(x)};
        }
        appendNumber(&out, x);
        return;
      }
      case LValueType::kString:
        growth.Before(out, v.AsString()->size() + 2);
        appendString(&out, v.AsString()->view());
        growth.After(out);
        return;
      case LValueType::kTable:
        table(v.AsTable(), depth);
        return;
      default:
        throw EncodeError{std::string("cannot encode ") + lua::TypeName(v.Type()) + " to JSON"};
    }
  }

  void table(LTable* t, int depth) {
    // The outermost table has depth 0, so kMaxNestingDepth tables inside one another still encode
    // and one more fails.
    if (depth >= kMaxNestingDepth) throw EncodeError{kTooDeep};
    if (!seen.insert(t).second) {
      throw EncodeError{"cannot encode recursively nested tables to JSON"};
    }
    L->CheckInterrupt();
    // The entries are collected before the contents are written, because the first key decides
    // between array and object and object keys need sorting.
    std::vector<std::pair<LValue, LValue>> entries;
    LValue k, nk, nv;
    while (t->Next(k, &nk, &nv)) {
      // The walk moves on before the nil test, so that a skipped entry can't stall it.
      k = nk;
      if (!nv.IsNil()) entries.emplace_back(nk, nv);
    }
    // An empty table doesn't show whether it was meant as a list or an object; it is written as a
    // list, so "{}" decoded and encoded again becomes "[]".
    if (entries.empty()) {
      out.append("[]");
      return;
    }
    if (entries[0].first.IsNumber()) {
      out.push_back('[');
      for (size_t i = 0; i < entries.size(); ++i) {
        const LValue& key = entries[i].first;
        if (!key.IsNumber()) throw EncodeError{"cannot encode mixed or invalid key types"};
        // The walk has to yield the keys 1, 2, 3 and so on in that order. Keys 1, 2, 4 fail at i =
        // 2, where 3 is expected, and a list starting at 2 fails at once.
        if (key.AsNumber() != static_cast<double>(i + 1)) {
          throw EncodeError{"cannot encode sparse array"};
        }
        if (i > 0) out.push_back(',');
        value(entries[i].second, depth + 1);
      }
      out.push_back(']');
      return;
    }
    if (!entries[0].first.IsString()) throw EncodeError{"cannot encode mixed or invalid key types"};
    // This check has to come before the sort, whose comparison reads both keys as strings.
    for (const auto& e : entries) {
      if (!e.first.IsString()) throw EncodeError{"cannot encode mixed or invalid key types"};
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      // Keys are compared byte by byte as unsigned values, so "B" sorts before "a", and the output
      // doesn't depend on the table's walk order.
      return a.first.AsString()->view() < b.first.AsString()->view();
    });
    out.push_back('{');
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out.push_back(',');
      // The three extra bytes are the two quotes and the colon.
      growth.Before(out, entries[i].first.AsString()->size() + 3);
      appendString(&out, entries[i].first.AsString()->view());
      growth.After(out);
      out.push_back(':');
      value(entries[i].second, depth + 1);
    }
    out.push_back('}');
  }
};

// Returns the text, or nil and a message when the value can't be encoded. Only EncodeError is
// turned into results here; whatever else is thrown passes through.
int encode(LState* L) {
  LValue v = L->CheckAny(1);
  Encoder e(L);
  try {
    e.value(v, 0);
  } catch (const EncodeError& err) {
    L->PushNil();
    L->PushString(err.text);
    return 2;
  }
  e.held.Release();
  L->Push(lua::NewCharged(L, std::move(e.out)));
  return 1;
}

struct DecodeError {
  std::string text;
};

// A recursive-descent reader with i as its cursor into s. Each method leaves i just behind what it
// has read, and fail reports i as a zero-based byte offset, so moving the cursor before a failure
// changes the message. s is a view, so the text behind it has to outlive the decoder.
struct JsonDecoder {
  LState* L;
  std::string_view s;
  size_t i = 0;
  // Values decoded since the context was last polled: a long input stops at the time limit.
  uint32_t since_poll = 0;

  [[noreturn]] void fail(const std::string& what) {
    throw DecodeError{what + " at offset " + std::to_string(i)};
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Matches a prefix and doesn't look at what follows: "nullx" reads as null and leaves the "x"
  // for the caller to refuse.
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }

  // Expects i on the opening quote. Bytes from 0x20 up are copied as they stand, without a check
  // that they form valid UTF-8.
  std::string string() {
    ++i;  // the opening quote
    std::string out;
    while (true) {
      if (i >= s.size()) fail("unexpected end of string");
      // The byte has to be unsigned: where char is signed, bytes from 0x80 up would be negative
      // and fail the control character test below.
      unsigned char c = s[i];
      if (c == '"') {
        ++i;
        return out;
      }
      if (c < 0x20) fail("invalid character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      ++i;
      if (i >= s.size()) fail("unexpected end of string");
      char e = s[i++];
      if (const int b = base::UnescapeJsonByte(e); b >= 0) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      switch (e) {
        case 'u': {
          char32_t cp;
          if (base::ReadUnicodeEscape(s, i, &cp) != base::UnicodeEscape::kOk) {
            fail("invalid unicode escape");
          }
          base::AppendUtf8(out, cp);
          break;
        }
        default:
          fail("invalid escape in string");
      }
    }
  }

  // The JSON grammar is checked by hand because strtod takes more than JSON allows, such as
  // hexadecimal and "inf". After a leading 0 the integer part ends, so "01" reads as 0 and the "1"
  // is left for the caller to refuse.
  double number() {
    size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) fail("invalid number");
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) fail("invalid number");
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    // strtod needs a terminating NUL, which a view into the middle of the input doesn't have.
    std::string text(s.substr(start, i - start));
    return std::strtod(text.c_str(), nullptr);
  }

  LValue value(int depth) {
    // depth counts the containers around this value, scalars included, with 0 for the top level.
    if (depth > kMaxNestingDepth) fail("exceeded max depth");
    // The mask lets one value in 4096 through to the poll.
    if ((++since_poll & 0xfff) == 0) L->CheckInterrupt();
    ws();
    if (i >= s.size()) fail("unexpected end of JSON input");
    char c = s[i];
    if (c == '{') {
      ++i;
      LTable* t = L->NewTable();
      ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return LValue::Object(t);
      }
      while (true) {
        ws();
        if (i >= s.size() || s[i] != '"') fail("expected object key");
        std::string key = string();
        ws();
        if (i >= s.size() || s[i] != ':') fail("expected ':' after object key");
        ++i;
        LValue v = value(depth + 1);
        // Of duplicate keys the last non-null one stays: {"a":1,"a":2} gives 2, while
        // {"a":1,"a":null} keeps 1.
        if (!v.IsNil()) t->RawSet(L->Str(key), v);
        ws();
        // A comma has to be followed by another key, so a trailing comma fails in the next round.
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == '}') {
          ++i;
          return LValue::Object(t);
        }
        fail("expected ',' or '}' in object");
      }
    }
    if (c == '[') {
      ++i;
      LTable* t = L->NewTable();
      int64_t n = 0;
      ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return LValue::Object(t);
      }
      while (true) {
        LValue v = value(depth + 1);
        // A null takes no index, so the list stays without gaps: [1,null,2] becomes {1, 2}.
        if (!v.IsNil()) t->RawSetInt(++n, v);
        ws();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ']') {
          ++i;
          return LValue::Object(t);
        }
        fail("expected ',' or ']' in array");
      }
    }
    if (c == '"') return L->Str(string());
    if (lit("true")) return lua::kTrue;
    if (lit("false")) return lua::kFalse;
    if (lit("null")) return lua::kNil;
    if (c == '-' || (c >= '0' && c <= '9')) return LValue(number());
    fail(std::string("invalid character '") + c + "' looking for beginning of value");
  }
};

// A number argument is turned into text and parsed like a string. Success pushes one result and
// failure pushes nil and a message, so the second result tells a failure from a decoded "null".
int decode(LState* L) {
  LValue a = L->CheckAny(1);
  std::string text;
  if (a.IsString()) {
    text = a.AsString()->str();
  } else if (a.IsNumber()) {
    text = lua::NumberToString(a.AsNumber());
  } else {
    L->TypeError(1, LValueType::kString);
  }
  JsonDecoder d{L, text};
  try {
    LValue v = d.value(0);
    d.ws();
    // Whitespace may follow the value but nothing else: "1 2" fails at offset 2.
    if (d.i != text.size()) d.fail("invalid character after top-level value");
    L->Push(v);
    return 1;
  } catch (const DecodeError& err) {
    L->PushNil();
    L->PushString(err.text);
    return 2;
  }
}
}  // namespace

// Leaves the module table on the stack as its one result and, unlike LoadBitModule, sets no
// global.
int OpenJsonModule(LState* L) {
  LTable* t = L->CreateTable(0, 2);
  L->SetFuncs(t, {{"encode", encode}, {"decode", decode}});
  L->Push(LValue::Object(t));
  return 1;
}

}  // namespace kv::scripting
