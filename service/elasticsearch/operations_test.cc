/*
 * Runs the operations, searches and bulk writers through a real Client against a fake cluster
 * owned by the fixture, and judges them by the result, the exact error text and the requests the
 * fake recorded. Failures come from statuses or item errors injected beforehand; they are used up
 * by the call they hit, so the next call sees normal behaviour again. State builds up within a
 * test: documents, policies and recorded requests from earlier steps are what later steps count,
 * which makes the order of statements matter. ClearRequests drops the recording but leaves stored
 * data in place. The bulk tests extend the same fixture with a shorter retry pause.
 */
#include "service/elasticsearch/operations.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "service/elasticsearch/aggregations.h"
#include "service/elasticsearch/bulk.h"
#include "service/elasticsearch/search.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::elasticsearch {
namespace {

namespace json = boost::json;
using testing::FakeElasticsearch;

class OperationsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may dereference client_
  // without checking it.
  void SetUp() override {
    // The callback gives a zero duration whatever number it receives, so a wait the client takes
    // from it costs the tests no time.
    auto c = Client::New(Settings{fake_.Address(), "", "", "", ""},
                         [](int) { return std::chrono::nanoseconds(0); });
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  // Parsed bodies compare by structure, so member order and a trailing newline do not matter.
  // Tests that care about the exact bytes look at the raw body or serialize instead.
  json::value Body(const FakeElasticsearch::Recorded& r) { return json::parse(r.body); }

  // Declared before client_, so it is destroyed after it: the client does not outlive the server
  // whose address it was given.
  FakeElasticsearch fake_;
  std::shared_ptr<Client> client_;
  Context ctx_;
};

TEST_F(OperationsTest, PoliciesAreCreatedOnceAndNeverChanged) {
  json::object policy{{"policy", json::object{{"phases", json::object{}}}}};
  // Both arguments are bad here, and the expected text fixes which check comes first: the null
  // policy is reported before the empty name.
  auto st = CreatePolicy(ctx_, *client_, "", nullptr);
  EXPECT_EQ(st.error().ToString(), "policy is not provided");
  EXPECT_EQ(CreatePolicy(ctx_, *client_, "", &policy).error().ToString(),
            "policy name is not provided");
  EXPECT_TRUE(fake_.Requests().empty());

  ASSERT_TRUE(CreatePolicy(ctx_, *client_, "p1", &policy).ok());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/_ilm/policy/p1").size(), 1u);
  fake_.ClearRequests();
  // A different policy under the same name tells "left alone" from "rewritten with equal content".
  // The call succeeds after a single GET and the stored policy is still the first one.
  json::object other{{"policy", json::object{{"x", 1}}}};
  ASSERT_TRUE(CreatePolicy(ctx_, *client_, "p1", &other).ok());
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].method, "GET");
  EXPECT_EQ(*fake_.Policy("p1"), json::value(policy));

  // The existence check is the first request, so the one injected 500 lands on it. An answer that
  // is neither yes nor no must stop the call instead of being taken for a missing policy.
  fake_.InjectStatus("/_ilm/policy/p2", 500, 1, "{}");
  EXPECT_EQ(CreatePolicy(ctx_, *client_, "p2", &policy).error().ToString(),
            "unexpected status code 500: [500 Internal Server Error] {}");
}

