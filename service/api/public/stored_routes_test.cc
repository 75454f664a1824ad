// The routes over stored state (messages, URL groups, queues, schedules, flow control, workflow
// runs), driven with curl against the API on real embedded servers.
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "service/api/public/public.h"
#include "service/deliver/test_receiver.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/publish/pipeline/pipeline.h"
#include "service/testing/embedded_kv.h"
#include "service/uid/uid.h"
#include "service/util/redisutil/redisutil.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zolvex::api::publicapi {
namespace {

namespace json = boost::json;
using util::context::Background;

struct Reply {
  int status = 0;
  std::string body;
  json::value Json() const {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

// curl with `args` (already shell-quoted): the status and the body.
Reply Curl(const std::string& args) {
  std::string cmd = "curl -s -m 30 -w '\\n%{http_code}' " + args + " 2>/dev/null";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
  }
  return r;
}

constexpr char kDb[] = "dev_redis_stored";
constexpr char kPassword[] = "pw-stored";

class StoredRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    store_ = std::move(*users::Store::New(client_, nullptr, "node-a", logging::New()));
    auto v = validation::URLValidator::New(true, {}, {});
    ASSERT_TRUE(v.ok());
    pool::Pool::Options po;
    po.consensus = client_;
    po.partitions_per_db = 4;
    po.connections_per_db = 16;
    po.first_sync = po.sync_period = std::chrono::hours(1);
    po.credentials = {{"kv", kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(std::move(po)));
    ASSERT_TRUE(pool_->AddDatabase(kDb, kv_.URL()).ok());
    auto publisher = std::make_shared<publish::Publisher>(store_, pool_, *v);
    pipeline_ = std::make_unique<publish::pipeline::PublisherPipeline>(publisher, pool_, store_);
    auto api = New(Config{.Logger = logging::New(),
                          .Threads = 4,
                          .UserStore = store_.get(),
                          .Pipe = pipeline_.get(),
                          .UrlValidator = *v});
    ASSERT_TRUE(api.ok()) << api.error().ToString();
    api_ = std::move(*api);
    thread_ = std::thread([this] { EXPECT_TRUE(api_->Server().Start("public").ok()); });
    base_ = "http://" + api_->Server().Addr();
    AddUser("alice");
    AddUser("bob");
    auth_ = Auth("alice");
    dest_ = "http://127.0.0.1:" + std::to_string(receiver_.Port());
  }
  void TearDown() override {
    (void)api_->Server().CloseWithin(std::chrono::milliseconds(2000));
    thread_.join();
    (void)pool_->Shutdown();
  }

  void AddUser(const std::string& id) {
    static const std::string hash = *HashPassword(kPassword);
    proto::User u;
    u.set_id(id);
    u.set_active(true);
    u.set_passwordhash(hash);
    u.set_databaseid(kDb);
    proto::Quota* q = u.mutable_quota();
    q->set_maxrequestspersecond(-1);
    q->set_maxmessagesize(1 << 20);
    q->set_maxdelay(7 * 24 * 3600);
    q->set_maxretries(5);
    q->set_maxmessagesperday(1000);
    q->set_maxqueues(10);
    q->set_maxparallelism(10);
    q->set_maxtopics(10);
    q->set_maxendpointspertopic(10);
    q->set_maxschedules(10);
    q->set_maxglobalparallelism(100);
    ASSERT_TRUE(store_->PutUser(Background(), u).ok());
  }
  std::string Auth(const std::string& user) {
    return "-H 'Authorization: Bearer " + *UserToken{user, kPassword, "", 0}.Encode() + "' ";
  }
  std::string Publish(const std::string& extra, const std::string& path) {
    Reply r = Curl(auth_ + extra + " '" + base_ + "/v2/publish/" + path + "'");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.Json().at("messageId").as_string());
  }

  zolvex::testing::EmbeddedKv kv_;
  deliver::testing::TestReceiver receiver_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<users::Store> store_;
  std::shared_ptr<pool::Pool> pool_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<Public> api_;
  std::thread thread_;
  std::string base_, auth_, dest_;
};

