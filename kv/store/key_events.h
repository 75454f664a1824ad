// KeyEvents is the small bit set of what a keyspace operation did to its key; command handlers
// read it to choose their keyspace notifications. Plain value.
#pragma once

#include <cstdint>

namespace kv::store {

using KeyEvents = uint8_t;

inline constexpr KeyEvents kKeyMissed = 2;
inline constexpr KeyEvents kKeyDeleted = 4;
inline constexpr KeyEvents kKeyCreated = 8;

inline bool IsKeyMissed(KeyEvents e) { return e & kKeyMissed; }
inline bool IsKeyDeleted(KeyEvents e) { return e & kKeyDeleted; }
inline bool IsKeyCreated(KeyEvents e) { return e & kKeyCreated; }

}  // namespace kv::store
