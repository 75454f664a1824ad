/*
 * Runs the DLQ against a fake Elasticsearch owned by the fixture, and tests the tier rule, the
 * document conversion and the query builder without a server. Each fixture test starts with a new
 * fake, one client and one DLQ whose prefix is "p_", which is why stream names appear as literals
 * such as p_dlq_7d. Entries get in through Append, or straight into the fake with PutDoc when a
 * test needs a chosen id or age. Results are checked through the DLQ's own reads and through the
 * documents and requests the fake has recorded.
 */
#include "service/dlq/elasticsearch/elasticsearch_dlq.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/dlq/elasticsearch/document.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::dlq::elasticsearch {
namespace {

namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using testing::FakeElasticsearch;

// One day in milliseconds: 24 * 3600 * 1000 = 86400000.
constexpr int64_t kDay = 86400000;

// The default of 7 * kDay is 604800000, the highest retention that still falls in the dlq_7d tier.
// Tests that name p_dlq_7d directly depend on this default.
proto::User MakeUser(const std::string& id, int64_t retention = 7 * kDay) {
  proto::User u;
  u.set_id(id);
  u.mutable_quota()->set_maxdlqretentiontimemillis(retention);
  return u;
}

// Sets just the id, URL and body, so a test adds the one field it wants to assert on.
proto::Message MakeMessage(const std::string& id) {
  proto::Message m;
  m.set_messageid(id);
  m.set_url("https://example.com/a");
  m.set_body("hello");
  return m;
}

class DlqTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs with a null dlq_.
  void SetUp() override {
    // The callback answers zero for whatever number it is given, so a wait taken from it costs the
    // tests no time.
    auto c = es::Client::New(es::Settings{fake_.Address(), "", "", "", ""},
                             [](int) { return std::chrono::nanoseconds(0); });
    ASSERT_TRUE(c.ok());
    client_ = *c;
    // New itself sends the requests that create policies and templates, so the fake already holds
    // them, and their request log, when a test body begins.
    auto d = ElasticSearchDlq::New({}, client_, "p_", logging::Logger());
    ASSERT_TRUE(d.ok()) << d.error();
    dlq_ = *d;
  }

  // Uses EXPECT because ASSERT needs a function returning void. On failure the test is marked
  // failed and carries on with an empty id.
  std::string Append(const proto::User& u, const proto::Message& m) {
    auto id = dlq_->AppendFailed({}, u, m);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : "";
  }

  // Members are destroyed in reverse order, so the DLQ and the client are released before the fake
  // whose address they were given.
  FakeElasticsearch fake_;
  std::shared_ptr<es::Client> client_;
  std::shared_ptr<ElasticSearchDlq> dlq_;
};

// Pins both sides of each tier limit: 604800000 ms (7 days) stays in dlq_7d and one millisecond
// more moves to dlq_30d, with the same step at 2592000000 (30 days). Zero and negative retentions
// take the shortest tier, and 365 days still ends in dlq_90d.
TEST(DlqTierTest, TierRule) {
  struct {
    int64_t retention;
    const char* tier;
  } cases[] = {{0, "dlq_7d"},          {-5, "dlq_7d"},          {604800000, "dlq_7d"},
               {604800001, "dlq_30d"}, {2592000000, "dlq_30d"}, {2592000001, "dlq_90d"},
               {365 * kDay, "dlq_90d"}};
  for (const auto& c : cases) EXPECT_EQ(TierFor(c.retention).dataStreamName, c.tier) << c.retention;
}