TEST_F(StoredRoutesTest, MessagesGetRetryNowAndCancel) {
  const std::string id = Publish(
      "-H 'Nelvora-Delay: 60s' -H 'Nelvora-Forward-X-Custom: v1' -d hello", dest_ + "/in?x=1");
  Reply got = Curl(auth_ + base_ + "/v2/messages/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  json::object m = got.Json().as_object();
  EXPECT_EQ(m.at("messageId").as_string(), id);
  EXPECT_EQ(m.at("url").as_string(), dest_ + "/in?x=1");
  EXPECT_EQ(m.at("method").as_string(), "POST");
  EXPECT_EQ(m.at("body").as_string(), "hello");
  EXPECT_FALSE(m.contains("bodyBase64"));
  EXPECT_EQ(m.at("maxRetries").as_int64(), 3);
  EXPECT_EQ(m.at("header").at("X-Custom").as_array().at(0).as_string(), "v1");
  int64_t wait = m.at("notBefore").as_int64() - m.at("createdAt").as_int64();
  EXPECT_NEAR(static_cast<double>(wait), 60000, 1000);
  // The reply keeps the declared field order.
  EXPECT_LT(got.body.find("\"messageId\""), got.body.find("\"url\""));
  EXPECT_LT(got.body.find("\"maxRetries\""), got.body.find("\"notBefore\""));

  // Another user's id is not found; a foreign id is refused.
  EXPECT_EQ(Curl(Auth("bob") + base_ + "/v2/messages/" + id).status, 404);
  Reply bad = Curl(auth_ + base_ + "/v2/messages/xyz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid message id: invalid message id"})");

  Reply retry = Curl(auth_ + "-X POST " + base_ + "/v2/messages/" + id + "/retry");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, "OK");

  Reply cancel = Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id);
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(cancel.body, R"({"cancelled":1})");
  Reply gone = Curl(auth_ + base_ + "/v2/messages/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"message " + id + " not found\"}");
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id).status, 404);
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/messages/" + id + "/retry").status, 404);

  Reply decoded = Curl(auth_ + base_ + "/v2/util/decode-message-id/" + id);
  EXPECT_EQ(decoded.status, 201);
  EXPECT_EQ(decoded.Json().at("databaseId").as_string(), kDb);
}

// Many concurrent cancels of one message: exactly one removes it, and only that one says so.
TEST_F(StoredRoutesTest, ConcurrentCancelsCountOneRemoval) {
  const std::string id = Publish("-H 'Nelvora-Delay: 1h' -d x", dest_ + "/c");
  std::vector<Reply> replies(12);
  std::vector<std::thread> ts;
  for (auto& r : replies) {
    ts.emplace_back([&] { r = Curl(auth_ + "-X DELETE " + base_ + "/v2/messages/" + id); });
  }
  for (auto& t : ts) t.join();
  int64_t removed = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.status == 202 || r.status == 404) << r.status << " " << r.body;
    if (r.status == 202) removed += r.Json().at("cancelled").as_int64();
  }
  EXPECT_EQ(removed, 1);
}

TEST_F(StoredRoutesTest, CancelByIdsHonoursTheFilter) {
  const std::string a = Publish("-H 'Nelvora-Delay: 1h' -d a", dest_ + "/a");
  const std::string b = Publish("-H 'Nelvora-Delay: 1h' -d b", dest_ + "/b");
  // One comma-joined element is split; the url filter spares b.
  Reply r = Curl(auth_ + "-X DELETE -d '{\"messageIds\":\"" + a + ", " + b + "\",\"url\":\"" +
                 dest_ + "/a\"}' " + base_ + "/v2/messages");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, R"({"cancelled":1})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + a).status, 404);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + b).status, 200);
  Reply unknown = Curl(auth_ + "-X DELETE '" + base_ + "/v2/messages?foo=1'");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"unknown query parameter: foo"})");
}

