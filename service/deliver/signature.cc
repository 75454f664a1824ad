#include "service/deliver/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <charconv>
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
// name on every call. Each thread keeps an HMAC-SHA256 context keyed with the last key it signed
// with (a context is not shared between threads; the users' keys rarely change), started over for
// each token: the key's pads are hashed once per key instead of once per token.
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

// This thread's context keyed with `key`, ready for a token's bytes; null on failure. The
// context is the thread's own and is used again for the next token: initialising it without a
// key starts it over from the key's pads hashed when the key was set, with no copy of the
// context (a copy is a handful of allocations) and no hashing of the pads per token.
EVP_MAC_CTX* HmacSha256(std::string_view key) {
  struct Keyed {
    std::string key;
    MacCtx ctx;
  };
  thread_local Keyed last;
  if (last.ctx != nullptr && last.key == key) {
    if (EVP_MAC_init(last.ctx.get(), nullptr, 0, nullptr) == 1) return last.ctx.get();
    last.ctx.reset();
  }
  last.ctx.reset();
  EVP_MAC_CTX* base = UnkeyedHmacSha256();
  if (base == nullptr) return nullptr;
  MacCtx c(EVP_MAC_CTX_dup(base));
  if (c == nullptr || EVP_MAC_init(c.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                   key.size(), nullptr) != 1) {
    return nullptr;
  }
  last.key = std::string(key);
  last.ctx = std::move(c);
  return last.ctx.get();
}

}  // namespace

namespace {

size_t Base64UrlSize(size_t n, bool pad) {
  const size_t rest = n % 3;
  return n / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Writes the encoding of `bytes` at `o`, which has room for Base64UrlSize of them.
void WriteBase64Url(std::string_view bytes, bool pad, char* o) {
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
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
}

// Appends the encoding to `out`, sized once and written through a pointer: appending a
// character at a time costs more than the encoding itself.
void AppendBase64Url(std::string& out, std::string_view bytes, bool pad) {
  const size_t at = out.size();
  out.resize(at + Base64UrlSize(bytes.size(), pad));
  WriteBase64Url(bytes, pad, out.data() + at);
}

constexpr size_t kDigestText = 44;  // the padded encoding of a SHA-256 digest

// The "body" claim (the padded encoding of the body's SHA-256) into `out`.
void BodyDigestInto(std::string_view body, char (&out)[kDigestText]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The thread's digest context, started over for each body: EVP_Digest makes and frees one
  // per call.
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Sha256();
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), body.data(), body.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  }
  WriteBase64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), true, out);
}

}  // namespace

std::string Base64Url(std::string_view bytes, bool pad) {
  std::string out;
  AppendBase64Url(out, bytes, pad);
  return out;
}

std::string BodyDigest(std::string_view body) {
  char text[kDigestText];
  BodyDigestInto(body, text);
  return std::string(text, sizeof text);
}

base::Result<std::string> Sign(std::string_view key, const SignatureClaims& c) {
  if (key.empty()) return base::Error(kErrEmptySigningKey);

  char digest[kDigestText];
  BodyDigestInto(c.body, digest);
  // The claims in their fixed order, written straight into one buffer: the member names and
  // the digest (URL-safe Base64) never need escaping, the other strings are escaped as the
  // service's JSON writer escapes them.
  std::string claims;
  claims.reserve(160 + c.audience.size() + c.issuer.size() + c.token_id.size() + c.subject.size());
  auto string = [&](std::string_view s) { util::jsonutil::AppendQuoted(&claims, s, true); };
  auto integer = [&](int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    claims.append(buf, r.ptr);
  };
  claims.append(R"({"aud":)");
  string(c.audience);
  claims.append(R"(,"body":")").append(digest, sizeof digest).append(R"(","exp":)");
  integer(UnixSeconds(c.expiry));
  claims.append(R"(,"iat":)");
  integer(UnixSeconds(c.issued_at));
  claims.append(R"(,"iss":)");
  string(c.issuer);
  claims.append(R"(,"jti":)");
  string(c.token_id);
  claims.append(R"(,"nbf":)");
  integer(c.not_before_unix);
  claims.append(R"(,"sub":)");
  string(c.subject);
  claims.push_back('}');

  // The whole token in one string, sized for its three parts at once.
  static const std::string header = Base64Url(kTokenHeader, false) + ".";
  std::string token;
  token.reserve(header.size() + Base64UrlSize(claims.size(), false) + 1 +
                Base64UrlSize(SHA256_DIGEST_LENGTH, false));
  token = header;
  AppendBase64Url(token, claims, false);

  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  EVP_MAC_CTX* ctx = HmacSha256(key);
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(token.data()), token.size()) !=
          1 ||
      EVP_MAC_final(ctx, mac, &mac_len, sizeof mac) != 1) {
    return base::Error("unable to compute the token's HMAC");
  }
  token.push_back('.');
  AppendBase64Url(token, std::string_view(reinterpret_cast<const char*>(mac), mac_len), false);
  return token;
}

}  // namespace zolvex::deliver