TEST_F(DlqTest, SetUpMakesPoliciesAndDataStreamTemplates) {
  for (const char* days : {"7", "30", "90"}) {
    std::string d = days;
    // Policies and templates are named with a hyphen after "dlq", the data streams with an
    // underscore, as in the index pattern below.
    auto policy = fake_.Policy("p_dlq-" + d + "d-policy");
    ASSERT_TRUE(policy.has_value()) << d;
    EXPECT_EQ(policy->at("policy").at("phases").at("delete").at("min_age").as_string(), d + "d");
    EXPECT_EQ(policy->at("policy").at("phases").at("hot").at("actions").at("rollover"),
              json::parse(R"({"max_age":"1d","max_size":"50gb"})"));
    auto tmpl = fake_.Template("p_dlq-" + d + "d-template");
    ASSERT_TRUE(tmpl.has_value());
    EXPECT_EQ(tmpl->at("data_stream"), json::object{});
    EXPECT_EQ(tmpl->at("index_patterns"), json::array{json::string("p_dlq_" + d + "d")});
    const auto& props = tmpl->at("template").at("mappings").at("properties").as_object();
    // An exact count, so adding or dropping a mapped field fails here until the number is updated.
    EXPECT_EQ(props.size(), 47u);
    // JSON comparison respects types: "false" is expected as a string, and a boolean would not
    // match.
    EXPECT_EQ(props.at("method"), json::parse(R"({"type":"keyword","index":"false"})"));
    EXPECT_EQ(props.at("header"), json::parse(R"({"type":"object","enabled":"false"})"));
  }
  // A second start leaves the policies alone: only their existence is checked.
  fake_.ClearRequests();
  // The request log was cleared just above, so these counts belong to the second start alone. It
  // writes no policy but puts all three templates again.
  ASSERT_TRUE(ElasticSearchDlq::New({}, client_, "p_", logging::Logger()).ok());
  EXPECT_EQ(fake_.RequestsTo("PUT", "/_ilm/").size(), 0u);
  EXPECT_EQ(fake_.RequestsTo("PUT", "/_index_template/").size(), 3u);

  // A different prefix keeps the objects made by the fixture out of this case. The 30d template is
  // refused once, and the missing 90d template afterwards shows that New stops at the first
  // failure.
  fake_.InjectStatus("/_index_template/q_dlq-30d-template", 400, 1);
  auto failed = ElasticSearchDlq::New({}, client_, "q_", logging::Logger());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().ToString(),
            "error response from creating index template q_dlq-30d-template: [400 Bad Request] {}");
  EXPECT_FALSE(fake_.Template("q_dlq-90d-template").has_value());
}

TEST_F(DlqTest, StreamsOfAUser) {
  auto u = MakeUser("u", 30 * kDay);
  EXPECT_EQ(dlq_->WriteDataStream(u), "p_dlq_30d");
  u.set_dlqtier("dlq_7d");  // the stored tier wins over the quota
  EXPECT_EQ(dlq_->WriteDataStream(u), "p_dlq_7d");
  // With no time of a tier change on the user, reads go to the write stream alone.
  EXPECT_EQ(dlq_->ReadDataStreams(u), std::vector<std::string>{"p_dlq_7d"});
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // One day after a tier change, older entries may still sit in another tier's stream, so all
  // three are read. Comparing vectors checks their order too.
  u.set_dlqupdatedat(now - kDay);
  EXPECT_EQ(dlq_->ReadDataStreams(u),
            (std::vector<std::string>{"p_dlq_7d", "p_dlq_30d", "p_dlq_90d"}));
  // At 31 days the reads are back to one stream. The test fixes the outcome at 1 and 31 days, not
  // the exact cutoff between them.
  u.set_dlqupdatedat(now - 31 * kDay);
  EXPECT_EQ(dlq_->ReadDataStreams(u), std::vector<std::string>{"p_dlq_7d"});
}

TEST_F(DlqTest, AppendTakesTheNextSequenceOnAConflict) {
  auto u = MakeUser("u1");
  // The append must happen within 3000 ms of this reading, the time for the puts included. Later
  // than that, it would find sequence 0 free and the id would not end in "-1".
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Every id of the next few seconds with sequence 0 is taken already.
  for (int64_t t = now; t < now + 3000; ++t)
    fake_.PutDoc("p_dlq_7d", "u1-" + std::to_string(t) + "-0", {});
  std::string id = Append(u, MakeMessage("m1"));
  // Ids have the form milliseconds, hyphen, sequence, so the text from the hyphen on is "-1" after
  // one conflict.
  ASSERT_EQ(id.substr(id.find('-')), "-1");
  // The document key is the user id, a hyphen and the DLQ id, which keeps equal DLQ ids of two
  // users apart within a shared stream.
  auto doc = fake_.Doc("p_dlq_7d", "u1-" + id);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at("dlqId").as_string(), id);
  // stoll stops at the hyphen and so yields the millisecond part, which must equal the stored
  // timestamp.
  EXPECT_EQ(doc->at("@timestamp").to_number<int64_t>(), std::stoll(id));
  EXPECT_EQ(doc->at("source"), "zolvex");
  EXPECT_EQ(fake_.RequestsTo("PUT", "/p_dlq_7d/_doc/").back().params.at("refresh"), "true");
}

