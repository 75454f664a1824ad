#include "service/deliver/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <memory>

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

// The digest and the MAC are looked up once: the one-shot calls look their algorithms up by
// name on every call. The MAC context with its digest set is kept per thread (a context is not
// shared between threads) and copied for each token, which then only needs its key.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A copy of this thread's HMAC-SHA256 context, ready for a key; null when OpenSSL has none.
MacCtx NewHmacSha256() {
  thread_local MacCtx base = [] {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return MacCtx();
    MacCtx c(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    if (c == nullptr || EVP_MAC_CTX_set_params(c.get(), params) != 1) return MacCtx();
    return c;
  }();
  if (base == nullptr) return MacCtx();
  return MacCtx(EVP_MAC_CTX_dup(base.get()));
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
  const EVP_MD* md = Sha256();
  if (md == nullptr || EVP_Digest(body.data(), body.size(), digest, nullptr, md, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  }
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
  size_t mac_len = 0;
  MacCtx ctx = NewHmacSha256();
  if (ctx == nullptr ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac, &mac_len, sizeof mac) != 1) {
    return base::Error("unable to compute the token's HMAC");
  }
  token.push_back('.');
  token += Base64Url(std::string_view(reinterpret_cast<const char*>(mac), mac_len), false);
  return token;
}

}  // namespace zolvex::deliver
