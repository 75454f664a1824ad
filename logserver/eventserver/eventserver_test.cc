// The log server end to end: a real embedded key-value server, users and events written into
// it as the service writes them, and the log server's HTTP API asked over HTTP.
#include "logserver/eventserver/eventserver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "logserver/db/elasticsearch/maintenance.h"
#include "logserver/testing/http_client.h"
#include "logserver/testing/seed.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/testing/fake_elasticsearch.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::eventserver {
namespace {

using std::chrono::milliseconds;
using testing::BasicAuth;
using testing::Http;
using testing::HttpReply;
using ::zolvex::util::context::Background;

constexpr char kUser[] = "log-admin";
constexpr char kPassword[] = "s3cret-per-start";

class LogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = redisutil::NewRedisClient(kv_.URL(), 0);
    ASSERT_TRUE(c.ok());
    redis_ = *c;
    ASSERT_TRUE(testing::SeedDatabase(*redis_, "db1", kv_.URL()).ok());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  void Must(std::vector<std::string> args) {
    auto cmd = redis_->Do(Background(), std::move(args));
    ASSERT_FALSE(cmd.Err().has_value()) << cmd.Err()->ToString();
  }

  void AddUser(const std::string& id) { ASSERT_TRUE(testing::SeedUser(*redis_, id, "db1").ok()); }

  // Appends events in the form the event logger writes them: XADD with the one field "event".
  void AddEvents(const std::string& user, int from, int to, size_t body_size = 8,
                 proto::EventState state = proto::CREATED) {
    auto p = redis_->Pipeline();
    for (int i = from; i < to; ++i) {
      proto::Event e;
      e.set_userid(user);
      char id[16];
      std::snprintf(id, sizeof id, "m%05d", i);
      e.set_messageid(id);
      e.set_state(state);
      e.set_url("https://example.com/x");
      e.set_body(std::string(body_size, 'a' + i % 26));
      p.Do({"XADD", "zolvex:" + user + ":events", "*", "event", *proto::Marshal(e)});
    }
    ASSERT_TRUE(p.Exec(Background()).ok());
  }

  void StartServer(bool admin = false, const std::string& es_address = "",
                   const std::string& data_dir = "") {
    Config cfg = testing::QuickConfig(kv_.URL(), kUser, kPassword);
    if (!data_dir.empty()) cfg.BaseDataDir = data_dir;
    cfg.ElasticSearch.address = es_address;
    cfg.MaxFullBatchSleepMs = 10;
    cfg.WithAdminEndpoints = admin;
    auto s = NewEventServer(cfg);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    server_ = std::move(*s);
  }

  std::string Url(const std::string& path) { return "http://" + server_->Address() + path; }

  HttpReply Get(const std::string& path) {
    return Http("GET", Url(path), {BasicAuth(kUser, kPassword)});
  }

  boost::json::object GetJson(const std::string& path) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return boost::json::parse(r.body).as_object();
  }

  // Waits until the newest listed event of `user` is `message_id`.
  bool WaitForNewest(const std::string& user, const std::string& message_id,
                     milliseconds within = milliseconds(20000)) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto j = GetJson("/v2/logs?userId=" + user + "&count=1");
      const auto& ev = j["events"];
      if (ev.is_array() && !ev.as_array().empty() &&
          ev.as_array()[0].as_object().at("messageId").as_string() == message_id) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Pages through the user's message events; the message ids in the order listed.
  std::vector<std::string> PageAll(const std::string& user, const std::string& extra = "",
                                   int* pages = nullptr) {
    std::vector<std::string> ids;
    std::string cursor;
    int n = 0;
    while (true) {
      auto j =
          GetJson("/v2/logs?userId=" + user + extra + (cursor.empty() ? "" : "&cursor=" + cursor));
      ++n;
      if (j["events"].is_array()) {
        for (const auto& e : j["events"].as_array()) {
          ids.push_back(std::string(e.as_object().at("messageId").as_string()));
        }
      }
      if (!j.contains("cursor")) break;
      cursor = std::string(j["cursor"].as_string());
      if (n > 10000) break;
    }
    if (pages) *pages = n;
    return ids;
  }

  ::zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> redis_;
  std::unique_ptr<EventServer> server_;
};

