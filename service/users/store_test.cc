/*
 * Runs the user store against an embedded key-value server, so each expectation covers real
 * commands and stored bytes. Tests put records on the server through the raw client, then read
 * them back through the store and compare. This two-way access shows what the local cache hides,
 * how the set of user ids and the separate records may disagree, and which keys a refused write
 * leaves alone. The last test needs no stored data and checks only the per-user semaphores.
 */
#include "service/users/store.h"

#include <gtest/gtest.h>

#include <set>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

// The quota of 100 is the number the cache test later tells apart from 7, so changing it here
// means changing the expectations there.
proto::User MakeUser(const std::string& id, bool active = true) {
  proto::User u;
  u.set_id(id);
  u.set_active(active);
  u.mutable_quota()->set_maxmessagesperday(100);
  return u;
}

class StoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for every test, so each one starts with its own server
  // member and its own store, and no records carry over.
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = Store::New(client_, nullptr, "node-a", logging::New());
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    store_ = std::move(*s);
  }
  // Writes a record the way another process would, straight into the server.
  void Seed(const proto::User& u) {
    // A user is two entries: the record under its own key and the id in the users set. Listing
    // depends on both, which is why a test can leave one out to get an id without a record.
    ASSERT_FALSE(
        client_->Do(Background(), {"SET", UserRecordKey(u.id()), *proto::Marshal(u)}).Err());
    ASSERT_FALSE(client_->Do(Background(), {"SADD", std::string(ns::UsersKey), u.id()}).Err());
  }

  // Members are destroyed in reverse order, so the server is declared first to outlive the client
  // and the store that talk to it.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, ReadsUsersThroughTheCacheAndRefusesInactiveOnes) {
  // Creation wrote this node's marker.
  EXPECT_EQ(*client_->Do(Background(), {"HGET", "zolvex:rc:markers:users", "node-a"}).Text(), "0");

  // An unknown user is a successful result holding a null pointer, not an error, so callers must
  // check both the result and the pointer.
  auto absent = store_->GetUser(Background(), "ghost");
  ASSERT_TRUE(absent.ok()) << absent.error().ToString();
  EXPECT_EQ(*absent, nullptr);
  EXPECT_EQ(store_->UserCache().Core().Local().Size(), 0u);  // absent users are not cached

  Seed(MakeUser("alice"));
  Seed(MakeUser("mallory", false));
  auto alice = store_->GetUser(Background(), "alice");
  ASSERT_TRUE(alice.ok()) << alice.error().ToString();
  ASSERT_NE(*alice, nullptr);
  EXPECT_EQ((*alice)->quota().maxmessagesperday(), 100);

  // GetUser turns an inactive user into an error, while GetUserRecord hands the same record back
  // with its active flag still false.
  auto refused = store_->GetUser(Background(), "mallory");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrUserInactive()));
  auto record = store_->GetUserRecord(Background(), "mallory");
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE((*record)->active());

  // Served from the local copy: a change behind the cache's back is not seen yet.
  proto::User changed = MakeUser("alice");
  changed.mutable_quota()->set_maxmessagesperday(7);
  Seed(changed);
  EXPECT_EQ((*store_->GetUser(Background(), "alice"))->quota().maxmessagesperday(), 100);
  // The free function is given only the client, so it reads the server's 7 while the store still
  // answers 100 from its copy.
  EXPECT_EQ((*GetUser(Background(), *client_, "alice"))->quota().maxmessagesperday(), 7);
  EXPECT_EQ(*GetUser(Background(), *client_, "ghost"), nullptr);
}

TEST_F(StoreTest, ListsSkipMissingRecords) {
  Seed(MakeUser("u1"));
  Seed(MakeUser("u2"));
  client_->Do(Background(), {"SADD", std::string(ns::UsersKey), "u3"});  // no record
  auto all = store_->ListUsers(Background());
  ASSERT_TRUE(all.ok()) << all.error().ToString();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->count("u1") + all->count("u2"), 2u);
  // The ids come from the set alone, so u3 counts here although the listing above returned only
  // two users.
  EXPECT_EQ(store_->ListUserIds(Background())->size(), 3u);

  // A record that is there but does not decode fails the whole listing, unlike a missing one,
  // which is skipped.
  client_->Do(Background(), {"SET", UserRecordKey("u3"), "\xff\xff"});
  EXPECT_FALSE(store_->ListUsers(Background()).ok());
}

