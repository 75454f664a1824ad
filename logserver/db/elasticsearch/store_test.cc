/*
 * Drives the Elasticsearch store end to end against a fake server held in the test process, then
 * reads back both its answers and the documents and requests it left there. One fixture prepares
 * the namespace and the store, and a second builds on it, feeding the same batches to the
 * in-memory store and comparing the reads. Document forms and query bodies are checked as plain
 * JSON without a server, and the last test covers set-up and the process-wide admin tools. Stream
 * ids are written as "ms-seq" and come back as one number, ms * 1000000 + seq, which document ids,
 * cursors and listing order all use.
 */
#include "logserver/db/elasticsearch/store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "logserver/db/elasticsearch/documents.h"
#include "logserver/db/elasticsearch/setup.h"
#include "logserver/db/grouped_pages_testing.h"
#include "logserver/db/memory/memory.h"
#include "service/elasticsearch/bulk.h"
#include "service/proto/event.pb.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::logserver::db::elasticsearch {
namespace {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using testing::FakeElasticsearch;

constexpr uint64_t kBase = 1700000000000;  // ms

// Uses ms for the stream id, the event time and the body text, so events of one message at
// different times can be told apart in a listing. Two events of one user with the same ms need
// different seq values, or they share a document id.
types::StreamEvent Ev(uint64_t ms, const std::string& msg, proto::EventState s,
                      const std::string& method = "", uint64_t seq = 0) {
  types::StreamEvent e;
  e.StreamId = std::to_string(ms) + "-" + std::to_string(seq);
  e.Event.set_messageid(msg);
  e.Event.set_state(s);
  e.Event.set_time(static_cast<int64_t>(ms));
  e.Event.set_method(method);
  e.Event.set_url("https://x.test/" + msg);
  e.Event.set_body(msg + "-body-" + std::to_string(ms));
  return e;
}

// A run is named by run and created together, so tests can reuse a run id for different runs.
types::StreamWorkflowEvent Wf(uint64_t ms, const std::string& run, int64_t created,
                              proto::EventState s, const std::string& msg = "") {
  types::StreamWorkflowEvent e;
  e.StreamId = std::to_string(ms) + "-0";
  e.Event.set_workflowrunid(run);
  e.Event.set_workflowcreatedat(created);
  e.Event.set_workflowurl("https://wf.test/" + run);
  e.Event.set_state(s);
  e.Event.set_time(static_cast<int64_t>(ms));
  // With no msg the event concerns the run itself: both message id and step info stay unset. A
  // step event carries the id in both places.
  if (!msg.empty()) {
    e.Event.set_messageid(msg);
    e.Event.mutable_stepinfo()->set_messageid(msg);
    e.Event.mutable_stepinfo()->set_stepname("step-" + msg);
  }
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *es::Client::New(es::Settings{fake_.Address(), "", "", "", ""});
    // The store expects templates and indexes to exist, so the namespace comes before it. The
    // requests this makes are cleared at the end, which lets tests count just their own.
    ASSERT_TRUE(InitNamespace({}, *client_, "").ok());
    db_ = std::make_unique<ElasticsearchDB>(client_, "", logging::Logger());
    fake_.ClearRequests();
  }
  // Members are destroyed in reverse order: the store first, then the client, and last the fake
  // server they talk to. Keep this order.
  FakeElasticsearch fake_;
  std::shared_ptr<es::Client> client_;
  std::unique_ptr<ElasticsearchDB> db_;
};

