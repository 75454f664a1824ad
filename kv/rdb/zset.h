// The sorted-set kind's payload. This system writes type 5 (a count, then each member and its
// score as a little-endian IEEE double); it reads types 3 (scores as text), 5, 12 (ziplist)
// and 17 (listpack).
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

inline constexpr std::string_view kErrZsetLengths =
    "elements and scores must be of the same length";

// Writes the type byte and the sorted-set body; members[i] has scores[i].
base::Status WriteZsetValue(Writer& w, std::span<const std::string_view> members,
                            std::span<const double> scores);

}  // namespace kv::rdb
