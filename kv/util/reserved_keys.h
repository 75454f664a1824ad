// The persistence layer's reserved keys: internal keys hidden from every client, which all
// begin with one marker. Kept here, below the store, so that the access rights can refuse them
// without linking the store. Pure functions; any thread.
#pragma once

#include <string_view>

namespace kv::util {

inline constexpr std::string_view kReservedKeyMarker{"\0N\0L\0V\0#\0", 9};

inline bool IsReservedKey(std::string_view key) {
  return key.substr(0, kReservedKeyMarker.size()) == kReservedKeyMarker;
}

}  // namespace kv::util