TEST_F(StoreTest, UserInfoAndActiveUsers) {
  Seed(MakeUser("idle"));
  auto none = store_->ListActiveUserInfosAndQuotas(Background());
  ASSERT_TRUE(none.ok()) << none.error().ToString();
  EXPECT_TRUE(none->Infos.empty());
  // UserCount covers every known user, while Infos holds only those with activity, so one idle
  // user gives a count of 1 and no infos.
  EXPECT_EQ(none->UserCount, 1);

  auto zero = store_->GetUserInfo(Background(), "idle");
  ASSERT_TRUE(zero.ok()) << zero.error().ToString();
  EXPECT_EQ(zero->Requests, 0);
  EXPECT_TRUE(zero->Topics.empty());
  EXPECT_TRUE(zero->Telemetry.empty());

  Seed(MakeUser("busy"));
  proto::Message m;
  // Two bytes of body and no workflow run id: IncrementUsage adds 1 to the requests and 2 to the
  // bandwidth, and leaves the workflow counters alone.
  m.set_body("xy");
  ASSERT_TRUE(store_->IncrementUsage(Background(), "busy", m).ok());
  proto::Topic t;
  t.set_name("group");
  client_->Do(Background(), {"HSET", ns::TopicsKey("busy"), "group", *proto::Marshal(t)});
  client_->Do(Background(), {"HSET", ns::QueuesKey("busy"), "q1", "x", "q2", "y"});
  client_->Do(Background(), {"HSET", ns::TelemetryKey("busy"), "sdk", "5"});

  auto active = store_->ListActiveUserInfosAndQuotas(Background());
  ASSERT_TRUE(active.ok()) << active.error().ToString();
  EXPECT_EQ(active->UserCount, 2);
  ASSERT_EQ(active->Infos.size(), 1u);
  const UserInfo& info = active->Infos["busy"];
  EXPECT_EQ(info.Requests, 1);
  EXPECT_EQ(info.Bandwidth, 2);
  ASSERT_EQ(info.Topics.size(), 1u);
  EXPECT_EQ(info.Topics[0].name(), "group");
  EXPECT_EQ(info.QueueCount, 2);
  EXPECT_EQ(info.Telemetry.at("sdk"), 5u);
  ASSERT_EQ(active->Users.count("busy"), 1u);
}

// An id is one part of the user's keys: one with ":" (or none at all) is refused by the writes
// and changes nothing, so no user can reach another user's keys.
TEST_F(StoreTest, RefusesUserIdsThatBreakTheKeyLayout) {
  ASSERT_TRUE(store_->PutUser(Background(), MakeUser("u")).ok());
  ASSERT_FALSE(client_->Do(Background(), {"HSET", ns::TopicsKey("u"), "g", "x"}).Err());
  // Holds the names of all keys on the server after one valid user and one topics field were
  // written. A set is used because KEYS promises no order.
  const std::set<std::string> before = [&] {
    auto keys = client_->Do(Background(), {"KEYS", "*"}).Texts();
    return std::set<std::string>(keys->begin(), keys->end());
  }();
  for (const std::string id : {"u:topics", "a:b", ":", ""}) {
    base::Status put = store_->PutUser(Background(), MakeUser(id));
    ASSERT_FALSE(put.ok()) << "put " << id;
    EXPECT_TRUE(put.error().Is(ErrInvalidUserId())) << put.error().ToString();
    base::Status del = store_->DeleteUser(Background(), id);
    ASSERT_FALSE(del.ok()) << "delete " << id;
    EXPECT_TRUE(del.error().Is(ErrInvalidUserId())) << del.error().ToString();
  }
  // The message must quote the offending id, so a caller can see which one was refused.
  EXPECT_NE(store_->PutUser(Background(), MakeUser("a:b")).error().ToString().find("\"a:b\""),
            std::string::npos);
  auto keys = client_->Do(Background(), {"KEYS", "*"}).Texts();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), before);
  EXPECT_EQ(*store_->ListUserIds(Background()), std::vector<std::string>{"u"});
  EXPECT_TRUE(CheckUserId("u-1_x.y").ok());
}

TEST_F(StoreTest, EventSemaphoreIsSharedPerUser) {
  auto a = store_->SemaphoreForEvents("u1");
  EXPECT_EQ(a, store_->SemaphoreForEvents("u1"));
  EXPECT_NE(a, store_->SemaphoreForEvents("u2"));
  // Takes every permit. None is held yet, so a wait of one millisecond is enough for each.
  for (int i = 0; i < kEventPermits; ++i) {
    EXPECT_TRUE(a->TryAcquire(Background(), std::chrono::milliseconds(1)));
  }
  // With all kEventPermits taken, a further attempt must time out; the single Release below then
  // makes room for exactly one more.
  EXPECT_FALSE(a->TryAcquire(Background(), std::chrono::milliseconds(20)));
  a->Release();
  EXPECT_TRUE(a->TryAcquire(Background(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace zolvex::users
