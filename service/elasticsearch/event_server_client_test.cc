#include "service/elasticsearch/event_server_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/deliver/http_client.h"
#include "service/deliver/test_receiver.h"
#include "service/util/url/url.h"

namespace zolvex::elasticsearch {
namespace {

using deliver::testing::Answer;
using deliver::testing::ReceivedRequest;
using deliver::testing::RefusingPort;
using deliver::testing::TestReceiver;
using util::context::Background;

// The query of a received target as form values.
Query ParseTarget(const std::string& target, std::string* path) {
  Query q;
  size_t qm = target.find('?');
  *path = target.substr(0, qm);
  if (qm == std::string::npos) return q;
  std::string rest = target.substr(qm + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string kv = rest.substr(pos, amp - pos);
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    for (auto& c : v) {
      if (c == '+') c = ' ';
    }
    if (!k.empty()) q[k].push_back(*util::url::Unescape(v));
    pos = amp + 1;
  }
  return q;
}

TEST(EventServerClientTest, ListsAndCountsSendTheOperationsParameters) {
  TestReceiver rx([](const ReceivedRequest& r) {
    if (r.target.rfind("/v2/logs/count", 0) == 0) return Answer{200, {}, R"({"count":5})"};
    if (r.target.rfind("/v2/logs", 0) == 0) {
      return Answer{
          200, {}, R"({"cursor":"c2","messages":[{"messageId":"m1"},{"messageId":"m2"}]})"};
    }
    if (r.target.rfind("/v2/workflows/logs", 0) == 0) {
      return Answer{200, {}, R"({"cursor":"","runs":[{"workflowRunId":"wfr_1"}]})"};
    }
    return Answer{200, {}, R"({"cursor":"1700000000000-3","events":[]})"};
  });
  EventServerRestClient es("http://" + rx.HostPort(), "dXNlcjpwdw==");
  Query filter = {{"state", {"DELIVERED"}}, {"groupBy", {"x"}}, {"topicName", {"a b&c"}}};

  auto page = es.InProgressMessages(Background(), "u1", "", filter);
  ASSERT_TRUE(page.ok()) << page.error->Text();
  EXPECT_EQ(page.value.ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(page.value.cursor, "c2");
  auto count = es.InProgressMessageCount(Background(), "u1", filter);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value, 5);
  auto runs =
      es.InProgressWorkflowRuns(Background(), "u1", "cur", {{"workflowUrl", {"https://w"}}});
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs.value.ids, std::vector<std::string>{"wfr_1"});
  auto latest = es.LatestZolvexEventId(Background(), "u1");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest.value, "1700000000000-3");

  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), "Basic dXNlcjpwdw==");
  std::string path;
  Query q = ParseTarget(reqs[0].target, &path);
  EXPECT_EQ(path, "/v2/logs");
  EXPECT_EQ(q, (Query{{"userId", {"u1"}},
                      {"state", {"IN_PROGRESS"}},
                      {"groupBy", {"messageId"}},
                      {"trimBody", {"0"}},
                      {"cursor", {""}},
                      {"topicName", {"a b&c"}}}));
  q = ParseTarget(reqs[1].target, &path);
  EXPECT_EQ(path, "/v2/logs/count");
  EXPECT_EQ(q.count("cursor"), 0u);
  q = ParseTarget(reqs[2].target, &path);
  EXPECT_EQ(path, "/v2/workflows/logs");
  EXPECT_EQ(q, (Query{{"userId", {"u1"}},
                      {"state", {"RUN_PROGRESS"}},
                      {"groupBy", {"workflowRunId"}},
                      {"trimBody", {"0"}},
                      {"cursor", {"cur"}},
                      {"workflowUrlPrefix", {"https://w"}}}));
  q = ParseTarget(reqs[3].target, &path);
  EXPECT_EQ(path, "/v2/events");
  EXPECT_EQ(q, (Query{{"userId", {"u1"}}, {"count", {"1"}}, {"trimBody", {"0"}}}));
}