TEST_F(OperationsTest, TemplatesAndIndexes) {
  // An empty mappings object passes the argument check, which leaves the lifecycle policy as the
  // missing argument. It is required even though this template is not for a data stream.
  json::object mappings;
  EXPECT_EQ(
      CreateOrUpdateTemplate(ctx_, *client_, "t", {"t*"}, false, &mappings, "").error().ToString(),
      "ILM policy is not provided");
  EXPECT_TRUE(fake_.Requests().empty());
  ASSERT_TRUE(CreateOrUpdateTemplate(ctx_, *client_, "t", {"t*"}, false, &mappings, "pol").ok());
  ASSERT_TRUE(CreateOrUpdateTemplate(ctx_, *client_, "ds", {"ds"}, true, &mappings, "pol").ok());
  // Compared as text, so the member order counts too. "dynamic" false, the empty "properties" and
  // the async translog setting are added by the operation; the caller gave only the pattern, the
  // empty mappings and the policy name.
  EXPECT_EQ(json::serialize(*fake_.Template("t")),
            R"({"index_patterns":["t*"],"template":{"mappings":{"dynamic":false,"properties":{}},)"
            R"("settings":{"index.lifecycle.name":"pol","index.translog.durability":"async"}}})");
  EXPECT_EQ(fake_.Template("ds")->as_object().at("data_stream"), json::object{});

  json::object props{{"a", json::object{{"type", "keyword"}}}};
  // Empty settings count as nothing to set: the create body has no "settings" member at all, and
  // on the existing index below no settings request goes out.
  json::object empty;
  ASSERT_TRUE(CreateOrUpdateIndex(ctx_, *client_, "i", &props, &empty).ok());
  auto puts = fake_.RequestsTo("PUT", "/i");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(Body(puts[0]),
            json::parse(R"({"mappings":{"dynamic":false,"properties":{"a":{"type":"keyword"}}}})"));

  fake_.ClearRequests();
  json::object settings{{"index.refresh_interval", "5s"}};
  // The index exists by now, so the same call turns from a create into a mapping update.
  ASSERT_TRUE(CreateOrUpdateIndex(ctx_, *client_, "i", &props, &empty).ok());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/i/_mapping").size(), 1u);
  EXPECT_EQ(fake_.RequestsTo("PUT", "/i/_settings").size(), 0u);
  // Mappings go before settings. When they are refused the call ends there, so the settings count
  // is still 0 although settings were given; the repeat without the injected status sends them.
  fake_.InjectStatus("/i/_mapping", 400, 1, "{\"e\":1}");
  EXPECT_EQ(CreateOrUpdateIndex(ctx_, *client_, "i", &props, &settings).error().ToString(),
            "error updating mappings for i: [400 Bad Request] {\"e\":1}");
  EXPECT_EQ(fake_.RequestsTo("PUT", "/i/_settings").size(), 0u);
  ASSERT_TRUE(CreateOrUpdateIndex(ctx_, *client_, "i", &props, &settings).ok());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/i/_settings").size(), 1u);
}

