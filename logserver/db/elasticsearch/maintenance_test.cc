/*
 * Tests the operator tools at two levels. Request checks, query parsing and masking are called
 * directly, with a null client where one is asked for; the paths that search or count go through a
 * real client to a fake Elasticsearch filled by the test itself. The current time is an argument
 * throughout, so the expected dates and ranges do not depend on the clock.
 */
#include "logserver/db/elasticsearch/maintenance.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "logserver/db/elasticsearch/documents.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::logserver::db::elasticsearch {
namespace {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using testing::FakeElasticsearch;

// Exactly midnight UTC, so a time just before it belongs to the previous date.
constexpr int64_t kNow = 1700006400000;  // 2023-11-15T00:00:00Z

// Throws if the reply has no "error" text, so a reply that unexpectedly succeeded fails the test.
std::string Err(const ToolReply& r) { return std::string(r.body.at("error").as_string()); }

// The query stays empty, which means no clause, and the stream is set so that the first check
// passes.
CountCheckRequest Check(int64_t start, int64_t end, int64_t days) {
  return CountCheckRequest{"events_v2", "", start, end, days};
}

TEST(CountCheckTest, RequestChecks) {
  // The window ends 1 ms after now. The client is null here too, yet the request's own refusal
  // comes back, which shows that the checks run before the client is looked at.
  EXPECT_EQ(Err(CountCheck({}, nullptr, Check(kNow - 1000, kNow + 1, 1), kNow)),
            "invalid request: anchor window has not elapsed yet");
  // Ending exactly at now is accepted, so the missing client is the next thing to be refused.
  EXPECT_EQ(Err(CountCheck({}, nullptr, Check(kNow - 1000, kNow, 1), kNow)),
            "Elasticsearch client not configured");
  EXPECT_EQ(CountCheck({}, nullptr, Check(kNow - 1000, kNow, 1), kNow).status, 500);
  // The limit from both sides: 24 hours pass, 1 ms more does not.
  EXPECT_TRUE(ValidateCountCheck(Check(kNow - kDayMs, kNow, 1), kNow).ok());
  EXPECT_EQ(ValidateCountCheck(Check(kNow - kDayMs - 1, kNow, 1), kNow).error().ToString(),
            "window duration exceeds maximum of 24h0m0s");
  // The nearest values outside the allowed 1 to 30.
  for (int64_t d : {0, 31})
    EXPECT_EQ(ValidateCountCheck(Check(kNow - 10, kNow, d), kNow).error().ToString(),
              "days must be between 1 and 30");
  EXPECT_TRUE(ValidateCountCheck(Check(kNow - 10, kNow, 30), kNow).ok());
  // An empty window, start equal to end, is refused like a reversed one.
  EXPECT_EQ(ValidateCountCheck(Check(kNow, kNow, 1), kNow).error().ToString(),
            "windowEnd must be greater than windowStart");
  auto no_stream = Check(kNow - 10, kNow, 1);
  no_stream.DataStream = "";
  auto r = CountCheck({}, nullptr, no_stream, kNow);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Err(r), "invalid request: dataStream is required");

  // The clause itself is fine; the extra member alone makes the query fail.
  EXPECT_EQ(ParseCountCheckQuery(R"({"query":{},"size":1})").error().ToString(),
            "unsupported field \"size\": only \"query\" is allowed");
  // Three spellings of "no clause": each parses without error and holds an empty optional.
  EXPECT_FALSE(ParseCountCheckQuery(R"({"query":null})")->has_value());
  EXPECT_FALSE(ParseCountCheckQuery("{}")->has_value());
  EXPECT_FALSE(ParseCountCheckQuery("")->has_value());
  EXPECT_EQ(ParseCountCheckQuery(R"({"query":3})").error().ToString(),
            "invalid query: \"query\" field must be an object");
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(ParseCountCheckQuery("{").error().ToString().rfind("invalid JSON: ", 0), 0u);
}

