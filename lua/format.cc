/*
 * Turns a format string and Lua values into text by two routes whose results have to agree.
 * FormatValues walks the format, collects the flags, width and precision of a directive in a Spec,
 * has ToPlain reduce the argument to a Plain, and passes both to FormatPlain, which picks a
 * formatter by kind and verb. Those formatters build the body first and pad it last, through Pad
 * or PadNumber. FormatSimple parses a small subset on its own, writes into the caller's buffer and
 * gives up with false on the rest, so a change to number layout has to be made on both routes.
 * Nothing is kept between calls.
 */
#include "lua/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lua/number.h"

namespace lua {
namespace {

// The parsed parts of one directive. A width or precision of -1 means that none was written, which
// differs from 0: "%.0d" prints nothing for zero, while "%d" prints "0".
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// A plain value that a directive formats.
struct Plain {
  // Tells which of the fields below holds the value. It has no default, so code that builds a
  // Plain must set it before the value is read, as ToPlain does on its paths.
  enum Kind { kInt, kFloat, kText, kBool } kind;
  int64_t i = 0;
  double f = 0;
  std::string s;
  bool b = false;
};

// Declared ahead of its definition because CharCount needs it.
int DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);

// Characters of a text: a UTF-8 sequence or a byte that starts none counts as one.
int CharCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    uint32_t c;
    int k = DecodeUtf8(s, i, &c);
    i += k > 0 ? static_cast<size_t>(k) : 1;
  }
  return n;
}

// The width counts characters, not bytes.
void Pad(std::string* out, const std::string& body, const Spec& sp, bool zero_ok) {
  // A missing width (-1) and a width of 0 both mean no padding. The check also keeps a negative
  // width out of the size_t casts below.
  int w = sp.width;
  if (w <= 0) {
    out->append(body);
    return;
  }
  int len = CharCount(body);
  if (w <= len) {
    out->append(body);
    return;
  }
  // Left alignment is tested first, so zeros never land to the right of the body, where they would
  // change a number's value.
  if (sp.minus) {
    out->append(body);
    out->append(static_cast<size_t>(w - len), ' ');
  } else if (sp.zero && zero_ok) {
    out->append(static_cast<size_t>(w - len), '0');
    out->append(body);
  } else {
    out->append(static_cast<size_t>(w - len), ' ');
    out->append(body);
  }
}

// Pads a signed number with zeros between the sign (or prefix) and the digits.
void PadNumber(std::string* out, const std::string& sign, const std::string& digits, const Spec& sp,
               bool zero_ok) {
  // Bytes can stand for characters here because signs, prefixes and digits are ASCII. With "%#08x"
  // and 255 the sign part is "0x" and the digits "ff", so 8 - 4 = 4 zeros go between them:
  // "0x0000ff".
  int len = static_cast<int>(sign.size() + digits.size());
  if (sp.zero && zero_ok && !sp.minus && sp.width > len) {
    out->append(sign);
    out->append(static_cast<size_t>(sp.width - len), '0');
    out->append(digits);
    return;
  }
  Spec s2 = sp;
  // The zero flag is dropped for the fallback, since Pad would put the zeros before the sign, as
  // in "00-42".
  s2.zero = false;
  Pad(out, sign + digits, s2, false);
}

// Encodes one code point, the inverse of DecodeUtf8. Surrogates and values above 0x10FFFF become
// U+FFFD, so the output stays valid UTF-8. For example, 0xE9 takes the two-byte branch: 0xC0 | 3
// and 0x80 | 0x29 give C3 A9.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
int DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must ensure i < s.size(); the first byte is read without a check. On a result of 0,
  // *cp is left untouched, so callers test the length before they use the code point.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  int n;
  uint32_t c;
  // The lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII;
  // above F4 a sequence would exceed 0x10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (int k = 1; k < n; k++) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = c << 6 | (cb & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode that the lead byte alone does not
  // rule out. E0 80 80, for instance, decodes to 0, which is below 0x800.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  *cp = c;
  return n;
}