TEST_F(StoredRoutesTest, Queues) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"queueName":"q1","parallelism":0})", 400,
       R"({"error":"Parallelism must be a positive integer."})"},
      {R"({"queueName":"q1","parallelism":11})", 412,
       R"({"error":"quota maxParallelism exceeded, current limit: 10"})"},
      {R"({"queueName":"bad!"})", 400,
       R"({"error":"queueName must be alphanumeric, hyphen, underscore, or period"})"},
      {R"({"queueName":"q1","other":1})", 400, R"({"error":"json: unknown field \"other\""})"},
      {R"({"parallelism":2})", 400,
       R"({"error":"Key: 'PutQueueRequest.QueueName' Error:Field validation for 'QueueName' failed on the 'required' tag"})"},
  };
  for (const auto& c : cases) {
    Reply r = Curl(auth_ + "-d '" + c.body + "' " + base_ + "/v2/queues/");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/").body, "[]");  // refusals created nothing

  Reply put = Curl(auth_ + "-d '{\"queueName\":\"q1\"}' " + base_ + "/v2/queues/");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "");
  Reply list = Curl(auth_ + base_ + "/v2/QUEUES/");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"q1","parallelism":1,"lag":-2,"paused":false)"),
            std::string::npos)
      << list.body;

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/queues/q1/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/q1").Json().at("paused").as_bool(), true);
  EXPECT_EQ(Curl(auth_ + "-X PATCH " + base_ + "/v2/queues/q1/resume").status, 200);
  json::value q1 = Curl(auth_ + base_ + "/v2/queues/q1").Json();
  EXPECT_EQ(q1.at("paused").as_bool(), false);
  EXPECT_EQ(q1.at("name").as_string(), "q1");
  ASSERT_EQ(
      Curl(auth_ + "-d '{\"queueName\":\"q1\",\"parallelism\":3}' " + base_ + "/v2/queues/").status,
      200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/q1").Json().at("parallelism").as_int64(), 3);

  Reply none = Curl(auth_ + base_ + "/v2/queues/nope");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"queue nope not found"})");
  Reply empty = Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"queue name must be specified"})");
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/q1").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/queues/").body, "[]");
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/queues/q1").status, 200);
}

TEST_F(StoredRoutesTest, UrlGroups) {
  Reply add = Curl(auth_ + "-d '{\"endpoints\":[{\"url\":\"" + dest_ +
                   "/e1\",\"name\":\"one\"},{\"url\":\"" + dest_ + "/e2\"}]}' " + base_ +
                   "/v2/topics/g1/endpoints");
  EXPECT_EQ(add.status, 201) << add.body;
  EXPECT_EQ(add.body, "Created");
  Reply got = Curl(auth_ + base_ + "/v2/topics/g1");
  ASSERT_EQ(got.status, 200) << got.body;
  json::object t = got.Json().as_object();
  EXPECT_EQ(t.at("name").as_string(), "g1");
  EXPECT_EQ(t.at("endpoints").as_array().size(), 2u);
  EXPECT_EQ(t.at("retries").as_int64(), 3);
  EXPECT_EQ(t.at("method").as_string(), "POST");
  EXPECT_EQ(t.at("forwardAllHeaders").as_bool(), false);

  Reply pub = Curl(auth_ + "-d hi " + base_ + "/v2/publish/g1");
  EXPECT_EQ(pub.status, 201) << pub.body;
  json::array sent = pub.Json().as_array();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_TRUE(s.as_object().contains("messageId"));
    EXPECT_EQ(std::string(s.at("url").as_string()).rfind(dest_ + "/e", 0), 0u);
  }

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } refusals[] = {
      {"POST", "/v2/topics/bad!/endpoints", R"({"endpoints":[]})", 400,
       R"({"error":"topicName must be alphanumeric, hyphen, underscore, or period"})"},
      {"POST", "/v2/topics/g9/endpoints", R"({"endpoints":[]})", 404,
       R"({"error":"topic g9 not found"})"},
      {"POST", "/v2/topics/g1/endpoints", R"({"endpoints":[{"url":"x"}]})", 400,
       R"({"error":"Key: 'AddEndpoint.Url' Error:Field validation for 'Url' failed on the 'url' tag"})"},
      {"DELETE", "/v2/topics/g1/endpoints", R"({"endpoints":[{"url":"u","name":"n"}]})", 400,
       R"({"error":"only one of the url or the name should be given"})"},
      {"DELETE", "/v2/topics/g1/endpoints", R"({"endpoints":[{}]})", 400,
       R"({"error":"one of the url or the name should be given"})"},
  };
  for (const auto& c : refusals) {
    Reply r = Curl(auth_ + "-X " + c.method + " -d '" + c.body + "' " + base_ + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }

  Reply rm = Curl(auth_ + "-X DELETE -d '{\"endpoints\":[{\"name\":\"one\"}]}' " + base_ +
                  "/v2/topics/g1/endpoints");
  EXPECT_EQ(rm.status, 200);
  EXPECT_EQ(rm.body, "OK");
  json::array left = Curl(auth_ + base_ + "/v2/topics/g1").Json().at("endpoints").as_array();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("url").as_string(), dest_ + "/e2");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/topics").Json().as_array().size(), 1u);

  // A schedule aimed at the group keeps it.
  ASSERT_EQ(
      Curl(auth_ + "-H 'Nelvora-Cron: * * * * *' -X POST " + base_ + "/v2/schedules/g1").status,
      201);
  Reply used = Curl(auth_ + "-X DELETE " + base_ + "/v2/topics/g1");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.body, R"({"error":"can not delete a topic when it is used by a schedule"})");
}

