#include "service/util/utf8/utf8.h"

#include "base/utf8.h"

namespace zolvex::util::utf8 {

size_t ValidPrefix(std::string_view s) { return base::ValidUtf8Prefix(s); }

bool Valid(std::string_view s) { return base::IsValidUtf8(s); }

std::string ToValid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = ValidPrefix(s.substr(i));
    if (len == 0) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
      ++i;
      continue;
    }
    in_invalid = false;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace zolvex::util::utf8