TEST(CountCheckTest, CountsEachDayInParallel) {
  FakeElasticsearch fake;
  auto client = *es::Client::New(es::Settings{fake.Address(), "", "", "", ""});
  // Windows of 23:00 to 01:00 UTC that cross midnight, on three days; one, two and three
  // documents in them (newest day first), and one outside.
  int64_t start = kNow - 3600000, end = kNow + 3600000;
  // Runs on across the days to give each of the 1 + 2 + 3 = 6 documents its own id, d0 to d5.
  int n = 0;
  for (int day = 0; day < 3; ++day) {
    for (int k = 0; k <= day; ++k) {
      // Minutes 1, 2 and 3 after the start of that day's window: the oldest day gets 23:01, 23:02
      // and 23:03 on 12 November.
      int64_t t = start - day * kDayMs + 60000 * (k + 1);
      // The first document of each day belongs to "a" and the rest to "b", so "b" has 0, 1 and 2
      // of them from the newest day to the oldest.
      fake.PutDoc("events_v2", "d" + std::to_string(n++),
                  json::object{{"@timestamp", TimestampText(t)}, {"userId", k == 0 ? "a" : "b"}});
    }
  }
  // Lies 5 ms past the newest window, so it would raise the first count to 2 if the upper bound
  // were not applied.
  fake.PutDoc("events_v2", "late", json::object{{"@timestamp", TimestampText(end + 5)}});
  auto req = Check(start, end, 3);
  // The window ends an hour after kNow, so its end is passed as the current time; with kNow the
  // request would be refused as not yet elapsed.
  auto r = CountCheck({}, client.get(), req, end);
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  const auto& b = r.body.at("buckets").as_array();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].at("date").as_string(), "2023-11-14");  // the date of the window's start
  EXPECT_EQ(b[1].at("date").as_string(), "2023-11-13");
  EXPECT_EQ(b[0].at("count").as_int64(), 1);
  EXPECT_EQ(b[1].at("count").as_int64(), 2);
  EXPECT_EQ(b[2].at("count").as_int64(), 3);
  // Both bounds move back by whole days, so the oldest window keeps its length and its hours.
  EXPECT_EQ(b[2].at("from").as_int64(), start - 2 * kDayMs);
  EXPECT_EQ(b[2].at("to").as_int64(), end - 2 * kDayMs);
  EXPECT_EQ(r.body.at("days").as_int64(), 3);

  req.Query = R"({"query":{"term":{"userId":"b"}}})";
  r = CountCheck({}, client.get(), req, end);
  ASSERT_EQ(r.status, 200);
  // A day without matches still has its bucket, with a count of 0.
  EXPECT_EQ(r.body.at("buckets").as_array()[0].at("count").as_int64(), 0);
  EXPECT_EQ(r.body.at("buckets").as_array()[2].at("count").as_int64(), 2);

  // A failed count must turn the whole reply into a 500, not into one with fewer buckets.
  fake.InjectStatus("_count", 500, 1);
  r = CountCheck({}, client.get(), req, end);
  EXPECT_EQ(r.status, 500);
}

TEST(RawQueryTest, MasksHits) {
  // Mixes values to mask with ones that must stay: an empty link, a null link, and a step header
  // member that is not an object.
  json::object src{{"url", "https://secret.test/x"},
                   {"workflowUrl", ""},
                   {"callback", nullptr},
                   {"body", std::string(2048, 'b')},
                   {"responseBody", std::string(1024, 'r')},
                   {"workflowRunResponse", std::string(1025, 'w')},
                   {"header", json::object{{"Authorization", "Bearer t"}}},
                   {"headers", json::object{{"Nelvora-Retries", "3"},
                                            {"Nelvora-Signature", "sig"},
                                            {"Content-Type", "text/plain"}}},
                   {"stepInfo", json::object{{"callUrl", "https://c.test"},
                                             {"out", "result"},
                                             {"callHeaders", "not an object"}}}};
  json::object hit{{"_id", "1"}, {"_index", "events_v2"}, {"_source", src}};
  RedactHit(hit);
  const auto& o = hit.at("_source").as_object();
  EXPECT_EQ(o.at("url").as_string(), "*");
  EXPECT_EQ(o.at("workflowUrl").as_string(), "");
  EXPECT_TRUE(o.at("callback").is_null());
  EXPECT_EQ(o.at("body").as_string(), "2.000KB");
  // 1024 bytes are still shown in bytes, and the unit changes above that: 1025 / 1024 is 1.00098,
  // shown as 1.001KB.
  EXPECT_EQ(o.at("responseBody").as_string(), "1024.000B");
  EXPECT_EQ(o.at("workflowRunResponse").as_string(), "1.001KB");
  EXPECT_TRUE(o.at("header").as_object().empty());
  EXPECT_TRUE(o.at("requestHeaders").as_object().empty());  // set also where absent
  // Both the signature and the header without the prefix are gone.
  EXPECT_EQ(json::serialize(o.at("headers")), R"({"Nelvora-Retries":"3"})");
  const auto& step = o.at("stepInfo").as_object();
  EXPECT_EQ(step.at("callUrl").as_string(), "*");
  EXPECT_EQ(step.at("out").as_string(), "6.000B");
  // The source had a string here; it is replaced by an empty object, not kept as it was.
  EXPECT_TRUE(step.at("callHeaders").as_object().empty());
  EXPECT_TRUE(step.at("invokedWorkflowRunHeaders").as_object().empty());

  // With text in place of the document there are no members to mask, and the hit must come through
  // unchanged.
  json::object odd{{"_id", "2"}, {"_source", "text"}};
  RedactHit(odd);
  EXPECT_EQ(odd.at("_source").as_string(), "text");
}

