// The public log routes against a real log server over a real embedded key-value server.
#include "service/api/public/logs/logs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "logserver/eventserver/eventserver.h"
#include "logserver/testing/http_client.h"
#include "logserver/testing/seed.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/records.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/base64/base64.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::api::publicapi::logs {
namespace {

using logserver::testing::Http;
using logserver::testing::HttpReply;
using std::chrono::milliseconds;
using ::zolvex::util::context::Background;

// SetUp starts the log server with this name and password, and LogToken builds the clients'
// credential from the same pair. If the two differed, the log server would refuse the requests
// with 401, as the deliberately wrong client further down shows.
constexpr char kLogUser[] = "svc";
constexpr char kLogPassword[] = "random-per-start";

// The log server's Basic credential for the service user with `password`.
std::string LogToken(const std::string& password) {
  // The encoded text is name, colon, password ("svc:random-per-start" for the right password),
  // without a scheme word in front.
  return util::base64::Encode(std::string(kLogUser) + ":" + password);
}

// Fixture that runs the whole chain in one process: the key-value server, the log server reading
// from it, and the public API forwarding to the log server. Members are destroyed in reverse order
// of declaration, so the key-value server, declared first, outlives its users.
class PublicLogsTest : public ::testing::Test {
 protected:
  // Seeds the database record before the user that refers to it by "db1". The user_ object built
  // here must carry the same ids as the seeded user, because the handlers see only user_ while the
  // log server works from the stored records.
  void SetUp() override {
    redis_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    ASSERT_TRUE(logserver::testing::SeedDatabase(*redis_, "db1", kv_.URL()).ok());
    auto user = std::make_shared<proto::User>();
    user->set_id("u1");
    user->set_databaseid("db1");
    user_ = user;
    ASSERT_TRUE(logserver::testing::SeedUser(*redis_, "u1", "db1").ok());

    // The log server gets the same key-value URL as redis_, so events a test writes through redis_
    // are the ones it serves.
    auto ls = logserver::eventserver::NewEventServer(
        logserver::testing::QuickConfig(kv_.URL(), kLogUser, kLogPassword));
    ASSERT_TRUE(ls.ok()) << ls.error().ToString();
    log_server_ = std::move(*ls);
  }

  // Fills in whatever the test left unset in the options, registers the routes and starts serving.
  // A second call in one test needs TearDown and a reset of app_ first.
  void StartPublic(Options o, bool user_from_local = false) {
    auto s = server::New(
        server::Config{.Addr = "127.0.0.1:0",
                       .Logger = logging::Logger::Make(nullptr, logging::Level::kDisabled)});
    ASSERT_TRUE(s.ok());
    app_ = std::move(*s);
    auto user = user_;
    if (user_from_local) {
      // What the public API's authentication leaves for the handlers.
      app_->Use([user](server::Ctx& c) {
        // A request without the token still goes on, only with no local set, so the missing user
        // is reported by the route itself and not by this step.
        if (c.Header("Authorization") == "Bearer test") c.SetLocal(kUserLocal, user);
        return c.Next();
      });
    } else if (!o.user) {
      // Stands in for the public API's bearer authentication.
      o.user = [user](server::Ctx& c) -> base::Result<std::shared_ptr<const proto::User>> {
        // This error text reaches the client as the body of the reply, which QueryErrorTexts
        // compares.
        if (c.Header("Authorization") != "Bearer test")
          return base::Error("user not found in context");
        return user;
      };
    }
    // A test that brings its own client, such as the one for an unreachable log server, keeps it.
    if (!o.log_server) {
      o.log_server = std::make_shared<elasticsearch::EventServerRestClient>(
          "http://" + log_server_->Address(), LogToken(kLogPassword));
    }
    // The options are moved away here, so every default has to be filled in above. Start runs on
    // its own thread to leave the test body free to send requests.
    RegisterLogRoutes(*app_, std::move(o));
    serving_ = std::thread([this] { (void)app_->Start("public"); });
  }