TEST_F(DlqTest, AppendRefusedAsTooLargeIsNotRetried) {
  // The 413 is injected for one request only, so a second attempt would have succeeded. The failed
  // result and the single PUT together prove there was none.
  fake_.InjectStatus("/p_dlq_7d/_doc/", 413, 1, "body too big");
  auto id = dlq_->AppendFailed({}, MakeUser("u"), MakeMessage("m"));
  ASSERT_FALSE(id.ok());
  // The text ends with a space and nothing after it: the body "body too big" is not carried into
  // the error.
  EXPECT_EQ(id.error().ToString(), "error indexing document: [413 Request Entity Too Large] ");
  EXPECT_EQ(fake_.RequestsTo("PUT", "/p_dlq_7d/_doc/").size(), 1u);
}

TEST_F(DlqTest, ReadDeleteAndListing) {
  auto u = MakeUser("u");
  auto m = MakeMessage("m0");
  (*m.mutable_header())["X-A"].add_values("1");
  m.add_redactfields("body");
  m.add_redactfields("header");
  // The run id is what turns the stored source into "workflow". An entry without one is stored
  // with "zolvex", as the conflict test shows.
  m.set_workflowrunid("wfr_1");
  std::string first = Append(u, m);

  auto [got, err] = dlq_->GetMessage({}, u, first, false);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(got->body(), "hello");
  EXPECT_EQ(got->header().at("X-A").values(0), "1");
  EXPECT_EQ(got->redactfields_size(), 2);
  EXPECT_EQ(got->redactfields(1), "header");
  EXPECT_EQ(fake_.Doc("p_dlq_7d", "u-" + first)->at("source"), "workflow");

  // "m0" has no hyphen and fails on its format, while "abc-1" has one but no number in front of
  // it. The two cases give different texts.
  struct {
    const char* id;
    const char* text;
  } bad[] = {{"m0", "stream ID format is not valid"},
             {"abc-1", "timestamp of the stream ID is not valid"}};
  for (const auto& b : bad) {
    auto [none, e] = dlq_->GetMessage({}, u, b.id, false);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is<errors::BadRequestError>());
    EXPECT_EQ(e->Text(), b.text);
  }
  // The part after the hyphen is not required to be a number, so "1-x" is looked up and ends as
  // not found, not as a bad request.
  auto [missing, nf] = dlq_->GetMessage({}, u, "1-x", false);
  ASSERT_TRUE(nf.has_value());
  EXPECT_TRUE(nf->Is<errors::NotFoundError>());
  EXPECT_EQ(nf->Text(), "dlq 1-x not found");

  // Another user's entry is invisible.
  auto [other, oe] = dlq_->GetMessage({}, MakeUser("v"), first, false);
  // User "v" has the same retention and so reads the same p_dlq_7d stream; only the user id
  // separates the two.
  EXPECT_TRUE(oe.has_value() && oe->Is<errors::NotFoundError>());

  // Deleting an absent entry is not an error, it just reports false. An empty list likewise gives
  // 0.
  auto [deleted, de] = dlq_->DeleteMessage({}, u, "5-5");
  EXPECT_FALSE(de);
  EXPECT_FALSE(deleted);
  auto [none, ne] = dlq_->DeleteMessages({}, u, {});
  EXPECT_EQ(none, 0);
  auto [yes, ye] = dlq_->DeleteMessage({}, u, first);
  EXPECT_FALSE(ye);
  EXPECT_TRUE(yes);
  EXPECT_TRUE(fake_.Docs("p_dlq_7d").empty());
}