TEST_F(OperationsTest, DocumentsAndByQuery) {
  ASSERT_TRUE(Insert(ctx_, *client_, "d", "1", R"({"a":"x"})", "false").ok());
  EXPECT_EQ(fake_.Requests().back().params.at("refresh"), "false");
  // The second body differs from the first so that the check on field "a" can show the stored
  // document was not overwritten: it still reads "x".
  auto again = Insert(ctx_, *client_, "d", "1", R"({"a":"y"})", "true");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrDocumentAlreadyExists()));
  EXPECT_EQ(fake_.Doc("d", "1")->at("a"), "x");
  // The injected body "too big" is absent from the expected text, which ends right after the
  // status.
  fake_.InjectStatus("/d/_doc/2", 413, 1, "too big");
  EXPECT_EQ(Insert(ctx_, *client_, "d", "2", "{}", "true").error().ToString(),
            "error indexing document: [413 Request Entity Too Large] ");

  EXPECT_TRUE(DeleteById(ctx_, *client_, "d", "missing").ok());
  ASSERT_TRUE(Insert(ctx_, *client_, "e", "1", R"({"a":"x"})", "").ok());

  json::object q{{"query", json::object{{"term", json::object{{"a", "x"}}}}}};
  // The four by-query operations share one argument check and its text. An empty index list must
  // be refused, since a path without an index would not name what to delete or update.
  for (auto call : {0, 1, 2, 3}) {
    base::Status st = base::Ok();
    if (call == 0) st = DeleteByQuery(ctx_, *client_, {}, q, true).error();
    if (call == 1) st = AsyncDeleteByQuery(ctx_, *client_, {}, q, true, 0).error();
    if (call == 2) st = UpdateByQuery(ctx_, *client_, {}, q, true);
    if (call == 3) st = Count(ctx_, *client_, {}, q).error();
    EXPECT_EQ(st.error().ToString(), "index name is not provided");
  }
  // One matching document is left in each index: "1" in d, whose second insert was refused, and
  // "1" in e. Hence 2 for the count and again 2 for the delete over both.
  auto n = Count(ctx_, *client_, {"d", "e"}, q);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  fake_.ClearRequests();
  auto del = DeleteByQuery(ctx_, *client_, {"d", "e"}, q, false);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, 2);
  auto r = fake_.Requests().back();
  EXPECT_EQ(r.path, "/d,e/_delete_by_query");
  // DeleteByQuery sends refresh=false explicitly, whereas UpdateByQuery further down leaves the
  // parameter out when refresh is false.
  EXPECT_EQ(r.params.at("refresh"), "false");
  EXPECT_EQ(r.params.at("conflicts"), "proceed");
  EXPECT_EQ(*Count(ctx_, *client_, {"d"}, q), 0);

  ASSERT_TRUE(
      UpdateByQuery(
          ctx_, *client_, {"d"},
          json::object{{"script", json::object{{"source",
                                                "ctx._source.remove('failureCallbackState'); "
                                                "ctx._source.remove('failureCallbackData')"}}}},
          false)
          .ok());
  EXPECT_EQ(fake_.Requests().back().params.count("refresh"), 0u);

  // A negative rate is passed on as it is; only 0 means "leave the parameter out", as the second
  // call shows.
  auto task = AsyncDeleteByQuery(ctx_, *client_, {"d"}, q, false, -1);
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(fake_.Requests().back().params.at("requests_per_second"), "-1");
  EXPECT_EQ(fake_.Requests().back().params.at("wait_for_completion"), "false");
  ASSERT_TRUE(AsyncDeleteByQuery(ctx_, *client_, {"d"}, q, false, 0).ok());
  EXPECT_EQ(fake_.Requests().back().params.count("requests_per_second"), 0u);
  // A 200 alone is not success: without a task id the caller could not follow or cancel the
  // delete, so the answer is treated as an error.
  fake_.InjectStatus("/d/_delete_by_query", 200, 1, "{}");
  EXPECT_EQ(AsyncDeleteByQuery(ctx_, *client_, {"d"}, q, false, 0).error().ToString(),
            "async delete response did not contain a task ID");
}