// Collects digits from the lowest up and reverses them at the end. Zero needs its own return,
// since the loop would yield an empty string for it. The base must be from 2 to 16, the range the
// digit table covers.
std::string IntDigits(uint64_t mag, int base, bool upper) {
  if (mag == 0) return "0";
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (mag > 0) {
    s.push_back(dig[mag % base]);
    mag /= base;
  }
  return std::string(s.rbegin(), s.rend());
}

void FormatInt(std::string* out, int64_t v, const Spec& sp) {
  bool neg = v < 0;
  // Negates in unsigned arithmetic, where wrapping is defined. Negating INT64_MIN as a signed
  // value would overflow; here it gives 9223372036854775808.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  std::string prefix;
  switch (sp.verb) {
    case 'b':
      digits = IntDigits(mag, 2, false);
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      digits = IntDigits(mag, 8, false);
      if (sp.sharp && digits[0] != '0') prefix = "0";
      break;
    case 'O':
      digits = IntDigits(mag, 8, false);
      prefix = "0o";
      break;
    case 'x':
      digits = IntDigits(mag, 16, false);
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      digits = IntDigits(mag, 16, true);
      if (sp.sharp) prefix = "0X";
      break;
    default:
      digits = IntDigits(mag, 10, false);
  }
  if (sp.prec >= 0) {
    // An explicit precision of 0 prints no digits for the value zero; a sign, prefix or padding
    // may still appear.
    if (sp.prec == 0 && mag == 0) digits.clear();
    if (static_cast<int>(digits.size()) < sp.prec) {
      digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // The prefix travels with the sign, so zero padding goes after both. A given precision turns
  // zero padding off: "%08.3d" with 5 gives five spaces and "005".
  PadNumber(out, sign + prefix, digits, sp, sp.prec < 0);
}

void FormatFloat(std::string* out, double x, const Spec& sp) {
  // NaN and infinities have no digits to pad, so the zero flag is cleared and a width fills with
  // spaces.
  if (std::isnan(x) || std::isinf(x)) {
    std::string body;
    if (std::isnan(x)) {
      body = sp.plus ? "+NaN" : (sp.space ? " NaN" : "NaN");
    } else if (x > 0) {
      body = sp.plus ? "+Inf" : (sp.space ? " Inf" : "+Inf");
    } else {
      body = "-Inf";
    }
    Spec s2 = sp;
    s2.zero = false;
    Pad(out, body, s2, false);
    return;
  }
  // The sign bit is read instead of comparing with 0, so that -0.0 keeps its minus sign. The
  // digits are then made from the absolute value.
  bool neg = std::signbit(x);
  double ax = std::fabs(x);
  std::string digits;
  char verb = sp.verb == 'F' ? 'f' : sp.verb;
  if (verb == 'v') verb = 'g';
  if ((verb == 'g' || verb == 'G') && sp.prec < 0 && !sp.sharp) {
    // Shortest digits that read back as x.
    if (ax == 0) {
      digits = "0";
    } else {
      std::string d;
      int e;
      // As used below, d holds the significant digits without a point, and e is the decimal
      // exponent of the first one: 1234.5 is "12345" with e = 3.
      ShortestDigits(ax, &d, &e);
      if (e < -4 || e >= 21 || (e >= 6 && true)) {
        if (e < -4 || e >= 6) {
          // Exponent form with at least two exponent digits: 1500000 has the digits "15" and e =
          // 6, which gives "1.5e+06".
          digits = d.substr(0, 1);
          if (d.size() > 1) digits += "." + d.substr(1);
          char buf[16];
          std::snprintf(buf, sizeof buf, "%c%c%02d", verb == 'G' ? 'E' : 'e', e < 0 ? '-' : '+',
                        e < 0 ? -e : e);
          digits += buf;
        }
      }
      if (digits.empty()) {
        // Places the decimal point by e. With e = -3 and "25" two zeros follow the point:
        // "0.0025". With e = 3 and "12" two zeros are appended: "1200". With e = 1 and "125" the
        // digits are split: "12.5".
        if (e < 0) {
          digits = "0." + std::string(static_cast<size_t>(-e - 1), '0') + d;
        } else if (static_cast<int>(d.size()) <= e + 1) {
          digits = d + std::string(static_cast<size_t>(e + 1) - d.size(), '0');
        } else {
          digits = d.substr(0, e + 1) + "." + d.substr(e + 1);
        }
      }
    }
  } else {
    char fmt[16];
    int p = sp.prec;
    if ((verb == 'g' || verb == 'G') && p < 0) p = 6;
    if (p < 0) p = 6;
    // Below 1e18 the value fits in a uint64_t, so the cast is exact. FormatSimple has the same
    // shortcut for integral values.
    if (verb == 'f' && ax < 1e18 && ax == std::floor(ax) && p <= 64) {
      // An integral value (a time, a count: what scripts format most) has exact digits: its
      // integer text, and the fraction's zeros.
      digits = std::to_string(static_cast<uint64_t>(ax));
      if (p > 0 || sp.sharp) digits += '.';
      digits.append(static_cast<size_t>(p), '0');
      std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
      PadNumber(out, sign, digits, sp, true);
      return;
    }
    // Builds the C format for the absolute value without a width, as padding is done by PadNumber.
    // FormatValues caps the precision at 1000000, so even "%#.1000000g" has 11 characters and fits
    // in fmt.
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.sharp ? "#" : "", p, verb);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, ax);
    // snprintf returns the length it needed, so a result that was cut short is made again in a
    // string of the right size, with one extra byte for the terminator. "%.600f" of 0.5 needs 602
    // characters and goes this way.
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(n + 1, '\0');
      std::snprintf(big.data(), big.size(), fmt, ax);
      big.resize(n);
      digits = big;
    } else {
      digits.assign(buf, n);
    }
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  PadNumber(out, sign, digits, sp, true);
}

