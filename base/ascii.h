// ASCII case folding for std::string_view. Abseil's forms take its own string_view type, which
// this platform's build does not alias to std::string_view; these adapt them.
#pragma once

#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace base {

// Whether `a` and `b` are equal once ASCII letters are folded to lower case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

// `s` with its ASCII letters in lower case.
inline std::string AsciiStrToLower(std::string_view s) {
  return absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
}

// `s` with its ASCII letters in upper case.
inline std::string AsciiStrToUpper(std::string_view s) {
  return absl::AsciiStrToUpper(absl::string_view(s.data(), s.size()));
}

}  // namespace base
