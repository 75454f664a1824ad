// The cmsgpack module: Lua values to and from MessagePack. Encoding stops nesting at depth 16
// (deeper tables, and tables that contain themselves, become nil); decoding refuses nesting
// beyond kMaxNestingDepth so that hostile input cannot exhaust the thread's stack.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kv/scripting/modules.h"
#include "lua/charged_buffer.h"

namespace kv::scripting {

using lua::LState;
using lua::LTable;
using lua::LValue;
using lua::LValueType;

namespace {
// Arguments of pack start at depth 0, so sixteen tables inside one another are written and a
// seventeenth becomes nil.
constexpr int kMaxEncodeDepth = 16;
constexpr const char* kMissingBytes = "Missing bytes in input.";
constexpr const char* kBadFormat = "Bad data format in input.";

// Appends the low n bytes of v, most significant first: 0x1234 with n = 2 gives 12 34. Higher
// bytes are dropped, which is what lets a negative number, passed as its two's complement, come
// out at the right width.
void putBE(std::string* out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Picks the shortest form that holds v. Values from zero up take the unsigned tags and negative
// ones the signed tags, so 200 becomes cc c8 and -33 becomes d0 df.
void encodeInt(std::string* out, int64_t v) {
  if (v >= 0) {
    uint64_t u = static_cast<uint64_t>(v);
    if (u <= 127) {
      out->push_back(static_cast<char>(u));
    } else if (u <= 0xff) {
      out->push_back(static_cast<char>(0xcc));
      putBE(out, u, 1);
    } else if (u <= 0xffff) {
      out->push_back(static_cast<char>(0xcd));
      putBE(out, u, 2);
    } else if (u <= 0xffffffffull) {
      out->push_back(static_cast<char>(0xce));
      putBE(out, u, 4);
    } else {
      out->push_back(static_cast<char>(0xcf));
      putBE(out, u, 8);
    }
    return;
  }
  uint64_t u = static_cast<uint64_t>(v);
  // From -32 to -1 the low byte is its own tag, e0 to ff, the range Decoder::value turns back by
  // subtracting 256.
  if (v >= -32) {
    out->push_back(static_cast<char>(u & 0xff));
  } else if (v >= -128) {
    out->push_back(static_cast<char>(0xd0));
    putBE(out, u, 1);
  } else if (v >= -32768) {
    out->push_back(static_cast<char>(0xd1));
    putBE(out, u, 2);
  } else if (v >= -2147483648ll) {
    out->push_back(static_cast<char>(0xd2));
    putBE(out, u, 4);
  } else {
    out->push_back(static_cast<char>(0xd3));
    putBE(out, u, 8);
  }
}

void encodeNumber(std::string* out, double x) {
  // The range test must come before the cast, which is undefined for a double outside int64_t. The
  // upper bound is exclusive because 2^63 itself does not fit. Infinities fail the range and NaN
  // fails the first comparison, so both go on to the floating forms; -0.0 is written as plain 0.
  if (x == std::floor(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    encodeInt(out, static_cast<int64_t>(x));
    return;
  }
  float f = static_cast<float>(x);
  // Four bytes are used only if widening them gives x back exactly: 0.5 does, 0.1 does not and
  // takes eight. NaN takes the eight-byte form.
  if (!std::isnan(x) && static_cast<double>(f) == x) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    out->push_back(static_cast<char>(0xca));
    putBE(out, b, 4);
    return;
  }
  uint64_t b;
  std::memcpy(&b, &x, 8);
  out->push_back(static_cast<char>(0xcb));
  putBE(out, b, 8);
}

// Writes the header of an array or map. Up to fixmax the length is folded into the tag byte,
// beyond that it follows in two or four bytes: an array of 3 starts with 93, one of 20 with dc 00
// 14. The name in what serves only the error text.
void encodeLen(LState* L, std::string* out, uint64_t n, uint8_t fix, int fixmax, uint8_t c16,
               uint8_t c32, const char* what) {
  if (n <= static_cast<uint64_t>(fixmax)) {
    out->push_back(static_cast<char>(fix + n));
  } else if (n <= 0xffff) {
    out->push_back(static_cast<char>(c16));
    putBE(out, n, 2);
  } else if (n <= 0xffffffffull) {
    out->push_back(static_cast<char>(c32));
    putBE(out, n, 4);
  } else {
    L->RaiseError("overflow in pack '%s'", what);
  }
}

void encode(LState* L, lua::GrowthCharge* growth, std::string* out, const LValue& v, int depth);

// Walks the table twice, because the header with its count precedes the entries: the first pass
// counts them and decides between array and map, the second writes the pairs of a map.
void encodeTable(LState* L, lua::GrowthCharge* growth, std::string* out, LTable* t, int depth) {
  int64_t count = 0, max = 0;
  bool array = true;
  LValue k, nk, nv;
  while (t->Next(k, &nk, &nv)) {
    k = nk;
    if (nv.IsNil()) continue;
    count++;
    if (array) {
      double x = nk.IsNumber() ? nk.AsNumber() : 0;
      // One key that is not a positive whole number makes the table a map for good, while counting
      // goes on for the map header.
      if (!nk.IsNumber() || x <= 0 || x != std::floor(x) || x >= 9223372036854775808.0) {
        array = false;
      } else if (static_cast<int64_t>(x) > max) {
        max = static_cast<int64_t>(x);
      }
    }
  }
  // The keys are distinct positive integers here, so a largest key equal to the count means
  // exactly 1 to count. Keys 1, 2 and 4 give max 4 and count 3, hence a map. An empty table has 0
  // for both and is written as an empty array.
  if (array && max == count) {
    int64_t n = t->Len();
    encodeLen(L, out, static_cast<uint64_t>(n), 0x90, 15, 0xdc, 0xdd, "array");
    for (int64_t i = 1; i <= n; ++i) encode(L, growth, out, t->RawGetInt(i), depth + 1);
    return;
  }
  encodeLen(L, out, static_cast<uint64_t>(count), 0x80, 15, 0xde, 0xdf, "map");
  // Back to nil, so that the traversal starts over. This pass must skip the same entries as the
  // first, or the pairs would not match the count already written.
  k = lua::kNil;
  while (t->Next(k, &nk, &nv)) {
    k = nk;
    if (nv.IsNil()) continue;
    encode(L, growth, out, nk, depth + 1);
    encode(L, growth, out, nv, depth + 1);
  }
}

void encode(LState* L, lua::GrowthCharge* growth, std::string* out, const LValue& v, int depth) {
  // Covers the largest piece written without a charge of its own, a tag with eight bytes. Table
  // entries are charged by their own calls, strings again below.
  growth->Before(*out, 16);
  switch (v.Type()) {
    case LValueType::kBool:
      out->push_back(static_cast<char>(v.AsBool() ? 0xc3 : 0xc2));
      return;
    case LValueType::kNumber:
      encodeNumber(out, v.AsNumber());
      return;
    case LValueType::kString: {
      lua::LString* s = v.AsString();
      uint64_t n = s->size();
      growth->Before(*out, n + 9);
      if (n < 32) {
        out->push_back(static_cast<char>(0xa0 + n));
      } else if (n < 256) {
        out->push_back(static_cast<char>(0xd9));
        putBE(out, n, 1);
      } else if (n <= 0xffff) {
        out->push_back(static_cast<char>(0xda));
        putBE(out, n, 2);
      } else if (n <= 0xffffffffull) {
        out->push_back(static_cast<char>(0xdb));
        putBE(out, n, 4);
      } else {
        L->RaiseError("overflow in pack 'string'");
      }
      out->append(s->data(), s->size());
      return;
    }
    case LValueType::kTable:
      if (depth < kMaxEncodeDepth) {
        encodeTable(L, growth, out, v.AsTable(), depth);
        return;
      }
      break;
    // Nil itself and types with no form here, such as functions, end as the nil byte, as do tables
    // at the depth limit.
    default:
      break;
  }
  out->push_back(static_cast<char>(0xc0));
}

int pack(LState* L) {
  int n = L->GetTop();
  if (n == 0) L->ArgError(0, "MessagePack pack needs input.");
  std::string out;
  // The result's room is charged before it grows.
  lua::HeldCharge held(L);
  lua::GrowthCharge growth(L, &held);
  // The arguments are written one after another with no outer header: pack(1, 2) gives 01 02,
  // which unpack returns as two values.
  for (int i = 1; i <= n; ++i) {
    L->CheckInterrupt();
    encode(L, &growth, &out, L->Get(i), 0);
  }
  held.Release();
  L->Push(lua::NewCharged(L, std::move(out)));
  return 1;
}

// A cursor over bytes it does not own; they belong to the string argument, which must outlive it.
// pos never passes len, and the length checks rely on that: len - pos is unsigned and would wrap
// otherwise.
struct Decoder {
  LState* L;
  const unsigned char* p;
  size_t len;
  size_t pos;
  // Values decoded since the context was last polled: a long input stops at the time limit.
  uint32_t since_poll = 0;

  uint64_t be(int n) {
    if (len - pos < static_cast<size_t>(n)) L->RaiseError("%s", kMissingBytes);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[pos++];
    return v;
  }

  LValue str(uint64_t n) {
    if (len - pos < n) L->RaiseError("%s", kMissingBytes);
    LValue s = L->Str(std::string_view(reinterpret_cast<const char*>(p + pos), n));
    pos += n;
    return s;
  }

  // The announced n reserves nothing: a header that claims four billion elements with no bytes
  // behind it fails at the first element.
  LValue array(uint64_t n, int depth) {
    LTable* t = L->NewTable();
    for (uint64_t i = 1; i <= n; ++i) t->RawSetInt(static_cast<int64_t>(i), value(depth + 1));
    return LValue::Object(t);
  }

  // Of duplicate keys the last one with a value that is not nil wins, since a pair with a nil
  // value is read but not stored.
  LValue map(uint64_t n, int depth) {
    LTable* t = L->NewTable();
    for (uint64_t i = 0; i < n; ++i) {
      LValue k = value(depth + 1);
      LValue v = value(depth + 1);
      if (k.IsNil()) L->RaiseError("table index is nil");
      if (k.IsNumber() && std::isnan(k.AsNumber())) L->RaiseError("table index is NaN");
      if (!v.IsNil()) t->RawSet(k, v);
    }
    return LValue::Object(t);
  }

  LValue value(int depth) {
    // Polls once every 4096 values, counted across nested tables and top-level values alike.
    if ((++since_poll & 0xfff) == 0) L->CheckInterrupt();
    if (depth > kMaxNestingDepth) L->RaiseError("Nesting too deep in input.");
    if (pos >= len) L->RaiseError("%s", kMissingBytes);
    unsigned char c = p[pos++];
    if (c <= 0x7f) return LValue(static_cast<double>(c));
    if (c >= 0xe0) return LValue(static_cast<double>(static_cast<int>(c) - 256));
    if (c >= 0x80 && c <= 0x8f) return map(c & 0x0f, depth);
    if (c >= 0x90 && c <= 0x9f) return array(c & 0x0f, depth);
    if (c >= 0xa0 && c <= 0xbf) return str(c & 0x1f);
    switch (c) {
      case 0xc0:
        return lua::kNil;
      case 0xc2:
        return lua::kFalse;
      case 0xc3:
        return lua::kTrue;
      case 0xca: {
        uint32_t b = static_cast<uint32_t>(be(4));
        float f;
        std::memcpy(&f, &b, 4);
        return LValue(static_cast<double>(f));
      }
      case 0xcb: {
        uint64_t b = be(8);
        double d;
        std::memcpy(&d, &b, 8);
        return LValue(d);
      }
      case 0xcc:
        return LValue(static_cast<double>(be(1)));
      case 0xcd:
        return LValue(static_cast<double>(be(2)));
      case 0xce:
        return LValue(static_cast<double>(be(4)));
      case 0xcf:
        // Numbers are doubles, so integers beyond 2^53 may be rounded: 2^53 + 1 comes back as
        // 2^53.
        return LValue(static_cast<double>(be(8)));
      case 0xd0:
        // Narrowing to the signed type of the same width restores the sign: df read as int8_t is
        // -33.
        return LValue(static_cast<double>(static_cast<int8_t>(be(1))));
      case 0xd1:
        return LValue(static_cast<double>(static_cast<int16_t>(be(2))));
      case 0xd2:
        return LValue(static_cast<double>(static_cast<int32_t>(be(4))));
      case 0xd3:
        return LValue(static_cast<double>(static_cast<int64_t>(be(8))));
      case 0xd9:
        return str(be(1));
      case 0xda:
        return str(be(2));
      case 0xdb:
        return str(be(4));
      case 0xdc:
        return array(be(2), depth);
      case 0xdd:
        return array(be(4), depth);
      case 0xde:
        return map(be(2), depth);
      case 0xdf:
        return map(be(4), depth);
      // Reached by the tags not handled above, among them MessagePack's binary and extension
      // types.
      default:
        L->RaiseError("%s", kBadFormat);
    }
  }
};

// Only an argument left out gives def; an explicit nil is a type error. Fractions are cut toward
// zero, so 2.9 counts as 2.
int64_t intArg(LState* L, int i, int64_t def) {
  if (L->GetTop() < i) return def;
  LValue v = L->Get(i);
  if (!v.IsNumber()) L->TypeError(i, LValueType::kNumber);
  return static_cast<int64_t>(std::trunc(v.AsNumber()));
}

int unpackImpl(LState* L, int64_t limit, int64_t offset) {
  LValue s = L->Get(1);
  if (!s.IsString()) {
    L->RaiseError("bad argument #1 to unpack (string expected, got %s)", lua::TypeName(s.Type()));
  }
  if (offset < 0 || limit < 0) {
    L->RaiseError("Invalid request to unpack with offset of %lld and limit of %lld.",
                  static_cast<long long>(offset), static_cast<long long>(limit));
  }
  lua::LString* str = s.AsString();
  int64_t len = static_cast<int64_t>(str->size());
  // An offset equal to the length is accepted: nothing is decoded and the position returned is -1.
  if (offset > len) {
    L->RaiseError("Start offset %lld greater than input length %lld.",
                  static_cast<long long>(offset), static_cast<long long>(len));
  }
  // Limit 0 with offset 0 means the whole input, without a position in the results. Limit 0 with
  // another offset decodes nothing and returns only the position.
  bool all = limit == 0 && offset == 0;
  Decoder d{L, reinterpret_cast<const unsigned char*>(str->data()), str->size(),
            static_cast<size_t>(offset)};
  std::vector<LValue> values;
  // Decoded values are kept on the stack as they come, so the collector sees them.
  int base = L->GetTop();
  while (d.pos < d.len && (all || static_cast<int64_t>(values.size()) < limit)) {
    values.push_back(d.value(0));
    L->Push(values.back());
  }
  // The copies come off the stack so that the position can be pushed ahead of the values.
  L->SetTop(base);
  int n = 0;
  if (!all) {
    // The position is a zero-based offset for the next call, or -1 at the end of the input. On the
    // bytes 01 02, unpack_one returns 1 and the value 1; called again with offset 1 it returns -1
    // and the value 2.
    L->PushNumber(d.pos == d.len ? -1.0 : static_cast<double>(d.pos));
    n++;
  }
  for (const LValue& v : values) L->Push(v);
  return n + static_cast<int>(values.size());
}

int unpack(LState* L) { return unpackImpl(L, 0, 0); }
int unpackOne(LState* L) { return unpackImpl(L, 1, intArg(L, 2, 0)); }
int unpackLimit(LState* L) { return unpackImpl(L, intArg(L, 2, 0), intArg(L, 3, 0)); }
}  // namespace

void LoadMsgpackModule(LState* L) {
  LTable* t = L->CreateTable(32, 32);
  L->SetFuncs(t, {{"pack", pack},
                  {"unpack", unpack},
                  {"unpack_one", unpackOne},
                  {"unpack_limit", unpackLimit}});
  L->SetGlobal("cmsgpack", LValue::Object(t));
}

}  // namespace kv::scripting
