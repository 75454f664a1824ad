#include "service/util/url/url.h"

#include <gtest/gtest.h>

namespace zolvex::util::url {
namespace {

TEST(UrlTest, Parts) {
  auto u = Parse("https://user:pw@Example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = Parse("http://[::1]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "[::1]:80");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->path, "");
}

TEST(UrlTest, Errors) {
  EXPECT_EQ(Parse("http://x/%zz").error().ToString(),
            "parse \"http://x/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(Parse("http://x/\n").error().ToString(),
            "parse \"http://x/\n\": net/url: invalid control character in URL");
  EXPECT_FALSE(Parse(":nope").ok());
  EXPECT_TRUE(Parse("/relative/path?q").ok());
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(PathEscape("m e@x/?#%+"), "m%20e%40x%2F%3F%23%25%2B");
  EXPECT_EQ(Unescape(PathEscape("m e@x/?#%+")).value_or(""), "m e@x/?#%+");
}

TEST(UrlTest, RedactedHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://alice:s3cretpw@127.0.0.1:7575/u49", "http://alice:***@127.0.0.1:7575/u49"},
      {"https://alice:@h/", "https://alice:***@h/"},
      {"http://a:p:q@b@h:1?x=@y#f@g", "http://a:***@h:1?x=@y#f@g"},
      {"HTTP://u:p@h", "HTTP://u:***@h"},
      // No password: nothing to hide.
      {"http://alice@h/a:b@c", "http://alice@h/a:b@c"},
      {"http://h:80/p?u=a:b@c#x:y@z", "http://h:80/p?u=a:b@c#x:y@z"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"/relative/a:b@c", "/relative/a:b@c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
}

}  // namespace
}  // namespace zolvex::util::url
