// DLQ ids and listing cursors. A DLQ id is the stream id the key-value server gave the entry:
// two decimal integers joined by "-" (Unix milliseconds of the append, then a sequence number).
// The public API validates every DLQ id it receives with ValidateDlqId; a listing cursor is a
// DLQ id or empty.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "service/errors/zolvex_error.h"

namespace zolvex::dlq::dlqshared {

inline constexpr char kErrDlqIdFormat[] =
    "dlqId should be of the format number-number. Please make sure you aren't passing the "
    "messageId instead of the dlqId";

// No error for "<int64>-<int64>" (an optional leading "+" is accepted, empty parts are not);
// kErrDlqIdFormat for anything else.
base::Status ValidateDlqId(std::string_view id);

// The cursor's milliseconds; 0 for the empty cursor (and for one of three or more parts that
// still reads as a stream id). A malformed cursor gives a BadRequestError with the parser's
// text ("stream ID format is not valid", "timestamp of the stream ID is not valid").
std::pair<int64_t, std::optional<errors::ZolvexError>> ParseCursorStr(std::string_view cursor);

}  // namespace zolvex::dlq::dlqshared