void FormatQuoted(std::string* out, std::string_view s, const Spec& sp) {
  if (sp.sharp) {
    bool ok = true;
    for (size_t i = 0; i < s.size();) {
      uint32_t c;
      int n = DecodeUtf8(s, i, &c);
      // Raw quoting is possible only if the text can stand between backquotes unchanged. A
      // backquote, a control character other than tab, DEL or an invalid byte sends the text to
      // the escaped form below.
      if (n == 0 || c == '`' || (c < 32 && c != '\t') || c == 127) {
        ok = false;
        break;
      }
      i += n;
    }
    if (ok) {
      Pad(out, "`" + std::string(s) + "`", sp, true);
      return;
    }
  }
  std::string q = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t c;
    int n = DecodeUtf8(s, i, &c);
    // A byte that starts no valid sequence is escaped by itself, and decoding resumes at the next
    // byte, so no input byte is lost.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      q += buf;
      i++;
      continue;
    }
    i += n;
    switch (c) {
      case '\\':
        q += "\\\\";
        continue;
      case '"':
        q += "\\\"";
        continue;
      case 7:
        q += "\\a";
        continue;
      case 8:
        q += "\\b";
        continue;
      case 9:
        q += "\\t";
        continue;
      case 10:
        q += "\\n";
        continue;
      case 11:
        q += "\\v";
        continue;
      case 12:
        q += "\\f";
        continue;
      case 13:
        q += "\\r";
        continue;
      default:
        break;
    }
    if (c < 32 || c == 127) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else if (c < 128) {
      q.push_back(static_cast<char>(c));
    } else if (sp.plus || (c >= 0x80 && c < 0xA0) || c == 0xAD || c == 0xFEFF ||
               (c >= 0x2028 && c <= 0x2029)) {
      if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", c);
      }
      q += buf;
    } else {
      AppendUtf8(&q, c);
    }
  }
  q += "\"";
  Pad(out, q, sp, true);
}