TEST_F(DlqTest, PagesOfAtMostOneHundred) {
  auto u = MakeUser("u");
  // Starting one second back puts all 250 entries, spaced one millisecond apart, before the
  // current time.
  auto base = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() -
              1000;
  for (int i = 0; i < 250; ++i) {
    std::string id = std::to_string(base + i) + "-0";
    fake_.PutDoc("p_dlq_7d", "u-" + id,
                 ProtoMessageToDocument(MakeMessage("m" + std::to_string(i)), base + i, id, "u"));
  }
  std::vector<size_t> pages;
  std::string cursor;
  std::set<std::string> seen;
  // Limits the loop to ten rounds, so a cursor that never becomes empty fails the page check below
  // and does not hang the test.
  for (int guard = 0; guard < 10; ++guard) {
    auto [rows, next, err] =
        dlq_->PaginateMessagesWithResponse({}, u, cursor, {}, 250, "", -1, false);
    ASSERT_FALSE(err) << err->Text();
    pages.push_back(rows.size());
    for (const auto& r : rows) EXPECT_TRUE(seen.insert(r.DlqId).second) << "repeated " << r.DlqId;
    if (next.empty()) break;
    cursor = next;
  }
  // A count of 250 is cut to 100 per page, so the rows arrive as 100, 100 and 50, and the short
  // last page has an empty cursor.
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(seen.size(), 250u);

  // Newest first, pages of exactly the count: the last full page still names a cursor.
  auto [latest, cur, err] =
      dlq_->PaginateMessagesWithResponse({}, u, "", {}, 50, "latestFirst", -1, false);
  ASSERT_FALSE(err);
  ASSERT_EQ(latest.size(), 50u);
  // m249 was given the highest timestamp, base + 249, so it leads when the newest come first.
  EXPECT_EQ(latest.front().Message.messageid(), "m249");
  EXPECT_EQ(cur, latest.back().DlqId);

  for (int bad : {0, -1}) {
    auto [r, c, e] = dlq_->PaginateMessagesWithResponse({}, u, "", {}, bad, "", -1, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text(), "count value must be positive");
  }
  auto [r, c, e] = dlq_->PaginateMessagesWithResponse({}, u, "", {}, 5, "foo", -1, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "invalid order: foo");
  auto [empty, ec, ee] = dlq_->PaginateMessagesWithResponse({}, MakeUser("nobody"), "", {},
                                                            std::nullopt, "", -1, false);
  EXPECT_FALSE(ee);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(ec.empty());
}

TEST_F(DlqTest, FiltersSizeAndWorkflowFailureCallbacks) {
  auto u = MakeUser("u");
  auto a = MakeMessage("a");
  a.set_url("https://x.test/one\"}*");
  Append(u, a);
  auto b = MakeMessage("b");
  b.set_responsestatus(502);
  Append(u, b);
  auto cb = MakeMessage("cb");
  (*cb.mutable_header())["Nelvora-Workflow-Failure-Callback"].add_values("true");
  std::string cb_id = Append(u, cb);
  // An old entry that the lifecycle has not removed yet.
  fake_.PutDoc("p_dlq_7d", "u-1-0",
               json::object{{"@timestamp", 1}, {"dlqId", "1-0"}, {"userId", "u"}});

  // Four documents are stored, but the failure callback and the entry from millisecond 1 are not
  // counted, which leaves a and b.
  auto size = dlq_->Size({}, u);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 2);
  auto [got, ge] = dlq_->GetMessage({}, u, cb_id, false);
  EXPECT_FALSE(ge);  // reading by id still finds the failure-callback message

  Filter f;
  f.Url = {"https://x.test/one\"}*"};  // quotes and braces stay inside the JSON string
  auto [rows, next, err] =
      dlq_->PaginateMessagesWithResponse({}, u, "", f, std::nullopt, "", -1, false);
  ASSERT_FALSE(err);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Message.messageid(), "a");
  Filter g;
  // Listed statuses are alternatives: b matches through 502. It has no workflow run id, so it also
  // passes the source filter.
  g.ResponseStatus = {500, 502};
  g.Source = dlqshared::kSourceMessage;
  std::tie(rows, next, err) =
      dlq_->PaginateMessagesWithResponse({}, u, "", g, std::nullopt, "", -1, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Message.messageid(), "b");
}

