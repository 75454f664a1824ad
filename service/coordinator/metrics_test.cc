// The node and user reports against real servers, the collector, and the two renderings.
#include "service/coordinator/metrics.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "service/coordinator/test_nodes.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::coordinator {
namespace {

using nodetest::Eventually;
using nodetest::Node;
using util::context::Background;
using namespace std::chrono_literals;
namespace json = boost::json;

// Each test gets a node of its own whose pool has two databases on separate servers, so that
// reports have something to sum over. The node is built but not started; the collector test does
// that itself.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<Node>(servers_, "node-1", registry_, 2);
    ASSERT_TRUE(node_->Pool().AddDatabase("db1", servers_.pool_kv_.URL()).ok());
    ASSERT_TRUE(node_->Pool().AddDatabase("db2", servers_.second_pool_kv_.URL()).ok());
    // The node's view of the pool follows the pool's notifications: wait for both databases.
    for (int i = 0; i < 1000 && node_->Pool().ListDatabases().size() < 2; ++i) {
      // At most 1000 waits of 10 ms, about ten seconds; the assertion after the loop turns a
      // timeout into a failed setup.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(node_->Pool().ListDatabases().size(), 2u);
  }
  // Stores an active user and counts one message for it. The body "hello" is five bytes long, so
  // each call adds 1 to the day's requests and 5 to its bandwidth, which the expected totals below
  // rely on.
  void AddActiveUser(const std::string& id, const std::string& db) {
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_databaseid(db);
    ASSERT_TRUE(node_->Store().PutUser(Background(), u).ok());
    proto::Message m;
    m.set_body("hello");
    ASSERT_TRUE(node_->Store().IncrementUsage(Background(), id, m).ok());
  }
  void SetParallelism(zolvex::testing::EmbeddedKv& kv, const std::string& user, int max,
                      int count) {
    auto c = *redisutil::NewRedisClient(kv.URL(), 0);
    c->Do(Background(),
          {"SET", ns::ParallelismMaxKey(user, ns::kUnboundFlowControlKey), std::to_string(max)});
    c->Do(Background(), {"SET", ns::ParallelismCountKey(user, ns::kUnboundFlowControlKey),
                         std::to_string(count)});
  }

  // Members are destroyed in reverse order, so the node goes first, while the servers and the
  // registry it was built with still exist. Keep it last.
  nodetest::Servers servers_;
  nodetest::ServingRegistry registry_;
  std::unique_ptr<Node> node_;
};

TEST_F(MetricsTest, PlainReportLeavesTheUsersOut) {
  AddActiveUser("user-1", "db1");
  auto m = node_->C().GetMetrics(Background(), false);
  ASSERT_TRUE(m.ok()) << m.error();
  json::object o = json::parse(ToJson(*m)).as_object();
  EXPECT_FALSE(o.contains("users"));
  EXPECT_TRUE(o["telemetry"].is_null());
  // The user stored above is not counted: without detail the total stays 0. Its key is still
  // written, since a missing one would read as null and fail here.
  EXPECT_EQ(o["totalUserCount"], 0);
  // as_double accepts only a double, so a zero average must not be written as a bare 0, which
  // parses as an integer.
  EXPECT_EQ(o["partitions"].as_object()["averagePartitionSize"].as_double(), 0);
  EXPECT_TRUE(o["partitions"].as_object()["partitions"].as_object().empty());
  ASSERT_EQ(o["pool"].as_object().size(), 2u);
  for (const auto& [id, d] : o["pool"].as_object()) {
    EXPECT_FALSE(d.as_object().contains("assignedUserCount")) << id;
    std::string url(d.as_object().at("redisConfig").as_object().at("url").as_string());
    EXPECT_EQ(url.find(servers_.pool_kv_.Password()), std::string::npos) << "no password";
  }
  EXPECT_TRUE(o["cluster"].as_object()["node-1"].as_object()["local"].as_bool());
  auto stats = o["redisClientStats"].as_object();
  for (const char* k : {"usersDatabase", "consensusDatabase", "db1", "db2"}) {
    EXPECT_TRUE(stats.contains(k)) << k;
  }
  // Keys come in field order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  EXPECT_EQ(keys.front(), "timestamp");
  // Looking up a missing key with [] on a boost::json object appends it as null. This check on the
  // last key therefore also shows that the lookups above, telemetry among them, found keys that
  // were really in the text.
  EXPECT_EQ(keys.back(), "dlqMetrics");
}