void FormatText(std::string* out, std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 's':
    case 'v': {
      std::string body(s);
      if (sp.prec >= 0) {
        size_t i = 0;
        int chars = 0;
        // The precision counts characters, like the width, so the cut never falls inside a valid
        // UTF-8 sequence. An invalid byte counts as one.
        while (i < s.size() && chars < sp.prec) {
          uint32_t c;
          int n = DecodeUtf8(s, i, &c);
          i += n == 0 ? 1 : n;
          chars++;
        }
        body = std::string(s.substr(0, i));
      }
      Pad(out, body, sp, true);
      return;
    }
    case 'q':
      FormatQuoted(out, s, sp);
      return;
    case 'x':
    case 'X': {
      const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      std::string body;
      for (size_t i = 0; i < s.size(); i++) {
        // The space flag separates the bytes, and the sharp flag then prefixes each byte instead
        // of just the first: "hi" is "0x68 0x69" under "% #x" but "0x6869" under "%#x".
        if (sp.space && i > 0) body += ' ';
        if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'X' ? "0X" : "0x";
        auto b = static_cast<unsigned char>(s[i]);
        body += dig[b >> 4];
        body += dig[b & 15];
      }
      Pad(out, body, sp, true);
      return;
    }
    default:
      break;
  }
}

std::string TypeOfPlain(const Plain& p) {
  switch (p.kind) {
    case Plain::kInt:
      return "int";
    case Plain::kFloat:
      return "float64";
    case Plain::kBool:
      return "bool";
    default:
      return "string";
  }
}

// Gives the value's text for the error markers. Floats take FormatFloat's shortest form, because
// the Spec has verb g and no precision.
std::string PlainText(const Plain& p) {
  switch (p.kind) {
    case Plain::kInt:
      return std::to_string(p.i);
    case Plain::kFloat: {
      std::string s;
      Spec sp;
      sp.verb = 'g';
      FormatFloat(&s, p.f, sp);
      return s;
    }
    case Plain::kBool:
      return p.b ? "true" : "false";
    default:
      return p.s;
  }
}

// Writes a marker in place of a value whose kind does not accept the verb: true under "%d" gives
// "%!d(bool=true)".
void BadVerb(std::string* out, const Plain& p, char verb) {
  out->append("%!");
  out->push_back(verb);
  out->append("(" + TypeOfPlain(p) + "=" + PlainText(p) + ")");
}

void FormatPlain(std::string* out, const Plain& p, const Spec& sp) {
  char v = sp.verb;
  switch (p.kind) {
    case Plain::kInt:
      switch (v) {
        case 'd':
        case 'v':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
          FormatInt(out, p.i, sp);
          return;
        case 'c': {
          std::string body;
          // The range is checked on the 64-bit value before it is narrowed; otherwise 0x100000041
          // would be cut to 0x41 and print as "A".
          AppendUtf8(&body, p.i < 0 || p.i > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(p.i));
          Pad(out, body, sp, true);
          return;
        }
        case 'U': {
          char buf[32];
          // Hex digits are padded to four, and the sharp flag adds the character itself: 233 under
          // "%#U" gives "U+00E9 'é'". A negative value prints as its 64-bit two's complement and
          // gets no character.
          std::snprintf(buf, sizeof buf, "U+%04" PRIX64, static_cast<uint64_t>(p.i));
          std::string body = buf;
          if (sp.sharp && p.i >= 0 && p.i <= 0x10FFFF) {
            body += " '";
            AppendUtf8(&body, static_cast<uint32_t>(p.i));
            body += "'";
          }
          Pad(out, body, sp, false);
          return;
        }
        default:
          BadVerb(out, p, v);
          return;
      }
    case Plain::kFloat:
      switch (v) {
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'v':
          FormatFloat(out, p.f, sp);
          return;
        default:
          BadVerb(out, p, v);
          return;
      }
    case Plain::kBool:
      if (v == 't' || v == 'v') {
        Pad(out, p.b ? "true" : "false", sp, true);
        return;
      }
      BadVerb(out, p, v);
      return;
    default:
      if (v == 's' || v == 'v' || v == 'q' || v == 'x' || v == 'X') {
        FormatText(out, p.s, sp);
        return;
      }
      BadVerb(out, p, v);
  }
}