std::vector<std::string> Expected(int from, int to) {
  std::vector<std::string> out;
  for (int i = to - 1; i >= from; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%05d", i);
    out.push_back(id);
  }
  return out;
}

TEST_F(LogServerTest, PagesOverFiveThousandEventsNewestFirstExactlyOnce) {
  AddUser("u1");
  // Written before the log server runs: the first sync finds them.
  AddEvents("u1", 0, 5000);
  StartServer();
  ASSERT_TRUE(WaitForNewest("u1", "m04999"));
  int pages = 0;
  auto ids = PageAll("u1", "", &pages);
  EXPECT_EQ(ids, Expected(0, 5000));
  EXPECT_EQ(pages, 6);  // five full pages of 1000, then an empty one without cursor
  // A smaller page size walks the same events.
  EXPECT_EQ(PageAll("u1", "&count=333"), Expected(0, 5000));
}

// With an Elasticsearch address the events go to its store, and the admin routes act on its
// client: the listing of index cleanups is served, not refused as unconfigured.
TEST_F(LogServerTest, ElasticsearchAddressKeepsTheEventsThere) {
  ::zolvex::testing::FakeElasticsearch fake;
  AddUser("u1");
  AddEvents("u1", 0, 3);
  StartServer(/*admin=*/true, fake.Address());
  ASSERT_TRUE(WaitForNewest("u1", "m00002"));
  EXPECT_FALSE(fake.RequestsTo("", "_bulk").empty() && fake.RequestsTo("", "_doc").empty())
      << "the events were written to the Elasticsearch store";
  EXPECT_TRUE(db::elasticsearch::CurrentAdminTools().Cleanup != nullptr);
  server_->Shutdown();
  server_.reset();
  db::elasticsearch::InstallAdminTools({});
}

TEST_F(LogServerTest, PagesCutByTheByteBudgetLoseNothing) {
  AddUser("big");
  // 600 bodies of 24 KiB (32 KiB as Base64): a page ends near 10 MiB, after ~320 events, while
  // the store answered all 600 (a short page).
  AddEvents("big", 0, 600, 24 * 1024);
  StartServer();
  ASSERT_TRUE(WaitForNewest("big", "m00599"));
  auto first = GetJson("/v2/logs?userId=big");
  ASSERT_TRUE(first.contains("cursor"));
  size_t listed = first["events"].as_array().size();
  EXPECT_GT(listed, 300u);
  EXPECT_LT(listed, 600u);
  int pages = 0;
  EXPECT_EQ(PageAll("big", "", &pages), Expected(0, 600));
  EXPECT_EQ(pages, 2);
  // The same with a full store page that the budget cuts.
  EXPECT_EQ(PageAll("big", "&count=500"), Expected(0, 600));
}