TEST_F(StoredRoutesTest, Schedules) {
  Reply made = Curl(auth_ + "-H 'Nelvora-Cron: */5 * * * *' -H 'Nelvora-Retries: 2' -d tick '" +
                    base_ + "/v2/schedules/" + dest_ + "/s'");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id(made.Json().at("scheduleId").as_string());
  EXPECT_EQ(id.rfind("scd_", 0), 0u) << id;
  EXPECT_EQ(made.body, "{\"scheduleId\":\"" + id + "\"}");

  Reply bad = Curl(auth_ + "-H 'Nelvora-Cron: not a cron' '" + base_ + "/v2/schedules/" + dest_ +
                   "/s' -X POST");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind(R"({"error":"Invalid cron expression )", 0), 0u) << bad.body;

  Reply got = Curl(auth_ + base_ + "/v2/schedules/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  json::object s = got.Json().as_object();
  EXPECT_EQ(s.at("cron").as_string(), "*/5 * * * *");
  EXPECT_EQ(s.at("destination").as_string(), dest_ + "/s");
  EXPECT_EQ(s.at("method").as_string(), "POST");
  EXPECT_EQ(s.at("body").as_string(), "tick");
  EXPECT_EQ(s.at("retries").as_int64(), 2);
  EXPECT_EQ(s.at("isPaused").as_bool(), false);
  EXPECT_EQ(s.at("parallelism").as_int64(), 0);
  EXPECT_GT(s.at("nextScheduleTime").as_int64(), 0);

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/schedules/" + id + "/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/" + id).Json().at("isPaused").as_bool(), true);
  json::array list = Curl(auth_ + base_ + "/v2/schedules/").Json().as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("isPaused").as_bool(), true);
  EXPECT_EQ(Curl(auth_ + "-X PATCH " + base_ + "/v2/schedules/" + id + "/resume").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/" + id).Json().at("isPaused").as_bool(), false);
  // Unknown ids: pausing creates nothing, reading is 404.
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/schedules/scd_none/pause").status, 200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/scd_none").status, 404);

  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/schedules/" + id).status, 200);
  Reply gone = Curl(auth_ + base_ + "/v2/schedules/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"schedule " + id + " not found\"}");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/schedules/").body, "[]");
}

TEST_F(StoredRoutesTest, FlowControlKeys) {
  struct Case {
    std::string query;
    int status;
    std::string reply;
  } cases[] = {
      {"rate=10", 400, R"({"error":"rate and period must be provided together"})"},
      {"parallelism=0", 400, R"({"error":"zero value is not a valid configuration."})"},
      {"", 400, R"({"error":"provide either parallelism or rate configuration"})"},
      {"foo=1", 400, R"({"error":"unknown query parameter: foo"})"},
      {"parallelism=5", 200, "OK"},
  };
  for (const auto& c : cases) {
    Reply r = Curl(auth_ + "-X POST '" + base_ + "/v2/flowControl/k1/pin?" + c.query + "'");
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.reply) << c.query;
  }
  Reply got = Curl(auth_ + base_ + "/v2/flowControl/k1");
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(R"("parallelismMax":5)"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("isPinnedParallelism":true)"), std::string::npos) << got.body;
  Reply bad_key = Curl(auth_ + "-X POST '" + base_ + "/v2/flowControl/$/pin?parallelism=1'");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_EQ(bad_key.body,
            R"({"error":"flowControlKey must be alphanumeric, hyphen, underscore, or period"})");

  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/pause").body, "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/flowControl/k1").Json().at("isPaused").as_bool(), true);
  json::array paused =
      Curl(auth_ + "'" + base_ + "/v2/flowControl?state=paused'").Json().as_array();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].at("flowControlKey").as_string(), "k1");
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?state=active'").body, "[]");
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?state=other'").status, 400);
  EXPECT_EQ(Curl(auth_ + "'" + base_ + "/v2/flowControl?x=1'").body,
            R"({"error":"unknown query parameter: x"})");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/resume").body, "OK");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/unpin").body, "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/flowControl/k1").Json().at("isPinnedParallelism").as_bool(),
            false);
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/flowControl/k1/resetRate").status, 200);

  // A message waiting without a key shows under "$".
  Reply unbound = Curl(auth_ + base_ + "/v2/flowControl/$");
  EXPECT_EQ(unbound.status, 200);
  EXPECT_EQ(unbound.Json().at("flowControlKey").as_string(), "$");
}

