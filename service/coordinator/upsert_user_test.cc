// Creating and updating users against real embedded servers: the database kept or drawn, quota
// fields taken from the stored user, signing keys kept or made, and the DLQ tier with its
// update time.
#include "service/coordinator/upsert_user.h"

#include <gtest/gtest.h>

#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::coordinator {
namespace {

using util::context::Background;

// In milliseconds, the unit DlqTierFor takes, so 7 * kDay is exactly the 604800000 limit of
// dlq_7d.
constexpr int64_t kDay = 86400000;

// Runs one server for user records and another to act as a pool database. The pool starts with no
// database, so a test that needs one must call AddDatabase first.
class UpsertUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(users_kv_.URL(), 0);
    store_ = std::move(*users::Store::New(client_, nullptr, "node", logging::Logger()));
    pool::Pool::Options o;
    o.consensus = client_;
    o.credentials = {{"pool", pool_kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(o));
  }
  void TearDown() override { (void)pool_->Shutdown(); }

  // Leaves database, keys, tier and timestamps unset, so a value found there after a call was put
  // there by UpsertUser.
  static proto::User Fresh(const std::string& id, int64_t retention_ms) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.mutable_quota()->set_maxmessagesperday(-1);
    u.mutable_quota()->set_maxrequestspersecond(100);
    u.mutable_quota()->set_maxdlqretentiontimemillis(retention_ms);
    return u;
  }

  // Members are destroyed in reverse order, so the servers, declared first, outlive the client,
  // store and pool that use them.
  testing::EmbeddedKv users_kv_, pool_kv_;
  std::shared_ptr<redisutil::Client> client_;
  std::unique_ptr<users::Store> store_;
  std::unique_ptr<pool::Pool> pool_;
};

TEST_F(UpsertUserTest, NewUsersNeedADatabaseAndAWholeQuota) {
  proto::User u = Fresh("u1", kDay);
  auto r = UpsertUser(Background(), *store_, *pool_, u, std::nullopt, logging::Logger());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no databases available");
  ASSERT_TRUE(pool_->AddDatabase("db1", pool_kv_.URL()).ok());
  // Rebuilt before each call because UpsertUser edits its argument; this way exactly one quota
  // field is missing.
  u = Fresh("u1", kDay);
  u.mutable_quota()->set_maxmessagesperday(kNotGiven);
  EXPECT_EQ(UpsertUser(Background(), *store_, *pool_, u, std::nullopt, logging::Logger())
                .error()
                .Message(),
            "maxMessagesPerDay must be provided for new user");
  u = Fresh("u1", kDay);
  u.mutable_quota()->set_maxrequestspersecond(kNotGiven);
  EXPECT_EQ(UpsertUser(Background(), *store_, *pool_, u, std::nullopt, logging::Logger())
                .error()
                .Message(),
            "maxRequestsPerSecond must be provided for new user");
  // An unknown id gives a successful result holding null, the same condition UpsertUser reads as a
  // new user.
  EXPECT_EQ(*store_->GetUserRecord(Background(), "u1"), nullptr) << "nothing was stored";
}

TEST_F(UpsertUserTest, ExistingUsersKeepDatabaseKeysAndQuotaFields) {
  ASSERT_TRUE(pool_->AddDatabase("db1", pool_kv_.URL()).ok());
  proto::User u = Fresh("u1", 3 * kDay);
  auto first = UpsertUser(Background(), *store_, *pool_, u, std::nullopt, logging::Logger());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->databaseid(), "db1");
  EXPECT_EQ(first->dlqtier(), "dlq_7d");
  // A new user takes neither branch that sets this time, so it keeps the default zero from Fresh.
  EXPECT_EQ(first->dlqupdatedat(), 0);
  EXPECT_NE(first->signingkeys().current(), first->signingkeys().next());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(first->signingkeys().current().rfind("sig_", 0), 0u);
  EXPECT_GT(first->createdat(), 0);

  // 30 days is 2592000000 ms, equal to the dlq_30d limit, so the tier moves up from dlq_7d and the
  // update time is stamped.
  proto::User again = Fresh("u1", 30 * kDay);
  // A deliberately different database, to show that the stored one overwrites what the caller
  // sends.
  again.set_databaseid("elsewhere");
  again.mutable_quota()->set_maxrequestspersecond(kNotGiven);
  auto second = UpsertUser(Background(), *store_, *pool_, again, std::nullopt, logging::Logger());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->databaseid(), "db1") << "a user never changes database here";
  EXPECT_EQ(second->quota().maxrequestspersecond(), 100);
  EXPECT_EQ(second->signingkeys().current(), first->signingkeys().current());
  EXPECT_EQ(second->signingkeys().next(), first->signingkeys().next());
  EXPECT_EQ(second->dlqtier(), "dlq_30d");
  EXPECT_GT(second->dlqupdatedat(), 0) << "the tier changed";
  proto::User third = Fresh("u1", 30 * kDay);
  proto::SigningKeys given;
  given.set_current("sig_a");
  given.set_next("sig_b");
  // Replaces the keys while the retention stays at 30 days, so one call covers both given keys and
  // an unchanged tier.
  auto after = UpsertUser(Background(), *store_, *pool_, third, given, logging::Logger());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->dlqupdatedat(), second->dlqupdatedat()) << "same tier: the time stays";
  // Reads the user back through the store, since the returned record alone would not show that the
  // new keys were written.
  auto stored = *store_->GetUser(Background(), "u1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->signingkeys().current(), "sig_a");
}

TEST(DlqTierTest, FirstTierThatCoversTheRetention) {
  EXPECT_EQ(DlqTierFor(3 * kDay), "dlq_7d");
  // A retention equal to a limit still belongs to that tier, because the comparison is inclusive.
  EXPECT_EQ(DlqTierFor(7 * kDay), "dlq_7d");
  EXPECT_EQ(DlqTierFor(14 * kDay), "dlq_30d");
  // Longer than every tier, so the lookup falls back to the last entry instead of failing.
  EXPECT_EQ(DlqTierFor(365 * kDay), "dlq_90d");
}

}  // namespace
}  // namespace zolvex::coordinator
