// The Elasticsearch admin routes of the log server over HTTP: without a cluster they answer
// that Elasticsearch is not configured; with the tools installed (against the fake cluster)
// they start and list cleanups and run the count check and the raw query.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "logserver/db/elasticsearch/maintenance.h"
#include "logserver/db/elasticsearch/namespace.h"
#include "logserver/eventserver/eventserver.h"
#include "logserver/testing/http_client.h"
#include "logserver/testing/seed.h"
#include "service/testing/embedded_kv.h"
#include "service/testing/fake_elasticsearch.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::api {
namespace {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
namespace esdb = ::zolvex::logserver::db::elasticsearch;
using testing::BasicAuth;
using testing::Http;
using testing::HttpReply;

constexpr char kUser[] = "log-admin";
constexpr char kPassword[] = "pw-admin-es";

// Each test gets its own key-value store, fake cluster and running server. SetUp leaves the admin
// tools uninstalled, so a test sees the unconfigured replies until it calls InstallTools itself.
class AdminEsTest : public ::testing::Test {
 protected:
  // The server runs against the embedded store with the admin routes switched on. If it fails to
  // start, the ASSERT leaves server_ null and gtest still runs TearDown, which is why TearDown
  // tests the pointer.
  void SetUp() override {
    eventserver::Config cfg = testing::QuickConfig(kv_.URL(), kUser, kPassword);
    cfg.WithAdminEndpoints = true;
    auto s = eventserver::NewEventServer(cfg);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // The tools are installed through a free function, not on server_, so they would outlast the
    // fixture. Left in place, they would make the next test look configured and would keep a
    // cleanup whose settings point into this destroyed object.
    esdb::InstallAdminTools({});
    if (server_) server_->Shutdown();
  }
  // Connects the client to the fake cluster and initialises the namespace before building the
  // cleanup on top of both. The server is already running by then, and its routes pick up the
  // tools on the next request.
  void InstallTools() {
    client_ = *es::Client::New(es::Settings{fake_.Address(), "", "", "", ""});
    ASSERT_TRUE(esdb::InitNamespace({}, *client_, "").ok());
    redis_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto cleanup = std::make_shared<esdb::IndexCleanup>(
        client_, redis_, "", esdb::IndexCleanupSettings{&enabled_, &period_, &rate_},
        logging::Logger());
    esdb::InstallAdminTools({client_, cleanup});
  }
  // Sends the admin credentials with every request. The path carries its query string too, with
  // reserved characters already percent-encoded by the caller.
  HttpReply Call(const std::string& method, const std::string& path) {
    return Http(method, "http://" + server_->Address() + path, {BasicAuth(kUser, kPassword)});
  }

  ::zolvex::testing::EmbeddedKv kv_;
  ::zolvex::testing::FakeElasticsearch fake_;
  std::unique_ptr<eventserver::EventServer> server_;
  std::shared_ptr<es::Client> client_;
  std::shared_ptr<redis::Client> redis_;
  // The cleanup receives the addresses of these three atomics, so they must outlive its use.
  std::atomic<bool> enabled_{false};
  std::atomic<int64_t> period_{3600000};
  std::atomic<int64_t> rate_{0};
};

TEST_F(AdminEsTest, WithoutElasticsearch) {
  HttpReply r = Call("GET", "/admin/index-cleanup/tasks");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"elasticsearch not configured"})");
  // A rate alone selects no events, so this is refused with 400 even though no cluster exists: the
  // filter check runs before the lookup of the tools.
  r = Call("POST", "/admin/index-cleanup/events?requestsPerSecond=5");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"at least one event cleanup filter property is required"})");
  // With a filter present the request passes validation and reaches the missing tools, which this
  // route reports as 500, while the task list above answers 503.
  r = Call("POST", "/admin/index-cleanup/events?userId=a");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"elasticsearch not configured"})");
  // A window ending at INT64_MAX lies in the future on any clock, so the window check answers
  // before the client is needed. The next request ends at 2, long past, and so gets as far as the
  // missing client.
  r = Call("GET", "/admin/elasticsearch/count-check?dataStream=events_v2&windowStart=1&windowEnd=" +
                      std::to_string(INT64_MAX) + "&days=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid request: anchor window has not elapsed yet"})");
  r = Call("GET",
           "/admin/elasticsearch/count-check?dataStream=events_v2&windowStart=1&"
           "windowEnd=2&days=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Elasticsearch client not configured"})");
  EXPECT_EQ(Call("GET", "/admin/index-cleanup/events?userId=a").status, 405);
}

