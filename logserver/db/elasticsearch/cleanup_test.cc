#include "logserver/db/elasticsearch/cleanup.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "logserver/db/elasticsearch/namespace.h"
#include "service/logging/capture_sink.h"
#include "service/testing/embedded_kv.h"
#include "service/testing/fake_elasticsearch.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::db::elasticsearch {
namespace {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using testing::FakeElasticsearch;
using ::zolvex::util::context::Background;

std::string Text(const json::object& o) { return json::serialize(o); }

TEST(CleanupFilterTest, ValidateRefusesAndNormalises) {
  EventIndexCleanupFilter only_rate;
  only_rate.RequestsPerSecond = 10;
  EXPECT_EQ(only_rate.Validate().error().Message(),
            "at least one event cleanup filter property is required");
  WorkflowIndexCleanupFilter wf_only_rate;
  wf_only_rate.RequestsPerSecond = -1;
  EXPECT_EQ(wf_only_rate.Validate().error().Message(),
            "at least one workflow cleanup filter property is required");
  WorkflowIndexCleanupFilter wf_created;
  wf_created.WorkflowCreatedAt = 5;
  EXPECT_TRUE(wf_created.Validate().ok());

  for (int64_t bad : {0, -2}) {
    EventIndexCleanupFilter f;
    f.UserId = {"u"};
    f.RequestsPerSecond = bad;
    EXPECT_EQ(f.Validate().error().Message(), "requestsPerSecond must be -1 or a positive integer");
  }
  EventIndexCleanupFilter same;
  same.FromDate = 100;
  same.ToDate = 100;
  EXPECT_TRUE(same.Validate().ok());
  EventIndexCleanupFilter reversed;
  reversed.FromDate = 100;
  reversed.ToDate = 99;
  EXPECT_EQ(reversed.Validate().error().Message(), "toDate must be greater than fromDate");

  EventIndexCleanupFilter split;
  split.UserId = {"a, b"};
  split.Host = {"h1,h2", "h3"};  // more than one value: kept as it is
  ASSERT_TRUE(split.Validate().ok());
  EXPECT_EQ(split.UserId, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split.Host, (std::vector<std::string>{"h1,h2", "h3"}));
}

TEST(CleanupFilterTest, QueryClausesInOrder) {
  EventIndexCleanupFilter f;
  f.Url = {"https://a.test/*", "https://b.test/x"};
  f.UserId = {"u1"};
  f.ToDate = 20;
  f.FromDate = 10;
  EXPECT_EQ(Text(f.Query()),
            R"({"query":{"bool":{"filter":[{"terms":{"userId":["u1"]}},)"
            R"({"bool":{"should":[{"wildcard":{"url":"https://a.test/*"}},)"
            R"({"term":{"url":"https://b.test/x"}}],"minimum_should_match":1}},)"
            R"({"range":{"@timestamp":{"gte":10}}},{"range":{"@timestamp":{"lte":20}}}]}}})");
  WorkflowIndexCleanupFilter w;
  w.Label = {"l"};
  w.WorkflowCreatedAt = 7;
  w.WorkflowRunId = {"r"};
  EXPECT_EQ(Text(w.Query()),
            R"({"query":{"bool":{"filter":[{"terms":{"workflowRunId":["r"]}},)"
            R"({"term":{"workflowCreatedAt":7}},)"
            R"({"bool":{"should":[{"term":{"label":"l"}}],"minimum_should_match":1}}]}}})");
  EXPECT_EQ(Text(EventIndexCleanupFilter{}.Query()), R"({"query":{"bool":{"filter":[]}}})");
  // Values go through the encoder: quotes, braces and "*" stay values.
  EventIndexCleanupFilter odd;
  odd.UserId = {R"(a"},{"x)"};
  odd.Label = {"l*\\"};
  EXPECT_EQ(Text(odd.Query()),
            R"({"query":{"bool":{"filter":[{"terms":{"userId":["a\"},{\"x"]}},)"
            R"({"bool":{"should":[{"wildcard":{"label":"l*\\"}}],"minimum_should_match":1}}]}}})");
}

