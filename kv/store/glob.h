// Glob patterns of KEYS, SCAN MATCH and CONFIG GET, compiled into a predicate on the whole text:
// "*" is any run of characters (newlines included), "?" one UTF-8 character (a byte that is not
// valid UTF-8 counts as one), "[...]" a class with ranges and a leading "^" for negation, which
// runs to the end of the glob when no "]" closes it, and "\" makes the next character literal
// (inside a class it stays an escape). A glob that cannot be translated (an empty class, a
// backslash at its end or at the end of a class) is no error: it matches only its own text. A
// class that does not compile (a reversed range such as "z-a") is an error. Compiled predicates
// are immutable and may be used from any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::store {

base::Result<std::function<bool(std::string_view)>> CompileGlob(std::string_view pattern);

// The text every key that matches the glob begins with: the unescaped bytes before its first
// "*", "?" or class, or the whole glob when it cannot be translated (it then matches only
// itself).
std::string GlobLiteralPrefix(std::string_view pattern);

// Whether `s` matches the glob `p` (a pattern that does not compile matches nothing).
bool GlobMatch(std::string_view p, std::string_view s);

}  // namespace kv::store
