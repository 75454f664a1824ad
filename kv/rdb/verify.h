// VerifyValue checks, before RESTORE builds anything, that a payload's value keeps within the
// store's size limits: it reads the body with the value reader into a receiver that only adds
// up sizes, and the first size over a limit ends the read with an error naming the size found
// and the limit. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kv::rdb {

inline constexpr int64_t kDefaultVerifyEntrySize = 104857600;
inline constexpr int64_t kDefaultVerifyValueSize = 104857600;
inline constexpr int64_t kDefaultVerifyStreamPEL = 1000;

// body: the payload without its 10-byte trailer. A limit of 0 or less takes its default.
base::Status VerifyValue(std::string_view body, int64_t max_entry_size, int64_t max_value_size,
                         int64_t max_stream_pel_size);

}  // namespace kv::rdb
