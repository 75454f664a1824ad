#include "service/deliver/signature.h"

// The plain SHA-256 state functions are deprecated in OpenSSL 3 in favour of the generic digest
// interface, whose per-call context allocation and provider dispatch are what the body digest and
// HmacSha256 avoid.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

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

// HMAC-SHA256 on the plain SHA-256 state (RFC 2104): each thread keeps the inner and outer
// states of the last key it signed with, already past the key's padded block, so a token costs
// two state copies and the hashing of its own bytes. The generic MAC interface allocated,
// duplicated and freed a context of three digest contexts for every token (about a third of a
// signature's time). A context is never shared between threads; the users' keys rarely change.
class HmacSha256 {
 public:
  // This thread's HMAC keyed with `key`.
  static const HmacSha256& For(std::string_view key) {
    thread_local HmacSha256 last;
    if (!last.keyed_ || last.key_ != key) last.Key(key);
    return last;
  }

  void Mac(std::string_view data, unsigned char out[SHA256_DIGEST_LENGTH]) const {
    SHA256_CTX c = inner_;
    SHA256_Update(&c, data.data(), data.size());
    unsigned char inner[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner, &c);
    c = outer_;
    SHA256_Update(&c, inner, sizeof inner);
    SHA256_Final(out, &c);
  }

 private:
  void Key(std::string_view key) {
    // A key longer than the block is replaced by its digest; a shorter one is padded with zeros.
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof block; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < sizeof block; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    key_.assign(key);
    keyed_ = true;
  }

  std::string key_;
  bool keyed_ = false;
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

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
  // On a state of its own on the stack: the generic digest interface allocates a context and
  // goes through the provider for every body.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, body.data(), body.size());
  SHA256_Final(digest, &c);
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

  unsigned char mac[SHA256_DIGEST_LENGTH];
  HmacSha256::For(key).Mac(token, mac);
  token.push_back('.');
  token += Base64Url(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac), false);
  return token;
}

}  // namespace zolvex::deliver