TEST_F(StoreTest, NamespaceSetUp) {
  auto n = NewElasticSearchNamespace("");
  EXPECT_EQ(n.LogsRetentionPolicy, "logs-retention-policy");
  EXPECT_EQ(n.EventIndex, "events_v2");
  EXPECT_EQ(n.WorkflowIndex, "workflow_events_v2");
  EXPECT_EQ(n.EventsTemplate, "events_template_v2");
  EXPECT_EQ(n.WorkflowTemplate, "workflow_events_template_v2");
  EXPECT_EQ(n.EventInProgressIndex, "events_in_progress");
  EXPECT_EQ(n.WorkflowInProgressIndex, "workflow_events_in_progress");
  auto props = [&](const std::string& t) {
    return fake_.Template(t)->at("template").at("mappings").at("properties").as_object().size();
  };
  // These totals pin the number of mapped fields, so a field added to or dropped from a template
  // must change the number here too.
  EXPECT_EQ(props("events_template_v2"), 37u);
  EXPECT_EQ(props("workflow_events_template_v2"), 28u);
  // An empty object still has to be present: it is what makes Elasticsearch create a data stream,
  // not an ordinary index, from the template.
  EXPECT_EQ(fake_.Template("events_template_v2")->at("data_stream"), json::object{});
  EXPECT_EQ(
      fake_.Policy("logs-retention-policy")->at("policy").at("phases").at("delete").at("min_age"),
      "15d");
  EXPECT_TRUE(fake_.HasIndex("events_in_progress"));
  EXPECT_TRUE(fake_.HasIndex("workflow_events_in_progress"));
  // Again: the policy stays, the templates are rewritten, the indexes get mapping and settings.
  ASSERT_TRUE(InitNamespace({}, *client_, "").ok());
  // The fixture cleared the log after the first set-up, so these counts cover the second run
  // alone.
  EXPECT_EQ(fake_.RequestsTo("PUT", "/_ilm/").size(), 0u);
  EXPECT_EQ(fake_.RequestsTo("PUT", "/events_in_progress/_settings").size(), 1u);
}

TEST_F(StoreTest, BatchesKeepInProgressExact) {
  // An empty batch must return before any request is sent, as the empty log shows.
  ASSERT_TRUE(db_->InsertEventBatch("u1", {}).ok());
  EXPECT_TRUE(fake_.Requests().empty());

  // m1 starts and ends within one batch. Its three events are kept as history, but it never
  // appears in progress, and the in-progress index gets no bulk request of its own.
  ASSERT_TRUE(db_->InsertEventBatch(
                     "u1", {Ev(kBase, "m1", proto::REQUESTED), Ev(kBase + 1, "m1", proto::ACTIVE),
                            Ev(kBase + 2, "m1", proto::DELIVERED, "", 3)})
                  .ok());
  auto docs = fake_.Docs("events_v2");
  ASSERT_EQ(docs.size(), 3u);
  // The id is the user, a dash and the numeric stream id: 1700000000002 * 1000000 + 3. Being
  // derived from the event, it is the same on a second write.
  EXPECT_EQ(docs.count("u1-1700000000002000003"), 1u);
  EXPECT_TRUE(fake_.Docs("events_in_progress").empty());
  EXPECT_TRUE(fake_.RequestsTo("", "events_in_progress/_bulk").empty());

  ASSERT_TRUE(db_->InsertEventBatch("u1", {Ev(kBase + 10, "m2", proto::REQUESTED)}).ok());
  ASSERT_TRUE(fake_.Doc("events_in_progress", "m2").has_value());
  EXPECT_EQ(*db_->CountInProgressMessages({"u1", 0, 10, {}}), 1);
  // m2 was left open by an earlier batch, so closing it has to remove a document already stored,
  // not just avoid writing one.
  ASSERT_TRUE(db_->InsertEventBatch("u1", {Ev(kBase + 11, "m2", proto::CANCEL_REQUESTED),
                                           Ev(kBase + 12, "m2", proto::CANCELED)})
                  .ok());
  EXPECT_TRUE(fake_.Docs("events_in_progress").empty());
  EXPECT_EQ(*db_->CountInProgressMessages({"u1", 0, 10, {}}), 0);

  // A stream id that does not decode skips that event alone; a batch written twice is a no-op.
  auto bad = Ev(kBase + 20, "m3", proto::CREATED);
  bad.StreamId = "x-1";
  auto batch = std::vector<types::StreamEvent>{bad, Ev(kBase + 21, "m3", proto::ACTIVE)};
  ASSERT_TRUE(db_->InsertEventBatch("u1", batch).ok());
  ASSERT_TRUE(db_->InsertEventBatch("u1", batch).ok());
  // 3 events of m1, 1 + 2 of m2 and the single decodable one of m3 make 7. A second write that
  // made new documents would give 8.
  EXPECT_EQ(fake_.Docs("events_v2").size(), 7u);

  // The stored number 1700000000021000000 is turned back into the text form of a stream id.
  EXPECT_EQ(*db_->LatestEventId("u1"), "1700000000021-0");
  EXPECT_EQ(*db_->LatestEventId(""), "0-0");
  // No workflow event was written, and that reads as "0-0", not as an error.
  EXPECT_EQ(*db_->LatestWorkflowEventId("u1"), "0-0");
}

