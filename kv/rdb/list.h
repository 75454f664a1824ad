// The list kind's payload. This system writes type 1 (a count and the items from head to
// tail); it reads types 1, 10 (ziplist), 14 (quicklist of ziplists) and 18 (quicklist of
// listpacks and plain nodes).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

inline constexpr uint64_t kQuicklistNodePlain = 1;
inline constexpr uint64_t kQuicklistNodePacked = 2;

// Writes the type byte and the list body; `item(i)` is the i-th item from the head.
base::Status WriteListValue(Writer& w, size_t count,
                            const std::function<std::string_view(size_t)>& item);

}  // namespace kv::rdb
