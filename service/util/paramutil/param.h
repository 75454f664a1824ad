// Lenient decoding of list-valued request parameters: a JSON list or a single value. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolvex::util::paramutil {

// A JSON array of texts as that list; a JSON text as a one-element list (the empty text and
// null as the empty list); anything else is an error.
base::Result<std::vector<std::string>> DecodeStringSlice(std::string_view json);

// A JSON array of 32-bit integers as that list; the exact text null as the empty list; any
// other JSON must be one 32-bit integer.
base::Result<std::vector<int32_t>> DecodeInt32Slice(std::string_view json);

// One element holding "," is split at every "," with surrounding spaces trimmed (empty pieces
// kept); any other list is returned unchanged.
std::vector<std::string> SplitCommaList(const std::vector<std::string>& list);

}  // namespace zolvex::util::paramutil
