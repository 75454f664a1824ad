/*
 * Finds the tag with two forward searches and returns the whole key when either comes up short.
 */
#include "kv/shared/strutil/hash_tag.h"

namespace kv::shared::strutil {

std::string_view ExtractHashTag(std::string_view key) {
  if (key.empty()) return key;
  const size_t open = key.find('{');
  if (open == std::string_view::npos || open + 1 == key.size()) return key;
  const size_t close = key.find('}', open + 1);
  // An empty first pair ends the search; later braces are not tried.
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

}  // namespace kv::shared::strutil
