#include "service/deduplication/deduplication.h"

#include <gtest/gtest.h>

#include "service/namespace/keys.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::deduplication {
namespace {

using util::context::Background;

DeduplicationRequest Req(std::string id, std::string dedup) {
  DeduplicationRequest r;
  r.MessageId = std::move(id);
  r.UserId = "u1";
  r.Destination = "https://example.com/a";
  r.DeduplicationId = std::move(dedup);
  r.Logger = logging::New();
  return r;
}

TEST(DeduplicationTest, SameIdWithinTheWindowIsADuplicate) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto first = Deduplicate(Background(), *client, Req("msg_1", "d1"));
  EXPECT_EQ(first, std::make_pair(false, std::string("msg_1")));
  DeduplicationRequest again = Req("msg_2", "d1");
  again.Body = "another body";  // an id takes precedence over the content
  EXPECT_EQ(Deduplicate(Background(), *client, again), std::make_pair(true, std::string("msg_1")));
  // Another user, or another destination, does not collide.
  DeduplicationRequest other_user = Req("msg_3", "d1");
  other_user.UserId = "u2";
  EXPECT_FALSE(Deduplicate(Background(), *client, other_user).first);
  DeduplicationRequest other_url = Req("msg_4", "d1");
  other_url.Destination = "https://example.com/b";
  EXPECT_FALSE(Deduplicate(Background(), *client, other_url).first);
  // Nothing to deduplicate: no command at all, and a closed client never fails the publish.
  EXPECT_EQ(Deduplicate(Background(), *client, Req("msg_5", "")).second, "msg_5");
  client->Close();
  EXPECT_EQ(Deduplicate(Background(), *client, Req("msg_6", "d9")),
            std::make_pair(false, std::string("msg_6")));
}

TEST(DeduplicationTest, ContentHash) {
  DeduplicationRequest a = Req("m", "");
  a.ContentBasedDeduplication = true;
  a.Header = {{"X-A", {"1"}}, {"X-B", {"2", "3"}}};
  DeduplicationRequest b = a;
  b.Header = {{"X-B", {"2", "9"}}, {"X-A", {"1"}}};  // only the first value counts
  EXPECT_EQ(HashDeduplicationRequest(a), HashDeduplicationRequest(b));
  DeduplicationRequest c = a;
  c.Header["X-B"] = {"3", "2"};
  EXPECT_NE(HashDeduplicationRequest(a), HashDeduplicationRequest(c));
  DeduplicationRequest d = a;
  d.Body = "x";
  EXPECT_NE(HashDeduplicationRequest(a), HashDeduplicationRequest(d));
  // Field boundaries count: ".../a" with id "bc" is not ".../ab" with id "c".
  DeduplicationRequest e = Req("m", "bc"), f = Req("m", "c");
  f.Destination += "b";
  EXPECT_NE(HashDeduplicationRequest(e), HashDeduplicationRequest(f));
  std::string h = HashDeduplicationRequest(a);
  EXPECT_EQ(h.size(), 43u);
  EXPECT_EQ(h.find('='), std::string::npos);
}

}  // namespace
}  // namespace zolvex::deduplication
