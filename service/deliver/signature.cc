#include "service/deliver/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "service/util/jsonutil/json_writer.h"

namespace zolvex::deliver {

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The token header: members in alphabetical order, as the claims.
constexpr char kTokenHeader[] = R"({"alg":"HS256","typ":"JWT"})";

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // Whole seconds, the fraction dropped (towards minus infinity, as for times before 1970).
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Base64Url(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    out.push_back(kUrlAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = u(i) << 16;
    if (rest == 2) v |= u(i + 1) << 8;
    out.push_back(kUrlAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kUrlAlphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string BodyDigest(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), true);
}

base::Result<std::string> Sign(std::string_view key, const SignatureClaims& c) {
  if (key.empty()) return base::Error(kErrEmptySigningKey);

  util::jsonutil::JsonWriter w;
  w.BeginObject()
      .Member("aud", [&](auto& j) { j.String(c.audience); })
      .Member("body", [&](auto& j) { j.String(BodyDigest(c.body)); })
      .Member("exp", [&](auto& j) { j.Int(UnixSeconds(c.expiry)); })
      .Member("iat", [&](auto& j) { j.Int(UnixSeconds(c.issued_at)); })
      .Member("iss", [&](auto& j) { j.String(c.issuer); })
      .Member("jti", [&](auto& j) { j.String(c.token_id); })
      .Member("nbf", [&](auto& j) { j.Int(c.not_before_unix); })
      .Member("sub", [&](auto& j) { j.String(c.subject); })
      .EndObject();
  if (!w.status().ok()) return w.status().error();

  std::string token = Base64Url(kTokenHeader, false);
  token.push_back('.');
  token += Base64Url(w.str(), false);

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac,
           &mac_len) == nullptr) {
    return base::Error("unable to compute the token's HMAC");
  }
  token.push_back('.');
  token += Base64Url(std::string_view(reinterpret_cast<const char*>(mac), mac_len), false);
  return token;
}

}  // namespace zolvex::deliver