  // The public server is closed first, because the join can finish only once Start has returned.
  // The null and joinable checks let a test call this by hand before the framework calls it again;
  // log_server_ stays set, so its Shutdown then runs twice.
  void TearDown() override {
    if (app_) (void)app_->CloseWithin(milliseconds(100));
    if (serving_.joinable()) serving_.join();
    if (log_server_) log_server_->Shutdown();
  }

  // A failed assertion here leaves only this helper; the calling test goes on with its next line.
  void Do(std::vector<std::string> args) {
    auto c = redis_->Do(Background(), std::move(args));
    ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
  }

  // Sends the token that stands for user u1. Tests of a missing user call Http directly, without
  // the header.
  HttpReply Get(const std::string& path) {
    return Http("GET", "http://" + app_->Addr() + path, {"Authorization: Bearer test"});
  }

  ::zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<const proto::User> user_;
  std::unique_ptr<logserver::eventserver::EventServer> log_server_;
  std::unique_ptr<server::Server> app_;
  // Has to be joined before it is destroyed or assigned again, since a std::thread that is still
  // joinable ends the program in both cases.
  std::thread serving_;
};

// Fixes the exact status and body of refused requests, so changing a single letter of an error
// text fails a row. The pairs show how the rules depend on each other: count=0 reports the range
// [1,1000] for a plain list but [1,10] once grouped by message id.
TEST_F(PublicLogsTest, QueryErrorTexts) {
  // Default options leave the search null. A histogram or values request that passes validation
  // therefore ends in a 500, which is how the last rows prove that their parameters were accepted:
  // topN=100 gets that far while topN=101 is a 400.
  StartPublic({});
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/v2/logs?state=IN_PROGRESS", 400, "{\"error\":\"invalid state paramter: IN_PROGRESS\"}"},
      {"/v2/logs?state=BOGUS&groupBy=messageId", 400,
       "{\"error\":\"invalid state paramter: BOGUS\"}"},
      {"/v2/logs?count=0", 400, "{\"error\":\"invalid count: 0 allowed count range: [1,1000]\"}"},
      {"/v2/logs?count=0&groupBy=messageId", 400,
       "{\"error\":\"invalid count: 0 allowed count range: [1,10]\"}"},
      {"/v2/logs?groupBy=messageId&messageId=m&count=2", 400,
       "{\"error\":\"count must be 1 when filtered by message id\"}"},
      {"/v2/logs?order=earliestFirst&state=CREATED", 400,
       "{\"error\":\"filter by state is not supported for earliest first order\"}"},
      {"/v2/logs?order=x", 400,
       "{\"error\":\"invalid order parameter: x, allowed values are 'latestFirst' and "
       "'earliestFirst'\"}"},
      {"/v2/logs?cursor=abc", 400, "{\"error\":\"invalid cursor: abc\"}"},
      {"/v2/logs?bogus=1", 400, "{\"error\":\"unknown query parameter: bogus\"}"},
      {"/v2/workflows/logs?state=X", 400, "{\"error\":\"invalid state parameter: X\"}"},
      {"/v2/workflows/events?groupBy=messageId", 400,
       "{\"error\":\"invalid group by parameter: messageId, only allowed value is "
       "'workflowRunId'\"}"},
      {"/v2/logs/histogram?topN=101", 400, "{\"error\":\"topN must not exceed 100\"}"},
      {"/v2/logs/histogram?topN=-1", 400, "{\"error\":\"topN must be a non-negative integer\"}"},
      {"/v2/logs/histogram?fromDate=10&toDate=5", 400,
       "{\"error\":\"toDate must be greater than fromDate\"}"},
      {"/v2/logs/histogram?state=IN_PROGRESS,ERROR", 400,
       "{\"error\":\"state 'IN_PROGRESS' cannot be combined with other states\"}"},
      {"/v2/logs/histogram?state=RETRY", 400,
       "{\"error\":\"state 'RETRY' does not support histogram\"}"},
      {"/v2/logs/histogram?metric=avg&metricField=duration&state=FAILED", 400,
       "{\"error\":\"metric 'avg' on field 'duration' is only available for states: ERROR, "
       "DELIVERED\"}"},
      {"/v2/workflows/logs/histogram?state=RUN_PROGRESS&groupBy=state", 400,
       "{\"error\":\"groupBy 'state' is not supported when state is RUN_PROGRESS\"}"},
      {"/v2/logs/values", 400,
       "{\"error\":\"Key: 'EventTopMatchRequest.Field' Error:Field validation for 'Field' failed "
       "on the 'required' tag\"}"},
      {"/v2/dlq/values?field=source", 400, "{\"error\":\"unsupported field: source\"}"},
      {"/v2/dlq/histogram?responseStatus=abc", 400,
       "{\"error\":\"schema: error converting value for \\\"responseStatus\\\"\"}"},
      // Valid requests without the Elasticsearch store.
      {"/v2/logs/histogram?topN=100&zolvex_token=t&nelvora-x=1", 500,
       "{\"error\":\"Log Service is not available\"}"},
      {"/v2/workflows/logs/values?field=url", 500, "{\"error\":\"Log Service is not available\"}"},
      {"/v2/dlq/histogram?groupBy=source&source=workflow", 500,
       "{\"error\":\"Histogram Service is not available\"}"},
      {"/v2/workflows/dlq/values?field=url", 500,
       "{\"error\":\"Histogram Service is not available\"}"},
  };
  // The checks are EXPECTs that print the path, so one run reports each failing row by its
  // request.
  for (const auto& c : cases) {
    HttpReply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Only the start of the list of allowed fields is compared, so fields added at its end do not
  // break the test.
  HttpReply g = Get("/v2/dlq/histogram?groupBy=path");
  EXPECT_EQ(g.status, 400);
  EXPECT_NE(g.body.find("groupBy field 'path' is not supported; allowed fields: , url, topicName"),
            std::string::npos)
      << g.body;
  // No URL that can be a destination: an empty page without asking the log server.
  EXPECT_EQ(Get("/v2/logs?url=ftp://x").body, "{\"events\":[]}");
  // The grouped form of the same request answers with "messages" where the plain one has "events".
  EXPECT_EQ(Get("/v2/logs?url=ftp://x&groupBy=messageId").body, "{\"messages\":[]}");
  // Without the token the user callback fails, even though the request itself is valid.
  EXPECT_EQ(Http("GET", "http://" + app_->Addr() + "/v2/logs").body,
            "{\"error\":\"user not found in context\"}");
}

// Writes one message's life as events into the user's stream and reads it back through the public
// route, the log server and its store. Four events go in and three are expected back: REQUESTED is
// not among the listed states.
TEST_F(PublicLogsTest, ListsAMessagesEventsThroughTheLogServer) {
  StartPublic({});
  for (auto s : {proto::REQUESTED, proto::CREATED, proto::ACTIVE, proto::DELIVERED}) {
    proto::Event e;
    e.set_userid("u1");
    e.set_messageid("msg_1");
    e.set_state(s);
    e.set_url("https://example.com/hook");
    e.set_method("POST");
    Do({"XADD", "zolvex:u1:events", "*", "event", *proto::Marshal(e)});
    // The "*" id is made from the server's clock in milliseconds, so the pause gives each event a
    // time of its own instead of leaving the order to the sequence part of the id.
    std::this_thread::sleep_for(milliseconds(3));
  }
  std::vector<std::string> states;
  // The events may not be visible to the log server at once, so the list is asked for again until
  // it is complete or five seconds have passed. On a timeout the comparison after the loop fails
  // and prints the last states seen.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    HttpReply r = Get("/v2/logs?messageId=msg_1&groupBy=messageId");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = boost::json::parse(r.body).as_object();
    // Cleared on each round, so the count of three below describes one reply and not a sum over
    // several.
    states.clear();
    // Indexing the object with a missing key inserts a null, so the is_array check also covers a
    // reply without "messages".
    if (j["messages"].is_array() && !j["messages"].as_array().empty()) {
      for (const auto& e : j["messages"].as_array()[0].as_object().at("events").as_array()) {
        states.emplace_back(e.as_object().at("state").as_string());
      }
    }
    if (states.size() == 3) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"CREATED", "ACTIVE", "DELIVERED"}));

  // The service's own questions to the log server.
  elasticsearch::EventServerRestClient client("http://" + log_server_->Address(),
                                              LogToken(kLogPassword));
  // The latest event id has to equal the id of the newest stream entry. XREVRANGE from "+" with
  // COUNT 1 returns that entry, and its first element is the id.
  auto latest = client.LatestZolvexEventId(Background(), "u1");
  ASSERT_TRUE(latest.ok()) << latest.error->Text();
  auto tail = redis_->Do(Background(), {"XREVRANGE", "zolvex:u1:events", "+", "-", "COUNT", "1"});
  EXPECT_EQ(latest.value, tail.Value().elements[0].elements[0].str);
  EXPECT_EQ(client.InProgressMessageCount(Background(), "u1", {}).value, 0);  // delivered
  EXPECT_EQ(client.InProgressWorkflowRunCount(Background(), "u1", {}).value, 0);
  // With a wrong password the call has to fail with the status in its text, and not pass for a
  // count of zero.
  elasticsearch::EventServerRestClient wrong("http://" + log_server_->Address(), LogToken("nope"));
  auto refused = wrong.InProgressMessageCount(Background(), "u1", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->Text(), "unexpected status code from events server: 401");
}