TEST_F(LogServerTest, NewUserIsListedWithinASecondAndEventsWrittenWhileDownAfterStart) {
  AddUser("early");
  AddEvents("early", 0, 10);
  StartServer();
  ASSERT_TRUE(WaitForNewest("early", "m00009"));

  // A user that appears after the full sync (the next one is a minute away) is synced on the
  // first query about it.
  AddUser("newbie");
  AddEvents("newbie", 0, 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForNewest("newbie", "m00000", milliseconds(5000)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, milliseconds(1000));

  // Events written while the log server is down are listed once it runs again (its store
  // starts empty and the readers read the streams from their start).
  server_->Shutdown();
  server_.reset();
  AddEvents("early", 10, 25);
  StartServer();
  ASSERT_TRUE(WaitForNewest("early", "m00024"));
  EXPECT_EQ(PageAll("early"), Expected(0, 25));
}

// The profiling pages: a CPU profile over the asked seconds (one at a time; bad seconds
// refused), symbols of code addresses, the command line and the heap.
TEST_F(LogServerTest, ProfilingPagesAnswerForPprof) {
  StartServer(/*admin=*/true);
  for (std::string bad : {"0", "-1", "301", "1e9", "abc", ""}) {
    HttpReply r = Get("/debug/pprof/profile?seconds=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "seconds must be a whole number from 1 to 300") << bad;
  }
#ifdef ZV_HAVE_TCMALLOC
  // Sanitizer builds leave the CPU profiler's signal out of the test (and have no tcmalloc).
  auto first = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=2"); });
  std::this_thread::sleep_for(milliseconds(500));
  HttpReply second = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 409) << second.body;
  HttpReply profile = first.get();
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_GT(profile.body.size(), 8u) << "the profile's header at least";
  EXPECT_EQ(profile.Header("Content-Type"), "application/octet-stream");
  HttpReply heap = Get("/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  // tcmalloc's own sample: its profile, or its note that sampling is off in this process.
  EXPECT_TRUE(heap.body.starts_with("heap profile:") || heap.body.starts_with("%warn"))
      << heap.body.substr(0, 80);
#endif
  EXPECT_NE(Get("/debug/pprof/heap?debug=1").body.find("total: "), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&NewEventServer));
  HttpReply sym = Http("POST", Url("/debug/pprof/symbol"), {BasicAuth(kUser, kPassword)},
                       std::string(addr) + "+" + addr);
  EXPECT_EQ(sym.status, 200);
  EXPECT_NE(sym.body.find("NewEventServer"), std::string::npos) << sym.body;
  EXPECT_EQ(Http("POST", Url("/debug/pprof/symbol"), {BasicAuth(kUser, kPassword)}, "0xzz").status,
            400);
  EXPECT_EQ(Http("POST", Url("/debug/pprof/symbol"), {}, addr).status, 401);
  EXPECT_NE(Get("/debug/pprof/cmdline").body.find("test"), std::string::npos);
}

// The profile browser serves the regular files of the profile directory and nothing else: not
// a link in it to a file outside, not a name that climbs out of it.
TEST_F(LogServerTest, ProfileBrowserServesOnlyTheDirectorysOwnFiles) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("zv_browse_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / ".pprof");
  { std::ofstream(base / ".pprof" / "cpu.prof") << "profile"; }
  { std::ofstream(base / "secret") << "secret"; }
  std::filesystem::create_symlink(base / "secret", base / ".pprof" / "link");
  StartServer(/*admin=*/false, "", base.string());
  EXPECT_EQ(Get("/debug/browse/cpu.prof").body, "profile");
  for (std::string name : {"link", "%2e%2e", "missing"}) {
    EXPECT_EQ(Get("/debug/browse/" + name).status, 404) << name;
  }
  server_->Shutdown();
  server_.reset();
  std::filesystem::remove_all(base);
}

TEST_F(LogServerTest, RoutesRefuseRequestsWithoutBasicAuthentication) {
  StartServer(/*admin=*/true);
  for (std::string path : {"/v2/logs?userId=x", "/v2/events?userId=x", "/v2/logs/count?userId=x",
                           "/v2/workflows/events?userId=x", "/v2/workflows/logs?userId=x", "/debug",
                           "/debug/pprof", "/debug/pprof/heap", "/debug/browse", "/debug/memlimit",
                           "/admin/metrics", "/admin/system-config", "/"}) {
    HttpReply none = Http("GET", Url(path));
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.Header("WWW-Authenticate"), "basic realm=forbidden") << path;
    EXPECT_EQ(Http("GET", Url(path), {BasicAuth(kUser, "wrong")}).status, 401) << path;
    EXPECT_EQ(Http("GET", Url(path), {BasicAuth("admin", "pelto")}).status, 401) << path;
    EXPECT_NE(Get(path).status, 401) << path;
  }
  for (std::string path : {"/debug/memlimit/50", "/debug/fetchlimit/50", "/admin/switch-cleanup"}) {
    EXPECT_EQ(Http("POST", Url(path)).status, 401) << path;
  }
  // The scheme's letter case does not matter; only the first ":" separates user and password.
  std::string auth = BasicAuth(kUser, kPassword);
  auth.replace(auth.find("Basic"), 5, "BASIC");
  EXPECT_EQ(Http("GET", Url("/v2/logs?userId=x"), {auth}).status, 200);
  EXPECT_EQ(Http("GET", Url("/liveness")).status, 200);
  EXPECT_EQ(Http("GET", Url("/liveness")).body, "OK");
}

