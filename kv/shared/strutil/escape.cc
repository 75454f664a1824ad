/*
 * Escapes arbitrary bytes into two JSON forms and one quoted form. All three walk the input by
 * index and rely on DecodeUtf8 to separate valid sequences from stray bytes, stepping one byte
 * past an invalid one so that the following text is still read. AppendJsonString and AppendQuoted
 * share the common escapes; AppendJsonStringBody has its own table and copies unescaped runs
 * whole.
 */
#include "kv/shared/strutil/escape.h"

#include <cstdint>

#include "absl/strings/str_format.h"

namespace kv::shared::strutil {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length and code point, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // char may be signed; without the cast, bytes from 0x80 up would turn negative and the
  // comparisons would fail.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid; this test also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point for each length, indexed by n, rejects overlong forms: C0 AF would
  // decode to 0x2F, below 0x80. Surrogates are refused too. On failure *cp is not written, so
  // callers must test the length first.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Rejects controls, invisible and direction marks, noncharacters and private-use ranges; whatever
// is not listed counts as printable, unassigned code points included.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) return false;
  // The mask matches the last two code points of every plane, such as 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

// The escapes both forms share; false for any other code point.
bool AppendCommonEscape(std::string& out, uint32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte outside valid UTF-8
      // E2 82 followed by "a" yields two replacement characters and then the "a".
      ++i;
      continue;
    }
    if (!AppendCommonEscape(out, cp)) {
      // Control characters, and what must not appear raw inside HTML or JavaScript.
      const bool escape =
          cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
      if (escape) {
        // Four digits are enough, as the largest code point escaped here is 0x2029.
        absl::StrAppendFormat(&out, "\\u%04x", cp);
      } else {
        out.append(s.substr(i, n));
      }
    }
    i += n;
  }
  out.push_back('"');
}

void AppendJsonStringBody(std::string& out, std::string_view s, JsonBodyMode mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html = mode == JsonBodyMode::kHtmlSafe;
  size_t run = 0;  // start of the pending run of bytes that need no escape
  // Everything before run is already in out. flush does not move run, so each caller must set it
  // past the escaped input afterwards, or bytes would be written twice.
  auto flush = [&](size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const char* esc = nullptr;
    size_t n = 1;
    if (c < 0x80) {
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\f':
          esc = "\\f";
          break;
        case '\r':
          esc = "\\r";
          break;
        default:
          break;
      }
      const bool hex =
          esc == nullptr && (c < 0x20 || c == 0x7F || (html && (c == '<' || c == '>' || c == '&')));
      if (esc == nullptr && !hex) {
        ++i;
        continue;
      }
      flush(i);
      if (esc != nullptr) {
        out += esc;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    uint32_t cp;
    n = DecodeUtf8(s, i, &cp);
    // A genuine U+FFFD is escaped as well, so it reads the same as an invalid byte.
    if (n != 0 && cp != 0x2028 && cp != 0x2029 && cp != 0xFFFD) {
      i += n;
      continue;
    }
    flush(i);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else {
      absl::StrAppendFormat(&out, "\\u%04x", cp);
    }
    i += n;
    run = i;
  }
  // Writes the tail after the last escape, or the whole text when nothing was escaped.
  flush(s.size());
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (AppendCommonEscape(out, cp)) {
      i += n;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          absl::StrAppendFormat(&out, "\\x%02x", cp);
        } else if (cp > 0xFFFF) {
          absl::StrAppendFormat(&out, "\\U%08x", cp);
        } else {
          absl::StrAppendFormat(&out, "\\u%04x", cp);
        }
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace kv::shared::strutil
