/*
 * Runs Histogram, ToJson, TopMatches and BucketKey against a fake Elasticsearch holding six small
 * documents. The tests look at both ends of a call: the result it returns and, through LastBody,
 * the JSON it sent. A test reuses one options object and changes a few fields between calls, so a
 * later check depends on what the earlier steps left set.
 */
#include "service/elasticsearch/aggregations.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/testing/fake_elasticsearch.h"

namespace zolvex::elasticsearch {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::FakeElasticsearch;

// Gives a test its own server, client and data. The six documents lie 100 s apart from second
// 1700000000 and have durations 10 to 60. The first three have status 503, the fourth 200, and the
// last two have no status, which the grouping checks rely on.
class AggregationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *Client::New(Settings{fake_.Address(), "", "", "", ""});
    base_ = system_clock::time_point(seconds(1700000000));
    for (int i = 0; i < 6; ++i) {
      json::object d{{"@timestamp", 1700000000000 + i * 100000}, {"duration", (i + 1) * 10}};
      if (i < 4) d["status"] = i < 3 ? 503 : 200;
      fake_.PutDoc("ev", "d" + std::to_string(i), std::move(d));
    }
  }
  // Parses the newest request the fake recorded, so a call must have reached the server before
  // this is used.
  json::object LastBody() { return json::parse(fake_.Requests().back().body).as_object(); }

  // Declared before the client so that it is destroyed after it.
  FakeElasticsearch fake_;
  std::shared_ptr<Client> client_;
  system_clock::time_point base_;
};

TEST_F(AggregationsTest, DefaultsAndIntervals) {
  HistogramOptions o;
  o.Index = {"ev"};
  auto r = Histogram({}, *client_, o);
  ASSERT_TRUE(r.ok()) << r.error();
  // The default day of 86400 s over 90 buckets gives 960 s.
  EXPECT_EQ(r->Interval, 960);
  EXPECT_EQ(r->Metric, "count");
  auto body = LastBody();
  EXPECT_EQ(body.at("query"), json::parse(R"({"match_all":{}})"));
  EXPECT_EQ(body.at("aggs").at("events_over_time").at("date_histogram").at("fixed_interval"),
            "960s");

  o.From = base_;
  o.To = base_ + seconds(60);
  r = Histogram({}, *client_, o);
  // 60 s over 90 buckets would be less than a second, and the interval comes out as 1.
  EXPECT_EQ(r->Interval, 1);

  o.To = base_ + seconds(1000);
  r = Histogram({}, *client_, o);
  ASSERT_TRUE(r.ok());
  // 1000 s over 90 buckets is 11.1, sent as whole seconds.
  EXPECT_EQ(r->Interval, 11);
  EXPECT_EQ(r->Total, 6);
  ASSERT_FALSE(r->Buckets.empty());
  // Ends follow the interval sent, so the buckets do not overlap.
  for (const auto& b : r->Buckets) EXPECT_EQ(b.End - b.Start, 11000);
  int64_t sum = 0;
  for (const auto& b : r->Buckets) sum += b.Count;
  EXPECT_EQ(sum, 6);
}

TEST_F(AggregationsTest, MetricsAndGroups) {
  HistogramOptions o;
  o.Index = {"ev"};
  o.Metric = "avg";
  EXPECT_EQ(Histogram({}, *client_, o).error().ToString(),
            "metric field is required when using metric type avg");
  // The missing field is reported before a request is sent.
  EXPECT_TRUE(fake_.Requests().empty());

  o.From = base_;
  o.To = base_ + seconds(1200);
  o.Buckets = 4;
  o.Metric = "p95";
  o.MetricField = "duration";
  auto r = Histogram({}, *client_, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(LastBody().at("aggs").at("events_over_time").at("aggs").at("metric_value"),
            json::parse(R"({"percentiles":{"field":"duration","percents":[95]}})"));
  // 1200 s over 4 buckets is 300 s. The start, 1700000000, lies 200 s into its grid bucket, so the
  // range touches five buckets, from 1699999800 to the one starting at 1700001000.
  ASSERT_EQ(r->Buckets.size(), 5u);  // 300 s buckets on the epoch grid, empty ones included
  EXPECT_GT(r->Buckets[0].Value, 0);
  EXPECT_EQ(r->Buckets[4].Count, 0);
  EXPECT_EQ(r->Buckets[4].Value, 0);
  EXPECT_FALSE(ToJson(*r).at("buckets").as_array()[4].as_object().contains("value"));

  o.Metric = "count";
  o.GroupBy = "status";
  // Puts the two documents without a status into a group of their own, the third beside 503 and
  // 200.
  o.Missing = -1;
  r = Histogram({}, *client_, o);
  ASSERT_TRUE(r.ok()) << r.error();
  auto terms = LastBody().at("aggs").at("top_groups").at("terms");
  EXPECT_EQ(terms.at("size"), 10);
  // The shard size is one and a half times the group count, cut to a whole number: 10 gives 15, 1
  // gives 1 and 5 gives 7.
  EXPECT_EQ(terms.at("shard_size"), 15);
  ASSERT_EQ(r->Groups.size(), 3u);
  EXPECT_EQ(r->Groups[0].Key, "503");
  EXPECT_EQ(r->Groups[0].Count, 3);
  EXPECT_FALSE(r->Partial);
  auto j = ToJson(*r);
  EXPECT_FALSE(j.contains("partial"));
  EXPECT_FALSE(j.contains("uncategorizedCount"));
  o.TopN = 1;
  r = Histogram({}, *client_, o);
  EXPECT_EQ(LastBody().at("aggs").at("top_groups").at("terms").at("shard_size"), 1);
  EXPECT_TRUE(r->Partial);
  // With only the 503 group kept, the one 200 document and the two without a status are left over.
  EXPECT_EQ(r->UncategorizedCount, 3);
  o.TopN = 5;
  (void)Histogram({}, *client_, o);
  EXPECT_EQ(LastBody().at("aggs").at("top_groups").at("terms").at("shard_size"), 7);

  o.Index = {"absent"};
  auto missing = Histogram({}, *client_, o);
  ASSERT_FALSE(missing.ok());
  // Finding the text at position 0 makes this a prefix test, so the server's error body may vary.
  EXPECT_EQ(missing.error().ToString().rfind("[404 Not Found] ", 0), 0u);
}

TEST_F(AggregationsTest, TopMatchesAndKeys) {
  TopMatchesOptions o;
  o.Index = {"ev"};
  EXPECT_EQ(TopMatches({}, *client_, o).error().ToString(), "field name is not provided");
  o.Field = "status";
  auto m = TopMatches({}, *client_, o);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(LastBody().at("aggs").at("distinct_values").at("terms").at("size"), 100);
  ASSERT_EQ(m->size(), 2u);  // documents without the field are not counted
  EXPECT_EQ((*m)[0].Key, "503");
  EXPECT_EQ((*m)[0].Count, 3);

  // A whole number loses its fraction, a real fraction stays, and a million is not written with an
  // exponent.
  EXPECT_EQ(BucketKey(json::parse(R"({"key":1.0})").as_object()), "1");
  EXPECT_EQ(BucketKey(json::parse(R"({"key":1.5})").as_object()), "1.5");
  EXPECT_EQ(BucketKey(json::parse(R"({"key":1000000})").as_object()), "1000000");
  EXPECT_EQ(BucketKey(json::parse(R"({"key":1,"key_as_string":"true"})").as_object()), "true");
}

}  // namespace
}  // namespace zolvex::elasticsearch