// Makes `n` messages of `queue` pending: delivered to the queue's consumer, not acknowledged.
// Their ids are long, as the service's message ids are.
std::vector<std::string> AddPending(redis::Client& r, const std::string& queue, int n) {
  // FetchPendingMessageIds finds this record by queue name and then builds the stream key from the
  // name stored inside it, so the name must be set here as well as in the hash field.
  proto::Queue q;
  q.set_name(queue);
  q.set_parallelism(10);
  EXPECT_FALSE(r.Do(Background(), {"HSET", ns::QueuesKey("u1"), queue, *proto::Marshal(q)}).Err());
  std::string key = ns::OrderedQueueKey("u1", queue);
  // "$" starts the group at the end of the stream, which MKSTREAM creates empty. The group must
  // exist before the entries are added, or they would lie before its start and the read below
  // would not deliver them.
  EXPECT_FALSE(r.Do(Background(), {"XGROUP", "CREATE", key, "group", "$", "MKSTREAM"}).Err());
  std::vector<std::string> ids;
  auto p = r.Pipeline();
  for (int i = 0; i < n; ++i) {
    char suffix[16];
    // Zero-padded to five digits, so i = 7 gives "00007". An id of queue "pq0" is then 4 + 3 + 80
    // + 5 = 92 characters long.
    std::snprintf(suffix, sizeof suffix, "%05d", i);
    ids.push_back("msg_" + queue + std::string(80, 'x') + suffix);
    proto::Task t;
    t.set_messageid(ids.back());
    t.set_userid("u1");
    p.Do({"XADD", key, "*", "message", *proto::Marshal(t)});
  }
  EXPECT_TRUE(p.Exec(Background()).ok());
  // Reading with ">" hands the new entries to "consumer", and with no acknowledgement they stay in
  // its pending list. Group and consumer names must match those FetchPendingMessageIds reads with.
  auto read = r.Do(Background(), {"XREADGROUP", "GROUP", "group", "consumer", "COUNT",
                                  std::to_string(n), "STREAMS", key, ">"});
  EXPECT_FALSE(read.Err()) << read.Err()->ToString();
  return ids;
}

