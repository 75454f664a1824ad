// The set kind's payload. This system writes type 2 (a count and the members, in the set's
// own order); it reads types 2, 11 (intset) and 20 (listpack).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

// Writes the type byte and the set body; `member(i)` is the i-th member.
base::Status WriteSetValue(Writer& w, size_t count,
                           const std::function<std::string_view(size_t)>& member);

}  // namespace kv::rdb
