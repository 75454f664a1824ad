// UTF-8 checks shared by the record encoder, the header conversion and the JSON writers.
//
// Pure functions over byte strings; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolvex::util::utf8 {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when `s` is empty
// or begins with bytes that are not valid UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
size_t ValidPrefix(std::string_view s);

// True when all of `s` is valid UTF-8.
bool Valid(std::string_view s);

// `s` with every run of invalid bytes replaced by one `replacement`.
std::string ToValid(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

}  // namespace zolvex::util::utf8
