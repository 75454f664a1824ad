// The two ways this server writes arbitrary bytes as text. AppendJsonString writes a JSON
// string (audit entries, JSON log lines): quotes, backslashes and control characters escaped,
// "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and each byte that
// is not part of valid UTF-8 as U+FFFD, so the result is always valid UTF-8 JSON.
// AppendQuoted writes Go's "%q" form (MONITOR lines, the quoted names in error texts and logs):
// double quotes around the text, printable UTF-8 kept, the usual backslash escapes, other code
// points as \uXXXX or \UXXXXXXXX and invalid bytes as \xXX. AppendJsonStringBody writes the
// body of a JSON string without its quotes, as JSON documents and REST replies carry it: see
// JsonBodyMode. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kv::shared::strutil {

void AppendJsonString(std::string& out, std::string_view s);

// The forms of a JSON string body. Both escape the double quote and the backslash, write
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r, other bytes
// below 0x20 and 0x7F as \u00xx (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029, and
// each byte that does not begin valid UTF-8, as well as U+FFFD itself, as the six characters
// \ufffd. kPlain keeps every other character ("/", "<", ">", "&" included); kHtmlSafe also
// writes "<", ">" and "&" as \u003c, \u003e and \u0026.
enum class JsonBodyMode { kPlain, kHtmlSafe };

// Appends the escaped body of `s` (no quotes); runs that need no escape are copied in one piece.
void AppendJsonStringBody(std::string& out, std::string_view s,
                          JsonBodyMode mode = JsonBodyMode::kPlain);
void AppendQuoted(std::string& out, std::string_view s);
inline std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace kv::shared::strutil