TEST(CleanupFilterTest, FromJson) {
  auto f = EventIndexCleanupFilter::FromJson(
      json::parse(R"({"userId":["a"],"toDate":5,"requestsPerSecond":-1,"other":1})"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->UserId, std::vector<std::string>{"a"});
  EXPECT_EQ(f->ToDate, 5);
  EXPECT_EQ(f->RequestsPerSecond, -1);
  EXPECT_FALSE(EventIndexCleanupFilter::FromJson(json::parse(R"({"userId":"a"})")).ok());
  EXPECT_FALSE(WorkflowIndexCleanupFilter::FromJson(json::parse(R"({"fromDate":"x"})")).ok());
  EXPECT_FALSE(WorkflowIndexCleanupFilter::FromJson(json::parse("[]")).ok());
}

class IndexCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *es::Client::New(es::Settings{fake_.Address(), "", "", "", ""});
    redis_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    ASSERT_TRUE(InitNamespace({}, *client_, "p_").ok());
    fake_.ClearRequests();
    sink_ = std::make_shared<logging::CaptureSink>();
    cleanup_ = std::make_unique<IndexCleanup>(client_, redis_, "p_",
                                              IndexCleanupSettings{&enabled_, &period_, &rate_},
                                              logging::CaptureLogger(sink_));
  }
  std::vector<FakeElasticsearch::Recorded> Deletes() {
    return fake_.RequestsTo("POST", "_delete_by_query");
  }
  bool WaitForLog(const std::string& text, int count = 1) {
    for (int i = 0; i < 500 && sink_->Count(text) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sink_->Count(text) >= count;
  }

  FakeElasticsearch fake_;
  testing::EmbeddedKv kv_;
  std::shared_ptr<es::Client> client_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<logging::CaptureSink> sink_;
  std::atomic<bool> enabled_{false};
  std::atomic<int64_t> period_{3600000};
  std::atomic<int64_t> rate_{0};
  std::unique_ptr<IndexCleanup> cleanup_;
};

TEST_F(IndexCleanupTest, DeletesForTheFilterWithTheRightRate) {
  fake_.PutDoc("p_events_in_progress", "1", json::object{{"userId", "a"}});
  fake_.PutDoc("p_events_in_progress", "2", json::object{{"userId", "b"}});
  fake_.PutDoc("p_events_in_progress", "3", json::object{{"userId", "c"}});
  EventIndexCleanupFilter f;
  f.UserId = {"a, b"};
  auto task = cleanup_->EventIndexCleanup(Background(), f);
  ASSERT_TRUE(task.ok()) << task.error().Message();
  EXPECT_EQ(fake_.Docs("p_events_in_progress").size(), 1u);
  EXPECT_TRUE(fake_.Docs("p_events_in_progress").contains("3"));
  auto d = Deletes();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path, "/p_events_in_progress/_delete_by_query");
  EXPECT_EQ(d[0].params.at("conflicts"), "proceed");
  EXPECT_EQ(d[0].params.at("wait_for_completion"), "false");
  EXPECT_EQ(d[0].params.at("refresh"), "false");
  EXPECT_FALSE(d[0].params.contains("requests_per_second"));  // setting 0, none in the filter

  rate_ = 50;
  fake_.ClearRequests();
  WorkflowIndexCleanupFilter w;
  w.WorkflowRunId = {"r"};
  ASSERT_TRUE(cleanup_->WorkflowIndexCleanup(Background(), w).ok());
  w.RequestsPerSecond = -1;
  ASSERT_TRUE(cleanup_->WorkflowIndexCleanup(Background(), w).ok());
  d = Deletes();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].path, "/p_workflow_events_in_progress/_delete_by_query");
  EXPECT_EQ(d[0].params.at("requests_per_second"), "50");
  EXPECT_EQ(d[1].params.at("requests_per_second"), "-1");

  // A refused filter starts nothing.
  fake_.ClearRequests();
  EventIndexCleanupFilter empty;
  EXPECT_EQ(cleanup_->EventIndexCleanup(Background(), empty).error().Message(),
            "at least one event cleanup filter property is required");
  EXPECT_TRUE(Deletes().empty());
}

TEST_F(IndexCleanupTest, KeepsTheNewestHundredRecords) {
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    EventIndexCleanupFilter f;
    f.UserId = {"u" + std::to_string(i)};
    auto id = cleanup_->EventIndexCleanup(Background(), f);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  EXPECT_EQ(*redis_->Do(Background(), {"LLEN", kIndexCleanupTasksKey}).Int(), 100);
  auto list = cleanup_->ListIndexCleanupTasks(Background());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ((*list)[0].TaskId, ids[100]);
  EXPECT_EQ((*list)[99].TaskId, ids[1]);
  EXPECT_EQ((*list)[0].Target, "p_events_in_progress");
  EventIndexCleanupFilter last;
  last.UserId = {"u100"};
  EXPECT_EQ(Text((*list)[0].Query), Text(last.Query()));

  // A record that does not decode is logged and left out.
  redis_->Do(Background(), {"LPUSH", kIndexCleanupTasksKey, "not json"});
  list = cleanup_->ListIndexCleanupTasks(Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 99u);  // the newest 100 texts, one of them unreadable
  EXPECT_EQ(sink_->Count("failed to decode index cleanup task"), 1);
  // A record without its task id is kept (the listing route reports it).
  redis_->Do(Background(), {"LPUSH", kIndexCleanupTasksKey, R"({"target":"t"})"});
  list = cleanup_->ListIndexCleanupTasks(Background());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].TaskId, "");
  EXPECT_EQ((*list)[0].Target, "t");
}

