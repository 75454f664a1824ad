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

// A compiled glob. Keys are binary: a subject that is valid UTF-8 is matched character by
// character, any other subject byte by byte (so every byte that is not valid UTF-8 counts as
// one character and nothing is unmatchable).
class Glob {
 public:
  Glob(std::shared_ptr<const re2::RE2> utf8, std::shared_ptr<const re2::RE2> bytes)
      : utf8_(std::move(utf8)), bytes_(std::move(bytes)) {}
  bool Match(std::string_view s) const;
  // The expression in UTF-8 mode (null when the glob itself is not valid UTF-8).
  const re2::RE2* Utf8() const { return utf8_.get(); }

 private:
  std::shared_ptr<const re2::RE2> utf8_;
  std::shared_ptr<const re2::RE2> bytes_;
};

using Regexp = std::shared_ptr<const Glob>;

bool ValidUtf8(std::string_view s);
using Predicate = std::function<bool(std::string_view)>;

// The regular-expression text of a glob ("(?s)^...$"), or nullopt when the glob cannot be
// translated (an empty class, a trailing backslash, a backslash ending a class).
std::optional<std::string> GlobToRegexpText(std::string_view glob);

// The compiled expression; nullptr without error when the glob cannot be translated; an error
// when the translation does not compile (a class such as "[z-a]").
base::Result<Regexp> GlobToRegexp(std::string_view glob);

// True when the glob matches the whole of `s`.
inline bool FullMatch(const Glob& glob, std::string_view s) { return glob.Match(s); }

// A matcher for the glob: "" and "*" accept everything; a glob that fails to compile gives a
// predicate that accepts nothing and sets *err; an untranslatable glob matches only its own text.
Predicate GlobToPredicate(std::string_view glob, std::optional<base::Error>* err = nullptr);

// The strings that match, in their order; nothing when the glob is untranslatable or invalid.
std::vector<std::string> MatchKeys(const std::vector<std::string>& strings, std::string_view glob);

}  // namespace kv::util