TEST_F(StoreTest, AFullPageWithAnUnreadableHitKeepsItsCursor) {
  ASSERT_TRUE(db_->InsertEventBatch("u1", {Ev(kBase + 1, "m1", proto::REQUESTED),
                                           Ev(kBase + 2, "m2", proto::REQUESTED),
                                           Ev(kBase + 3, "m3", proto::REQUESTED)})
                  .ok());
  // The oldest hit of the first page loses its message id: it is skipped, not the walk.
  auto doc = *fake_.Doc("events_v2", "u1-1700000000001000000");
  // The stream id stays in the document, so the hit can still serve as a cursor although it yields
  // no row.
  doc.erase("messageId");
  fake_.PutDoc("events_v2", "u1-1700000000001000000", doc);
  types::LogRequest r{"u1", 0, 3, {}};
  auto page = db_->GroupEvents(r);
  ASSERT_TRUE(page.ok());
  // Three hits fill the page of three, though one gives no row. Judged by its 2 rows the page
  // would look short and the walk would stop early, so the cursor has to go by hits.
  EXPECT_EQ(page->first.size(), 2u);
  EXPECT_EQ(page->second, 1700000000001000000u);
  r.Count = 2;
  page = db_->GroupEvents(r);
  ASSERT_TRUE(page.ok());
  // A page of two holds m3 and m2, and the cursor is the stream id of the older, m2.
  EXPECT_EQ(page->second, 1700000000002000000u);
  r.Cursor = page->second;
  page = db_->GroupEvents(r);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->first.empty());  // only the unreadable hit is left
  // One hit on a page of two means nothing older is left, and cursor 0 says so.
  EXPECT_EQ(page->second, 0u);
}

