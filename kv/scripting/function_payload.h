// The FUNCTION DUMP / FUNCTION RESTORE payload in the RDB framing: per library the opcode 245
// and the source code as an RDB string, then the 2-byte little-endian version and the CRC-64
// (Jones polynomial, reflected, initial value 0) of everything before it, little-endian.
//
// Stand-in: the shared RDB value reader and writer have not landed yet; this file carries the
// function payload's share of them until FUNCTION DUMP and RESTORE can call those instead.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kv::scripting::rdbpayload {

inline constexpr uint8_t kOpFunction2 = 245;
inline constexpr uint8_t kOpFunctionPreRelease = 246;
inline constexpr uint16_t kRdbVersion = 14;
inline constexpr size_t kDumpFirstBuffer = 1024;
inline constexpr size_t kDumpLimit = 1048576;
inline constexpr std::string_view kExceededLimit = "exceeded write buffer limit";

uint64_t Crc64(uint64_t crc, std::string_view bytes);

// A writer whose buffer grows by doubling up to `limit`; a write beyond it fails.
class Writer {
 public:
  Writer(size_t first, size_t limit) : limit_(limit) { buf_.reserve(first); }
  base::Status WriteLibrary(std::string_view code);
  base::Status WriteChecksum(uint16_t version);
  const std::string& GetBuffer() const { return buf_; }

 private:
  base::Status put(std::string_view bytes);
  base::Status putLength(uint64_t n);
  std::string buf_;
  size_t limit_;
};

base::Status VerifyValueChecksum(std::string_view payload);
// Reads the library texts of a payload whose 10-byte trailer has been removed.
base::Status ReadFunctions(std::string_view body,
                           const std::function<base::Status(std::string_view code)>& step);

}  // namespace kv::scripting::rdbpayload