// The verb decides what an argument becomes, so this runs before FormatPlain. A number turns into
// an integer, a float or text according to the verb.
Plain ToPlain(const LValue& a, char verb) {
  Plain p;
  if (a.IsNumber()) {
    double x = a.AsNumber();
    switch (verb) {
      case 'd':
      case 'i':
      case 'b':
      case 'c':
      case 'o':
      case 'x':
      case 'X':
      case 'U':
        p.kind = Plain::kInt;
        p.i = TruncToInt64(x);
        return p;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        p.kind = Plain::kFloat;
        p.f = x;
        return p;
      case 's':
      case 'q':
        p.kind = Plain::kText;
        p.s = NumberToString(x);
        return p;
      default: {
        int64_t i = TruncToInt64(x);
        // For v and for verbs that are not known, a whole number in int64 range counts as an
        // integer: 3.0 becomes int 3 and 2.5 stays float64. NaN equals nothing, so it stays a
        // float.
        if (static_cast<double>(i) == x) {
          p.kind = Plain::kInt;
          p.i = i;
        } else {
          p.kind = Plain::kFloat;
          p.f = x;
        }
        return p;
      }
    }
  }
  if (a.IsString()) {
    if (verb == 'd' || verb == 'i') {
      // A numeric string is accepted for an integer verb, so "12" under "%d" prints as 12. If it
      // does not parse, it stays text, and FormatValues then switches the verb to s.
      auto n = ParseNumber(a.AsString()->view());
      if (n) {
        p.kind = Plain::kInt;
        p.i = TruncToInt64(*n);
        return p;
      }
    }
    p.kind = Plain::kText;
    p.s = a.AsString()->str();
    return p;
  }
  if (a.IsBool() && (verb == 't')) {
    p.kind = Plain::kBool;
    p.b = a.AsBool();
    return p;
  }
  p.kind = Plain::kText;
  p.s = a.String();
  // A boolean under a verb that cannot print text becomes kBool again, so that BadVerb reports it
  // as bool and not as string.
  if (a.IsBool() && verb != 's' && verb != 'v' && verb != 'q' && verb != 'x' && verb != 'X') {
    p.kind = Plain::kBool;
    p.b = a.AsBool();
  }
  return p;
}

}  // namespace

size_t FormatArgCount(std::string_view fmt) {
  size_t pct = 0, pairs = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] == '%') pct++;
  }
  for (size_t i = 0; i + 1 < fmt.size(); i++) {
    if (fmt[i] == '%' && fmt[i + 1] == '%') {
      pairs++;
      // Skips the second "%" so that pairs do not overlap. "%d%%" has three percent signs and one
      // pair, so the result is 2.
      i++;
    }
  }
  return pct - pairs;
}

namespace {

// A bounded output of FormatSimple.
struct Sink {
  // The next free byte, moved on only by a successful write. The room left is end - p, and both
  // methods write either the whole piece or nothing.
  char* p;
  char* end;
  bool Put(std::string_view s) {
    if (static_cast<size_t>(end - p) < s.size()) return false;
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    return true;
  }
  bool Fill(size_t n, char c) {
    if (static_cast<size_t>(end - p) < n) return false;
    std::memset(p, c, n);
    p += n;
    return true;
  }
};

// PadNumber's layout of ASCII text: zeros after the sign when asked (and allowed), else spaces
// before the whole.
bool PutNumber(Sink* out, std::string_view sign, std::string_view digits, int width, bool zero) {
  const size_t len = sign.size() + digits.size();
  // The width is tested for being positive before the cast, since -1 as a size_t would be huge and
  // ask for padding nobody wanted.
  const size_t pad = width > 0 && static_cast<size_t>(width) > len ? width - len : 0;
  if (zero) return out->Put(sign) && out->Fill(pad, '0') && out->Put(digits);
  return out->Fill(pad, ' ') && out->Put(sign) && out->Put(digits);
}

}  // namespace

