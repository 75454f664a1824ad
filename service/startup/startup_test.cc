// A node started by Run against real embedded servers: its coordinator serves the pool
// database registered after the start, delivers what its publisher stores, keeps a DLQ, and
// shuts down through its named closers.
#include "service/startup/startup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/testing/eventually.h"
#include "service/api/public/auth.h"
#include "service/coordinator/coordinator.h"
#include "service/deliver/test_receiver.h"
#include "service/dlq/dlq.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/publish/request.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/testing/fake_elasticsearch.h"
#include "service/users/store.h"

namespace zolvex::startup {
namespace {

using util::context::Background;
using namespace std::chrono_literals;

using base::testing::Eventually;

// The servers, the receiver and the configuration are declared before the node, so the node is
// destroyed first, even when a failed ASSERT leaves the test early. One key-value server holds
// both the consensus data and the users; the second one plays the pool database.
TEST(StartupTest, TheNodeRunsItsCoordinatorAndDlq) {
  zolvex::testing::EmbeddedKv consensus, pool_db;
  deliver::testing::TestReceiver rx;
  Config cfg;
  cfg.NodeId = "node-test";
  cfg.ConsensusRedisUrl = consensus.URL();
  cfg.UserStoreRedisUrl = consensus.URL();
  cfg.PoolCredentials = {{"pool", pool_db.Password()}};
  // The public API stays closed in this test: messages are published through the coordinator's own
  // publisher instead.
  cfg.DeferPublicApi = true;
  // Two partitions on the single database registered below are the reason the test waits for
  // exactly two worker ids.
  cfg.PartitionsPerDatabase = 2;
  auto z = startup::Run(cfg);
  ASSERT_TRUE(z.ok()) << z.error();
  auto names = (*z)->CloserNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "coordinator"), names.end());

  ASSERT_TRUE((*z)->Pool().AddDatabase("dev_redis_test", pool_db.URL()).ok());
  proto::User u = *publish::testusers::Payg("user-1", "");
  coordinator::Coordinator& c = (*z)->Coordinator();
  ASSERT_TRUE(c.UpsertUser(Background(), u, std::nullopt).ok());
  ASSERT_NE(c.GetDlq(), nullptr) << "DLQ mode redis has a DLQ";
  ASSERT_TRUE(Eventually([&] { return c.WorkerIds().size() == 2; }, 5s))
      << "the database registered after the start has its workers";

  auto user = std::make_shared<const proto::User>(u);
  auto v = *validation::URLValidator::New(true, {}, {});
  auto [r, err] = publish::CreateRequest(std::nullopt, user, std::string("hello"), {}, "10.0.0.1",
                                         "", "", "", v);
  ASSERT_FALSE(err);
  auto [resp, wf, perr] =
      c.GetPublisher().publish(Background(), "", "", rx.Url("/hello"), logging::Logger(), r);
  ASSERT_FALSE(perr) << perr->Text();
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }, 10s));
  EXPECT_EQ(rx.Requests()[0].target, "/hello");

  ASSERT_TRUE((*z)->Shutdown().ok());
  EXPECT_TRUE(c.Wait(1s)) << "the closer let the coordinator's loops end";
}

// A status of 0 means no HTTP answer was read: either popen failed, or curl got no response and
// printed 000 as the code.
struct Reply {
  int status = 0;
  std::string body;
};

// curl with `args` (already shell-quoted): the body and the status.
Reply Curl(const std::string& args) {
  // The -w format appends a newline and the status code after the body, so a 200 answer with body
  // ok arrives as "ok", a newline and "200". The -m limit ends a hanging request after 20 seconds.
  std::string cmd = "curl -s -m 20 -w '\\n%{http_code}' " + args + " 2>/dev/null";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  // The search runs from the end because the body may contain newlines of its own; the last one is
  // the one curl added.
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
  }
  return r;
}

// The "dlqId" values of a listing, in order.
std::vector<std::string> DlqIds(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = list.find("\"dlqId\":\""); at != std::string::npos;
       at = list.find("\"dlqId\":\"", at)) {
    // Nine is the length of the searched text, from its opening quote to the quote that starts the
    // value. The index then stands on the id's first character, and the next search starts there,
    // past the key just found.
    at += 9;
    out.push_back(list.substr(at, list.find('"', at) - at));
  }
  return out;
}

// Returns an empty string for a listing without entries, which the polling below reads as "not
// there yet".
std::string FirstDlqId(const std::string& list) {
  auto ids = DlqIds(list);
  return ids.empty() ? "" : ids[0];
}

// Tries three refused configurations in turn. Run takes its Config by value, so the changes to cfg
// add up: the address set for the second case is still in place when the third adds a CA path.
TEST(StartupTest, ElasticsearchSettingsAreChecked) {
  zolvex::testing::EmbeddedKv consensus;
  Config cfg;
  cfg.NodeId = "node-es";
  cfg.ConsensusRedisUrl = consensus.URL();
  cfg.UserStoreRedisUrl = consensus.URL();
  cfg.DlqMode = "elasticsearch";
  auto z = startup::Run(cfg);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Message(),
            "either provide elastic search credentials or enable redis mode for DLQ");

  zolvex::testing::FakeElasticsearch fake;
  cfg.DlqMode = "redis";
  cfg.ElasticSearchAddr = fake.Address();
  z = startup::Run(cfg);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Message(), "dlq mode cannot be redis when elasticsearch is connected");

  cfg.DlqMode = "elasticsearch";
  cfg.ElasticSearchCAPath = "/no/such/ca.pem";
  z = startup::Run(cfg);
  ASSERT_FALSE(z.ok());
  // With a start position of 0, rfind can match at the beginning only, so this checks the prefix
  // and leaves the text of the underlying failure open.
  EXPECT_EQ(z.error().ToString().rfind("failed to create elastic search client: ", 0), 0u)
      << z.error();
}

