// The log query routes over HTTP, against a log server that reads a real embedded key-value
// server into its in-memory event store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "logserver/eventserver/eventserver.h"
#include "logserver/testing/http_client.h"
#include "logserver/testing/seed.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::api {
namespace {

using std::chrono::milliseconds;
using testing::BasicAuth;
using testing::Http;
using testing::HttpReply;
using ::zolvex::util::context::Background;

// Start puts this pair into the server's configuration and Get sends it with each request, so both
// sides must use the same constants to pass the basic authentication.
constexpr char kUser[] = "log-user";
constexpr char kPassword[] = "pw-events";

// Fixture for one user "u" on an embedded key-value server. The first two tests write events to
// the streams, then call Start, then wait with WaitForListed until the server has read them.
// Asserting without that wait would race the stream readers.
class EventRoutesTest : public ::testing::Test {
 protected:
  // The database and the user are seeded before any server exists, so Start finds both in place.
  // The names "u" and "db1" tie the two seeds together, and "u" returns in the stream keys and
  // queries below.
  void SetUp() override {
    redis_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    ASSERT_TRUE(testing::SeedDatabase(*redis_, "db1", kv_.URL()).ok());
    ASSERT_TRUE(testing::SeedUser(*redis_, "u", "db1").ok());
  }
  // server_ stays null when a test ends before Start has built the server, hence the check.
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  void Start() {
    auto s = eventserver::NewEventServer(testing::QuickConfig(kv_.URL(), kUser, kPassword));
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    server_ = std::move(*s);
  }
  // Runs one command and fails the test at once with the server's error, rather than leaving a
  // lost write to show up later as a timeout in WaitForListed.
  void Must(std::vector<std::string> args) {
    auto cmd = redis_->Do(Background(), std::move(args));
    ASSERT_FALSE(cmd.Err().has_value()) << cmd.Err()->ToString();
  }
  void AddEvent(const std::string& msg, proto::EventState s) {
    proto::Event e;
    e.set_userid("u");
    e.set_messageid(msg);
    e.set_state(s);
    e.set_method("POST");
    // The "*" lets the stream assign increasing entry ids, so the order of AddEvent calls is the
    // order of the events. The "u" in the key must match both the seeded user and the userid set
    // above.
    Must({"XADD", "zolvex:u:events", "*", "event", *proto::Marshal(e)});
  }
  // A workflow event; `redact`: the run's redact fields (RUN_STARTED); `step`: a step event of
  // the run carrying a header and an output that must not be shown in clear.
  void AddWorkflowEvent(const std::string& run, proto::EventState s, bool redact, bool step) {
    proto::WorkflowEvent e;
    e.set_userid("u");
    e.set_workflowrunid(run);
    // A fixed creation time, because queries name a run as id@createdAt: "wfr_done@100" finds a
    // run written here.
    e.set_workflowcreatedat(100);
    e.set_workflowurl("https://app/wf");
    e.set_state(s);
    if (redact) {
      e.add_redactfields("body");
      e.add_redactfields("header");
    }
    // Both planted values, the header and the step output, end in "in-clear", so one search of a
    // reply for that text detects a leak of either.
    if (step) {
      e.set_messageid("msg_" + run);
      (*e.mutable_headers())["X-Tok"].add_values("tok-in-clear");
      auto* st = e.mutable_stepinfo();
      st->set_messageid("msg_" + run);
      st->set_steptype("Initial");
      st->set_out("trigger-body-in-clear");
    }
    Must({"XADD", "zolvex:u:workflow-events", "*", "event", *proto::Marshal(e)});
  }
  HttpReply Get(const std::string& path) {
    return Http("GET", "http://" + server_->Address() + path, {BasicAuth(kUser, kPassword)});
  }
  // Uses EXPECT since ASSERT macros need a function returning void. On a status other than 200 it
  // records the failure and returns an empty object, so body text that may not be JSON is not
  // parsed.
  boost::json::object GetJson(const std::string& path) {
    HttpReply r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    if (r.status != 200) return {};
    return boost::json::parse(r.body).as_object();
  }
  // Waits until the list at `path` holds `n` entries under `key`.
  void WaitForListed(const std::string& path, const char* key, size_t n) {
    // A steady clock keeps the ten-second deadline unaffected by changes of the system time.
    auto until = std::chrono::steady_clock::now() + milliseconds(10000);
    while (std::chrono::steady_clock::now() < until) {
      auto j = GetJson(path);
      // The size must equal n exactly, so n has to be the number of entries the route finally
      // lists. A list that has already grown past n would wait until the deadline.
      if (j.contains(key) && j[key].is_array() && j[key].as_array().size() == n) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
    FAIL() << path << " never listed " << n;
  }

  ::zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> redis_;
  // Declared last and so destroyed first, while the key-value server it reads from still exists.
  std::unique_ptr<eventserver::EventServer> server_;
};

TEST_F(EventRoutesTest, CountsOfNamedMessagesAndRunsCountOnlyThoseInProgress) {
  // "done" reaches DELIVERED while "open" stops at ACTIVE, so one of the two messages is still in
  // progress.
  for (auto s : {proto::REQUESTED, proto::ACTIVE, proto::DELIVERED}) AddEvent("done", s);
  for (auto s : {proto::REQUESTED, proto::ACTIVE}) AddEvent("open", s);
  AddWorkflowEvent("wfr_done", proto::RUN_STARTED, false, false);
  AddWorkflowEvent("wfr_done", proto::RUN_SUCCESS, false, false);
  AddWorkflowEvent("wfr_open", proto::RUN_STARTED, false, false);
  Start();
  // Five events were written, but the flat list leaves out REQUESTED: "done" gives ACTIVE and
  // DELIVERED, "open" gives ACTIVE, three in all. The three run events below are all listed.
  WaitForListed("/v2/logs?userId=u", "events", 3);
  WaitForListed("/v2/workflows/events?userId=u", "events", 3);
  // Each count is taken without names, with the finished id alone, and with finished and open
  // together. Naming "done", "open" and "unknown" gives 1: the finished message does not count and
  // an unknown id adds nothing.
  struct Case {
    std::string path;
    int64_t count;
  } cases[] = {
      {"/v2/logs/count?userId=u&groupBy=messageId&state=IN_PROGRESS", 1},
      {"/v2/logs/count?userId=u&groupBy=messageId&state=IN_PROGRESS&messageIds=done", 0},
      {"/v2/logs/count?userId=u&groupBy=messageId&state=IN_PROGRESS&messageIds=done"
       "&messageIds=open&messageIds=unknown",
       1},
      {"/v2/workflows/logs/count?userId=u&groupBy=workflowRunId&state=RUN_PROGRESS", 1},
      {"/v2/workflows/logs/count?userId=u&groupBy=workflowRunId&state=RUN_PROGRESS"
       "&workflowRuns=wfr_done@100",
       0},
      {"/v2/workflows/logs/count?userId=u&groupBy=workflowRunId&state=RUN_PROGRESS"
       "&workflowRuns=wfr_done@100&workflowRuns=wfr_open@100",
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(GetJson(c.path)["Count"], c.count) << c.path;
  // The grouped lists of named messages and runs show every one named, whatever its state.
  auto named = GetJson(
      "/v2/logs?userId=u&groupBy=messageId&state=IN_PROGRESS&messageIds=done&messageIds=open");
  EXPECT_EQ(named["messages"].as_array().size(), 2u);
  auto runs = GetJson(
      "/v2/workflows/logs?userId=u&state=RUN_PROGRESS&workflowRuns=wfr_done@100"
      "&workflowRuns=wfr_open@100");
  EXPECT_EQ(runs["runs"].as_array().size(), 2u);
}

TEST_F(EventRoutesTest, FlatWorkflowListsShowStepsRedactedByTheirRun) {
  // Only the run's start carries the redact fields; the step events that follow hold the clear
  // text. Redacting a step therefore depends on finding the start of its run.
  AddWorkflowEvent("wfr_r", proto::RUN_STARTED, true, false);
  AddWorkflowEvent("wfr_r", proto::REQUESTED, false, true);
  AddWorkflowEvent("wfr_r", proto::ACTIVE, false, true);
  AddWorkflowEvent("wfr_r", proto::DELIVERED, false, true);
  AddWorkflowEvent("wfr_plain", proto::RUN_STARTED, false, false);
  AddWorkflowEvent("wfr_plain", proto::RUN_SUCCESS, false, false);
  Start();
  // Three of the four "wfr_r" events, without REQUESTED, plus two of "wfr_plain" make five.
  WaitForListed("/v2/workflows/events?userId=u", "events", 5);
  // The last path lists one step event on a page that does not reach its run's start.
  std::string after_two(GetJson("/v2/workflows/events?userId=u&count=2").at("cursor").as_string());
  // Lists run newest first, so a page of two holds both "wfr_plain" events, written last. The
  // cursor after it with count=1 yields the DELIVERED step of "wfr_r", whose RUN_STARTED lies
  // further down.
  for (std::string path : {std::string("/v2/workflows/events?userId=u"),
                           std::string("/v2/workflows/messageLogs?userId=u"),
                           "/v2/workflows/events?userId=u&count=1&cursor=" + after_two}) {
    HttpReply r = Get(path);
    ASSERT_EQ(r.status, 200) << path;
    // Two checks are needed: a reply without the step would also lack the clear text, so the
    // "REDACTED:" marker proves that the step was listed and masked.
    EXPECT_EQ(r.body.find("in-clear"), std::string::npos) << path << ": " << r.body;
    EXPECT_NE(r.body.find("REDACTED:"), std::string::npos) << path << ": " << r.body;
  }
  // The grouped view of the run, as before.
  HttpReply g = Get("/v2/workflows/logs?userId=u");
  EXPECT_EQ(g.body.find("in-clear"), std::string::npos) << g.body;
}

TEST_F(EventRoutesTest, AsManyLongIdsAsTheGroupedListsTakeFitInARequest) {
  // No events are written, since only the status and the error text matter here.
  Start();
  // Ids of the length the service gives its messages and runs.
  std::string ids, runs;
  // Letters repeat after 26 rounds, so the 100 parameters hold 26 distinct ids. Each messageIds
  // parameter takes 108 characters and each workflowRuns one 112, which makes queries of about
  // 10,800 and 11,200 characters that the server must accept.
  for (int i = 0; i < 100; ++i) {
    ids += "&messageIds=msg_" + std::string(92, 'a' + i % 26);
    runs += "&workflowRuns=wfr_" + std::string(80, 'a' + i % 26) + "@1700000000000";
  }
  HttpReply r = Get("/v2/logs?userId=u&groupBy=messageId&state=IN_PROGRESS" + ids);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Get("/v2/logs/count?userId=u&groupBy=messageId&state=IN_PROGRESS" + ids);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Get("/v2/workflows/logs?userId=u&state=RUN_PROGRESS" + runs);
  EXPECT_EQ(r.status, 200) << r.body;
  // One more is refused with the grouped list's own error.
  r = Get("/v2/logs?userId=u&groupBy=messageId" + ids + "&messageIds=msg_one_more");
  EXPECT_EQ(r.status, 400);
  // Comparing the whole body shows that the refusal comes from the limit on ids and not from the
  // length of the request.
  EXPECT_EQ(r.body, "{\"error\":\"max 100 messages can be retrieved at a time\"}");
}

}  // namespace
}  // namespace zolvex::logserver::api