TEST_F(AdminEsTest, CleanupsAndToolsOnTheCluster) {
  InstallTools();
  fake_.PutDoc("events_in_progress", "m1", json::object{{"userId", "a"}});
  fake_.PutDoc("events_in_progress", "m2", json::object{{"userId", "c"}});
  // The filter decodes to "a, b". It matches m1 (user a) but not m2 (user c), so one document is
  // left. The fake has already deleted by the time the 202 arrives, so no polling is needed.
  HttpReply r = Call("POST", "/admin/index-cleanup/events?userId=a,%20b");
  ASSERT_EQ(r.status, 202) << r.body;
  std::string task(json::parse(r.body).at("taskId").as_string());
  EXPECT_EQ(fake_.Docs("events_in_progress").size(), 1u);
  // The rate in the request wins over the configured rate_ of 0, as the last delete-by-query the
  // fake recorded shows.
  r = Call("POST", "/admin/index-cleanup/workflows?workflowRunId=r1&requestsPerSecond=7");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(fake_.RequestsTo("POST", "_delete_by_query").back().params.at("requests_per_second"),
            "7");
  // The refused request starts no task, so the list below still counts two.
  EXPECT_EQ(Call("POST", "/admin/index-cleanup/workflows?bogus=1").body,
            R"({"error":"unknown query parameter: bogus"})");

  r = Call("GET", "/admin/index-cleanup/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json::parse(r.body).as_object();
  EXPECT_EQ(list.at("count").as_int64(), 2);
  const auto& first = list.at("tasks").as_array()[1].as_object();  // the oldest is last
  EXPECT_EQ(first.at("taskId").as_string(), task);
  EXPECT_EQ(first.at("target").as_string(), "events_in_progress");
  EXPECT_TRUE(first.contains("details")) << r.body;

  // Zero is not a valid new rate, while -1 is accepted; Elasticsearch reads -1 as no throttling.
  EXPECT_EQ(
      Call("POST", "/admin/index-cleanup/tasks/" + task + "/rethrottle?requestsPerSecond=0").status,
      400);
  EXPECT_EQ(Call("POST", "/admin/index-cleanup/tasks/" + task + "/rethrottle?requestsPerSecond=-1")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/admin/index-cleanup/tasks/" + task + "/cancel").status, 200);

  // The query route masks what it returns: the url becomes "*" and the body is replaced by its
  // size, 2048 / 1024 = 2.000KB.
  fake_.PutDoc("events_v2", "d1",
               json::object{{"url", "https://secret.test"}, {"body", std::string(2048, 'x')}});
  // The query parameter decodes to {"query":{"match_all":{}}}.
  r = Call("GET",
           "/admin/elasticsearch/query?dataStream=events_v2&size=5&query=%7B%22query%22%3A%7B%22"
           "match_all%22%3A%7B%7D%7D%7D");
  ASSERT_EQ(r.status, 200) << r.body;
  auto hits = json::parse(r.body).as_object();
  EXPECT_EQ(hits.at("total").as_int64(), 1);
  const auto& src = hits.at("hits").as_array()[0].at("_source");
  EXPECT_EQ(src.at("url").as_string(), "*");
  EXPECT_EQ(src.at("body").as_string(), "2.000KB");

  // One bucket comes back per requested day, so days=2 gives two, even with no documents in those
  // windows.
  r = Call("GET",
           "/admin/elasticsearch/count-check?dataStream=events_v2&windowStart=1000&"
           "windowEnd=2000&days=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("buckets").as_array().size(), 2u);
  r = Call("GET", "/admin/elasticsearch/count?dataStream=events_v2&query=%7B%7D");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("interval").as_string(), "");
}

TEST_F(AdminEsTest, MaintenanceRoutes) {
  // Must stay ahead of InstallTools: it shows that missing tools are reported before the absent
  // parameters are.
  EXPECT_EQ(Call("POST", "/admin/elasticsearch/reindex").status, 503);  // before any check
  InstallTools();
  EXPECT_EQ(Call("GET", "/admin/elasticsearch/reindex?sourceIndex=a&destIndex=b").status, 405);
  // A literal ":index" segment counts as a name that was not filled in.
  HttpReply r = Call("POST", "/admin/elasticsearch/refresh/:index");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"index Provide an index name"})");
  // Leaving out numberOfReplicas ends in the negative-replicas error, not in a default. The
  // leading space belongs to the exact text compared.
  r = Call("POST", "/admin/elasticsearch/refresh/settings/events_v2?refreshInterval=30s");
  EXPECT_EQ(r.body, R"({"error":" number of replicas cannot be negative"})");
  r = Call("POST",
           "/admin/elasticsearch/refresh/settings/events_in_progress?refreshInterval=30s&"
           "numberOfReplicas=1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "OK");
  // Zero is treated like an absent value here. This route spells the parameter requestPerSecond,
  // unlike the cleanup routes.
  EXPECT_EQ(Call("POST", "/admin/elasticsearch/throttle?taskId=t&requestPerSecond=0").body,
            R"({"error":"requestPerSecond is required"})");
  // Parameter names are case-sensitive, so sourceindex is unknown.
  EXPECT_EQ(Call("POST", "/admin/elasticsearch/reindex?sourceindex=a").body,
            R"({"error":"unknown query parameter: sourceindex"})");

  fake_.PutDoc("events_v2", "d1", json::object{{"@timestamp", "2020-01-01T00:00:00Z"}});
  r = Call("POST", "/admin/elasticsearch/reindex?sourceIndex=events_v2&destIndex=copy");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string task(json::parse(r.body).at("taskId").as_string());
  EXPECT_EQ(fake_.Docs("copy").size(), 1u);
  EXPECT_EQ(Call("GET", "/admin/elasticsearch/reindex/tasks/" + task).status, 200);
  EXPECT_EQ(Call("GET", "/admin/elasticsearch/reindex/tasks/:taskId").body,
            R"({"error":"taskId Provide an task ID"})");
  // Reindexing copies and does not move, so the source still holds its one document.
  r = Call("GET", "/admin/elasticsearch/totalCount/events_v2");
  EXPECT_EQ(r.body, R"({"index":"events_v2","count":1})");
  EXPECT_EQ(Call("POST", "/admin/elasticsearch/refresh/events_v2").body, "OK");
  EXPECT_EQ(Call("GET", "/admin/elasticsearch/datastream/:dataStream").body,
            R"({"error":"dataStream Provide a data stream name"})");
  EXPECT_EQ(Call("GET", "/admin/elasticsearch/mapping/events_in_progress").status, 200);
}

}  // namespace
}  // namespace zolvex::logserver::api