TEST_F(PublicLogsTest, InProgressMessagesOfQueuesUpToTheLogServersLimit) {
  Options o;
  auto redis = redis_;
  o.pending_message_ids = [redis](const Context& ctx, const proto::User& u,
                                  const std::string& queue) {
    // The embedded server plays both the user store and the queue database here, so the same
    // client is passed twice.
    return FetchPendingMessageIds(ctx, *redis, *redis, u.id(), queue);
  };
  StartPublic(std::move(o));
  // Four queues with ten messages each being delivered.
  std::vector<std::string> all;
  // 4 queues of 10 messages give 40 ids, below the log server's limit of 100.
  for (int q = 0; q < 4; ++q) {
    for (const auto& id : AddPending(*redis_, "pq" + std::to_string(q), 10)) all.push_back(id);
  }
  auto p = redis_->Pipeline();
  for (const auto& id : all) {
    // The pending list alone is not enough for a listing with events, so each message also gets
    // two of them. Neither is a final state, which leaves the message in progress.
    for (auto s : {proto::REQUESTED, proto::ACTIVE}) {
      proto::Event e;
      e.set_userid("u1");
      e.set_messageid(id);
      e.set_state(s);
      e.set_method("POST");
      p.Do({"XADD", "zolvex:u1:events", "*", "event", *proto::Marshal(e)});
    }
  }
  ASSERT_TRUE(p.Exec(Background()).ok());
  // No count is sent, and all 40 messages are expected back although an explicit count is limited
  // to 10 for grouped lists.
  const std::string path = "/v2/logs?groupBy=messageId&state=IN_PROGRESS&queueName=pq0,pq1,pq2,pq3";
  size_t listed = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    HttpReply r = Get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    listed = boost::json::parse(r.body).as_object().at("messages").as_array().size();
    if (listed == all.size()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(listed, all.size());

  // Far more pending messages than the log server takes at a time: its own clear error.
  std::string big;
  // 7 queues of 999 give 6993 ids. Each queue stays under the 2000 entries FetchPendingMessageIds
  // asks for, so none is cut short, and the total far exceeds 100.
  for (int q = 0; q < 7; ++q) {
    AddPending(*redis_, "big" + std::to_string(q), 999);  // as many as one consumer holds
    big += (q ? "," : "") + std::string("big") + std::to_string(q);
  }
  HttpReply r = Get("/v2/logs?groupBy=messageId&state=IN_PROGRESS&queueName=" + big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"max 100 messages can be retrieved at a time\"}");
}

TEST_F(PublicLogsTest, PermitsAndAnUnreachableLogServer) {
  Options o;
  // A semaphore without permits makes the request wait the full permit_wait, cut here from the
  // default ten seconds to 100 ms, before the 429.
  auto none = std::make_shared<::zolvex::util::sync::Semaphore>(0);
  o.permits = [none](const std::string&) { return none; };
  o.permit_wait = milliseconds(100);
  StartPublic(std::move(o));
  HttpReply r = Get("/v2/logs");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            "{\"error\":\"your previous requests are still being processed. try again in a few "
            "seconds\"}");
  // The first server's thread has to be joined before StartPublic assigns a new one to serving_.
  TearDown();
  app_.reset();
  Options down;
  elasticsearch::EventServerOptions brief;
  brief.retry_for = milliseconds(1500);
  // No log server is expected behind this loopback port, so the forwarded list has to end in the
  // 503 once the client gives up.
  down.log_server = std::make_shared<elasticsearch::EventServerRestClient>(
      "http://127.0.0.1:1", LogToken(kLogPassword), brief);
  StartPublic(std::move(down));
  HttpReply d = Get("/v2/workflows/logs");
  EXPECT_EQ(d.status, 503);
  EXPECT_EQ(d.body, "{\"error\":\"Event service is unavailable.\"}");
}

