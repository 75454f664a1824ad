/*
 * Encrypts a password into nonce, ciphertext and tag, laid end to end, and reverses it. Both
 * directions derive the same associated data from the token's fields, so they must agree on its
 * layout byte for byte. An 8-byte password seals to 12 + 8 + 16 = 36 bytes.
 */
#include "kv/acls/token_sealer.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "kv/acls/digest.h"

namespace kv::acls {

namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;

// Each string follows its own length, so pool "ab" with user "c" differs from pool "a" with user
// "bc". Changing the order or widths here makes tokens already issued fail to open.
std::string associatedData(const TokenSealer::Fields& f) {
  std::string a;
  a += char(f.type);
  for (int i = 7; i >= 0; --i) a += char((f.port >> (8 * i)) & 0xFF);
  a += char(f.tls ? 1 : 0);
  a += char(f.poolId.size() & 0xFF);
  a += char((f.poolId.size() >> 8) & 0xFF);
  a += f.poolId;
  a += char(f.user.size() & 0xFF);
  a += char((f.user.size() >> 8) & 0xFF);
  a += f.user;
  return a;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string TokenSealer::Seal(const Fields& f, std::string_view password) const {
  // GCM needs a different nonce for each message under one key; it goes in front of the output
  // because Open needs it to decrypt.
  const std::string nonce = GeneratePass(kNonce, false);
  const std::string aad = associatedData(f);
  std::string out = nonce;
  out.resize(kNonce + password.size() + kTag);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key_), u(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, u(password), int(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + password.size()) == 1;
  // A cipher that cannot run leaves no safe way to issue tokens.
  if (!ok) std::abort();
  return out;
}

base::Result<std::string> TokenSealer::Open(const Fields& f, std::string_view sealed) const {
  // Exactly 28 bytes passes: that is a sealed empty password. The check also keeps the length
  // subtractions below from wrapping.
  if (sealed.size() < size_t(kNonce + kTag)) return base::Error("invalid token seal");
  const std::string aad = associatedData(f);
  std::string_view nonce = sealed.substr(0, kNonce);
  std::string_view ct = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  std::string out(ct.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  unsigned char* pt = reinterpret_cast<unsigned char*>(out.data());
  // The null output pointer marks the associated data, which must precede the ciphertext. The tag
  // is compared in the final call, so it has to be set before that, and the text already decrypted
  // into out is returned only if that call succeeds.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key_), u(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), pt, &len, u(ct), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) == 1;
  if (!ok) return base::Error("invalid token seal");
  return out;
}

}  // namespace kv::acls
