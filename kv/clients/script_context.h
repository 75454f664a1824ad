// ScriptContext: the state of a running script of one connection (read-only and locking modes,
// declared hash tags, the count and time of the commands scripts issued). It lives in the
// connection's Context and is used only by the thread that serves the connection: no locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kv/shared/collections/set.h"

namespace kv::clients {

class ScriptContext {
 public:
  // The RESP version nested replies are given in: RespVersion, or 2 for 0.
  unsigned NestedRespVersion() const { return RespVersion == 0 ? 2 : RespVersion; }
  // Adds the hash tag of every key.
  void AddKeys(std::span<const std::string> keys);
  void AddKeys(std::span<const std::string_view> keys);
  // Returns NestedCount and sets it and NestedNanos to 0.
  int64_t ResetCount() {
    int64_t n = NestedCount;
    NestedCount = 0;
    NestedNanos = 0;
    return n;
  }
  // Clears the flags, RESP version back to 2, hash tags emptied; the counts stay.
  void Reset();

  bool Readonly = false;
  bool GlobalLock = false;
  bool ValidateKeys = false;
  bool Nested = false;
  int64_t NestedCount = 0;
  int64_t NestedNanos = 0;
  unsigned RespVersion = 2;
  shared::collections::Set<std::string> HashTags;  // absent until first used
};

}  // namespace kv::clients
