// Walks of the key space and the stream-id helpers of the data layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/logging/logger.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::redisutil {

// The text with a backslash before each *, ?, [, \ and ], so that it matches itself in a SCAN
// pattern. Every piece of outside data that reaches a MATCH pattern goes through it.
std::string EscapeScanPattern(std::string_view s);

// SCAN over prefix + "*" (the prefix as given: escape what callers put into it), of one key
// type ("*" for all), calling fn with every non-empty page.
base::Status ScanBatch(const Context& ctx, Client& client, std::string_view prefix,
                       std::string_view key_type, int64_t count,
                       const std::function<base::Status(const std::vector<std::string>&)>& fn,
                       const logging::Logger& log);

// Stream entry ids: "<milliseconds>-<sequence>".
base::Result<int64_t> ParseStreamID(std::string_view id);
base::Result<int> CompareStreamIDs(std::string_view a, std::string_view b);
base::Result<std::string> NextStreamID(std::string_view id);
// Whether the text is a listing cursor: empty, digits, or digits, "-", digits.
bool IsStreamIdCursor(std::string_view text);

struct StreamBounds {
  std::string Start, End;
};
// The bounds of one page of a time-filtered, paged stream listing (times: Unix milliseconds).
// On a cursor that cannot be parsed, the bounds are still given along with the error.
std::pair<StreamBounds, base::Status> GetStreamBounds(std::string_view cursor,
                                                      std::optional<int64_t> from,
                                                      std::optional<int64_t> to, bool reverse);

}  // namespace zolvex::redisutil
