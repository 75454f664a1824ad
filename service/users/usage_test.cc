/*
 * Exercises a user store's daily accounting against an embedded key-value server: counting
 * messages, reading and listing counters, judging the quota and deleting old days. The store and
 * the raw client talk to the same server, so a test can seed hash fields behind the store's back
 * or read what the store wrote. Usage is one hash per user, with the UTC date as the field and the
 * count as text.
 */
#include <gtest/gtest.h>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

// GoogleTest builds a new fixture, and so a new kv_, for each test; that is why the tests can
// reuse user names such as "u1".
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = Store::New(client_, nullptr, "node-a", logging::New());
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    store_ = std::move(*s);
  }
  // Writes the day's counter directly, replacing a former value, so a test can start from a count
  // without sending that many messages.
  void Seed(const std::string& user, const std::string& day, int64_t n) {
    ASSERT_FALSE(client_->Do(Background(), {"HSET", ns::UsageKey(user), day, std::to_string(n)})
                     .Err()
                     .has_value());
  }
  // Builds the user in memory and writes nothing to the server; the quota check gets its limit
  // from this object and its count from the seeded hash.
  static proto::User WithLimit(const std::string& id, int32_t max) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.mutable_quota()->set_maxmessagesperday(max);
    return u;
  }

  // The order of these members matters: they are destroyed in reverse, so the store goes first,
  // then this handle on the client, and the server they use last.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::unique_ptr<Store> store_;
};

TEST_F(UsageTest, CountersPerUtcDay) {
  std::string yesterday = UtcDate(std::chrono::system_clock::now() - std::chrono::hours(24));
  Seed("u1", yesterday, 50);
  EXPECT_EQ(*store_->GetUsage(Background(), "u1"), 0);  // yesterday does not count today

  // Five messages with different traits, so that each total below comes out different where the
  // rules differ. Bodies add up to 5 + 0 + 3 + 3 + 0 = 11 bytes.
  proto::Message plain;
  plain.set_body("hello");
  proto::Message empty;
  proto::Message step;
  step.set_body("abc");
  step.set_workflowrunid("wfr_1");
  // Copied before the init flag is set, so `step` stays an ordinary step of the run while `first`
  // is the call that starts it.
  proto::Message first = step;
  first.set_workflowinitcall(true);
  proto::Message init_without_run;
  init_without_run.set_workflowinitcall(true);
  for (const auto* m : {&plain, &empty, &step, &first, &init_without_run}) {
    ASSERT_TRUE(store_->IncrementUsage(Background(), "u1", *m).ok());
  }
  EXPECT_EQ(*store_->GetUsage(Background(), "u1"), 5);
  auto info = store_->GetUserInfo(Background(), "u1");
  ASSERT_TRUE(info.ok()) << info.error().ToString();
  EXPECT_EQ(info->Requests, 5);
  EXPECT_EQ(info->Bandwidth, 11);
  // Only `step` and `first` carry a run id. The init flag without a run id counts as a plain
  // request, so it adds to neither workflow counter.
  EXPECT_EQ(info->WorkflowRequests, 2);
  EXPECT_EQ(info->WorkflowRunRequests, 1);
  // The counters sit under today's UTC date, next to yesterday's.
  EXPECT_EQ(*client_->Do(Background(), {"HGET", ns::UsageKey("u1"), Today()}).Text(), "5");
  EXPECT_EQ(*client_->Do(Background(), {"HGET", ns::UsageKey("u1"), yesterday}).Text(), "50");

  auto usages = ListUsages(Background(), *client_, {"u1", "nobody"});
  ASSERT_TRUE(usages.ok());
  EXPECT_EQ((*usages)["u1"], 5);
  EXPECT_EQ((*usages)["nobody"], 0);

  Seed("u2", Today(), 7);
  // A stray field that is not a date must not disturb u2's reading, while u3's text under today's
  // date cannot be parsed as a number and has to surface as an error, not as 0.
  client_->Do(Background(), {"HSET", ns::UsageKey("u2"), "x", "y"});
  client_->Do(Background(), {"HSET", ns::UsageKey("u3"), Today(), "many"});
  EXPECT_EQ(*store_->GetUsage(Background(), "u2"), 7);
  auto bad = store_->GetUsage(Background(), "u3");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("unable to load usage"), std::string::npos);
}

TEST_F(UsageTest, DailyLimitAtOnePointTwoTimesTheQuota) {
  struct Case {
    int32_t max;
    int64_t count;
    bool refused;
  } cases[] = {
      {100, 119, false}, {100, 120, true}, {500, 599, false},    {500, 600, true},
      {5, 5, false},     {5, 6, true},     {3, 2, false},        {3, 3, true},
      {1, 0, false},     {1, 1, true},     {-1, 1000000, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A separate user per case keeps one case's counter out of the next.
    std::string id = "q" + std::to_string(i++);
    Seed(id, Today(), c.count);
    auto err = store_->IsUserAboveQuota(WithLimit(id, c.max));
    EXPECT_EQ(err.has_value(), c.refused) << c.max << " " << c.count;
    if (err.has_value()) {
      ASSERT_TRUE(err->Is<errors::DailyRateLimitExceededError>());
      EXPECT_EQ(err->As<errors::DailyRateLimitExceededError>()->MaxMessagesPerDay, c.max);
    }
  }
  // A quota of 0 is reported as a suspended account and not as a rate limit, although q0 still
  // holds the 119 requests seeded by the first case.
  auto suspended = store_->IsUserAboveQuota(WithLimit("q0", 0));
  ASSERT_TRUE(suspended.has_value());
  EXPECT_TRUE(suspended->Is<errors::AccountSuspendedError>());

  // A counter that cannot be read refuses with an internal error, never lets the user through.
  client_->Do(Background(), {"SET", ns::UsageKey("broken"), "x"});
  // SET made the key a plain string, and Redis answers a hash command on such a key with a type
  // error; that is the read failure wanted here.
  auto broken = store_->IsUserAboveQuota(WithLimit("broken", 100));
  ASSERT_TRUE(broken.has_value());
  ASSERT_TRUE(broken->Is<errors::InternalServerError>());
  EXPECT_NE(broken->Text().find("unable to get user daily requests"), std::string::npos);
}

// Days before the given date go and later ones stay: with 2026-05-02 as the limit, 05-01 is
// removed and 05-09 is kept.
TEST_F(UsageTest, CleanupRemovesOnlyOlderDays) {
  Seed("u1", "2026-05-01", 1);
  Seed("u1", "2026-05-09", 2);
  client_->Do(Background(), {"HSET", ns::BandwidthKey("u1"), "2026-04-30", "9"});
  ASSERT_TRUE(store_->CleanupUsages(Background(), "u1", "2026-05-02").ok());
  ASSERT_TRUE(store_->CleanupBandwidth(Background(), "u1", "2026-05-02").ok());
  EXPECT_EQ(*client_->Do(Background(), {"HKEYS", ns::UsageKey("u1")}).Texts(),
            std::vector<std::string>{"2026-05-09"});
  EXPECT_EQ(*client_->Do(Background(), {"HLEN", ns::BandwidthKey("u1")}).Int(), 0);
  // A second run finds nothing left to delete and must still succeed without touching the
  // remaining day.
  ASSERT_TRUE(store_->CleanupUsages(Background(), "u1", "2026-05-02").ok());
  EXPECT_EQ(*client_->Do(Background(), {"HLEN", ns::UsageKey("u1")}).Int(), 1);
}

}  // namespace
}  // namespace zolvex::users
