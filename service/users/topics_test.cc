/*
 * Checks the group operations of the store against an embedded key-value server, with all groups
 * under the user u1. The first two tests are step-by-step stories: each call builds on the group
 * left by the one before, so their steps cannot be reordered. The last test gives each thread a
 * store of its own on the same server, which makes the transactions collide and retry, and
 * compares the final group with a locally computed set of URLs. The change operations return an
 * optional error, so an empty result means success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/namespace/keys.h"
#include "service/proto/topic.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

// An endpoint without a name is matched by URL alone in RemoveEndpoints, since empty names are
// never compared there.
proto::Endpoint Ep(const std::string& url, const std::string& name = "") {
  proto::Endpoint e;
  e.set_url(url);
  e.set_name(name);
  return e;
}

// A set drops order and duplicates, so tests that care about position, count or names look at the
// endpoints directly.
std::set<std::string> Urls(const proto::Topic& t) {
  std::set<std::string> out;
  for (const auto& e : t.endpoints()) out.insert(e.url());
  return out;
}

class TopicsTest : public ::testing::Test {
 protected:
  // Each call opens a new client on the one server, so the stores share data but not connections.
  std::unique_ptr<Store> MakeStore(const std::string& node) {
    auto client = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = Store::New(client, nullptr, node, logging::New());
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return std::move(*s);
  }
  void SetUp() override { store_ = MakeStore("node-a"); }
  // A group that is missing fails the expectation and comes back as an empty topic, so the calling
  // test can run on.
  proto::Topic Get(const std::string& name) {
    auto t = store_->GetTopic(Background(), "u1", name);
    EXPECT_TRUE(t.ok()) << t.error().ToString();
    EXPECT_TRUE(t->has_value()) << name;
    return t->value_or(proto::Topic());
  }

  zolvex::testing::EmbeddedKv kv_;
  std::unique_ptr<Store> store_;
};

TEST_F(TopicsTest, AddEndpointsCreatesMergesAndRespectsQuotas) {
  Store& s = *store_;
  auto ctx = Background();
  // A missing group needs endpoints to be created.
  auto missing = s.AddEndpoints(ctx, "u1", 10, 10, "g", {}, nullptr);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Text(), "topic g not found");
  // maxTopics 0: no group at all.
  auto none = s.AddEndpoints(ctx, "u1", 0, 10, "g", {Ep("https://a")}, nullptr);
  // The check is count >= limit, so with a limit of 0 even the first group is refused: 0 >= 0.
  ASSERT_TRUE(none.has_value() && none->Is<errors::QuotaExceededError>());
  EXPECT_EQ(none->As<errors::QuotaExceededError>()->Quota, "maxTopics");

  std::map<std::string, std::vector<std::string>> headers{{"X-Tag", {"one"}}};
  ASSERT_FALSE(
      s.AddEndpoints(ctx, "u1", 2, 3, "g", {Ep("https://a", "first"), Ep("https://b")}, &headers));
  proto::Topic g = Get("g");
  EXPECT_EQ(g.name(), "g");
  EXPECT_GT(g.createdat(), 0);
  EXPECT_EQ(Urls(g), (std::set<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(g.headers().at("X-Tag").values(0), "one");

  // A known URL under a new name renames it without raising the count; headers stay.
  ASSERT_FALSE(s.AddEndpoints(ctx, "u1", 2, 3, "g", {Ep("https://a", "renamed")}, nullptr));
  g = Get("g");
  // The stored a and b are followed by the new a. The later a takes the slot of the first, so
  // there are still two endpoints and the renamed one stays at index 0.
  ASSERT_EQ(g.endpoints_size(), 2);
  EXPECT_EQ(g.endpoints(0).name(), "renamed");
  // A null headers pointer leaves the stored headers as they are; a map, when given, replaces them
  // as a whole.
  EXPECT_EQ(g.headers().size(), 1u);

  // Past maxEndpointsPerTopic nothing is written.
  auto full = s.AddEndpoints(ctx, "u1", 2, 3, "g", {Ep("https://c"), Ep("https://d")}, nullptr);
  // Two stored plus two new endpoints make 4, above the limit of 3. The refusal covers the whole
  // call, so c is not added even though it would fit alone.
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->As<errors::QuotaExceededError>()->Quota, "maxEndpointsPerTopic");
  EXPECT_EQ(full->As<errors::QuotaExceededError>()->Limit, 3);
  EXPECT_EQ(Get("g").endpoints_size(), 2);

  ASSERT_FALSE(s.AddEndpoints(ctx, "u1", 2, 3, "h", {Ep("https://x")}, nullptr));
  // With g and h stored, the count is 2 and the limit is 2, so a third group is refused.
  auto third = s.AddEndpoints(ctx, "u1", 2, 3, "i", {Ep("https://x")}, nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->As<errors::QuotaExceededError>()->Limit, 2);
  // Changing an existing group is never refused by maxTopics.
  EXPECT_FALSE(s.AddEndpoints(ctx, "u1", 2, 3, "h", {Ep("https://y")}, nullptr));
  EXPECT_EQ(*s.LenTopics(ctx, "u1"), 2);
  EXPECT_EQ(s.ListTopics(ctx, "u1")->size(), 2u);
}

TEST_F(TopicsTest, RemoveEndpointsByUrlOrNameAndLastEndpointRule) {
  Store& s = *store_;
  auto ctx = Background();
  ASSERT_FALSE(s.AddEndpoints(
      ctx, "u1", 5, 10, "g",
      {Ep("https://a", "n1"), Ep("https://b", "n1"), Ep("https://c"), Ep("https://d", "n2")},
      nullptr));
  // By name only: every endpoint of that name; unknown endpoints are ignored.
  ASSERT_FALSE(s.RemoveEndpoints(ctx, "u1", "g", false, {Ep("", "n1"), Ep("https://zzz")}));
  EXPECT_EQ(Urls(Get("g")), (std::set<std::string>{"https://c", "https://d"}));

  // Removing both would empty the group, and may_delete is false, so the call is refused as a
  // whole and neither endpoint goes.
  auto refused = s.RemoveEndpoints(ctx, "u1", "g", false, {Ep("https://c"), Ep("https://d")});
  ASSERT_TRUE(refused.has_value() && refused->Is<errors::BadRequestError>());
  EXPECT_EQ(refused->Text(), "can not delete a topic when it is used by a schedule");
  EXPECT_EQ(Get("g").endpoints_size(), 2);

  // With may_delete true, the same removal deletes the hash field, so the next removal finds no
  // group and reports NotFoundError.
  ASSERT_FALSE(s.RemoveEndpoints(ctx, "u1", "g", true, {Ep("https://c"), Ep("https://d")}));
  EXPECT_FALSE(s.GetTopic(ctx, "u1", "g")->has_value());
  auto gone = s.RemoveEndpoints(ctx, "u1", "g", true, {Ep("https://c")});
  ASSERT_TRUE(gone.has_value() && gone->Is<errors::NotFoundError>());
  // HDEL of an absent field is no error to the server, so DeleteTopic succeeds where
  // RemoveEndpoints would report a missing group.
  EXPECT_FALSE(s.DeleteTopic(ctx, "u1", "never-there"));

  // A record that does not decode is an error, not an empty group.
  auto client = *redisutil::NewRedisClient(kv_.URL(), 0);
  client->Do(ctx, {"HSET", ns::TopicsKey("u1"), "bad", "\xff\xff"});
  EXPECT_FALSE(s.GetTopic(ctx, "u1", "bad").ok());
  EXPECT_FALSE(s.ListTopics(ctx, "u1").ok());
  // The decoding error stops the transaction before anything is queued, and ChangeTopic reports it
  // as an internal error.
  auto internal = s.AddEndpoints(ctx, "u1", 5, 10, "bad", {Ep("https://a")}, nullptr);
  ASSERT_TRUE(internal.has_value() && internal->Is<errors::InternalServerError>());
}

// Sixteen clients, each with its own connection pool, change one group at once: every
// endpoint any of them added is there, and every removal holds.
TEST_F(TopicsTest, SixteenConcurrentClientsLoseNoEndpoint) {
  // 16 clients with 8 endpoints each make 128, far below the limit of 1000 used here, so no quota
  // refusal can hide a lost update.
  constexpr int kClients = 16, kEach = 8;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kClients; ++i) stores.push_back(MakeStore("node-" + std::to_string(i)));
  auto url = [](int c, int k) {
    return "https://c" + std::to_string(c) + ".example/" + std::to_string(k);
  };
  std::atomic<int> failures{0};
  auto run = [&](auto body) {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while the threads are already
    // running. The body can be shared by reference, since all threads are joined before run
    // returns.
    for (int c = 0; c < kClients; ++c) threads.emplace_back([&, c] { body(c); });
    for (auto& t : threads) t.join();
  };
  run([&](int c) {
    for (int k = 0; k < kEach; ++k) {
      // Any returned error counts, including one from a transaction that could not complete, so
      // the check for zero covers the retries too.
      if (stores[c]->AddEndpoints(Background(), "u1", 100, 1000, "fan", {Ep(url(c, k))}, nullptr)) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> want;
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kEach; ++k) want.insert(url(c, k));
  }
  EXPECT_EQ(Urls(Get("fan")), want);

  // Each client removes its even endpoints while adding one more.
  run([&](int c) {
    // Removes 0, 2, 4 and 6. The odd four of each client remain, so the group never becomes empty
    // and may_delete can stay false.
    for (int k = 0; k < kEach; k += 2) {
      if (stores[c]->RemoveEndpoints(Background(), "u1", "fan", false, {Ep(url(c, k))})) {
        ++failures;
      }
      if (k == 0 && stores[c]->AddEndpoints(Background(), "u1", 100, 1000, "fan", {Ep(url(c, 100))},
                                            nullptr)) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kEach; k += 2) want.erase(url(c, k));
    want.insert(url(c, 100));
  }
  EXPECT_EQ(Urls(Get("fan")), want);

  // Sixteen creations racing for the last five groups: exactly five succeed.
  std::atomic<int> refused{0};
  run([&](int c) {
    // Each thread creates a different field, but all of them watch the same hash, so a creation
    // that lands first forces the others to count the groups again.
    auto e = stores[c]->AddEndpoints(Background(), "u1", 6, 10, "g" + std::to_string(c),
                                     {Ep("https://x")}, nullptr);
    if (e.has_value() && e->Is<errors::QuotaExceededError>()) ++refused;
  });
  // The group "fan" already takes one of the six places, leaving five for sixteen threads, so 11
  // are refused.
  EXPECT_EQ(refused.load(), kClients - 5);
  EXPECT_EQ(*store_->LenTopics(Background(), "u1"), 6);
}

}  // namespace
}  // namespace zolvex::users
