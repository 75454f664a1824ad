/*
 * Takes finished tokens apart and recomputes their MACs by other means: decoding goes through the
 * separate base64 utility and the expected MAC comes from OpenSSL's one-shot HMAC call. Split
 * hands back the decoded parts together with the still encoded signed text, and Hmac over that
 * text must equal the decoded signature. Digests and encodings are compared with literal strings
 * instead.
 */
#include "service/deliver/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include "service/util/base64/base64.h"

namespace zolvex::deliver {
namespace {

// Turns the URL-safe alphabet back into the standard one and restores the dropped padding: "-_8"
// becomes "+/8=".
std::string FromBase64Url(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return *util::base64::Decode(s);
}

struct Token {
  std::string header, claims, signature, signed_part;
};
Token Split(const std::string& t) {
  // The Base64 alphabet has no dot, so the first and last dots bound the claims. The signed part
  // stays encoded, inner dot included, because the MAC covers those exact bytes.
  size_t a = t.find('.'), b = t.rfind('.');
  return {FromBase64Url(t.substr(0, a)), FromBase64Url(t.substr(a + 1, b - a - 1)),
          FromBase64Url(t.substr(b + 1)), t.substr(0, b)};
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The MAC is binary and may contain zero bytes, so its length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

TEST(SignatureTest, BodyDigestIsUrlSafeAndPadded) {
  EXPECT_EQ(BodyDigest("hello"), "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
  std::string empty = BodyDigest("");
  EXPECT_EQ(empty, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(empty.size(), 44u);
  // The bits of fb ff split into 62, 63 and 60, which gives both characters peculiar to the
  // URL-safe alphabet.
  EXPECT_EQ(Base64Url("\xfb\xff", true), "-_8=");
  EXPECT_EQ(Base64Url("\xfb\xff", false), "-_8");
}

TEST(SignatureTest, TokenVerifiesWithTheKeyAndCarriesTheClaimsInOrder) {
  // The extra 900 ms shows that fractions are dropped: rounding would make "iat" 1700000001.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
             std::chrono::milliseconds(900);
  SignatureClaims c;
  c.issuer = kSignatureIssuer;
  c.subject = "https://example.com/a?x=1&y=<2>";
  c.expiry = now + std::chrono::seconds(300);
  c.issued_at = now;
  c.token_id = "jwt_abc";
  c.body = "hello";
  auto token = Sign("sig_key", c);
  ASSERT_TRUE(token.ok()) << token.error();
  Token t = Split(*token);
  EXPECT_EQ(t.header, R"({"alg":"HS256","typ":"JWT"})");
  // Comparing the whole string pins member order, the empty "aud" and the escaping of &, < and >.
  EXPECT_EQ(t.claims,
            R"({"aud":"","body":"LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=","exp":1700000300,)"
            R"("iat":1700000000,"iss":"Nelvora","jti":"jwt_abc","nbf":-62135596800,)"
            R"("sub":"https://example.com/a?x=1\u0026y=\u003c2\u003e"})");
  EXPECT_EQ(t.signature, Hmac("sig_key", t.signed_part));
  EXPECT_NE(t.signature, Hmac("sig_other", t.signed_part));
  EXPECT_EQ(token->find('='), std::string::npos);  // the compact parts carry no padding
}

TEST(SignatureTest, Base64UrlOfEveryTailLength) {
  struct Case {
    std::string_view in, padded, bare;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
                        Case{"\xff\xfe\xfd\xfc\xfb", "__79_Ps=", "__79_Ps"}}) {
    EXPECT_EQ(Base64Url(c.in, true), c.padded) << c.in;
    EXPECT_EQ(Base64Url(c.in, false), c.bare) << c.in;
  }
}

// One thread signing for several users in turn: each token is signed with its own user's key,
// whichever key the thread signed with before.
TEST(SignatureTest, EachTokenUsesItsOwnKeyWhenKeysAlternate) {
  SignatureClaims c;
  c.issuer = kSignatureIssuer;
  c.token_id = "jwt_k";
  c.body = "hello";
  // Keys of a whole hash block and longer (hashed first) sign as HMAC says, as short ones do.
  const std::string block(64, 'k'), longer(65, 'k'), much_longer(300, 'z');
  // The fourth key repeats the third, so the thread's keyed context is restarted; every other step
  // changes the key. "sig_bb" followed by "sig_b" would expose a comparison that stops at the
  // shorter length.
  const std::vector<std::string_view> keys = {"sig_a", "sig_b", "sig_a", "sig_a", "sig_bb",
                                              "sig_b", block,   longer,  block,   much_longer};
  for (std::string_view key : keys) {
    auto token = Sign(key, c);
    ASSERT_TRUE(token.ok()) << token.error();
    Token t = Split(*token);
    EXPECT_EQ(t.signature, Hmac(std::string(key), t.signed_part)) << key;
  }
}

TEST(SignatureTest, RefusesAnEmptyKey) {
  SignatureClaims c;
  c.body = "hello";
  auto token = Sign("", c);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().ToString(), kErrEmptySigningKey);
}

}  // namespace
}  // namespace zolvex::deliver
