// ServerInfo: the identity of a key-value server kept across restarts in the file "info" of its
// data directory: the server UUID, when that identity was created, and the keyspace-notification
// flags last set at run time. The file is a CRC-32C (big-endian, first 4 bytes) over a
// self-describing record; it is written whole to "info.tmp", flushed and renamed over "info".
// Functions here are called from one thread at a time per data directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace kv {

struct ServerInfo {
  std::string Uid;
  std::chrono::system_clock::time_point Timestamp;
  int32_t TimestampOffsetMinutes = 0;  // zone offset the time was taken in
  uint32_t NotifyFlags = 0;

  std::string String() const;  // "{Uid:... Timestamp:... NotifyFlags:...}"
};

inline constexpr const char* kServerInfoFile = "info";

// Reads the record of `dir` over a started one (the configured uid or a random one, now, flags
// 0), or creates the file with the started record. Without a directory, the started record.
base::Result<ServerInfo> ReadServerInfo(const std::string& configured_uid, const std::string& dir);
// Rewrites the file atomically; nothing without a directory.
base::Status WriteServerInfo(const ServerInfo& info, const std::string& dir);

// The encoded record with its checksum (for tests).
std::string EncodeServerInfo(const ServerInfo& info);
base::Status DecodeServerInfo(std::string_view file, ServerInfo* info);

}  // namespace kv
