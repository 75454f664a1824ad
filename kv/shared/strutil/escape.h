// The two ways this server writes arbitrary bytes as text. AppendJsonString writes a JSON
// string (audit entries, JSON log lines): quotes, backslashes and control characters escaped,
// "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and each byte that
// is not part of valid UTF-8 as U+FFFD, so the result is always valid UTF-8 JSON.
// AppendQuoted writes Go's "%q" form (MONITOR lines, the quoted names in error texts and logs):
// double quotes around the text, printable UTF-8 kept, the usual backslash escapes, other code
// points as \uXXXX or \UXXXXXXXX and invalid bytes as \xXX. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kv::shared::strutil {

void AppendJsonString(std::string& out, std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
inline std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace kv::shared::strutil
