// Sign writes the "Nelvora-Signature" token of a delivery: a compact JSON Web Token signed with
// HMAC SHA-256 under the user's current signing key. The receiving application holds the same
// key and checks with it that the request comes from this service, for which URL it was made,
// until when it is valid, and that the body arrived unchanged (the "body" claim is the SHA-256
// digest of the body that was sent).
//
// Pure functions of their arguments; safe from any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::deliver {

inline constexpr char kSignatureIssuer[] = "Nelvora";
inline constexpr char kErrEmptySigningKey[] = "signing key is empty";
// Unix seconds of the first instant of year 1: the "nbf" of every token, as the not-before time
// is never set.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct SignatureClaims {
  std::string issuer;                               // "iss"
  std::string subject;                              // "sub"
  std::string audience;                             // "aud", written even when empty
  std::chrono::system_clock::time_point expiry;     // "exp"
  std::chrono::system_clock::time_point issued_at;  // "iat"
  int64_t not_before_unix = kZeroTimeUnix;          // "nbf"
  std::string token_id;                             // "jti"
  std::string_view body;  // the bytes sent; the token carries only their digest
};

// URL-safe Base64 with "=" padding of SHA-256(body): the "body" claim, 44 characters.
std::string BodyDigest(std::string_view body);

// URL-safe Base64 (RFC 4648 section 5), with or without "=" padding.
std::string Base64Url(std::string_view bytes, bool pad);

// The compact token. An empty key is refused: anyone could forge a token signed with it.
base::Result<std::string> Sign(std::string_view key, const SignatureClaims& claims);

}  // namespace zolvex::deliver