// "a" has two events in the chosen state, one on each side of "b"'s: walking the pages one
// pick at a time must show each message (run) once, however many of its events match.
TEST_F(StoreTest, GroupedPagesRepeatNoMessageOrRun) {
  // The ERROR events are a at +2, b at +4 and a at +6; the REQUESTED ones interleave the same way
  // at +1, +3 and +5.
  ASSERT_TRUE(db_->InsertEventBatch(
                     "u", {Ev(kBase + 1, "a", proto::REQUESTED), Ev(kBase + 2, "a", proto::ERROR),
                           Ev(kBase + 3, "b", proto::REQUESTED), Ev(kBase + 4, "b", proto::ERROR),
                           Ev(kBase + 5, "a", proto::REQUESTED), Ev(kBase + 6, "a", proto::ERROR)})
                  .ok());
  ASSERT_TRUE(db_->InsertWorkflowEventBatch("u", {Wf(kBase + 1, "r", 100, proto::RUN_STARTED),
                                                  Wf(kBase + 2, "r", 100, proto::ERROR),
                                                  Wf(kBase + 3, "s", 100, proto::RUN_STARTED),
                                                  Wf(kBase + 4, "s", 100, proto::ERROR),
                                                  Wf(kBase + 5, "r", 100, proto::ERROR)})
                  .ok());
  // With no state chosen the picks are the REQUESTED events, so both passes meet a, b and then a
  // again.
  for (const std::string state : {"ERROR", ""}) {
    SCOPED_TRACE("messages, state '" + state + "'");
    types::Filter f;
    f.State = state;
    auto [seen, cursor] = WalkGroupedMessagePages(*db_, "u", f, 8);
    EXPECT_EQ(cursor, 0u);
    // Newest first: for ERROR the picks are a at +6, b at +4 and a at +2. The third belongs to a
    // message shown on the first page and must add nothing, yet the walk still has to go past it
    // to reach cursor 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  }
  {
    SCOPED_TRACE("runs");
    types::WorkflowFilter f;
    f.State = "ERROR";
    auto [seen, cursor] = WalkGroupedRunPages(*db_, "u", f, 8);
    EXPECT_EQ(cursor, 0u);
    // The same for runs: r has errors at +5 and +2 around that of s at +4.
    EXPECT_EQ(seen, (std::vector<std::string>{"r", "s"}));
  }
}

// One run id with creation times 1, 2 and 3 stands for three separate runs. The third starts and
// succeeds in the same batch, so two stay in progress.
TEST_F(StoreTest, WorkflowRunsAreKeyedByIdAndCreationTime) {
  ASSERT_TRUE(db_->InsertWorkflowEventBatch("u", {Wf(kBase, "r", 1, proto::RUN_STARTED),
                                                  Wf(kBase + 1, "r", 2, proto::RUN_STARTED),
                                                  Wf(kBase + 2, "r", 3, proto::RUN_STARTED),
                                                  Wf(kBase + 3, "r", 3, proto::CREATED, "s1"),
                                                  Wf(kBase + 4, "r", 3, proto::RUN_SUCCESS)})
                  .ok());
  auto ip = fake_.Docs("workflow_events_in_progress");
  ASSERT_EQ(ip.size(), 2u);
  EXPECT_EQ(ip.count("r-1"), 1u);
  EXPECT_EQ(ip.count("r-2"), 1u);
  // Ends the run created at 1 only. Keyed by run id alone, this would also drop the run created at
  // 2, which the count of 1 below still finds.
  ASSERT_TRUE(db_->InsertWorkflowEventBatch("u", {Wf(kBase + 5, "r", 1, proto::RUN_FAILED)}).ok());
  EXPECT_EQ(fake_.Docs("workflow_events_in_progress").count("r-1"), 0u);
  types::WorkflowFilter f;
  f.State = "RUN_PROGRESS";
  // No event has this message id, so a count of 1 shows that the filter is left out when counting
  // runs in progress.
  f.MessageId = "ignored";
  EXPECT_EQ(*db_->CountInProgressWorkflowRuns({"u", 0, 10, f}), 1);
  // The history keeps the step event of the third run after the run has ended.
  auto step = fake_.Doc("workflow_events_v2", "u-1700000000003000000");
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->at("messageId"), "s1");
  EXPECT_EQ(step->at("stepInfo").at("stepName"), "step-s1");
}