// Records what the routes ask of the log store's search.
class FakeSearch : public LogSearch {
 public:
  // Returns a fixed JSON text that the test expects to find unchanged as the reply's body.
  base::Result<std::string> Histogram(const Context&, const HistogramOptions& o) override {
    last = o;
    return std::string("{\"total\":0,\"interval\":1}");
  }
  base::Result<std::vector<Match>> TopMatches(const Context&, const std::vector<std::string>& idx,
                                              int64_t size, const std::string& field,
                                              const boost::json::object& query) override {
    top_indexes = idx;
    top_size = size;
    top_field = field;
    top_query = query;
    return std::vector<Match>{{"https://a", 3}};
  }
  // Each index getter returns a different name, so the name that arrives in a query tells which
  // getter the route used.
  std::vector<std::string> EventSearchIndexes() const override { return {"events_v2"}; }
  std::vector<std::string> WorkflowSearchIndexes() const override { return {"wf_v2"}; }
  std::string EventInProgressIndex() const override { return "events_in_progress"; }
  std::string WorkflowInProgressIndex() const override { return "wf_in_progress"; }
  std::vector<std::string> DlqDataStreams(const proto::User&) const override { return {"dlq"}; }
  bool HasElasticSearchDlq() const override { return true; }

  // Holds the latest call only. The tests read these fields after the reply has arrived and send
  // one request at a time, which is why there is no lock.
  HistogramOptions last;
  std::vector<std::string> top_indexes;
  int64_t top_size = 0;
  std::string top_field;
  boost::json::object top_query;
};