TEST_F(OperationsTest, TasksAndDataStreams) {
  // The two timestamps lie on either side of the limit: 1714521599000 ms is one second before
  // 2024-05-01T00:00:00Z, and 1714521600000 ms is exactly that moment. The range uses "lt", so "b"
  // on the limit stays behind and dst receives one document.
  fake_.PutDoc("src", "a", json::object{{"@timestamp", 1714521599000}});
  fake_.PutDoc("src", "b", json::object{{"@timestamp", 1714521600000}});
  auto before = std::chrono::system_clock::time_point(std::chrono::seconds(1714521600));
  auto task = StartReindex(ctx_, *client_, "src", "dst", before);
  ASSERT_TRUE(task.ok()) << task.error();
  auto r = fake_.RequestsTo("POST", "/_reindex").back();
  EXPECT_EQ(r.params.at("requests_per_second"), "-1");
  EXPECT_EQ(r.params.at("wait_for_completion"), "false");
  EXPECT_EQ(r.params.at("slices"), "auto");
  EXPECT_EQ(Body(r).at("source").at("query").at("range").at("@timestamp").at("lt"),
            "2024-05-01T00:00:00Z");
  EXPECT_EQ(fake_.Docs("dst").size(), 1u);
  auto details = GetTaskDetails(ctx_, *client_, *task);
  ASSERT_TRUE(details.ok());
  EXPECT_TRUE(details->Completed);

  auto none = HasActiveDeleteByQueryTask(ctx_, *client_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // The reindex started above has completed and is not listed, so the single entry is this running
  // one. It must not count as an active delete either; the by-query delete added next does.
  fake_.AddRunningTask("indices:data/write/reindex", {});
  auto tasks = ListReindexTasks(ctx_, *client_);
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].Type.rfind("fake-node:", 0), 0u);
  EXPECT_FALSE(*HasActiveDeleteByQueryTask(ctx_, *client_));
  fake_.AddRunningTask("indices:data/write/delete/byquery", {});
  EXPECT_TRUE(*HasActiveDeleteByQueryTask(ctx_, *client_));

  EXPECT_EQ(*GetIndexDocCount(ctx_, *client_, "src"), 2);
  // Two ways for a stream to be missing: a 200 with an empty list gives the operation's own "not
  // found" text, while a 404 is reported as a refused status.
  fake_.InjectStatus("/_data_stream/empty", 200, 1, R"({"data_streams":[]})");
  EXPECT_EQ(GetDataStream(ctx_, *client_, "empty").error().ToString(),
            "data stream empty not found");
  auto missing = GetDataStream(ctx_, *client_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString().rfind("error getting data stream: [404 Not Found] ", 0), 0u);

  json::object m;
  // The template has to exist before the insert: its pattern matches "ds", so the first document
  // creates a data stream and not a plain index. That stream starts at generation 1, and the
  // rollover makes it 2.
  ASSERT_TRUE(CreateOrUpdateTemplate(ctx_, *client_, "ds-t", {"ds"}, true, &m, "pol").ok());
  ASSERT_TRUE(Insert(ctx_, *client_, "ds", "1", R"({"@timestamp":1})", "").ok());
  ASSERT_TRUE(RolloverDataStream(ctx_, *client_, "ds").ok());
  auto info = GetDataStream(ctx_, *client_, "ds");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Generation, 2);
  EXPECT_EQ(info->Template, "ds-t");
  EXPECT_EQ(info->ILMPolicy, "pol");
  ASSERT_TRUE(GetDataStreamMappings(ctx_, *client_, "ds").ok());
  ASSERT_TRUE(GetMapping(ctx_, *client_, "ds").ok());
}

TEST_F(OperationsTest, SearchTreatsAMissingIndexAsEmpty) {
  // The options are filled in one at a time, which pins the order of the checks: parser, then
  // query, then index.
  SearchOptions<json::object> o;
  auto none = Search(ctx_, *client_, o);
  EXPECT_EQ(none.error().ToString(), "parser func is not provided");
  o.ResponseParser = [](const Response& r) {
    return ParseHits(r, "search error", "failed to decode");
  };
  EXPECT_EQ(Search(ctx_, *client_, o).error().ToString(), "query is not provided");
  json::object q;
  o.Query = &q;
  EXPECT_EQ(Search(ctx_, *client_, o).error().ToString(), "index name is not provided");
  // The request is really sent, with the empty query as "{}" plus a newline. The missing index
  // then comes back as success with no rows, so callers need no special case before the first
  // write.
  o.Index = {"absent"};
  auto rows = Search(ctx_, *client_, o);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(fake_.Requests().back().body, "{}\n");

  // With the flag true a value holding "*" becomes a wildcard clause and a plain one stays a term;
  // with false, "b*" is matched literally as a term. minimum_should_match 1 makes at least one
  // clause hold.
  json::object clause = OneOf({"a", "b*"}, "url", true);
  EXPECT_EQ(
      json::serialize(clause),
      R"({"bool":{"should":[{"term":{"url":"a"}},{"wildcard":{"url":"b*"}}],"minimum_should_match":1}})");
  EXPECT_EQ(json::serialize(OneOf({"b*"}, "url", false)),
            R"({"bool":{"should":[{"term":{"url":"b*"}}],"minimum_should_match":1}})");
}

