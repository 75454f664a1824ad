/*
 * Runs two stores with different node names against one embedded server and checks that a write
 * through the first shows up in reads through the second. Both start invalidation before the first
 * read, and changes to an already read user are polled for, since they need not be visible at
 * once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

proto::User MakeUser(const std::string& id, int32_t max = 100) {
  proto::User u;
  u.set_id(id);
  u.set_active(true);
  u.mutable_quota()->set_maxmessagesperday(max);
  return u;
}

class CountingNotifier : public Notifier {
 public:
  base::Status Notify(const Context&, std::string_view kind) override {
    kinds.emplace_back(kind);
    return base::Ok();
  }
  std::vector<std::string> kinds;
};

class StoreNodesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> NewStore(const std::string& node, std::shared_ptr<Notifier> n = nullptr) {
    auto s = Store::New(*redisutil::NewRedisClient(kv_.URL(), 0), n, node, logging::New());
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  // A fixture member, so the server outlives the stores, which are locals of the test body.
  zolvex::testing::EmbeddedKv kv_;
};

TEST_F(StoreNodesTest, AChangeOnOneNodeReachesTheOther) {
  auto [ctx, cancel] = util::context::WithCancel(Background());
  auto a = NewStore("node-a");
  auto b = NewStore("node-b");
  a->StartInvalidation(ctx);
  b->StartInvalidation(ctx);

  // Reading alice before she exists makes the later read through b also prove that an earlier miss
  // does not hide a new record.
  EXPECT_EQ(*b->GetUser(Background(), "alice"), nullptr);
  ASSERT_TRUE(a->PutUser(Background(), MakeUser("alice", 100)).ok());
  EXPECT_EQ((*a->GetUser(Background(), "alice"))->quota().maxmessagesperday(), 100);
  EXPECT_EQ((*b->GetUser(Background(), "alice"))->quota().maxmessagesperday(), 100);
  EXPECT_EQ(*a->ListUserIds(Background()), std::vector<std::string>{"alice"});

  // Sleeps 10 ms between at most 500 tries, about five seconds in all; an error or a null user
  // counts as not yet seen.
  auto seen_by_b = [&](int32_t max) {
    for (int i = 0; i < 500; ++i) {
      auto u = b->GetUser(Background(), "alice");
      if (u.ok() && *u != nullptr && (*u)->quota().maxmessagesperday() == max) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(a->PutUser(Background(), MakeUser("alice", 5)).ok());
  EXPECT_TRUE(seen_by_b(5));

  // Deactivating on one node refuses the user on the other.
  proto::User off = MakeUser("alice", 5);
  off.set_active(false);
  ASSERT_TRUE(a->PutUser(Background(), off).ok());
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    auto u = b->GetUser(Background(), "alice");
    // An inactive user comes back as an error, not as null, and a different error keeps the loop
    // polling.
    refused = !u.ok() && u.error().Is(ErrUserInactive());
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  cancel();
}

}  // namespace
}  // namespace zolvex::users
