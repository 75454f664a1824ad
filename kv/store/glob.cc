#include "kv/store/glob.h"

#include <optional>
#include <string>

#include "kv/util/glob.h"

namespace kv::store {

namespace {

constexpr std::string_view kInvalidGlob = "invalid glob pattern";

}  // namespace

base::Result<std::function<bool(std::string_view)>> CompileGlob(std::string_view pattern) {
  using Predicate = std::function<bool(std::string_view)>;
  if (pattern.empty()) return Predicate([](std::string_view) { return true; });
  // Exact keys and prefix walks are the common patterns: a plain compare, no expression.
  const size_t special = pattern.find_first_of("*?[\\");
  if (special == std::string_view::npos) {
    return Predicate([text = std::string(pattern)](std::string_view s) { return s == text; });
  }
  if (special + 1 == pattern.size() && pattern[special] == '*') {
    return Predicate([prefix = std::string(pattern.substr(0, special))](std::string_view s) {
      return s.starts_with(prefix);
    });
  }
  std::optional<base::Error> err;
  Predicate pred = util::GlobToPredicate(pattern, &err);
  if (err) return base::Error(std::string(kInvalidGlob));
  return pred;
}

std::string GlobLiteralPrefix(std::string_view pattern) {
  // An untranslatable glob matches only itself.
  if (!util::GlobToRegexpText(pattern)) return std::string(pattern);
  // The unescaped bytes before the first "*", "?" or class.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') break;
    out += c == '\\' ? pattern[++i] : c;
  }
  return out;
}

bool GlobMatch(std::string_view p, std::string_view s) {
  auto pred = CompileGlob(p);
  return pred.ok() && (*pred)(s);
}

}  // namespace kv::store