// A document id of dots only is one path segment: it never climbs to the index or the root.
TEST_F(OperationsTest, DotIdsStayOneSegment) {
  for (std::string id : {".", "..", "..."}) {
    SCOPED_TRACE(id);
    // A second document as witness. If the ".." id were resolved as a path step, DELETE
    // /ip/_doc/.. would become a delete of /ip itself, and both the index and "keep" would be
    // gone.
    fake_.PutDoc("ip", "keep", {});
    fake_.ClearRequests();
    ASSERT_TRUE(Insert(ctx_, *client_, "ip", id, R"({"a":1})", "").ok());
    ASSERT_TRUE(fake_.Doc("ip", id).has_value());
    ASSERT_TRUE(DeleteById(ctx_, *client_, "ip", id).ok());
    auto reqs = fake_.Requests();
    // Exactly one request per operation: neither Insert nor DeleteById looks the document up
    // first.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "PUT /ip/_doc/" + id);
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "DELETE /ip/_doc/" + id);
    EXPECT_FALSE(fake_.Doc("ip", id).has_value());
    EXPECT_TRUE(fake_.HasIndex("ip"));
    EXPECT_TRUE(fake_.Doc("ip", "keep").has_value());
  }
}

class BulkTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    SetBulkRetryPauseForTest(std::chrono::milliseconds(10));
  }
  // The pause is set through a free function and not on the client, so it outlasts the fixture.
  // Putting back 1000 ms keeps the short value from leaking into later tests of the same process.
  void TearDown() override { SetBulkRetryPauseForTest(std::chrono::milliseconds(1000)); }
  // Ids run from "id0" to "id<n-1>", so item errors can be injected for a chosen id beforehand.
  // body_bytes sets the length of the "p" value; the whole body is a few bytes longer.
  std::vector<BulkInsertDocument> Docs(int n, size_t body_bytes = 10) {
    std::vector<BulkInsertDocument> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({R"({"p":")" + std::string(body_bytes, 'x') + "\"}", "id" + std::to_string(i)});
    }
    return out;
  }
  logging::Logger log_;
};

TEST_F(BulkTest, ChunksOfAtMostFiveMebibytes) {
  ASSERT_TRUE(BulkInsertDocuments(ctx_, *client_, log_, "ev", {}).ok());
  EXPECT_TRUE(fake_.Requests().empty());
  // Two documents of about 2 MiB fit under the 5 MiB limit, but a third would bring the request to
  // about 6 MiB. So it starts a second one: 2 requests for 3 documents.
  ASSERT_TRUE(BulkInsertDocuments(ctx_, *client_, log_, "ev", Docs(3, 2 << 20)).ok());
  EXPECT_EQ(fake_.RequestsTo("POST", "/ev/_bulk").size(), 2u);
  EXPECT_EQ(fake_.Docs("ev").size(), 3u);

  // Written again: every item 409, which passes.
  fake_.ClearRequests();
  ASSERT_TRUE(BulkInsertDocuments(ctx_, *client_, log_, "ev", Docs(3, 2 << 20)).ok());
  // Still two requests: a conflict is accepted as it stands and not retried as a single document.
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(BulkTest, RowsFailingConversionAreLeftOut) {
  BulkInsertOptions<int, std::string> o;
  o.Index = "rows";
  o.Documents = {1, 2, 3};
  // Row 2 fails its conversion, yet the call as a whole still succeeds: a bad row is dropped
  // without failing the others, so the returned status does not tell the caller about it.
  o.Convert = [](const int& r) -> base::Result<std::pair<std::string, std::string>> {
    if (r == 2) return base::Error("bad row");
    return std::pair<std::string, std::string>{"{\"r\":" + std::to_string(r) + "}",
                                               "r" + std::to_string(r)};
  };
  o.Marshal = [](const std::string& d) -> base::Result<std::string> { return d; };
  auto st = BulkInsert(ctx_, *client_, log_, o);
  ASSERT_TRUE(st.ok()) << st.error().ToString() << fake_.Requests().size() << " "
                       << (fake_.Requests().empty() ? "" : fake_.Requests()[0].path);
  auto docs = fake_.Docs("rows");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs.count("r2"), 0u);
}