TEST(StoreDocumentTest, DocumentForms) {
  // The fraction loses its trailing zeros: 0 ms gives none at all, 123 ms gives .123 and 100 ms
  // gives .1.
  EXPECT_EQ(TimestampText(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(TimestampText(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(TimestampText(1700000000100), "2023-11-14T22:13:20.1Z");
  proto::Event e;
  // Longer than the stored limit, so the row read back must have exactly kMaxStoredResponseBody
  // bytes.
  e.set_responsebody(std::string(600000, 'r'));
  auto d = EventToDocument(e, 5, "u");
  EXPECT_EQ(d.at("header"), json::object{});
  auto row = EventRow(d);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Event.ResponseBody.size(), kMaxStoredResponseBody);
  proto::WorkflowEvent w;
  auto wd = WorkflowEventToDocument(w, 5, "u");
  // The two kinds differ when there are no headers: a message document holds an empty object, a
  // workflow document omits the field.
  EXPECT_FALSE(wd.contains("headers"));
  // An event without a message id is given a new one at each conversion, so two documents made
  // from the same event differ here.
  EXPECT_NE(wd.at("messageId").as_string(),
            WorkflowEventToDocument(w, 5, "u").at("messageId").as_string());

  // A label stored as a single string, not a list, must still be readable: it fills both the list
  // and the older single field.
  json::object stored{{"label", "one"}, {"streamId", 1700000000000000003ULL}, {"body", "!!"}};
  row = EventRow(stored);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Event.Labels, std::vector<std::string>{"one"});
  EXPECT_EQ(row->Event.LabelDeprecated, "one");
  EXPECT_EQ(row->Event.Body, "!!");
  EXPECT_EQ(row->StreamId, 1700000000000000003ULL);
  // A stream id held as text is refused, not parsed, even when it looks like a number.
  stored["streamId"] = "17";
  EXPECT_FALSE(EventRow(stored).ok());
  // A number beyond its field's size fails the hit instead of wrapping.
  stored.erase("streamId");
  // The first value is 2^64 - 1, beyond a signed 64-bit time. 4294967396 is 2^32 + 100 and would
  // pass for status 100 if cut to 32 bits. 1.5 is not a whole number.
  std::vector<std::pair<const char*, json::value>> odd{
      {"time", 18446744073709551615ULL}, {"responseStatus", 4294967396LL}, {"duration", 1.5}};
  for (const auto& [key, value] : odd) {
    json::object o = stored;
    o[key] = value;
    EXPECT_FALSE(EventRow(o).ok()) << key;
  }
}

TEST(StoreQueryTest, Filters) {
  types::LogRequest r{"u", 0, 10, {}};
  EXPECT_EQ(json::serialize(MessageQueryFilter(r)),
            R"({"bool":{"filter":[{"term":{"userId":"u"}}]}})");
  // Several URLs become one clause of alternatives, any of which may match, and a star makes its
  // entry a wildcard.
  r.Filter.Url = {"a*", "b"};
  r.Filter.FromDate = 5;
  r.Filter.ToDate = 5;
  // Above 2^53, where a double no longer holds each whole number, so the cursor must stay an
  // integer all the way into the JSON.
  r.Cursor = 1700000000000000003ULL;
  r.UserId = "u\"}]";  // user text stays inside its JSON string
  auto f = MessageQueryFilter(r);
  const auto& c = f.at("bool").at("filter").as_array();
  // User, URLs, the two date bounds and the cursor, in one filter array.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].at("term").at("userId"), "u\"}]");
  EXPECT_EQ(c[1].at("bool").at("should").as_array()[0].as_object().begin()->key(), "wildcard");
  // Strictly less than: the event whose id is the cursor was on the previous page and must not
  // come again.
  EXPECT_EQ(c[4], json::parse(R"({"range":{"streamId":{"lt":1700000000000000003}}})"));
  types::LogRequest s{"u", 0, 10, {}};
  s.Filter.State = "DELIVERED";
  EXPECT_EQ(SearchLastMessagesIdsQuery(s).at("query").at("bool").at("filter").as_array()[1],
            json::parse(R"({"term":{"state":"DELIVERED"}})"));
  s.Filter.State.clear();
  EXPECT_EQ(SearchLastMessagesIdsQuery(s).at("query").at("bool").at("filter").as_array()[1],
            json::parse(R"({"term":{"state":"REQUESTED"}})"));
  // The message id and RUN_PROGRESS are both set, but neither may become a clause of the
  // in-progress query.
  types::LogWorkflowRequest w{"u", 9, 10, {}};
  w.Filter.MessageId = "m";
  w.Filter.State = "RUN_PROGRESS";
  EXPECT_EQ(
      SearchInProgressWorkflowRunsQuery(w).at("query").at("bool").at("filter").as_array().size(),
      2u);  // user and cursor
}

// The same stream batches through both stores: every read answers alike.
class ParityTest : public StoreTest {
 protected:
  void SetUp() override {
    // Creates db_, which the inserts below use, so it has to run first.
    StoreTest::SetUp();
    // b's events are split over two batches, so in-progress state must carry over from one to the
    // next. a ends in DELIVERED, and d has two RETRY events for the page test.
    std::vector<std::vector<types::StreamEvent>> batches = {
        {Ev(kBase + 1, "a", proto::REQUESTED, "POST"), Ev(kBase + 2, "a", proto::CREATED),
         Ev(kBase + 3, "b", proto::REQUESTED, "GET")},
        {Ev(kBase + 4, "b", proto::CREATED), Ev(kBase + 5, "a", proto::DELIVERED),
         Ev(kBase + 6, "c", proto::REQUESTED, "GET"), Ev(kBase + 7, "c", proto::CANCEL_REQUESTED)},
        {Ev(kBase + 8, "d", proto::REQUESTED, "PUT"), Ev(kBase + 9, "d", proto::RETRY),
         Ev(kBase + 10, "d", proto::RETRY)}};
    for (const auto& b : batches) {
      ASSERT_TRUE(db_->InsertEventBatch("u", b).ok());
      ASSERT_TRUE(mem_.InsertEventBatch("u", b).ok());
    }
    // Only the start of r1 names a redact field, so any other r1 row showing one got it from the
    // run.
    auto r1_started = Wf(kBase + 1, "r1", 100, proto::RUN_STARTED);
    r1_started.Event.add_redactfields("body");
    std::vector<types::StreamWorkflowEvent> wf = {
        r1_started, Wf(kBase + 2, "r1", 100, proto::CREATED, "s1"),
        Wf(kBase + 3, "r2", 200, proto::RUN_STARTED), Wf(kBase + 4, "r1", 100, proto::RUN_SUCCESS)};
    ASSERT_TRUE(db_->InsertWorkflowEventBatch("u", wf).ok());
    ASSERT_TRUE(mem_.InsertWorkflowEventBatch("u", wf).ok());
  }
  // Puts the compared fields on one line, so a mismatch prints readable rows. Fields not listed
  // here are not compared.
  static std::string Show(const std::vector<types::Event>& rows) {
    std::string out;
    for (const auto& r : rows)
      out += r.Event.MessageId + ":" + r.Event.State + ":" + r.Event.Method + ":" + r.Event.Body +
             ":" + std::to_string(r.StreamId) + " ";
    return out;
  }
  // Shows "-" for a missing step or redact field, and just the first redact field of several.
  static std::string Show(const std::vector<types::WorkflowEvent>& rows) {
    std::string out;
    for (const auto& r : rows)
      out += r.WorkflowEvent.WorkflowRunId + ":" + r.WorkflowEvent.State + ":" +
             (r.WorkflowEvent.Step ? r.WorkflowEvent.Step->StepName : "-") + ":" +
             (r.WorkflowEvent.RedactFields.empty() ? "-" : r.WorkflowEvent.RedactFields[0]) + " ";
    return out;
  }
  memory::DB mem_;
};

TEST_F(ParityTest, ListsGroupsAndCountsAnswerAlike) {
  std::vector<types::LogRequest> reqs;
  reqs.push_back({"u", 0, 10, {}});
  reqs.push_back({"u", 0, 2, {}});
  // The cursor is the stream id of a's DELIVERED event, which is itself excluded, leaving the
  // events at +1 to +4.
  reqs.push_back({"u", (kBase + 5) * 1000000, 10, {}});
  // Both picks of this page of two are events of d, at +10 and +9, so the cursor is the id of the
  // one at +9.
  types::Filter retry;
  retry.State = "RETRY";
  reqs.push_back({"u", 0, 2, retry});
  types::Filter ip;
  ip.State = "IN_PROGRESS";
  reqs.push_back({"u", 0, 10, ip});
  types::Filter ids;
  // a has three events and the request a count of 1, so this covers how the limit applies to
  // messages asked for by id.
  ids.MessageIds = {"a"};
  reqs.push_back({"u", 0, 1, ids});
  // A user with no events must get the same empty answers from both stores.
  reqs.push_back({"nobody", 0, 10, {}});
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Filter.State + " count " + std::to_string(r.Count) + " cursor " +
                 std::to_string(r.Cursor));
    if (r.Filter.State != "IN_PROGRESS") {
      auto a = db_->SelectEvents(r);
      auto b = mem_.SelectEvents(r);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(Show(*a), Show(*b));
    }
    auto ga = db_->GroupEvents(r);
    auto gb = mem_.GroupEvents(r);
    ASSERT_TRUE(ga.ok() && gb.ok());
    EXPECT_EQ(Show(ga->first), Show(gb->first));
    if (r.Filter.State == "RETRY") {
      // Picks are events, not messages: d's two RETRY events fill the page of two, so the
      // cursor follows the count where the in-memory store, counting messages, ends.
      EXPECT_EQ(ga->second, (kBase + 9) * 1000000);
    } else {
      EXPECT_EQ(ga->second, gb->second);
    }
    if (r.Filter.State == "IN_PROGRESS") {
      EXPECT_EQ(*db_->CountInProgressMessages(r), *mem_.CountInProgressMessages(r));
    }
  }
  EXPECT_EQ(*db_->LatestEventId("u"), *mem_.LatestEventId("u"));
  EXPECT_EQ(*db_->LatestWorkflowEventId("u"), *mem_.LatestWorkflowEventId("u"));

  std::vector<types::LogWorkflowRequest> wreqs;
  wreqs.push_back({"u", 0, 10, {}});
  // There are two runs, so a page of one leaves another to fetch and its cursor is compared as
  // well.
  wreqs.push_back({"u", 0, 1, {}});
  // Only r2 is still open here, as r1 ended in RUN_SUCCESS.
  types::WorkflowFilter rp;
  rp.State = "RUN_PROGRESS";
  wreqs.push_back({"u", 0, 10, rp});
  for (const auto& r : wreqs) {
    SCOPED_TRACE(r.Filter.State + " count " + std::to_string(r.Count));
    auto a = db_->GroupWorkflowEvents(r);
    auto b = mem_.GroupWorkflowEvents(r);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(Show(a->first), Show(b->first));
    EXPECT_EQ(a->second, b->second);
    if (r.Filter.State == "RUN_PROGRESS") {
      EXPECT_EQ(*db_->CountInProgressWorkflowRuns(r), *mem_.CountInProgressWorkflowRuns(r));
    }
    if (r.Filter.State.empty()) {
      auto sa = db_->SelectWorkflowEvents(r);
      auto sb = mem_.SelectWorkflowEvents(r);
      ASSERT_TRUE(sa.ok() && sb.ok());
      EXPECT_EQ(Show(*sa), Show(*sb));
      // The newest event, of r1, takes the redact fields of the run's start.
      EXPECT_EQ(Show({sa->front()}), "r1:RUN_SUCCESS:-:body ");
    }
  }
}

