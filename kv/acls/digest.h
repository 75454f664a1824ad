// Password digests: SHA-256 as 32 raw bytes or 64 lower-case hexadecimal characters, the root
// password hash setting, constant-time comparison and random passwords. Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kv::acls {

std::string Sha256(std::string_view text);
std::string Sha256Hex(std::string_view text);
std::string HexEncode(std::string_view bytes);
// Lower- or upper-case hexadecimal of even length; nullopt-like error otherwise.
base::Result<std::string> HexDecode(std::string_view hex);
// True when the text is exactly 64 characters of 0-9 and a-f.
bool IsDigestHex(std::string_view text);
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The full-access and read-only digests of the root password hash setting: unpadded standard
// base64 of a version byte 0 and the two 32-byte digests.
base::Result<std::pair<std::string, std::string>> DecodeRootPasswordHashes(std::string_view text);

// n bytes from the cryptographic random source, as 2n lower-case hexadecimal characters with
// `hex`, else raw.
std::string GeneratePass(size_t n, bool hex);

}  // namespace kv::acls
