// The REST access token's byte layout and its text form (unpadded base64url of the bytes), and
// the derived read-only password of the built-in REST user. A token carries its type, the
// server's port and TLS flag, the pool id, the user name (type 3 only) and a password field.
// What the password field holds is up to the issuer: the ACL manager seals it so that the token
// never reveals the password (see kv/acls/token_sealer.h).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::token {

inline constexpr uint8_t kTypeDefault = 1;   // the built-in user "default"
inline constexpr uint8_t kTypeReadonly = 2;  // the built-in read-only REST user "default_ro"
inline constexpr uint8_t kTypeUser = 3;      // a named user

inline constexpr std::string_view kInvalidToken = "invalid token";
inline constexpr std::string_view kCorruptedToken = "corrupted token";
inline constexpr std::string_view kInvalidType = "invalid type";

// The largest pool id, user name or password a token can carry (each length is one byte).
inline constexpr size_t kMaxFieldLen = 255;

struct Decoded {
  uint8_t Type = 0;
  std::string PoolId;
  std::string User;  // empty for types 1 and 2
  std::string Password;
  uint64_t Port = 0;
  bool Tls = false;
};

// The token text. Types 1 and 2 drop the user name. Any other type is a programming error and
// stops the process. A field longer than kMaxFieldLen cannot be carried: the result is an error.
base::Result<std::string> Encode(uint8_t type, std::string_view pool_id, std::string_view user,
                                 std::string_view password, uint64_t port, bool tls);

// Reads a token text (unpadded base64url; padded accepted).
base::Result<Decoded> Decode(std::string_view text);

// The 32-byte SHA-256 digest of the port (2 bytes big-endian below 65536, else 8) followed by
// the root password.
std::string ReadonlyPass(std::string_view root_password, uint64_t port);

// Base64 in both RFC 4648 alphabets, without padding on output.
std::string Base64UrlEncode(std::string_view bytes);
// Unpadded base64url; with `padded`, the padded form (length a multiple of 4).
base::Result<std::string> Base64UrlDecode(std::string_view text, bool padded);
std::string Base64StdEncode(std::string_view bytes);
// Unpadded standard base64 only: "=" is an illegal character.
base::Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace kv::shared::token
