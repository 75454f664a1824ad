// Response is one item of a raw RESP reply parsed into flat typed items: aggregates are a
// header item carrying the element count, followed by their elements as items of their own.
// Values view the parsed buffer, which must outlive the items. Plain value type.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::clients {

enum class RespType : uint8_t {
  kError = 0,
  kSimpleString = 1,
  kOK = 2,
  kBulkString = 3,
  kNull = 4,
  kArrayHeader = 5,
  kInteger = 6,
  kDouble = 7,
  kBoolean = 8,
  kMapHeader = 9,
  kSetHeader = 10,
  kPushHeader = 11,
  kBigNumber = 12,
  kVerbatimString = 13,
};

struct Response {
  RespType Type = RespType::kError;
  std::string_view Value;
};

}  // namespace kv::clients
