// The persistence layer's reserved keys: internal keys hidden from every client, which all
// begin with one marker, and the key of the update that announces a database reset. Kept
// here, below the store and the disk layer, so that one test serves the access rights, the
// executors, the store and the disk walks without linking the store. Pure functions; any
// thread.
#pragma once

#include <string_view>

namespace kv::util {

// "NLV#" with a zero byte before and after each character.
inline constexpr std::string_view kReservedKeyMarker{"\0N\0L\0V\0#\0", 9};
// "NLVRSTDB" in the same form.
inline constexpr std::string_view kResetMarkerKey{"\0N\0L\0V\0R\0S\0T\0D\0B\0", 17};

inline bool IsReservedKey(std::string_view key) {
  return key.substr(0, kReservedKeyMarker.size()) == kReservedKeyMarker || key == kResetMarkerKey;
}

}  // namespace kv::util
