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
// name on every call. Each thread keeps an HMAC-SHA256 context already keyed with the last key it
// signed with (a context is not shared between threads; the users' keys rarely change), and each
// token works on a copy of it: the key's pads are hashed once per key instead of once per token.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// This thread's HMAC-SHA256 context without a key; null when OpenSSL has none.
EVP_MAC_CTX* UnkeyedHmacSha256() {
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
  return base.get();
}

// A context keyed with `key`, ready for the token's bytes; null on failure.
MacCtx NewHmacSha256(std::string_view key) {
  struct Keyed {
    std::string key;
    MacCtx ctx;
  };
  thread_local Keyed last;
  if (last.ctx == nullptr || last.key != key) {
    last.ctx.reset();
    EVP_MAC_CTX* base = UnkeyedHmacSha256();
    if (base == nullptr) return MacCtx();
    MacCtx c(EVP_MAC_CTX_dup(base));
    if (c == nullptr || EVP_MAC_init(c.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                     key.size(), nullptr) != 1) {
      return MacCtx();
    }
    last.key = std::string(key);
    last.ctx = std::move(c);
  }
  return MacCtx(EVP_MAC_CTX_dup(last.ctx.get()));
}

}  // namespace

std::string Base64Url(std::string_view bytes, bool pad) {
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  const size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Sized once and written through a pointer: appending a character at a time costs more than
  // the encoding itself.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    o[0] = kUrlAlphabet[(v >> 18) & 63];
    o[1] = kUrlAlphabet[(v >> 12) & 63];
    o[2] = kUrlAlphabet[(v >> 6) & 63];
    o[3] = kUrlAlphabet[v & 63];
  }
  if (rest > 0) {
    uint32_t v = uint32_t{in[0]} << 16;
    if (rest == 2) v |= uint32_t{in[1]} << 8;
    *o++ = kUrlAlphabet[(v >> 18) & 63];
    *o++ = kUrlAlphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = kUrlAlphabet[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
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

  static const std::string header = Base64Url(kTokenHeader, false) + ".";
  std::string token = header;
  token += Base64Url(w.str(), false);

  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  MacCtx ctx = NewHmacSha256(key);
  if (ctx == nullptr ||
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
