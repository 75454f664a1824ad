// Quoted text in the "%q" form: double quotes around the text, printable UTF-8 kept, the usual
// backslash escapes (\a \b \f \n \r \t \v \" \\), other code points as \uXXXX or \UXXXXXXXX, and
// bytes outside valid UTF-8 as \xXX. For error texts, MONITOR lines and log lines that name
// user input, so control bytes and quotes in it stay visible. Pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