TEST(RawQueryTest, SearchesOneStreamWithSizeAndFrom) {
  FakeElasticsearch fake;
  auto client = *es::Client::New(es::Settings{fake.Address(), "", "", "", ""});
  for (int i = 0; i < 3; ++i)
    fake.PutDoc("events_v2", "d" + std::to_string(i),
                json::object{{"url", "https://u.test/" + std::to_string(i)}, {"n", i}});
  // The body asks for 50 hits and the request for 0; the request's number has to win.
  RawQueryRequest r{"events_v2", R"({"query":{"match_all":{}},"size":50})", 0, 0};
  auto rep = RawQuery({}, client.get(), r);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(json::serialize(rep.body), R"({"hits":[],"total":0})");  // the size sent is 0
  r.Size = 2;
  rep = RawQuery({}, client.get(), r);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body.at("total").as_int64(), 2);
  const auto& h = rep.body.at("hits").as_array()[0].as_object();
  // Exactly _id, _index and _source, whatever else the search answer carries for a hit.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.at("_index").as_string(), "events_v2");
  EXPECT_EQ(h.at("_source").at("url").as_string(), "*");
  // Reads back the last search body received, to see that the 50 was overwritten and from was
  // added.
  auto sent = json::parse(fake.RequestsTo("", "_search").back().body);
  EXPECT_EQ(sent.at("size").as_int64(), 2);
  EXPECT_EQ(sent.at("from").as_int64(), 0);

  // No document was ever put under this name, so the reply takes the missing-index path, with null
  // in place of a list.
  r.DataStream = "nothing_here";
  EXPECT_EQ(json::serialize(RawQuery({}, client.get(), r).body), R"({"hits":null,"total":0})");
  // Empty text is an error for the raw query, though the count check takes it as no clause.
  r.Query = "";
  rep = RawQuery({}, client.get(), r);
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(Err(rep).rfind("invalid JSON: ", 0), 0u);
  // "{}" is a valid body, so only the missing client is left to refuse.
  EXPECT_EQ(Err(RawQuery({}, nullptr, RawQueryRequest{"x", "{}", 1, 0})),
            "Elasticsearch client not configured");
}

TEST(CountChartTest, ChartsTheRangeAndCountsAll) {
  FakeElasticsearch fake;
  auto client = *es::Client::New(es::Settings{fake.Address(), "", "", "", ""});
  // One document on each of the four days before kNow, all within the default range of 15 days.
  for (int i = 0; i < 4; ++i)
    fake.PutDoc("events_v2", "d" + std::to_string(i),
                json::object{{"@timestamp", TimestampText(kNow - (i + 1) * kDayMs)}});
  CountChartRequest r{"events_v2", "{}", "", std::to_string(kNow)};
  // The current time is 999 ms later than the requested end, so time_to shows which of the two was
  // used.
  auto rep = CountChart({}, client.get(), r, kNow + 999);
  ASSERT_EQ(rep.status, 200) << json::serialize(rep.body);
  EXPECT_EQ(rep.body.at("total").as_int64(), 4);
  EXPECT_EQ(rep.body.at("interval").as_string(), "");
  EXPECT_EQ(rep.body.at("time_to").as_int64(), kNow);
  EXPECT_EQ(rep.body.at("time_from").as_int64(), kNow - 15 * kDayMs);
  int64_t charted = 0;
  // Summed over the bars, so the test does not depend on where the bar borders fall.
  for (const auto& b : rep.body.at("chart_data").as_array()) charted += b.at("count").as_int64();
  EXPECT_EQ(charted, 4);

  // Starts 1 ms after the end, the smallest reversal; a start equal to the end would pass this
  // check.
  r.TimeRangeFrom = std::to_string(kNow + 1);
  rep = CountChart({}, client.get(), r, kNow);
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(Err(rep), "timeRangeFrom must be before timeRangeTo");
}

}  // namespace
}  // namespace zolvex::logserver::db::elasticsearch
