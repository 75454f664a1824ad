// Tells a vanished queue stream (or consumer group) from a real failure of a stream command.
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zolvex::util::nogrouperr {

// True when the error text begins with "NOGROUP No such key" or "NOGROUP No such consumer
// group", the key-value server's replies for a deleted stream or group.
inline bool OkToIgnore(std::string_view error_text) {
  return error_text.rfind("NOGROUP No such key", 0) == 0 ||
         error_text.rfind("NOGROUP No such consumer group", 0) == 0;
}
inline bool OkToIgnore(const base::Error& err) { return OkToIgnore(err.ToString()); }

}  // namespace zolvex::util::nogrouperr