TEST(EventServerClientTest, WorkflowQueryKeepsTheExactUrlOnlyForLowerCaseTrue) {
  struct Case {
    std::vector<std::string> exact;
    const char* key;
  } cases[] = {
      {{"true"}, "workflowUrl"}, {{"TRUE"}, "workflowUrlPrefix"}, {{}, "workflowUrlPrefix"}};
  for (const auto& c : cases) {
    Query f = {{"workflowUrl", {"https://a", "https://b"}}};
    if (!c.exact.empty()) f["workflowUrlExactMatch"] = c.exact;
    Query q = EventServerRestClient::WorkflowInProgressQuery(f);
    EXPECT_EQ(q.count("workflowUrlExactMatch"), 0u);
    EXPECT_EQ(q[c.key], (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(q.size(), 4u);
  }
  EXPECT_EQ(EventServerRestClient::WorkflowInProgressQuery({{"workflowUrlExactMatch", {"true"}}})
                .count("workflowUrl"),
            0u);
}

TEST(EventServerClientTest, FailuresMapToTheApiErrors) {
  TestReceiver rx([](const ReceivedRequest& r) {
    if (r.target.rfind("/v2/logs/count", 0) == 0) return Answer{200, {}, "not json"};
    return Answer{500, {}, "boom"};
  });
  EventServerRestClient es("http://" + rx.HostPort(), "t");
  auto got = es.Get(Background(), "/v2/events", "u", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Status(), 500);
  EXPECT_EQ(got.error->Text(), "unexpected status code from events server: 500");
  EXPECT_EQ(rx.Requests().size(), 1u);  // an answer is never retried
  auto count = es.InProgressMessageCount(Background(), "u", {});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error->Text().rfind("failed to unmarshal response: ", 0), 0u);

  // A log server that refuses connections is retried, then unavailable.
  RefusingPort gone;
  const int port = gone.Port();
  EventServerOptions o;
  o.retry_for = std::chrono::milliseconds(300);
  o.retry_pause = std::chrono::milliseconds(50);
  EventServerRestClient down("http://127.0.0.1:" + std::to_string(port), "t", o);
  auto start = std::chrono::steady_clock::now();
  got = down.Get(Background(), "/v2/events", "u", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Status(), 503);
  EXPECT_EQ(got.error->Body(), "Event service is unavailable.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  auto [ctx, cancel] = util::context::WithCancel(Background());
  cancel();
  got = down.Get(ctx, "/v2/events", "u", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Text(), "cancelled while calling the events server: context canceled");
}

TEST(EventServerClientTest, RedirectForwardsTheRequestAndPassesTheAnswerOn) {
  TestReceiver rx([](const ReceivedRequest&) {
    return Answer{500, {{"X-Log", "yes"}}, R"({"error":"log server"})"};
  });
  EventServerRestClient es("http://" + rx.HostPort(), "tok");
  auto server = *api::server::New(api::server::Config{});
  std::optional<bool> redact_after;
  server->Get("/v2/events", [&](api::server::Ctx& c) -> base::Status {
    if (c.Header("X-Redact") == "1") c.SetLocal(kRedactLocal, true);
    Query q;
    for (const auto& [k, v] : c.QueryParams()) q[k].push_back(v);
    if (auto e = es.Redirect(c, "u9", q)) return e->AsError();
    redact_after = std::any_cast<bool>(*c.Local(kRedactLocal));
    return base::Ok();
  });
  std::thread serving([&] { (void)server->Start("test"); });

  deliver::HttpClient http;
  deliver::HttpRequest req{"GET",
                           "http://" + server->Addr() + "/v2/events?count=3&userId=evil",
                           {{"Authorization", {"Bearer user-token"}}, {"X-Redact", {"1"}}},
                           {}};
  auto r = http.Send(Background(), req);
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(r.response->Status(), 500);
  EXPECT_EQ(r.response->Header().at("X-Log"), std::vector<std::string>{"yes"});
  char buf[256];
  auto n = r.response->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), R"({"error":"log server"})");
  r.response.reset();

  req.header.erase("X-Redact");
  r = http.Send(Background(), req);
  ASSERT_TRUE(r.response);
  r.response.reset();
  (void)server->CloseWithin(std::chrono::milliseconds(500));
  serving.join();

  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string path;
  EXPECT_EQ(ParseTarget(reqs[0].target, &path), (Query{{"count", {"3"}}, {"userId", {"u9"}}}));
  EXPECT_EQ(path, "/v2/events");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic tok");
  EXPECT_EQ(reqs[0].Header("Nelvora-Force-Redact"), "true");
  EXPECT_FALSE(reqs[1].HasHeader("Nelvora-Force-Redact"));
  EXPECT_EQ(redact_after, false);
}

}  // namespace
}  // namespace zolvex::elasticsearch
