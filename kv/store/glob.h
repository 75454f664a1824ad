// Glob patterns of key walks: "*", "?", "[...]" (with "^" negation and ranges) and "\" escapes,
// compiled into a predicate. Compiled predicates are immutable and thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace kv::store {

base::Result<std::function<bool(std::string_view)>> CompileGlob(std::string_view pattern);

// Whether `s` matches the glob `p` (an invalid pattern matches nothing).
bool GlobMatch(std::string_view p, std::string_view s);

}  // namespace kv::store
