// Helpers of the native interface: reading texts passed as pointer and length, checking that
// they are UTF-8 with the engine's exact messages. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace search {

// The byte view of an input text; a null pointer is the empty text.
inline std::string_view Bytes(const uint8_t* p, uint64_t len) {
  return p == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(p), len);
}

// The message of the first UTF-8 fault of the text, or nothing when it is valid:
// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> Utf8Fault(std::string_view text);

// Returns the text; throws SearchError (invalid UTF-8) when it is not valid.
std::string_view ReadUtf8(const uint8_t* p, uint32_t len);

}  // namespace search