TEST_F(PublicLogsTest, AsksTheSearchWithTheRightIndexesAndFilters) {
  auto search = std::make_shared<FakeSearch>();
  Options o;
  o.search = search;
  // A fixed clock makes the default dates predictable: 15 days are 1296000000 ms, so the range
  // starts at 1700000000000 - 1296000000 = 1698704000000.
  o.now_ms = [] { return int64_t{1700000000000}; };
  StartPublic(std::move(o));
  // One request covers several choices: IN_PROGRESS selects the in-progress index, grouping by
  // path counts entries without one under "/", and a URL with "*" becomes a wildcard clause while
  // the plain one becomes a term. Either URL may match.
  HttpReply h = Get("/v2/logs/histogram?state=IN_PROGRESS&groupBy=path&url=https://a/*,https://b");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"total\":0,\"interval\":1}");
  EXPECT_EQ(search->last.indexes, std::vector<std::string>{"events_in_progress"});
  EXPECT_EQ(search->last.missing, boost::json::value("/"));
  EXPECT_EQ(search->last.from, 1700000000000 - 15LL * 24 * 3600 * 1000);
  EXPECT_EQ(boost::json::serialize(search->last.query),
            "{\"bool\":{\"filter\":[{\"term\":{\"userId\":\"u1\"}},{\"bool\":{\"should\":[{"
            "\"wildcard\":{\"url\":\"https://a/*\"}},{\"term\":{\"url\":\"https://b\"}}],"
            "\"minimum_should_match\":1}},{\"range\":{\"@timestamp\":{\"gte\":1698704000000}}},"
            "{\"range\":{\"@timestamp\":{\"lte\":1700000000000}}}]}}");
  // Without a state the ordinary search index is used, and the placeholder for a missing response
  // status is the number -1, not a string.
  HttpReply s = Get("/v2/logs/histogram?groupBy=responseStatus");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(search->last.indexes, std::vector<std::string>{"events_v2"});
  EXPECT_EQ(search->last.missing, boost::json::value(-1));

  // No size is given, so 100 is expected. The word "abc" is wrapped as "*abc*", and
  // source=workflow arrives in the query as the term "zolvex".
  HttpReply t = Get("/v2/dlq/values?field=url&wildcard=abc&source=workflow");
  EXPECT_EQ(t.body, "{\"matches\":[{\"key\":\"https://a\",\"count\":3}]}");
  EXPECT_EQ(search->top_size, 100);
  EXPECT_EQ(search->top_indexes, std::vector<std::string>{"dlq"});
  std::string q = boost::json::serialize(search->top_query);
  EXPECT_NE(q.find("{\"wildcard\":{\"url\":\"*abc*\"}},{\"term\":{\"source\":\"zolvex\"}}"),
            std::string::npos)
      << q;
  EXPECT_NE(q.find("\"must_not\":[{\"term\":{\"isWorkflowFailureCb\":true}}]"), std::string::npos);
}

TEST_F(PublicLogsTest, TakesTheUserFromTheRequestLocal) {
  StartPublic({}, /*user_from_local=*/true);
  // Reaching the error about the absent search shows that the user was found in the local, as that
  // check would otherwise have answered first.
  EXPECT_EQ(Get("/v2/logs/histogram").body, "{\"error\":\"Log Service is not available\"}");
  EXPECT_EQ(Http("GET", "http://" + app_->Addr() + "/v2/logs/histogram").body,
            "{\"error\":\"user not found in context\"}");
  EXPECT_EQ(Get("/v2/logs?count=5").status, 200);
}

}  // namespace
}  // namespace zolvex::api::publicapi::logs