// Follows a failed delivery through the DLQ over HTTP: it is listed, retried to success, and a
// second failure is then deleted and looked up again.
TEST(StartupTest, DlqOnElasticsearchServesThePublicApi) {
  zolvex::testing::EmbeddedKv consensus, pool_db;
  zolvex::testing::FakeElasticsearch fake;
  deliver::testing::TestReceiver rx;
  // Atomic because the receiver's handler reads it while the test thread flips it between failing
  // and succeeding.
  std::atomic<bool> failing{true};
  rx.SetHandler([&](const deliver::testing::ReceivedRequest&) {
    deliver::testing::Answer a;
    a.status = failing ? 500 : 200;
    return a;
  });
  Config cfg;
  cfg.NodeId = "node-es";
  cfg.ConsensusRedisUrl = consensus.URL();
  cfg.UserStoreRedisUrl = consensus.URL();
  cfg.PoolCredentials = {{"pool", pool_db.Password()}};
  cfg.PartitionsPerDatabase = 1;
  cfg.DlqMode = "elasticsearch";
  cfg.ElasticSearchAddr = fake.Address();
  cfg.ElasticSearchPrefix = "t_";
  cfg.DeferPublicApi = true;
  auto z = startup::Run(cfg);
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_TRUE(fake.Template("t_dlq-30d-template").has_value());
  ASSERT_TRUE((*z)->Pool().AddDatabase("dev_redis_test", pool_db.URL()).ok());
  ASSERT_TRUE((*z)->StartPublicApi().ok());

  proto::User u = *publish::testusers::Payg("es-user", "");
  // The stored hash has to come from the same password the bearer token carries further down, or
  // the API calls would not authenticate.
  u.set_passwordhash(*api::publicapi::HashPassword("pw"));
  coordinator::Coordinator& c = (*z)->Coordinator();
  ASSERT_TRUE(c.UpsertUser(Background(), u, std::nullopt).ok());
  ASSERT_TRUE(Eventually([&] { return c.WorkerIds().size() == 1; }, 5s));

  auto user = std::make_shared<const proto::User>(u);
  auto v = *validation::URLValidator::New(true, {}, {});
  // With zero retries the first 500 is final, so the message goes to the DLQ without waiting for
  // further attempts.
  auto [r, err] = publish::CreateRequest(std::nullopt, user, std::string("hello"),
                                         {{"Nelvora-Retries", {"0"}}}, "10.0.0.1", "", "", "", v);
  ASSERT_FALSE(err) << err->Text();
  auto [resp, wf, perr] =
      c.GetPublisher().publish(Background(), "", "", rx.Url("/fails"), logging::Logger(), r);
  ASSERT_FALSE(perr) << perr->Text();

  std::string auth = "-H 'Authorization: Bearer " +
                     *api::publicapi::UserToken{"es-user", "pw", "", 0}.Encode() + "' ";
  std::string base = "http://" + (*z)->PublicAddress();
  if ((*z)->PublicAddress().rfind("http", 0) == 0) base = (*z)->PublicAddress();
  Reply list;
  ASSERT_TRUE(Eventually(
      [&] {
        // Assigning to the outer variable keeps the last listing for the failure message and for
        // reading the id afterwards.
        list = Curl(auth + base + "/v2/dlq");
        return !FirstDlqId(list.body).empty();
      },
      15s))
      << list.status << " " << list.body;
  std::string id = FirstDlqId(list.body);
  EXPECT_FALSE(fake.Docs("t_dlq_7d").empty());

  // The receiver must succeed before the retry is sent; otherwise the retried message would fail
  // again and create another entry.
  failing = false;
  // The failed delivery is already among the recorded requests, so the retry is proved by growth
  // beyond this count, not by a fixed number.
  size_t before = rx.Requests().size();
  Reply retry = Curl("-X POST " + auth + base + "/v2/dlq/retry/" + id);
  EXPECT_LT(retry.status, 300) << retry.body;
  EXPECT_TRUE(Eventually([&] { return rx.Requests().size() > before; }, 10s));

  std::string second;
  // The retry removed the entry; publish another failure to delete through the API.
  failing = true;
  auto [r2, err2] = publish::CreateRequest(std::nullopt, user, std::string("again"),
                                           {{"Nelvora-Retries", {"0"}}}, "10.0.0.1", "", "", "", v);
  ASSERT_FALSE(err2);
  auto [resp2, wf2, perr2] =
      c.GetPublisher().publish(Background(), "", "", rx.Url("/fails"), logging::Logger(), r2);
  ASSERT_FALSE(perr2);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& x : DlqIds(Curl(auth + base + "/v2/dlq").body)) {
          // Skipping the first id keeps a listing that still shows the retried entry from being
          // taken for the new failure.
          if (x != id) second = x;
        }
        return !second.empty();
      },
      15s));
  Reply del = Curl("-X DELETE " + auth + base + "/v2/dlq/" + second);
  EXPECT_LT(del.status, 300) << del.body;
  EXPECT_EQ(Curl(auth + base + "/v2/dlq/" + second).status, 404);

  ASSERT_TRUE((*z)->Shutdown().ok());
}

}  // namespace
}  // namespace zolvex::startup