TEST_F(DlqTest, FailureCallbackStates) {
  auto u = MakeUser("u");
  std::string id = Append(u, MakeMessage("m"));
  // Two layers: the outer result tells whether the lookup worked, the inner optional whether
  // anything is registered.
  auto none = dlq_->IsFailureCallbackRegistered({}, u, id);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  proto::MessageFailureCallback rec;
  rec.set_state(proto::CALLBACK_INPROGRESS);
  rec.set_messageid("fc1");
  ASSERT_TRUE(dlq_->RegisterFailureCallback({}, u, id, rec).ok());
  rec.set_messageid("fc2");
  // A second in-progress registration succeeds without replacing the first, so fc1 remains.
  ASSERT_TRUE(dlq_->RegisterFailureCallback({}, u, id, rec).ok());
  auto got = dlq_->IsFailureCallbackRegistered({}, u, id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->messageid(), "fc1");

  // A final state overwrites the in-progress record, and the later attempt to go back to
  // in-progress leaves CALLBACK_FAIL standing.
  rec.set_state(proto::CALLBACK_FAIL);
  rec.set_messageid("fc3");
  rec.set_responsestatus(500);
  ASSERT_TRUE(dlq_->RegisterFailureCallback({}, u, id, rec).ok());
  got = dlq_->IsFailureCallbackRegistered({}, u, id);
  EXPECT_EQ((*got)->state(), proto::CALLBACK_FAIL);
  EXPECT_EQ((*got)->responsestatus(), 500);
  rec.set_state(proto::CALLBACK_INPROGRESS);
  ASSERT_TRUE(dlq_->RegisterFailureCallback({}, u, id, rec).ok());
  EXPECT_EQ((*dlq_->IsFailureCallbackRegistered({}, u, id))->state(), proto::CALLBACK_FAIL);

  ASSERT_TRUE(dlq_->UnregisterFailureCallback({}, u, id).ok());
  EXPECT_FALSE(dlq_->IsFailureCallbackRegistered({}, u, id)->has_value());
  // Once unregistered, nothing blocks an in-progress record, so this one is stored.
  ASSERT_TRUE(dlq_->RegisterFailureCallback({}, u, id, rec).ok());
  EXPECT_TRUE(dlq_->IsFailureCallbackRegistered({}, u, id)->has_value());
  auto [m, err] = dlq_->GetMessage({}, u, id, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(m->messagefailurecallback().state(), proto::CALLBACK_INPROGRESS);
}

// A stored number that is no whole integer of its field's size fails the page, never wraps.
TEST(DlqDocumentTest, OddNumbersFailThePage) {
  struct Case {
    std::string source, want;
  };
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit field. 4294967396 is 2^32 +
  // 100, which a plain cut to 32 bits would turn into a believable status of 100.
  std::vector<Case> cases{
      {R"({"maxRetries":1.5})", "cannot read \"maxRetries\": number 1.5 is not a plain integer"},
      {R"({"createdAt":18446744073709551615})",
       "cannot read \"createdAt\": number 18446744073709551615 is out of range for a 64-bit "
       "integer"},
      {R"({"notBefore":1e300})", "cannot read \"notBefore\": number 1e+300 is not a plain integer"},
      {R"({"responseStatus":4294967396})",
       "cannot read \"responseStatus\": number 4294967396 is out of range for a 32-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    es::Response r{200, R"({"hits":{"hits":[{"_source":)" + c.source + "}]}}"};
    // Starts as an error, so if the parser throws, the checks below fail with "not run" and do not
    // read an unset result.
    base::Result<std::vector<MessageWithDlqId>> rows = base::Error("not run");
    EXPECT_NO_THROW(rows = ParseDlqMessages(r));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().ToString(), "failed to unmarshal dlq document: " + c.want);
  }
}

TEST(DlqDocumentTest, EmptyFieldsAreLeftOutAndReadBackEmpty) {
  proto::Message m;
  m.set_messageid("m");
  auto doc = ProtoMessageToDocument(m, 5, "5-0", "u");
  // Boost.JSON keeps insertion order, so this comparison fixes the order of the fields as well as
  // their values.
  EXPECT_EQ(json::serialize(doc),
            R"({"@timestamp":5,"dlqId":"5-0","userId":"u","messageId":"m","source":"zolvex"})");
  auto back = DocumentToProtoMessage(doc);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->header().empty());
  EXPECT_TRUE(back->featureset().empty());
  EXPECT_EQ(back->redactfields_size(), 0);
  EXPECT_FALSE(back->has_messagefailurecallback());
  // An unknown state name is read as no callback at all, and the document still decodes.
  doc["failureCallbackState"] = "NOT_A_STATE";
  EXPECT_FALSE(DocumentToProtoMessage(doc)->has_messagefailurecallback());

  auto q = PaginateQuery("u", 0, "", 10, std::chrono::system_clock::time_point{}, {}, false);
  EXPECT_FALSE(q.contains("search_after"));
  EXPECT_EQ(q.at("query").at("bool").at("filter").as_array().size(), 2u);
  // A cursor adds search_after with its timestamp and id, plus a range clause at the end of the
  // filters. The range uses gte, so entries in millisecond 7 with a later id than 7-3 stay within
  // reach.
  q = PaginateQuery("u", 7, "7-3", 10, std::chrono::system_clock::time_point{}, {}, false);
  EXPECT_EQ(q.at("search_after"), json::parse(R"([7,"7-3"])"));
  EXPECT_EQ(q.at("query").at("bool").at("filter").as_array().back(),
            json::parse(R"({"range":{"@timestamp":{"gte":7}}})"));
}

}  // namespace
}  // namespace zolvex::dlq::elasticsearch