TEST_F(MetricsTest, DetailedReportSumsUsersOverTheDatabases) {
  AddActiveUser("user-1", "db1");
  AddActiveUser("user-2", "db2");
  proto::User idle;
  idle.set_id("idle");
  idle.set_databaseid("db1");
  ASSERT_TRUE(node_->Store().PutUser(Background(), idle).ok());
  // user-1 has figures in both databases. The report adds the counts, 3 + 2 = 5, but not the
  // maxima: 10 is expected, not 15.
  SetParallelism(servers_.pool_kv_, "user-1", 10, 3);
  SetParallelism(servers_.second_pool_kv_, "user-1", 5, 2);
  auto m = node_->C().GetMetrics(Background(), true);
  ASSERT_TRUE(m.ok()) << m.error();
  // The idle user counts towards the total of 3 but not as active, and it gets no entry in Users.
  EXPECT_EQ(m->TotalUserCount, 3);
  EXPECT_EQ(m->ActiveUserCount, 2);
  EXPECT_EQ(m->TotalDailyRequest, 2);
  EXPECT_EQ(m->TotalDailyBandwidthUsed, 10);
  ASSERT_EQ(m->Users.size(), 2u);
  EXPECT_EQ(m->Users["user-1"].GlobalParallelism.ParallelismMax, 10);
  EXPECT_EQ(m->Users["user-1"].GlobalParallelism.ParallelismCount, 5);
  // db1 has two users assigned, user-1 and idle, yet 1 is expected: the figure counts active users
  // only.
  EXPECT_EQ(m->Pool["db1"].AssignedUserCount, 1);
  EXPECT_EQ(m->Pool["db2"].AssignedUserCount, 1);
  json::object o = json::parse(ToJson(*m)).as_object();
  auto u2 = o["users"].as_object()["user-2"].as_object();
  EXPECT_EQ(u2["globalParallelism"].as_object()["parallelismMax"], 0) << "always present";
  EXPECT_EQ(u2["consumerCount"], 0) << "no supervisor on this node";
  EXPECT_TRUE(u2["telemetry"].is_null());
  EXPECT_FALSE(u2.contains("dailyDeliveredMessageCount")) << "zero counts are left out";
}

// Usage can be counted for an id that has no stored user. The report is then still a success with
// found set to false, and it keeps that id's usage: one message, three bytes for "abc".
TEST_F(MetricsTest, UserReportOfAMissingUserKeepsItsInfoFigures) {
  proto::Message m;
  m.set_body("abc");
  ASSERT_TRUE(node_->Store().IncrementUsage(Background(), "ghost", m).ok());
  auto r = node_->C().GetUserMetrics(Background(), "ghost");
  ASSERT_TRUE(r.ok()) << r.error();
  json::object o = json::parse(ToJson(*r)).as_object();
  EXPECT_FALSE(o["found"].as_bool());
  EXPECT_EQ(o["dailyUsed"], 1);
  EXPECT_EQ(o["dailyBandwidthUsed"], 3);
  EXPECT_FALSE(o.contains("scheduleCountActual"));
  EXPECT_FALSE(o.contains("eventsSize"));

  AddActiveUser("user-1", "db1");
  auto found = node_->C().GetUserMetrics(Background(), "user-1");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->DailyUsed, 1);
}

TEST_F(MetricsTest, CollectorAnswersFromItsLastReport) {
  AddActiveUser("user-1", "db1");
  // This has to come before Start: until a collection has run there is no report, and Last returns
  // a null pointer.
  EXPECT_EQ(node_->C().Collector().Last(), nullptr);
  node_->Start();
  // Get waits for the first collection.
  Metrics got = node_->C().Collector().Get();
  EXPECT_GT(got.Timestamp, 0);
  EXPECT_EQ(got.ActiveUserCount, 1);
  EXPECT_TRUE(got.Telemetry.has_value());
}

// Every line of the exposition is a comment of the format or a sample with a valid name,
// well-formed labels and a number; families are not split.
void ExpectValidExposition(const std::string& text) {
  static const RE2 sample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? (-?[0-9.e+]+|NaN|[+-]Inf))re");
  static const RE2 comment(R"re(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)re");
  // A family is announced by its TYPE line, so a second one for the same name means that the
  // family was split.
  std::set<std::string> seen_types;
  std::string current;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line break";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string kind, name;
    if (line.rfind("#", 0) == 0) {
      ASSERT_TRUE(RE2::FullMatch(line, comment, &kind, &name)) << line;
      if (kind == "TYPE") {
        EXPECT_TRUE(seen_types.insert(name).second) << "family " << name << " written twice";
        current = name;
      }
      continue;
    }
    ASSERT_TRUE(RE2::FullMatch(line, sample, &name)) << line;
    // A prefix is enough, because a family may have samples with a suffix: x_sum and x_count both
    // belong to x.
    EXPECT_EQ(name.rfind(current, 0), 0u) << line << " outside its family " << current;
  }
}

TEST_F(MetricsTest, PrometheusTextOfBothReports) {
  AddActiveUser("user-1", "db1");
  auto m = node_->C().GetMetrics(Background(), true);
  ASSERT_TRUE(m.ok());
  std::string text = ToPrometheus(*m, "node-1");
  ExpectValidExposition(text);
  EXPECT_NE(text.find("zolvex_node_active_users{node=\"node-1\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("zolvex_user_daily_requests{node=\"node-1\",user=\"user-1\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("zolvex_node_worker_latency_nanoseconds{node=\"node-1\",quantile=\"0.5\"}"),
            std::string::npos);
  EXPECT_NE(text.find("zolvex_pool_databases{node=\"node-1\"} 2\n"), std::string::npos);

  UserMetrics u;
  u.Found = true;
  u.DailyUsed = 7;
  // The counter name holds quotes, a backslash and a line break. Each must be escaped in a label
  // value; a raw line break would cut the sample in two and fail the line check.
  u.Telemetry = std::map<std::string, uint64_t>{{"sdk \"x\"\\\n", 2}};
  std::string ut = ToPrometheus(u, "user-\"1\"");
  ExpectValidExposition(ut);
  EXPECT_NE(ut.find("zolvex_user_daily_requests{user=\"user-\\\"1\\\"\"} 7\n"), std::string::npos);
  EXPECT_NE(ut.find("counter=\"sdk \\\"x\\\"\\\\\\n\"} 2\n"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::coordinator