TEST_F(StoredRoutesTest, GlobalParallelism) {
  Reply over = Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=101'");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"parallelism 101 exceeds user quota 100"})");
  Reply missing = Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=x'");
  EXPECT_EQ(missing.body, R"({"error":"parallelism must be provided"})");
  EXPECT_EQ(Curl(auth_ + "-X POST '" + base_ + "/v2/globalParallelism/pin?parallelism=7'").body,
            "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/globalParallelism").body,
            R"({"parallelismMax":7,"isPinnedParallelism":true})");
  EXPECT_EQ(Curl(auth_ + "-X POST " + base_ + "/v2/globalParallelism/unpin").body, "OK");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/globalParallelism").body, R"({"parallelismMax":100})");
}

TEST_F(StoredRoutesTest, WorkflowRunsReadAndEnd) {
  auto trigger = [&](const std::string& run) {
    Reply t = Curl(auth_ + "-H 'Nelvora-Workflow-RunId: " + run + "' -d start '" + base_ +
                   "/v2/trigger/" + dest_ + "/wf'");
    ASSERT_EQ(t.status, 201) << t.body;
  };
  trigger("run-a");
  Reply steps = Curl(auth_ + base_ + "/v2/workflows/runs/run-a");
  ASSERT_EQ(steps.status, 200) << steps.body;
  json::array list = steps.Json().as_array();
  ASSERT_EQ(list.size(), 1u);
  const std::string step_message(list[0].at("messageId").as_string());
  EXPECT_EQ(list[0].at("body").as_string(), "c3RhcnQ=");  // Base64 of "start"

  Reply bad_at = Curl(auth_ + "-X DELETE -H 'Nelvora-Workflow-CreatedAt: x' " + base_ +
                      "/v2/workflows/runs/run-a");
  EXPECT_EQ(bad_at.status, 400);
  // Another creation time leaves the run alone.
  EXPECT_EQ(Curl(auth_ + "-X DELETE -H 'Nelvora-Workflow-CreatedAt: 1' " + base_ +
                 "/v2/workflows/runs/run-a")
                .status,
            200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/runs/run-a").status, 200);

  // A cancel removes the run and its waiting step message.
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/runs/run-a").status, 200);
  Reply gone = Curl(auth_ + base_ + "/v2/workflows/runs/run-a");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"workflow run-a not found"})");
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/messages/" + step_message).status, 404);

  // Ending with a result: the run is gone and RUN_SUCCESS is logged.
  trigger("run-b");
  EXPECT_EQ(
      Curl(auth_ + "-X DELETE -d done '" + base_ + "/v2/workflows/runs/run-b?cancel=false'").status,
      200);
  EXPECT_EQ(Curl(auth_ + base_ + "/v2/workflows/runs/run-b").status, 404);
  EXPECT_EQ(Curl(auth_ + "-X DELETE " + base_ + "/v2/workflows/runs/run-none").status, 200);

  // Listed runs are cancelled whatever the filter says.
  trigger("run-c");
  trigger("run-d");
  Reply bulk = Curl(auth_ + "-X DELETE -d '{\"workflowRunIds\":[\"run-c\",\"run-d\",\"run-x\"]," +
                    "\"workflowUrl\":[\"http://elsewhere\"]}' " + base_ + "/v2/workflows/runs");
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.body, R"({"cancelled":2})");
  Reply not_list =
      Curl(auth_ + "-X DELETE -d '{\"workflowRunIds\":\"run-c\"}' " + base_ + "/v2/workflows/runs");
  EXPECT_EQ(not_list.status, 400);
}

}  // namespace
}  // namespace zolvex::api::publicapi
