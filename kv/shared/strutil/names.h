// IsPlainName says whether a name a client chose (a connection name, a library name or
// version, an ACL user name) may appear in line-oriented output such as CLIENT LIST: no space, no
// control character (CR and LF included) and no DEL, which could split or forge lines and fields.
// Pure function.
#pragma once

#include <string_view>

namespace kv::shared::strutil {

inline bool IsPlainName(std::string_view name) {
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace kv::shared::strutil
