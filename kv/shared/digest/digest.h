// Hex: the text digest of a value that the string commands compare: the 64-bit XXH3 hash
// (default secret, seed 0) as 16 lower-case hexadecimal digits. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::shared::digest {

std::string Hex(std::string_view s);

}  // namespace kv::shared::digest