bool FormatSimple(std::string_view fmt, const LValue* args, size_t nargs, char* buf, size_t cap,
                  size_t* len) {
  Sink out{buf, buf + cap};
  size_t argi = 0;
  const size_t n = fmt.size();
  for (size_t i = 0; i < n;) {
    if (fmt[i] != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = n;
      if (!out.Put(fmt.substr(i, j - i))) return false;
      i = j;
      continue;
    }
    // A "%" at the very end is left to FormatValues, which prints the NOVERB marker. On a false
    // return buf may already hold earlier pieces, so its content must not be used.
    if (++i >= n) return false;
    if (fmt[i] == '%') {
      if (!out.Put("%")) return false;
      i++;
      continue;
    }
    bool zero = false;
    for (; i < n && fmt[i] == '0'; i++) zero = true;
    int width = -1, prec = -1;
    for (; i < n && fmt[i] >= '0' && fmt[i] <= '9'; i++) {
      width = (width < 0 ? 0 : width) * 10 + (fmt[i] - '0');
      // The limit is checked at each digit, which also keeps the int from overflowing on a long
      // run of digits.
      if (width > 256) return false;
    }
    if (i < n && fmt[i] == '.') {
      prec = 0;
      for (i++; i < n && fmt[i] >= '0' && fmt[i] <= '9'; i++) {
        prec = prec * 10 + (fmt[i] - '0');
        // This bound is what makes the fixed num buffer below large enough.
        if (prec > 64) return false;
      }
    }
    // A missing argument ends the attempt here. This also catches "%0%" without arguments, since
    // "%%" is recognised only when the two signs are adjacent.
    if (i >= n || argi >= nargs) return false;
    const char verb = fmt[i++];
    const LValue& a = args[argi++];
    char num[96];
    if ((verb == 'd' || verb == 'i') && a.IsNumber()) {
      const int64_t v = TruncToInt64(a.AsNumber());
      const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      // Room before the digits for a precision's zeros.
      char* d = num + 72;
      char* e = std::to_chars(d, num + sizeof num, mag).ptr;
      if (prec == 0 && mag == 0) e = d;
      const size_t shown = static_cast<size_t>(e - d);
      if (prec > 0 && shown < static_cast<size_t>(prec)) {
        d -= static_cast<size_t>(prec) - shown;
        std::memset(d, '0', static_cast<size_t>(prec) - shown);
      }
      if (!PutNumber(&out, v < 0 ? "-" : "", std::string_view(d, static_cast<size_t>(e - d)), width,
                     zero && prec < 0)) {
        return false;
      }
    } else if (verb == 'f' && a.IsNumber()) {
      const double x = a.AsNumber();
      if (std::isnan(x) || std::isinf(x)) return false;
      const double ax = std::fabs(x);
      const int p = prec < 0 ? 6 : prec;
      std::string_view digits;
      if (ax < 1e18 && ax == std::floor(ax)) {
        // A value below 1e18 has at most 18 digits; with the point and 64 zeros that makes 83
        // bytes, within num's 96.
        char* e = std::to_chars(num, num + 24, static_cast<uint64_t>(ax)).ptr;
        if (p > 0) {
          *e++ = '.';
          std::memset(e, '0', static_cast<size_t>(p));
          e += p;
        }
        digits = std::string_view(num, static_cast<size_t>(e - num));
      } else {
        const int k = std::snprintf(num, sizeof num, "%.*f", p, ax);
        // A return value of at least the buffer size means the text was cut, as for 1e300, so
        // nothing of it is used and FormatValues takes over.
        if (k < 0 || k >= static_cast<int>(sizeof num)) return false;
        digits = std::string_view(num, static_cast<size_t>(k));
      }
      if (!PutNumber(&out, std::signbit(x) ? "-" : "", digits, width, zero)) return false;
    } else if (verb == 's' && a.IsString() && !zero && width < 0 && prec < 0) {
      if (!out.Put(a.AsString()->view())) return false;
    } else {
      return false;
    }
  }
  // Unused arguments need the EXTRA marker, which only FormatValues prints.
  if (argi != nargs) return false;
  *len = static_cast<size_t>(out.p - buf);
  return true;
}

