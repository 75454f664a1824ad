// The struct module: values to and from fixed byte layouts described by a format string.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kv/scripting/modules.h"
#include "lua/charged_buffer.h"

namespace kv::scripting {

using lua::LState;
using lua::LValue;

namespace {
constexpr int kMaxIntSize = 32;
// Upper bound for any number written in a format string, so sizes fit an int when they are put in
// error messages.
constexpr int64_t kMaxCount = 2147483647;

struct Header {
  // State that control options change while a format is read; it applies to the options that
  // follow. An align of 1 means no padding.
  bool little = true;
  int64_t align = 1;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at *i and leaves *i after them; without a digit it returns def and moves
// nothing.
int64_t getNum(LState* L, std::string_view fmt, size_t* i, int64_t def) {
  if (*i >= fmt.size() || !isDigit(fmt[*i])) return def;
  int64_t a = 0;
  while (*i < fmt.size() && isDigit(fmt[*i])) {
    // Tested before multiplying, so a never overflows: 214748363 may still take a digit, giving at
    // most 2147483639.
    if (a > (kMaxCount - 9) / 10) L->RaiseError("integral size overflow");
    a = a * 10 + (fmt[(*i)++] - '0');
  }
  if (a > kMaxCount) L->RaiseError("integral size overflow");
  return a;
}

// Besides returning the byte size, this consumes the digits after 'c', 'i' and 'I', so it must run
// once per option, before the option is handled. The sizes are fixed and do not follow the host's
// C types.
int64_t optSize(LState* L, char opt, std::string_view fmt, size_t* i) {
  switch (opt) {
    case 'B':
    case 'b':
      return 1;
    case 'H':
    case 'h':
      return 2;
    case 'L':
    case 'l':
    case 'T':
      return 8;
    case 'f':
      return 4;
    case 'd':
      return 8;
    case 'x':
      return 1;
    case 'c':
      return getNum(L, fmt, i, 1);
    case 'i':
    case 'I': {
      int64_t sz = getNum(L, fmt, i, 4);
      if (sz > kMaxIntSize) {
        L->RaiseError("integral size %d is larger than limit of %d", static_cast<int>(sz),
                      kMaxIntSize);
      }
      return sz;
    }
    default:
      // Control options and 's' end up here. Zero means no fixed size, so they get no padding, and
      // the callers work out the length of 's' themselves.
      return 0;
  }
}

int64_t toAlign(int64_t len, const Header& h, char opt, int64_t size) {
  // Text is never aligned, whatever its length.
  if (size == 0 || opt == 'c') return 0;
  if (size > h.align) size = h.align;
  // Padding up to the next multiple of size, for a power of two. With size 4 and len 5, 5 & 3 is 1
  // and 4 - 1 gives 3, reaching 8; with len 8 the outer mask turns 4 into 0.
  return (size - (len & (size - 1))) & (size - 1);
}

void controlOptions(LState* L, char opt, std::string_view fmt, size_t* i, Header* h) {
  switch (opt) {
    case ' ':
      return;
    case '>':
      h->little = false;
      return;
    case '<':
      h->little = true;
      return;
    case '!': {
      int64_t a = getNum(L, fmt, i, 8);
      // A power of two has a single bit set: 8 & 7 is 0, while 6 & 5 is 4 and is refused. A plain
      // '!' means 8.
      if (a <= 0 || (a & (a - 1)) != 0) {
        L->RaiseError("alignment %d is not a power of 2", static_cast<int>(a));
      }
      h->align = a;
      return;
    }
    default: {
      std::string msg = "invalid format option '";
      msg += opt;
      msg += "'";
      L->ArgError(1, msg);
    }
  }
}

// Casting a double outside the target's range is undefined, so each range is handled apart.
// Fractions are cut toward zero, negatives go through int64_t to keep their two's complement bits
// (-1 becomes all ones), and values too large or too small are clamped.
uint64_t toU64(double n) {
  if (std::isnan(n)) return 0;
  if (n < 0) {
    if (n <= -9223372036854775808.0) return static_cast<uint64_t>(INT64_MIN);
    return static_cast<uint64_t>(static_cast<int64_t>(n));
  }
  if (n < 9223372036854775808.0) return static_cast<uint64_t>(static_cast<int64_t>(n));
  if (n < 18446744073709551616.0) return static_cast<uint64_t>(n);
  return UINT64_MAX;
}

void putInteger(std::string* out, uint64_t v, bool little, int64_t size) {
  std::string b(static_cast<size_t>(size), '\0');
  // Shifting makes the bytes independent of the host's order. The value has eight bytes, so wider
  // sizes keep zeros beyond them, also for negative numbers; smaller sizes keep only the low
  // bytes.
  for (int64_t k = 0; k < size && k < 8; ++k)
    b[static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
  if (!little) std::reverse(b.begin(), b.end());
  out->append(b);
}

template <typename T>
void putBytes(std::string* out, T v, bool little) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  // The copied bytes are in host order and are treated as little-endian, so this relies on a
  // little-endian host.
  if (!little) std::reverse(b, b + sizeof(T));
  out->append(b, sizeof(T));
}

int pack(LState* L) {
  std::string fmt = L->CheckString(1);
  Header h;
  std::string out;
  // The result's room is charged before it grows (one string argument may be packed many
  // times over).
  lua::HeldCharge held(L);
  lua::GrowthCharge growth(L, &held);
  int arg = 2;
  size_t i = 0;
  while (i < fmt.size()) {
    char opt = fmt[i++];
    int64_t size = optSize(L, opt, fmt, &i);
    // Padding is counted from the start of the result, which matches unpack counting from the
    // start of its data.
    int64_t pad = toAlign(static_cast<int64_t>(out.size()), h, opt, size);
    growth.Before(out, static_cast<size_t>(pad) + 16);
    out.append(static_cast<size_t>(pad), '\0');
    switch (opt) {
      case 'b':
      case 'B':
      case 'h':
      case 'H':
      case 'l':
      case 'L':
      case 'T':
      case 'i':
      case 'I':
        putInteger(&out, toU64(L->CheckNumber(arg++)), h.little, size);
        break;
      case 'x':
        out.push_back('\0');
        break;
      case 'f':
        putBytes(&out, static_cast<float>(L->CheckNumber(arg++)), h.little);
        break;
      case 'd':
        putBytes(&out, L->CheckNumber(arg++), h.little);
        break;
      case 'c':
      case 's': {
        lua::LString* s = L->CheckLString(arg);
        int64_t len = static_cast<int64_t>(s->size());
        // Both 's' and "c0" arrive with size 0 and take the whole string. A sized 'c' takes a
        // prefix: "c3" packs "hello" as "hel".
        if (size == 0) size = len;
        if (len < size) L->ArgError(arg, "string too short");
        // The extra byte is for the zero that ends 's'.
        growth.Before(out, static_cast<size_t>(size) + 1);
        out.append(s->data(), static_cast<size_t>(size));
        if (opt == 's') {
          out.push_back('\0');
          size++;
        }
        arg++;
        break;
      }
      default:
        controlOptions(L, opt, fmt, &i, &h);
    }
  }
  held.Release();
  L->Push(lua::NewCharged(L, std::move(out)));
  return 1;
}

// A previous result usable as the size of "c0": a number, or a string that reads as one.
bool asSize(const LValue& v, double* out) {
  if (v.IsNumber()) {
    *out = v.AsNumber();
    return true;
  }
  if (!v.IsString()) return false;
  std::string s = v.AsString()->str();
  size_t a = s.find_first_not_of(" \t\n");
  size_t b = s.find_last_not_of(" \t\n");
  if (a == std::string::npos) return false;
  s = s.substr(a, b - a + 1);
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old value must be cleared first. An integer out of
  // range then falls through to strtod.
  errno = 0;
  // Base 0 accepts prefixes: "0x10" reads as 16 and "010" as 8.
  long long iv = std::strtoll(s.c_str(), &end, 0);
  if (end == s.c_str() + s.size() && errno == 0) {
    *out = static_cast<double>(iv);
    return true;
  }
  double d = std::strtod(s.c_str(), &end);
  if (end == s.c_str() + s.size()) {
    *out = d;
    return true;
  }
  return false;
}

int unpack(LState* L) {
  std::string fmt = L->CheckString(1);
  lua::LString* data = L->CheckLString(2);
  const char* d = data->data();
  int64_t ld = static_cast<int64_t>(data->size());
  double start = L->GetTop() >= 3 && !L->Get(3).IsNil() ? L->CheckNumber(3) : 1;
  int64_t pos = static_cast<int64_t>(std::trunc(start));
  // Offsets are 1-based for the script and 0-based from here on.
  if (pos <= 0) L->ArgError(3, "offset must be 1 or greater");
  pos--;
  Header h;
  std::vector<LValue> results;
  size_t i = 0;
  // Checked before any read of the data. For 's' and "c0" the first call has size 0 and only
  // proves that pos lies within the data; their real length is checked later.
  auto need = [&](int64_t size) {
    if (pos < 0 || size < 0 || pos + size > ld) L->ArgError(2, "data string too short");
  };
  while (i < fmt.size()) {
    char opt = fmt[i++];
    int64_t size = optSize(L, opt, fmt, &i);
    pos += toAlign(pos, h, opt, size);
    need(size);
    switch (opt) {
      case 'b':
      case 'B':
      case 'h':
      case 'H':
      case 'l':
      case 'L':
      case 'T':
      case 'i':
      case 'I': {
        // Lowercase letters are the signed forms; 'T' is unsigned.
        bool is_signed = std::islower(static_cast<unsigned char>(opt));
        uint64_t v = 0;
        for (int64_t k = 0; k < size; ++k) {
          unsigned char c =
              static_cast<unsigned char>(h.little ? d[pos + k] : d[pos + size - 1 - k]);
          // Bytes beyond the eighth are skipped, as shifting by 64 or more would be undefined.
          if (k < 8) v |= static_cast<uint64_t>(c) << (8 * k);
        }
        double r;
        if (is_signed) {
          // Sign extension for short sizes: bytes FE FF give 0xFFFE, bit 15 is set, the upper 48
          // bits are filled and the result is -2. Size 8 needs none, and size 0 has no sign bit to
          // test.
          if (size > 0 && size < 8 && (v >> (8 * size - 1)) & 1) {
            v |= ~uint64_t{0} << (8 * size);
          }
          r = static_cast<double>(static_cast<int64_t>(v));
        } else {
          // A double holds integers exactly only up to 2^53; larger ones are rounded.
          r = static_cast<double>(v);
        }
        results.emplace_back(r);
        break;
      }
      case 'x':
        break;
      case 'f': {
        char b[4];
        std::memcpy(b, d + pos, 4);
        if (!h.little) std::reverse(b, b + 4);
        float f;
        std::memcpy(&f, b, 4);
        results.emplace_back(static_cast<double>(f));
        break;
      }
      case 'd': {
        char b[8];
        std::memcpy(b, d + pos, 8);
        if (!h.little) std::reverse(b, b + 8);
        double f;
        std::memcpy(&f, b, 8);
        results.emplace_back(f);
        break;
      }
      case 'c': {
        if (size == 0) {
          double n;
          if (results.empty() || !asSize(results.back(), &n)) {
            L->RaiseError("format 'c0' needs a previous size");
          }
          size = static_cast<int64_t>(std::trunc(n));
          // The length is consumed, not returned: "bc0" on a byte 3 followed by "abc" returns
          // "abc" and the next position 5.
          results.pop_back();
          need(size);
        }
        results.push_back(L->Str(std::string_view(d + pos, static_cast<size_t>(size))));
        break;
      }
      case 's': {
        const void* z = std::memchr(d + pos, '\0', static_cast<size_t>(ld - pos));
        if (z == nullptr) L->RaiseError("unfinished string in data");
        size = static_cast<const char*>(z) - (d + pos);
        results.push_back(L->Str(std::string_view(d + pos, static_cast<size_t>(size))));
        // Steps over the terminating zero, which is not part of the returned string.
        size++;
        break;
      }
      default:
        controlOptions(L, opt, fmt, &i, &h);
    }
    pos += size;
  }
  for (const LValue& v : results) L->Push(v);
  // Last comes the 1-based position after the data read, which can be passed as the third argument
  // of a further call.
  L->PushNumber(static_cast<double>(pos + 1));
  return static_cast<int>(results.size()) + 1;
}

int size(LState* L) {
  std::string fmt = L->CheckString(1);
  Header h;
  int64_t total = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char opt = fmt[i++];
    int64_t sz = optSize(L, opt, fmt, &i);
    // The same padding rule as in pack: "!4bi" is 1 byte, 3 of padding and 4 for the integer, 8 in
    // all.
    total += toAlign(total, h, opt, sz);
    if (opt == 's') {
      L->ArgError(1, "option 's' has no fixed size");
    } else if (opt == 'c' && sz == 0) {
      L->ArgError(1, "option 'c0' has no fixed size");
    }
    // Applied here too, because '!' changes the padding of later options and its digits must be
    // consumed.
    if (!std::isalnum(static_cast<unsigned char>(opt))) controlOptions(L, opt, fmt, &i, &h);
    total += sz;
  }
  L->PushNumber(static_cast<double>(total));
  return 1;
}
}  // namespace

void LoadStructModule(LState* L) {
  lua::LTable* t = L->CreateTable(32, 32);
  L->SetFuncs(t, {{"pack", pack}, {"unpack", unpack}, {"size", size}});
  L->SetGlobal("struct", LValue::Object(t));
}

}  // namespace kv::scripting