TEST_F(IndexCleanupTest, ALostRecordStillReturnsTheTask) {
  kv_.Stop();
  auto [ctx, cancel] = ::zolvex::util::context::WithTimeout(Background(), std::chrono::seconds(2));
  EventIndexCleanupFilter f;
  f.ToDate = 1;
  auto id = cleanup_->EventIndexCleanup(ctx, f);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(sink_->Count("failed to track index cleanup task"), 1);
  auto [ctx2, cancel2] =
      ::zolvex::util::context::WithTimeout(Background(), std::chrono::seconds(2));
  auto list = cleanup_->ListIndexCleanupTasks(ctx2);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().ToString().find("failed to list index cleanup task IDs: "),
            std::string::npos);
}

TEST_F(IndexCleanupTest, ClusterRefusalIsReturned) {
  fake_.InjectStatus("_delete_by_query", 400, 1,
                     R"({"error":{"type":"parsing_exception","reason":"bad"},"status":400})");
  EventIndexCleanupFilter f;
  f.ToDate = 1;
  EXPECT_FALSE(cleanup_->EventIndexCleanup(Background(), f).ok());
  EXPECT_EQ(*redis_->Do(Background(), {"LLEN", kIndexCleanupTasksKey}).Int(), 0);
}

TEST_F(IndexCleanupTest, PeriodicPassSkipsWhileDisabledOrWhileADeletionRuns) {
  period_ = 20;
  auto [ctx, cancel] = ::zolvex::util::context::WithCancel(Background());
  std::jthread loop([&, c = ctx] { cleanup_->PeriodicIndexCleanup(c); });
  struct Stop {
    ::zolvex::util::context::CancelFunc f;
    ~Stop() { f(); }
  } stop{cancel};  // also on a failed assertion, before the loop is joined
  ASSERT_TRUE(WaitForLog("index cleanup thread started"));
  ASSERT_TRUE(WaitForLog("skipped index cleanup because it is disabled", 2));
  EXPECT_TRUE(Deletes().empty());

  fake_.AddRunningTask("indices:data/write/delete/byquery", json::object{});
  enabled_ = true;
  ASSERT_TRUE(
      WaitForLog("skipped index cleanup because another delete-by-query task is still running", 2));
  EXPECT_TRUE(Deletes().empty());

  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  fake_.ClearRunningTasks();
  ASSERT_TRUE(WaitForLog("index cleanup started", 2));
  cancel();
  loop.join();
  EXPECT_EQ(sink_->Count("index cleanup thread exited"), 1);

  auto d = Deletes();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0].path, "/p_events_in_progress/_delete_by_query");
  EXPECT_EQ(d[1].path, "/p_workflow_events_in_progress/_delete_by_query");
  auto body = json::parse(d[0].body).as_object();
  const auto& clauses = body.at("query").at("bool").at("filter").as_array();
  ASSERT_EQ(clauses.size(), 1u);
  int64_t cutoff = clauses[0].at("range").at("@timestamp").at("lte").to_number<int64_t>();
  EXPECT_GE(cutoff, before - kIndexCleanupMaxAgeMs - 1000);
  EXPECT_LE(cutoff, before - kIndexCleanupMaxAgeMs + 60000);
  EXPECT_GE(sink_->Count("\"target\":\"events\""), 1);
  EXPECT_GE(sink_->Count("\"target\":\"workflow_events\""), 1);
}

TEST_F(IndexCleanupTest, WithoutAClientCleanupsFail) {
  IndexCleanup none(nullptr, redis_, "", IndexCleanupSettings{&enabled_, &period_, &rate_},
                    logging::Logger());
  EventIndexCleanupFilter f;
  f.ToDate = 1;
  EXPECT_EQ(none.EventIndexCleanup(Background(), f).error().Message(),
            "elasticsearch not configured");
}

}  // namespace
}  // namespace zolvex::logserver::db::elasticsearch
