// The one JSON string escaper. Every JSON writer in the tree calls it: the service's JSON
// writer, both halves' loggers, the key-value server's JSON documents, REST replies, audit
// entries, module metadata and the scripts' cjson encoder. They agree on what JSON requires
// (the quote, the backslash and bytes below 0x20 escaped) and differ in a few bytes, each fixed
// by what reads that output; `JsonEscape` names those choices and the presets below name the
// forms in use. Runs of bytes that need no escape are copied in one piece.
//
// `Out` is any byte buffer with append(const char*, const char*) and push_back(char):
// std::string, or the logger's stack buffer. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace base {

struct JsonEscape {
  // What to write for a byte that does not begin valid UTF-8.
  enum class Invalid : uint8_t {
    kKeep,     // the byte as it is (output need not be valid UTF-8)
    kReplace,  // U+FFFD as its three UTF-8 bytes
    kEscape,   // the six characters \ufffd
  };
  bool html = false;             // "<", ">", "&" as \u003c, \u003e, \u0026
  bool short_bf = false;         // backspace and form feed as \b and \f, not \u0008 and \u000c
  bool escape_del = false;       // 0x7F as \u007f
  bool line_separators = false;  // U+2028 and U+2029 as \u2028 and \u2029 (JavaScript-safe)
  bool escape_fffd = false;      // a valid U+FFFD as \ufffd, so it reads apart from a bad byte
  Invalid invalid = Invalid::kKeep;
};

// Only what JSON requires; every other byte as it is (the service's log lines, module
// metadata in RDB files).
inline constexpr JsonEscape kJsonMinimal{};
// HTML- and JavaScript-safe and always valid UTF-8 (audit entries, the key-value server's log
// lines).
inline constexpr JsonEscape kJsonSafeText{
    .html = true, .line_separators = true, .invalid = JsonEscape::Invalid::kReplace};
// The service's JSON writer: what its clients have always been sent; `html` as the caller
// asks.
inline constexpr JsonEscape kJsonService{
    .short_bf = true, .line_separators = true, .invalid = JsonEscape::Invalid::kEscape};
// JSON documents and REST replies of the key-value server: every control byte and both
// U+FFFD forms escaped; `html` as the caller asks.
inline constexpr JsonEscape kJsonDocument{.short_bf = true,
                                          .escape_del = true,
                                          .line_separators = true,
                                          .escape_fffd = true,
                                          .invalid = JsonEscape::Invalid::kEscape};

inline constexpr JsonEscape WithHtml(JsonEscape e, bool html = true) {
  e.html = html;
  return e;
}

namespace json_escape_internal {

// The escape for an ASCII byte, or an empty view when it is written as it is.
struct Ascii {
  char buf[6];
  uint8_t len;
};
inline Ascii EscapeAscii(unsigned char c, const JsonEscape& e) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return {{'\\', '"'}, 2};
    case '\\':
      return {{'\\', '\\'}, 2};
    case '\n':
      return {{'\\', 'n'}, 2};
    case '\r':
      return {{'\\', 'r'}, 2};
    case '\t':
      return {{'\\', 't'}, 2};
    case '\b':
      if (e.short_bf) return {{'\\', 'b'}, 2};
      break;
    case '\f':
      if (e.short_bf) return {{'\\', 'f'}, 2};
      break;
    default:
      break;
  }
  const bool hex =
      c < 0x20 || (c == 0x7F && e.escape_del) || (e.html && (c == '<' || c == '>' || c == '&'));
  if (!hex) return {{}, 0};
  return {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
}

inline void HexEscape(char (&buf)[6], char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf[0] = '\\';
  buf[1] = 'u';
  for (int k = 0; k < 4; ++k) buf[2 + k] = kHex[(cp >> (12 - 4 * k)) & 0xF];
}

}  // namespace json_escape_internal

// Appends the escaped body of `s`, without quotes.
template <typename Out>
void AppendJsonBody(Out& out, std::string_view s, const JsonEscape& e) {
  namespace in = json_escape_internal;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // Bytes from 0x80 up need decoding only when some form of them is rewritten.
  const bool decode = e.invalid != JsonEscape::Invalid::kKeep || e.line_separators || e.escape_fffd;
  const char* run = begin;
  const char* p = begin;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      // Printable ASCII other than the quote and the backslash is the common case.
      if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F && c != '<' && c != '>' && c != '&') {
        ++p;
        continue;
      }
      const in::Ascii esc = in::EscapeAscii(c, e);
      if (esc.len == 0) {
        ++p;
        continue;
      }
      out.append(run, p);
      out.append(esc.buf, esc.buf + esc.len);
      run = ++p;
      continue;
    }
    if (!decode) {
      ++p;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(s, static_cast<size_t>(p - begin), &cp);
    if (n == 0) {
      if (e.invalid == JsonEscape::Invalid::kKeep) {
        ++p;
        continue;
      }
      out.append(run, p);
      static constexpr char kReplacement[] = "\xEF\xBF\xBD";
      static constexpr char kEscaped[] = "\\ufffd";
      if (e.invalid == JsonEscape::Invalid::kReplace) {
        out.append(kReplacement, kReplacement + 3);
      } else {
        out.append(kEscaped, kEscaped + 6);
      }
      run = ++p;
      continue;
    }
    if ((e.line_separators && (cp == 0x2028 || cp == 0x2029)) || (e.escape_fffd && cp == 0xFFFD)) {
      out.append(run, p);
      char buf[6];
      in::HexEscape(buf, cp);
      out.append(buf, buf + 6);
      p += n;
      run = p;
      continue;
    }
    p += n;
  }
  out.append(run, end);
}

// The byte a one-letter JSON escape stands for (\" \\ \/ \b \f \n \r \t), or -1 for any other
// letter; the readers handle \u themselves with ReadUnicodeEscape.
inline int UnescapeJsonByte(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// Appends `s` as a JSON string, in double quotes.
template <typename Out>
void AppendJsonString(Out& out, std::string_view s, const JsonEscape& e) {
  out.push_back('"');
  AppendJsonBody(out, s, e);
  out.push_back('"');
}

}  // namespace base
