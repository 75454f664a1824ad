// Glob patterns (KEYS, SCAN, PSUBSCRIBE, PUBSUB CHANNELS, ACL patterns, CONFIG GET ...) as
// matchers. A glob is translated into an anchored RE2 expression in which "*" spans any run of
// characters (newlines included), "?" is one character, "[...]" a class and "\" makes the next
// character literal; every other character matches only itself. Matchers are immutable and may
// be used from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace kv::util {

using Regexp = std::shared_ptr<const re2::RE2>;
using Predicate = std::function<bool(std::string_view)>;

// The regular-expression text of a glob ("(?s)^...$"), or nullopt when the glob cannot be
// translated (an empty class, a trailing backslash, a backslash ending a class).
std::optional<std::string> GlobToRegexpText(std::string_view glob);

// The compiled expression; nullptr without error when the glob cannot be translated; an error
// when the translation does not compile (a class such as "[z-a]").
base::Result<Regexp> GlobToRegexp(std::string_view glob);

// True when the expression matches the whole of `s`.
bool FullMatch(const re2::RE2& re, std::string_view s);

// A matcher for the glob: "" and "*" accept everything; a glob that fails to compile gives a
// predicate that accepts nothing and sets *err; an untranslatable glob matches only its own text.
Predicate GlobToPredicate(std::string_view glob, std::optional<base::Error>* err = nullptr);

// The strings that match, in their order; nothing when the glob is untranslatable or invalid.
std::vector<std::string> MatchKeys(const std::vector<std::string>& strings, std::string_view glob);

}  // namespace kv::util
