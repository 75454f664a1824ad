#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

class CountingNotifier : public Notifier {
 public:
  base::Status Notify(const Context&, std::string_view) override {
    ++count;
    return base::Ok();
  }
  std::atomic<int> count{0};
};

std::set<std::string> AllKeys(redis::Client& c) {
  auto keys = c.Do(Background(), {"KEYS", "*"}).Texts();
  EXPECT_TRUE(keys.ok());
  return std::set<std::string>(keys->begin(), keys->end());
}

// Removes exactly one user's record, set member and own keys, for ids that are prefixes of
// others, look like shared key names, or hold pattern characters; the walk spans many SCAN
// pages and ends.
TEST(DeleteUserTest, RemovesOnlyThatUsersKeys) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  auto notifier = std::make_shared<CountingNotifier>();
  auto store = *Store::New(client, notifier, "node-a", logging::New());
  const std::vector<std::string> ids{"u1", "u10", "users", "a*b", "axxb", "[u]", "u"};
  auto ctx = Background();
  for (const auto& id : ids) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    ASSERT_TRUE(store->PutUser(ctx, u).ok());
    client->Do(ctx, {"HSET", ns::TopicsKey(id), "g", "x"});
    client->Do(ctx, {"HSET", ns::QueuesKey(id), "q", "x"});
    client->Do(ctx, {"HSET", ns::UsageKey(id), "2026-01-01", "1"});
  }
  // Enough keys of one user for the walk to take several pages.
  for (int i = 0; i < 450; ++i) {
    client->Do(ctx, {"SET", UserRecordKey("u1") + ":extra:" + std::to_string(i), "v"});
  }
  client->Do(ctx, {"SET", "zolvex:partition:0001", "shared"});
  std::set<std::string> before = AllKeys(*client);

  for (const std::string victim : {"u1", "a*b", "[u]", "users"}) {
    auto [dctx, cancel] = util::context::WithTimeout(ctx, std::chrono::seconds(30));
    base::Status st = store->DeleteUser(dctx, victim);
    ASSERT_TRUE(st.ok()) << victim << ": " << st.error().ToString();
  }
  EXPECT_EQ(notifier->count.load(), 4);

  std::set<std::string> want;
  for (const auto& k : before) {
    bool gone = false;
    for (const std::string victim : {"u1", "a*b", "[u]", "users"}) {
      std::string rec = UserRecordKey(victim);
      gone = gone || k == rec || k.rfind(rec + ":", 0) == 0;
    }
    if (!gone) want.insert(k);
  }
  std::set<std::string> after = AllKeys(*client);
  // The replicated cache's stream and markers change with every delete; compare the rest.
  after.erase(ns::ReplicatedCacheStreamKey(kUserCacheName));
  want.erase(ns::ReplicatedCacheStreamKey(kUserCacheName));
  EXPECT_EQ(after, want);
  EXPECT_EQ(after.count(UserRecordKey("u10")), 1u);
  EXPECT_EQ(after.count(ns::TopicsKey("axxb")), 1u);
  EXPECT_EQ(after.count(ns::TopicsKey("u")), 1u);
  auto members = store->ListUserIds(ctx);
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(std::set<std::string>(members->begin(), members->end()),
            (std::set<std::string>{"u10", "axxb", "u"}));
}

}  // namespace
}  // namespace zolvex::users
