// Keyspace-notification classes: the letters of "notify-keyspace-events" and their bits, and
// Notification, a pending notification the engine queues until the command that caused it has
// finished. The letter table is fixed at compile time; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::util::notify {

inline constexpr uint32_t kKeyspace = 1;     // K
inline constexpr uint32_t kKeyevent = 2;     // E
inline constexpr uint32_t kGeneric = 4;      // g
inline constexpr uint32_t kString = 8;       // $
inline constexpr uint32_t kList = 16;        // l
inline constexpr uint32_t kSet = 32;         // s
inline constexpr uint32_t kHash = 64;        // h
inline constexpr uint32_t kSortedSet = 128;  // z
inline constexpr uint32_t kStream = 256;     // t
inline constexpr uint32_t kJSON = 512;       // d
inline constexpr uint32_t kExpired = 1024;   // x
inline constexpr uint32_t kEvicted = 2048;   // e
inline constexpr uint32_t kKeyMiss = 4096;   // m
inline constexpr uint32_t kNew = 8192;       // n
inline constexpr uint32_t kArray = 16384;    // a
// "A": the letters "g$lshztxeda".
inline constexpr uint32_t kAll = kGeneric | kString | kList | kSet | kHash | kSortedSet | kStream |
                                 kExpired | kEvicted | kJSON | kArray;

inline constexpr std::string_view kKeyspacePrefix = "__keyspace@0__";
inline constexpr std::string_view kKeyeventPrefix = "__keyevent@0__";
inline constexpr std::string_view kErrInvalidClass =
    "invalid event class character. Use 'Ag$lshzxeKEtmdna'";

base::Result<uint32_t> OptionsToFlags(std::string_view letters);
std::string FlagsToOptions(uint32_t flags);

struct Notification {
  std::string Ch;
  std::string ChSuffix;
  std::string Msg;
  // Ch + ":" + ChSuffix.
  std::string GetCh() const;
};

}  // namespace kv::util::notify
