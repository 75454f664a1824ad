// The string kind's payload: type 0, one plain string.
#pragma once

#include <string_view>

#include "base/result.h"
#include "kv/rdb/writer.h"

namespace kv::rdb {

base::Status WriteStringValue(Writer& w, std::string_view value);

}  // namespace kv::rdb