TEST(StoreSetupTest, NamespaceIsPreparedUntilItSucceeds) {
  FakeElasticsearch fake;
  // A missing address is returned as an error at client creation, whereas a failed namespace
  // set-up is tried again.
  EXPECT_EQ(
      NewElasticsearchStore({}, {"", "", "", "", ""}, "", logging::Logger()).error().ToString(),
      "failed to create elasticsearch client: elasticsearch address not specified");
  // The first attempt fails at the template; the set-up runs again and succeeds.
  fake.InjectStatus("/_index_template/p_events_template_v2", 400, 1);
  auto s = NewElasticsearchStore({}, {fake.Address(), "", "", "", ""}, "p_", logging::Logger());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(fake.HasIndex("p_workflow_events_in_progress"));
  // One PUT was refused with 400 and one succeeded, so even a client error leads to another
  // attempt.
  EXPECT_EQ(fake.RequestsTo("PUT", "/_index_template/p_events_template_v2").size(), 2u);
  EXPECT_EQ(s->store->Names().EventIndex, "p_events_v2");

  // Passed by address below, so these must outlive the cleanup and are declared before it.
  std::atomic<bool> on{false};
  std::atomic<int64_t> period{0}, rate{0};
  auto cleanup = InstallAdminToolsFor(*s, nullptr, "p_", {&on, &period, &rate}, logging::Logger());
  EXPECT_EQ(cleanup->EventTarget(), "p_events_in_progress");
  // The tools share the store's own client instead of opening a second one.
  EXPECT_EQ(CurrentAdminTools().Client, s->client);
  EXPECT_EQ(CurrentAdminTools().Cleanup, cleanup);
  // The installed tools are process-wide. Without this reset they would keep this test's client
  // and cleanup after the fake server and the atomics above are gone.
  InstallAdminTools({});
}

}  // namespace
}  // namespace zolvex::logserver::db::elasticsearch