TEST_F(LogServerTest, StateChangingRoutesAnswerPostOnly) {
  StartServer(/*admin=*/true);
  std::string before = Get("/debug/memlimit").body;
  for (std::string path : {"/debug/memlimit/50", "/debug/fetchlimit/40", "/admin/switch-cleanup",
                           "/admin/update-semaphore-limit?limit=3", "/admin/force-gc",
                           "/admin/configure-zolvex-cleanup?duration=5m",
                           "/admin/update-worker-config?idleSleepMs=1s"}) {
    EXPECT_EQ(Get(path).status, 405) << path;
  }
  EXPECT_EQ(Get("/debug/memlimit").body, before);
  EXPECT_FALSE(server_->GetManager().zolvex_cleanup_enabled.load());
  EXPECT_EQ(server_->GetManager().GetLimiter().Permits(), 10);

  auto post = [&](const std::string& path) {
    return Http("POST", Url(path), {BasicAuth(kUser, kPassword)});
  };
  EXPECT_EQ(post("/admin/switch-cleanup").body, "OK");
  EXPECT_TRUE(server_->GetManager().zolvex_cleanup_enabled.load());
  EXPECT_EQ(post("/admin/update-semaphore-limit?limit=3").body, "OK");
  EXPECT_EQ(server_->GetManager().GetLimiter().Permits(), 3);
  HttpReply bad = post("/debug/memlimit/101");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "illegal memory limit percentage: 101");
  EXPECT_EQ(post("/debug/memlimit/abc").body, "illegal memory limit percentage: -1");
  HttpReply ok = post("/debug/fetchlimit/90");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"fetch_limit_percentage\": 90"), std::string::npos) << ok.body;
  EXPECT_EQ(post("/admin/configure-zolvex-cleanup?duration=59s").body,
            "{\"error\":\"duration must be at least 1 minute\"}");
  EXPECT_EQ(post("/admin/configure-zolvex-cleanup?duration=1d").body, "OK");
  EXPECT_EQ(server_->GetManager().zolvex_cleanup_frequency_ms.load(), 86400000);
  EXPECT_EQ(post("/admin/configure-index-cleanup-requests-per-second?requestsPerSecond=0").body,
            "{\"error\":\"requestsPerSecond must be -1 or a positive integer\"}");
  EXPECT_EQ(post("/admin/update-worker-config?idleSleepMs=250ms&bogus=1").body,
            "{\"error\":\"unknown query parameter: bogus\"}");
  EXPECT_EQ(post("/admin/update-worker-config?idleSleepMs=250ms").body, "OK");
  EXPECT_EQ(server_->GetManager().GetConfig().IdleSleepMs, 250);
  EXPECT_EQ(server_->GetManager().GetConfig().MaxFullBatchSleepMs, 10);
}

TEST_F(LogServerTest, DebugReportAndHeapReport) {
  StartServer(/*admin=*/true);
  HttpReply d = Get("/debug");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(d.body.starts_with("{\n  \"Timestamp\": \"")) << d.body;
  EXPECT_TRUE(d.body.ends_with("  }\n}\n")) << d.body;
  size_t total = d.body.find("    \"TotalAlloc\": \"");
  ASSERT_NE(total, std::string::npos);
  EXPECT_EQ(d.body.substr(d.body.find('\n', total) - 2, 7), "\",\n  },") << d.body;
  HttpReply h = Http("POST", Url("/admin/force-mem"), {BasicAuth(kUser, kPassword)});
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.starts_with("Before: \nHeapSys: ")) << h.body;
  EXPECT_NE(h.body.find("\nAfter (Elapsed "), std::string::npos) << h.body;
  HttpReply m = Get("/admin/metrics");
  EXPECT_NE(m.body.find("\"poolDBCount\": 1"), std::string::npos) << m.body;
}