TEST_F(BulkTest, RejectedForLoadIsRetriedAloneOtherErrorsAreCounted) {
  // Type and reason are empty, so status 429 alone has to be enough to trigger the retry.
  fake_.InjectItemError("id1", 429, "", "");
  ASSERT_TRUE(BulkInsertDocuments(ctx_, *client_, log_, "ev", Docs(3)).ok());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/ev/_doc/id1").size(), 1u);
  // The shorter path also matches /ev/_doc/id1, so a count of 1 means id1 was the one document
  // sent again by itself.
  EXPECT_EQ(fake_.RequestsTo("PUT", "/ev/_doc/").size(), 1u);
  EXPECT_EQ(fake_.Docs("ev").size(), 3u);

  for (int i = 10; i < 13; ++i)
    fake_.InjectItemError("id" + std::to_string(i), 400, "mapper_parsing_exception", "bad");
  auto st = BulkInsertDocuments(ctx_, *client_, log_, "ev2", Docs(15));
  ASSERT_FALSE(st.ok());
  // 15 documents less the three refused ones, id10 to id12, give 12 indexed. Refusals with 400 are
  // counted, not retried.
  EXPECT_EQ(st.error().ToString(), "indexed 12 documents with 3 errors");

  // One rejected for load and one refused otherwise: the retry does not hide the refusal.
  fake_.InjectItemError("id0", 503, "es_rejected_execution_exception", "busy");
  fake_.InjectItemError("id1", 400, "mapper_parsing_exception", "bad");
  st = BulkInsertDocuments(ctx_, *client_, log_, "ev3", Docs(3));
  ASSERT_FALSE(st.ok());
  // id2 is written at once and id0 by its retry, which makes 2; id1 is the remaining error. The
  // wording has no singular form.
  EXPECT_EQ(st.error().ToString(), "indexed 2 documents with 1 errors");

  // A whole request refused: the indexer's error.
  fake_.InjectStatus("/ev4/_bulk", 400, 1, "{}");
  st = BulkInsertDocuments(ctx_, *client_, log_, "ev4", Docs(2));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().ToString().find("[400 Bad Request]"), std::string::npos);
}

