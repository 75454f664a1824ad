// The framing shared by every serialised value (DUMP and RESTORE payloads, function payloads):
// the RDB type bytes, the two-byte format version and CRC-64 trailer, the length and string
// encodings' texts, and LZF decompression. Payload bodies are read by ValueReader (reader.h)
// and written by Writer (writer.h).
//
// Pure functions over the caller's bytes; safe from any number of threads (the CRC table is
// built once, on first use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kv::rdb {

// RDB value types: the first byte of a value payload.
enum Type : uint8_t {
  kTypeString = 0,
  kTypeList = 1,
  kTypeSet = 2,
  kTypeZset = 3,
  kTypeHash = 4,
  kTypeZset2 = 5,
  kTypeModule2 = 7,
  kTypeHashZipmap = 9,
  kTypeListZiplist = 10,
  kTypeSetIntset = 11,
  kTypeZsetZiplist = 12,
  kTypeHashZiplist = 13,
  kTypeListQuicklist = 14,
  kTypeStreamListpacks = 15,
  kTypeHashListpack = 16,
  kTypeZsetListpack = 17,
  kTypeListQuicklist2 = 18,
  kTypeStreamListpacks2 = 19,
  kTypeSetListpack = 20,
  kTypeStreamListpacks3 = 21,
  kTypeHashMetadata = 24,
  kTypeHashListpackEx = 25,
  kTypeArray = 28,
};

// The version this system writes; readers accept 0 to kMaxVersion.
inline constexpr uint16_t kVersion = 14;
inline constexpr uint16_t kMaxVersion = 15;
// Version (2 bytes) and CRC-64 (8 bytes) that end every payload.
inline constexpr size_t kTrailerLen = 10;

// Opcodes of the function payload.
inline constexpr uint8_t kOpcodeFunction2 = 245;
inline constexpr uint8_t kOpcodeFunctionPreGA = 246;

// Error texts of the format (they carry no error class: callers answer with their own reply).
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrInvalidCRC = "invalid CRC value for the payload";
inline constexpr std::string_view kErrLengthEncoding = "unexpected length encoding";
inline constexpr std::string_view kErrStringEncoding = "unexpected string encoding";
inline constexpr std::string_view kErrUncompressedTooBig =
    "uncompressed length of the string is too big";
inline constexpr std::string_view kErrCorruptCompressed = "corrupt compressed string content";
inline constexpr std::string_view kErrPreReleaseFunctions =
    "pre-release function format is not supported";
// A payload that is well formed but describes a value no store may hold (a NaN score, a member
// or field named twice, stream ids out of order, an empty collection, a count the bytes cannot
// hold). It carries its error class, as RESTORE answers it unchanged.
inline constexpr std::string_view kErrBadDataFormat = "ERR Bad data format";

base::Error VersionNotSupported(unsigned version);
base::Error UnknownObjectType(unsigned type);
base::Error UnexpectedFunctionOpcode(unsigned opcode);

// Continues a CRC-64 (Jones polynomial, reflected, initial 0, no final inversion) over more
// bytes; GetCRC(0, data) is the checksum of data.
uint64_t GetCRC(uint64_t crc, std::string_view data);

// Checks the trailer of a value or function payload: length, version, then CRC.
base::Status VerifyValueChecksum(std::string_view payload);

// Decompresses an LZF block that must expand to exactly `expected` bytes.
base::Result<std::string> DecompressLZF(std::string_view compressed, size_t expected);

}  // namespace kv::rdb