std::string FormatValues(std::string_view fmt, const std::vector<LValue>& args,
                         const BeforeAppendFn& before_append) {
  std::string out;
  out.reserve(fmt.size() + 16);
  // Text joins the result only through this lambda, so before_append sees each piece before the
  // string grows. A direct append to out would bypass the callback.
  auto put = [&](std::string_view text) {
    if (before_append) before_append(out, text.size());
    out.append(text);
  };
  std::string piece;
  size_t argi = 0;
  size_t n = fmt.size();
  for (size_t i = 0; i < n;) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = n;
      put(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= n) {
      put("%!(NOVERB)");
      break;
    }
    Spec sp;
    for (; i < n; i++) {
      char f = fmt[i];
      if (f == '-') {
        sp.minus = true;
        // The minus flag wins over the zero flag in either order, so "%-05d" and "%0-5d" both pad
        // on the right with spaces.
        sp.zero = false;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    bool bad_index = false;
    if (i < n && fmt[i] == '[') {
      size_t close = fmt.find(']', i);
      // An index in brackets is skipped and not honoured. "%[1]d" prints "%!d(BADINDEX)" and uses
      // up no argument, so its value is reported as EXTRA at the end. Without a closing bracket
      // the rest of the format is swallowed.
      bad_index = true;
      i = close == std::string_view::npos ? n : close + 1;
    }
    if (i < n && fmt[i] == '*') {
      i++;
      // A star uses up one argument but sets no width, and the directive goes on after the marker:
      // "%*d" with 1 and 2 gives "%!(BADWIDTH)2".
      if (argi < args.size()) argi++;
      put("%!(BADWIDTH)");
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
        // Clamping after each digit keeps the int from overflowing and limits the padding one
        // directive can ask for.
        if (sp.width > 1000000) sp.width = 1000000;
        i++;
      }
    }
    if (i < n && fmt[i] == '.') {
      i++;
      if (i < n && fmt[i] == '*') {
        i++;
        if (argi < args.size()) argi++;
        put("%!(BADPREC)");
      } else {
        // A point without digits means precision 0, not a missing precision.
        sp.prec = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          sp.prec = sp.prec * 10 + (fmt[i] - '0');
          if (sp.prec > 1000000) sp.prec = 1000000;
          i++;
        }
      }
    }
    if (i >= n) {
      put("%!(NOVERB)");
      break;
    }
    // The verb: one UTF-8 character.
    uint32_t vc;
    int vn = DecodeUtf8(fmt, i, &vc);
    // An invalid byte is taken as a verb of one byte, so that the loop still moves forward.
    if (vn == 0) vn = 1;
    char verb = fmt[i];
    std::string verb_text(fmt.substr(i, vn));
    i += vn;
    if (verb == '%') {
      put("%");
      continue;
    }
    if (bad_index) {
      put("%!" + verb_text + "(BADINDEX)");
      continue;
    }
    if (argi >= args.size()) {
      put("%!" + verb_text + "(MISSING)");
      continue;
    }
    const LValue& a = args[argi++];
    sp.verb = verb == 'i' ? 'd' : verb;
    Plain p = ToPlain(a, verb);
    // A string that did not parse as a number prints as plain text under "%d" or "%i", so "abc"
    // gives "abc" and not a bad-verb marker.
    if (a.IsString() && (verb == 'd' || verb == 'i') && p.kind == Plain::kText) sp.verb = 's';
    // A verb of more than one byte can match none of the known ones. The marker is built here
    // because BadVerb takes a single char and would print only its first byte.
    if (vn > 1) {
      put("%!" + verb_text + "(" + TypeOfPlain(p) + "=" + PlainText(p) + ")");
      continue;
    }
    piece.clear();
    // The directive is built in a separate string first, so that its full length is known when put
    // calls the callback.
    FormatPlain(&piece, p, sp);
    put(piece);
  }
  // Reports the leftover arguments by type and value: "%d" with 1 and 60 gives "1%!(EXTRA
  // int=60)".
  if (argi < args.size()) {
    put("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) put(", ");
      Plain p = ToPlain(args[k], 'v');
      put(TypeOfPlain(p) + "=" + PlainText(p));
    }
    put(")");
  }
  return out;
}

}  // namespace lua
