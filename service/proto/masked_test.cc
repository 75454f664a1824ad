/*
 * Checks masking through its two public functions: on whole records, where secrets must vanish
 * while the other fields and the record itself stay intact, and on single strings, where only the
 * credentials of a URL may change.
 */
#include "service/proto/masked.h"

#include <gtest/gtest.h>

#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"

namespace proto {
namespace {

TEST(MaskedStringTest, SecretsAreMaskedAndTheRestIsKept) {
  User u;
  u.set_id("user-1");
  u.set_passwordhash("$2a$10$abcdefghijklmnopqrstuv");
  u.set_readonlypasswordhash("$2a$10$zyxwvutsrqponmlkjihgfe");
  u.mutable_signingkeys()->set_current("sig_current_secret");
  u.mutable_signingkeys()->set_next("sig_next_secret");
  u.mutable_signingkeys()->set_created_at(5);
  std::string s = MaskedString(u);
  // The plain printer must contain each probe, which proves that the search would find it if
  // masking did nothing; a misspelled probe would otherwise pass unnoticed.
  for (const char* secret : {"abcdefghij", "zyxwvuts", "sig_current_secret", "sig_next_secret"}) {
    EXPECT_EQ(s.find(secret), std::string::npos) << s;
    EXPECT_NE(String(u).find(secret), std::string::npos);  // the plain printer shows them
  }
  EXPECT_NE(s.find("user-1"), std::string::npos) << s;
  EXPECT_NE(s.find("created_at: 5"), std::string::npos) << s;
  EXPECT_NE(s.find("passwordHash: \"***\""), std::string::npos) << s;
  // The record itself is untouched, and an absent secret stays absent.
  EXPECT_EQ(u.signingkeys().current(), "sig_current_secret");
  User empty;
  empty.set_id("x");
  EXPECT_EQ(MaskedString(empty).find("***"), std::string::npos);

  // The url field is not in the secret set, so only the URL rule can hide this password; host,
  // port and path must survive.
  RedisConfig rc;
  rc.set_id("db");
  rc.set_url("redis://:mirel-secret@127.0.0.1:6379/0");
  std::string r = MaskedString(rc);
  EXPECT_EQ(r.find("mirel-secret"), std::string::npos) << r;
  EXPECT_NE(r.find("redis://:***@127.0.0.1:6379/0"), std::string::npos) << r;
}

TEST(MaskedStringTest, URLCredentials) {
  // The cases fix the edges: an "@" in a path or query, an empty password, a password with "@" and
  // ":" inside, text without a scheme, and empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"redis://:pw@h:1", "redis://:***@h:1"},
      {"rediss://user:pw@h:1/2", "rediss://user:***@h:1/2"},
      {"https://token@example.com/a@b", "https://***@example.com/a@b"},
      {"https://example.com/path?x=a@b", "https://example.com/path?x=a@b"},
      {"redis://user:@h", "redis://user:@h"},
      {"redis://:p@ss:w@rd@h", "redis://:***@h"},
      {"no scheme at all", "no scheme at all"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURLCredentials(in), want) << in;
}

}  // namespace
}  // namespace proto
