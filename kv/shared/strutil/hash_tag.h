// ExtractHashTag decides which part of a key chooses its lock slot and which keys a script
// may use together: the text between the first "{" and the first "}" after it when that text
// is not empty, else the whole key. Pure function; the result views the key's bytes.
#pragma once

#include <string_view>

namespace kv::shared::strutil {

std::string_view ExtractHashTag(std::string_view key);

}  // namespace kv::shared::strutil