// Numbers that are not whole integers of the field's size fail the parse of their answer with
// the operation's own text; a bulk item with such a status counts as a failed item.
TEST_F(BulkTest, OddNumbersInAnswersAreParseErrors) {
  // Generic because the calls return either a Status or some Result; both offer ok() and error(),
  // so each case can be compared as one string.
  auto text = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().ToString(); };
  struct Case {
    // `part` is a fragment of the request path, so "_tasks" serves both the single-task and the
    // list call. `call` runs later, once the answer has been injected.
    std::string part, body;
    std::function<std::string()> call;
    std::string want;
  };
  auto count = [&] { return text(Count(ctx_, *client_, {"x"}, json::object{})); };
  auto deleted = [&] { return text(DeleteByQuery(ctx_, *client_, {"x"}, json::object{}, true)); };
  auto task = [&] { return text(GetTaskDetails(ctx_, *client_, "n:1")); };
  auto tasks = [&] { return text(ListReindexTasks(ctx_, *client_)); };
  // Two documents, to match the two items in the injected bulk answers: one item has the odd
  // status, the other must still count as written.
  auto bulk = [&] {
    return text(BulkInsertDocuments(ctx_, *client_, log_, "ev", {{"{}", "d1"}, {"{}", "d2"}}));
  };
  auto top = [&] { return text(TopMatches(ctx_, *client_, {{"ev"}, 0, "f", {}})); };
  auto hist = [&] {
    HistogramOptions o;
    o.Index = {"ev"};
    return text(Histogram(ctx_, *client_, o));
  };
  // The values sit on the edges of their types. 18446744073709551615 is 2^64-1 and
  // 9223372036854775808 is 2^63, one above the largest int64_t. The bulk status 4294967497 is 2^32
  // + 201: cut down to 32 bits it would read 201 and pass for a created document, so it has to be
  // range-checked before it is narrowed.
  std::vector<Case> cases{
      {"_count", R"({"count":1.5})", count,
       "failed to parse count response: number 1.5 is not a plain integer"},
      {"_count", R"({"count":18446744073709551615})", count,
       "failed to parse count response: number 18446744073709551615 is out of range for a "
       "64-bit integer"},
      {"_count", R"({"count":1e300})", count,
       "failed to parse count response: number 1e+300 is not a plain integer"},
      {"_delete_by_query", R"({"deleted":2.5})", deleted,
       "failed to parse delete response: deleted: number 2.5 is not a plain integer"},
      {"_tasks", R"({"completed":true,"task":{"id":1.5}})", task,
       "failed to decode task status: id: number 1.5 is not a plain integer"},
      {"_tasks", R"({"completed":true,"response":{"total":9223372036854775808}})", task,
       "failed to decode task status: total: number 9223372036854775808 is out of range for a "
       "64-bit integer"},
      {"_tasks", R"({"nodes":{"n":{"tasks":{"n:1":{"start_time_in_millis":0.5}}}}})", tasks,
       "failed to decode tasks response: start_time_in_millis: number 0.5 is not a plain "
       "integer"},
      // The first item's status is no 32-bit number: it fails, the second is written.
      {"_bulk", R"({"items":[{"create":{"status":1e10}},{"create":{"status":201}}]})", bulk,
       "indexed 1 documents with 1 errors"},
      {"_bulk", R"({"items":[{"create":{"status":4294967497}},{"create":{"status":201}}]})", bulk,
       "indexed 1 documents with 1 errors"},
      {"_search",
       R"({"aggregations":{"distinct_values":{"buckets":[{"key":"a","doc_count":1.5}]}}})", top,
       "failed to decode response: doc_count: number 1.5 is not a plain integer"},
      {"_search",
       R"({"hits":{"total":{"value":1}},"aggregations":{"events_over_time":{"buckets":)"
       R"([{"key":1e300,"doc_count":1}]}}})",
       hist, "failed to decode response: key: number 1e+300 is not a plain integer"},
      {"_search",
       R"({"hits":{"total":{"value":-1.5}},"aggregations":{"events_over_time":{"buckets":[]}}})",
       hist, "failed to decode response: value: number -1.5 is not a plain integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.InjectStatus(c.part, 200, 1, c.body);
    std::string got;
    // The conversion error must come back as a value; an exception escaping the operation would
    // fail the case here.
    EXPECT_NO_THROW(got = c.call());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(BulkTest, Deletes) {
  ASSERT_TRUE(BulkDelete(ctx_, *client_, {"ip", {}}, log_).ok());
  EXPECT_TRUE(fake_.Requests().empty());
  fake_.PutDoc("ip", "a", {});
  fake_.PutDoc("ip", "b", {});
  // "zz" does not exist, and the call succeeds all the same: a missing document is no error in
  // bulk either.
  ASSERT_TRUE(BulkDelete(ctx_, *client_, {"ip", {"a", "zz"}}, log_).ok());
  EXPECT_EQ(fake_.Docs("ip").size(), 1u);

  // As with inserts, an item rejected for load is repeated as a single request, here a DELETE on
  // the document's own path.
  fake_.InjectItemError("b", 429, "es_rejected_execution_exception", "busy");
  ASSERT_TRUE(BulkDelete(ctx_, *client_, {"ip", {"b"}}, log_).ok());
  EXPECT_EQ(fake_.RequestsTo("DELETE", "/ip/_doc/b").size(), 1u);
  EXPECT_TRUE(fake_.Docs("ip").empty());

  fake_.InjectStatus("/ip/_bulk", 400, 1, "{}");
  auto st = BulkDelete(ctx_, *client_, {"ip", {"x", "y"}}, log_);
  ASSERT_FALSE(st.ok());
  // Unlike the bulk insert, which passes on the status of a refused request, the delete counts
  // every id of that request as failed: "x" and "y" give 2 errors.
  EXPECT_EQ(st.error().ToString(), "deleted 0 documents with 2 errors");
}

}  // namespace
}  // namespace zolvex::elasticsearch