TEST_F(LogServerTest, QueryErrorTexts) {
  StartServer();
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/v2/logs", 400,
       "{\"error\":\"failed to validate query parameters: Key: 'EventsRequest.UserId' "
       "Error:Field validation for 'UserId' failed on the 'required' tag\"}"},
      {"/v2/logs?userId=u&cursor=12-x", 404, "{\"error\":\"cursor '12-x' is not valid\"}"},
      {"/v2/logs?userId=u&groupBy=messageid", 400, "{\"error\":\"invalid groupBy parameter\"}"},
      {"/v2/workflows/events?userId=u&groupBy=x", 400, "{\"error\":\"invalid groupBy parameter\"}"},
      {"/v2/logs/count?userId=u&state=IN_PROGRESS", 400,
       "{\"error\":\"only  groupedBy messageId count is supported at the moment\"}"},
      {"/v2/logs/count?userId=u&groupBy=messageId&state=ACTIVE", 400,
       "{\"error\":\"only 'in_progress' is supported at the moment\"}"},
      {"/v2/workflows/logs/count?userId=u&groupBy=workflowRunId", 400,
       "{\"error\":\"only 'in_progress' is supported at the moment\"}"},
      {"/v2/workflows/logs?userId=u&workflowRuns=abc", 400,
       "{\"error\":\"failed to parse query parameters: workflowCreatedAt timestamp is missing, "
       "the format must be ID@TS\"}"},
      {"/v2/workflows/logs?userId=u&workflowRuns=a@b", 400,
       "{\"error\":\"failed to parse query parameters: invalid workflowCreatedAt timestamp: "
       "'0'\"}"},
      {"/v2/logs?userId=u&count=abc", 400,
       "{\"error\":\"failed to parse query parameters: schema: error converting value for "
       "\\\"count\\\"\"}"},
  };
  for (const auto& c : cases) {
    HttpReply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  std::string ids;
  for (int i = 0; i < 101; ++i) ids += "&messageIds=m" + std::to_string(i);
  HttpReply r = Get("/v2/logs?userId=u&groupBy=messageId" + ids);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"max 100 messages can be retrieved at a time\"}");
  EXPECT_EQ(Get("/v2/logs?userId=u" + ids).status, 200);
}

TEST_F(LogServerTest, GroupsMessagesCountsInProgressAndTrimsBodies) {
  AddUser("g");
  auto add = [&](const std::string& msg, proto::EventState s, const std::string& body,
                 const std::string& method = "") {
    proto::Event e;
    e.set_userid("g");
    e.set_messageid(msg);
    e.set_state(s);
    e.set_body(body);
    e.set_method(method);
    Must({"XADD", "zolvex:g:events", "*", "event", *proto::Marshal(e)});
    std::this_thread::sleep_for(milliseconds(3));  // distinct event times
  };
  add("a", proto::REQUESTED, "abcdef", "POST");
  add("a", proto::CREATED, "");
  add("b", proto::REQUESTED, "zz", "POST");
  add("b", proto::CREATED, "");
  add("a", proto::ACTIVE, "");
  add("a", proto::DELIVERED, "");
  StartServer();
  auto until = std::chrono::steady_clock::now() + milliseconds(10000);
  while (std::chrono::steady_clock::now() < until) {
    auto j = GetJson("/v2/logs?userId=g&count=1");
    if (j["events"].is_array() && !j["events"].as_array().empty() &&
        j["events"].as_array()[0].as_object().at("state") == "DELIVERED")
      break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto g = GetJson("/v2/logs?userId=g&groupBy=messageId&trimBody=3");
  ASSERT_TRUE(g["messages"].is_array());
  const auto& msgs = g["messages"].as_array();
  ASSERT_EQ(msgs.size(), 2u);
  // Newest request first; a message's events oldest first, REQUESTED left out, request fields
  // (the body) filled in from the REQUESTED event, trimmed and Base64-encoded.
  EXPECT_EQ(msgs[0].as_object().at("messageId"), "b");
  const auto& a = msgs[1].as_object().at("events").as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].as_object().at("state"), "CREATED");
  EXPECT_EQ(a[2].as_object().at("state"), "DELIVERED");
  EXPECT_EQ(a[0].as_object().at("body"), "YWJj");  // "abc"
  EXPECT_EQ(a[0].as_object().at("method"), "POST");
  EXPECT_FALSE(g.contains("cursor"));

  auto count = GetJson("/v2/logs/count?userId=g&groupBy=messageId&state=IN_PROGRESS");
  EXPECT_EQ(count["Count"], 1);  // "b": "a" was delivered
  auto list = GetJson("/v2/logs?userId=g&trimBody=0");
  ASSERT_EQ(list["events"].as_array().size(), 4u);  // REQUESTED events are not listed
  EXPECT_FALSE(list["events"].as_array()[0].as_object().contains("body"));
  // Admin views of the user routes come redacted for display.
  HttpReply red = Http("GET", Url("/v2/logs?userId=g"),
                       {BasicAuth(kUser, kPassword), "Nelvora-Force-Redact: false"});
  auto rj = boost::json::parse(red.body).as_object();
  EXPECT_EQ(rj["events"].as_array()[3].as_object().at("url"), "*");
}

}  // namespace
}  // namespace zolvex::logserver::eventserver
