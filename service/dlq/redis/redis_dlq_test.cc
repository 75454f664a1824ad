/*
 * Runs the DLQ against an embedded key-value server through a real pool, and checks both what its
 * calls return and what they leave in the server. A test writes entries through AppendFailed, or
 * by raw XADD where the entry id matters, then reads them back by id or by listing. Raw commands
 * go over a separate client to the same database, so stored keys, expiry times and the older
 * layouts can be examined or planted without the DLQ taking part. The fixture gives each test its
 * own server, pool and DLQ, so no stream or relation carries over from one test to the next.
 */
#include "service/dlq/redis/redis_dlq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "service/dlq/dlqshared/ids.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/context/context.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::dlq::redis {
namespace {

namespace kv = ::zolvex::redis;
using util::context::Background;

// Counts the commands sent through the pool's clients.
class CountingHook : public kv::Hook {
 public:
  std::atomic<int> commands{0};
  kv::ProcessFn ProcessHook(kv::ProcessFn next) override {
    // The count rises before the command is passed on, so a command that fails is counted too. The
    // returned function keeps a bare pointer to the hook, which must therefore outlive the clients
    // that call it.
    return [this, next = std::move(next)](const Context& ctx, kv::Cmd& cmd) -> base::Status {
      ++commands;
      return next(ctx, cmd);
    };
  }
};

// The defaults leave size unbounded and keep entries for 259200000 ms, which is 72 hours. A test
// of one bound can thus change that bound alone and know that the other removes nothing recent.
proto::User MakeUser(const std::string& id = "user1", const std::string& db = "db0") {
  proto::User u;
  u.set_id(id);
  u.set_databaseid(db);
  u.mutable_quota()->set_maxdlqsize(INT64_MAX);
  u.mutable_quota()->set_maxdlqretentiontimemillis(259200000);
  return u;
}

// The response body contains the id, so it differs between messages; the trimming test relies on
// its exact text, "response msg_0".
proto::Message Msg(const std::string& id, const std::string& url = "https://a.example/x",
                   const std::string& body = "body") {
  proto::Message m;
  m.set_messageid(id);
  m.set_url(url);
  m.set_body(body);
  m.set_responsebody("response " + id);
  m.set_responsestatus(500);
  return m;
}

// Uses the system clock because the first half of a server-made stream id is Unix time in
// milliseconds, so values computed from this one can serve as entry ids.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Members are destroyed in reverse order of declaration: the DLQ goes before the pool it borrows,
// and the server goes last. Keep kv_ first and dlq_ after pool_ when adding fields.
class RedisDlqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This client is made without the counting hook and opens database 0 of the same server that
    // the pool knows as "db0". Raw commands therefore see the DLQ's own keys.
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    hook_ = std::make_shared<CountingHook>();
    pool::Pool::Options o;
    o.consensus = client_;
    o.partitions_per_db = 1;
    o.client_hook = hook_;
    o.connections_per_db = 16;
    o.first_sync = std::chrono::hours(1);
    o.sync_period = std::chrono::hours(1);
    o.credentials["kv0"] = kv_.Password();
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    // The database must be known to the pool before any DLQ call for a user whose database id is
    // "db0"; a user naming an unknown one gets an error, as the "nowhere" cases show.
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    dlq_ = NewRedis(*pool_, logging::Logger());
    // At the default of three seconds between as many as ten trims, a single Cleanup could take
    // about half a minute.
    dlq_->SetSizePassPause(std::chrono::milliseconds(1));
  }
  // Runs while all members are still alive, so the pool shuts down before the server is destroyed.
  // The status is dropped because the test's outcome is already settled.
  void TearDown() override { (void)pool_->Shutdown(); }

  kv::Cmd Do(std::vector<std::string> args) { return client_->Do(Background(), std::move(args)); }

  // A fatal assertion cannot be used in a function that returns a value, so a failed append is
  // recorded and yields an empty id, and the test carries on.
  std::string Append(const proto::Message& m) {
    auto id = dlq_->AppendFailed(Background(), user_, m);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : "";
  }
  // An entry written with a chosen id, for tests of time ranges.
  void AppendAt(const std::string& stream_id, const proto::Message& m) {
    // XADD refuses an id that is not greater than the stream's last one, so callers must write in
    // ascending id order. A failed ASSERT here leaves this helper but not the test that called it.
    auto raw = proto::Marshal(m);
    ASSERT_TRUE(raw.ok());
    ASSERT_FALSE(
        Do({"XADD", ns::DlqStreamKey(user_.id()), stream_id, "id", m.messageid(), "message", *raw})
            .Err());
  }

  struct Page {
    std::vector<MessageWithDlqId> rows;
    std::string cursor;
    ErrOpt err;
  };
  // The defaults ask for the first page of ten, oldest first, with bodies uncut: an empty order
  // behaves like "earliestFirst", and a trim of -1 means no trimming.
  Page List(const std::string& cursor, const Filter& f = {}, std::optional<int> count = 10,
            const std::string& order = "", int trim = -1, bool initial = false) {
    auto [rows, next, err] = dlq_->PaginateMessagesWithResponse(Background(), user_, cursor, f,
                                                                count, order, trim, initial);
    // The bindings name parts of the returned tuple, so they are not moved implicitly on return;
    // without std::move the rows and their bodies would be copied.
    return Page{std::move(rows), std::move(next), std::move(err)};
  }
  static std::vector<std::string> Ids(const Page& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.Message.messageid());
    return out;
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<kv::Client> client_;
  std::shared_ptr<CountingHook> hook_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<RedisDlq> dlq_;
  proto::User user_ = MakeUser();
};

TEST_F(RedisDlqTest, AppendStoresTheWholeMessageUnderAServerId) {
  proto::Message m = Msg("msg_1");
  (*m.mutable_header())["Content-Type"].add_values("text/plain");
  (*m.mutable_featureset())["InitialBody"] = true;
  std::string id = Append(m);
  EXPECT_TRUE(dlqshared::ValidateDlqId(id).ok()) << id;

  // The entry is the external form: fields "id" and "message".
  kv::Cmd raw = Do({"XRANGE", ns::DlqStreamKey("user1"), id, id});
  // XRANGE with the same id at both ends returns at most that one entry. Each element is a pair of
  // the id and a flat list of alternating field names and values, which is why the loop below
  // steps by two.
  ASSERT_EQ(raw.Value().elements.size(), 1u);
  std::map<std::string, std::string> fields;
  const auto& fv = raw.Value().elements[0].elements[1].elements;
  for (size_t i = 0; i + 1 < fv.size(); i += 2) fields[fv[i].str] = fv[i + 1].str;
  EXPECT_EQ(fields["id"], "msg_1");
  proto::Message decoded;
  ASSERT_TRUE(proto::Unmarshal(fields["message"], &decoded).ok());
  // Compares text forms, not the stored bytes: the message has map fields, and protobuf does not
  // fix the order of map entries in its binary form.
  EXPECT_EQ(proto::String(decoded), proto::String(m));

  auto [got, err] = dlq_->GetMessage(Background(), user_, id, false);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(proto::String(*got), proto::String(m));
  EXPECT_EQ(*dlq_->Size(Background(), user_), 1);
}

TEST_F(RedisDlqTest, GetMessageErrors) {
  Append(Msg("msg_1"));
  // "1-1" is a well-formed id that no entry has, so this is the not-found case; "abc-1" further
  // down is malformed and must be reported as the caller's mistake.
  auto [absent, e1] = dlq_->GetMessage(Background(), user_, "1-1", false);
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->Is<errors::NotFoundError>());
  EXPECT_EQ(e1->Text(), "dlq 1-1 not found");
  EXPECT_FALSE(absent);

  auto [bad, e2] = dlq_->GetMessage(Background(), user_, "abc-1", false);
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->Is<errors::BadRequestError>()) << e2->Text();
  EXPECT_NE(e2->Text().find("stream"), std::string::npos) << e2->Text();

  // An entry that is not a DLQ record.
  auto broken_id = Do({"XADD", ns::DlqStreamKey("user1"), "*", "id", "x"}).Text();
  ASSERT_TRUE(broken_id.ok());
  // The planted entry has an "id" field but no "message" field, so decoding fails after a
  // successful read. That has to surface as an internal error and not as a missing entry.
  auto [broken, e3] = dlq_->GetMessage(Background(), user_, *broken_id, false);
  ASSERT_TRUE(e3);
  EXPECT_TRUE(e3->Is<errors::InternalServerError>());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text free.
  EXPECT_EQ(e3->Text().rfind("failed to find message in stream entry: ", 0), 0u) << e3->Text();

  // The user id is the same and only the database differs. With "db0" the id "1-1" would give a
  // not-found error, so the internal error here comes from resolving the database.
  proto::User lost = MakeUser("user1", "nowhere");
  auto [none, e4] = dlq_->GetMessage(Background(), lost, "1-1", false);
  ASSERT_TRUE(e4);
  EXPECT_TRUE(e4->Is<errors::InternalServerError>());
  EXPECT_FALSE(dlq_->AppendFailed(Background(), lost, Msg("m")).ok());
}

TEST_F(RedisDlqTest, DeleteOneAndMany) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Append(Msg("msg_" + std::to_string(i))));

  int before = hook_->commands;
  auto [none, e0] = dlq_->DeleteMessages(Background(), user_, {});
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(e0);
  EXPECT_EQ(hook_->commands, before) << "an empty list sends no command";

  // The relation of a deleted entry goes with it, and so does one of an absent id.
  proto::MessageFailureCallback rel;
  rel.set_state(proto::CALLBACK_FAIL);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, ids[0], rel).ok());
  // No entry "9-9" exists: registering a relation does not require one, and the delete further
  // down must still remove it.
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, "9-9", rel).ok());

  auto [one, e1] = dlq_->DeleteMessage(Background(), user_, ids[0]);
  EXPECT_TRUE(one);
  EXPECT_FALSE(e1);
  // Deleting is repeatable: the second call reports false without an error, so a caller can retry
  // after an uncertain outcome.
  auto [again, e2] = dlq_->DeleteMessage(Background(), user_, ids[0]);
  EXPECT_FALSE(again);
  EXPECT_FALSE(e2);
  auto [absent, e3] = dlq_->DeleteMessage(Background(), user_, "9-9");
  EXPECT_FALSE(absent);
  EXPECT_FALSE(e3);
  EXPECT_EQ(*Do({"EXISTS", ns::DlqRelationKey("user1", ids[0])}).Int(), 0);
  EXPECT_EQ(*Do({"EXISTS", ns::DlqRelationKey("user1", "9-9")}).Int(), 0);

  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, ids[2], rel).ok());
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, ids[4], rel).ok());
  // Four ids are given and three exist, so the count is 3: it counts entries removed, not ids
  // passed. Of the five entries ids[4] remains, and its relation must stay with it.
  auto [n, e4] = dlq_->DeleteMessages(Background(), user_, {ids[1], ids[2], "9-9", ids[3]});
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(e4);
  EXPECT_EQ(*Do({"EXISTS", ns::DlqRelationKey("user1", ids[2])}).Int(), 0);
  EXPECT_EQ(*Do({"EXISTS", ns::DlqRelationKey("user1", ids[4])}).Int(), 1);
  EXPECT_EQ(*dlq_->Size(Background(), user_), 1);

  // The valid id comes first on purpose of the check: if ids were deleted one by one, ids[4] would
  // be gone before "abc-1" was refused. Both the count of 0 and the size of 1 rule that out.
  auto [bad_n, e5] = dlq_->DeleteMessages(Background(), user_, {ids[4], "abc-1"});
  ASSERT_TRUE(e5);
  EXPECT_TRUE(e5->Is<errors::BadRequestError>()) << e5->Text();
  EXPECT_EQ(bad_n, 0);
  EXPECT_EQ(*dlq_->Size(Background(), user_), 1) << "a refused id deletes nothing";
}

TEST_F(RedisDlqTest, ListingCountAndOrderRules) {
  // 120 entries exceed the page limit of 100, so a request for 250 and one without a count both
  // end at 100 rows with a cursor left over.
  for (int i = 0; i < 120; ++i) Append(Msg("msg_" + std::to_string(i)));
  struct Case {
    std::optional<int> count;
    std::string order;
    std::string error;  // empty: success
    size_t rows;
  };
  // A count of zero or less is refused, whereas one above the limit is lowered silently. An
  // unknown order is refused with its own text in the error.
  const Case cases[] = {
      {0, "", kErrCountNotPositive, 0},
      {-3, "", kErrCountNotPositive, 0},
      {250, "", "", 100},
      {std::nullopt, "", "", 100},
      {7, "earliestFirst", "", 7},
      {7, "latestFirst", "", 7},
      {7, "newest", "invalid order: newest", 0},
  };
  for (const Case& c : cases) {
    Page p = List("", {}, c.count, c.order);
    if (!c.error.empty()) {
      ASSERT_TRUE(p.err) << c.order;
      EXPECT_TRUE(p.err->Is<errors::BadRequestError>());
      EXPECT_EQ(p.err->Text(), c.error);
      continue;
    }
    ASSERT_FALSE(p.err) << p.err->Text();
    EXPECT_EQ(p.rows.size(), c.rows);
    EXPECT_FALSE(p.cursor.empty());
  }
  Page newest = List("", {}, 2, "latestFirst");
  EXPECT_EQ(Ids(newest), (std::vector<std::string>{"msg_119", "msg_118"}));
  Page oldest = List("", {}, 2, "earliestFirst");
  EXPECT_EQ(Ids(oldest), (std::vector<std::string>{"msg_0", "msg_1"}));
}

TEST_F(RedisDlqTest, CursorsWalkEveryEntryOnceInBothOrders) {
  // 25 entries in pages of ten give 10, 10 and 5 rows. The third page runs out of entries before
  // it is full, so its cursor is empty and the loop ends at three pages.
  const int total = 25;
  for (int i = 0; i < total; ++i) Append(Msg("msg_" + std::to_string(i)));
  for (std::string order : {"earliestFirst", "latestFirst"}) {
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    do {
      Page p = List(cursor, {}, 10, order);
      ASSERT_FALSE(p.err) << p.err->Text();
      for (const auto& r : p.rows) {
        EXPECT_TRUE(dlqshared::ValidateDlqId(r.DlqId).ok());
        seen.push_back(r.Message.messageid());
      }
      cursor = p.cursor;
      if (!cursor.empty()) {
        // Without a filter each examined entry becomes a row, so the cursor equals the last row's
        // id. With a filter, entries may be examined without being listed.
        EXPECT_EQ(cursor, p.rows.back().DlqId);
      }
      // Bounds the loop: a cursor that failed to advance would otherwise repeat the same page
      // forever.
      ASSERT_LT(++pages, 10);
    } while (!cursor.empty());
    EXPECT_EQ(pages, 3) << order;
    ASSERT_EQ(seen.size(), static_cast<size_t>(total)) << order;
    for (int i = 0; i < total; ++i) {
      int want = order == "latestFirst" ? total - 1 - i : i;
      EXPECT_EQ(seen[i], "msg_" + std::to_string(want));
    }
  }
}

TEST_F(RedisDlqTest, FilterSkipsAndTheCursorIsTheLastExaminedEntry) {
  // a b a b a b ...: a page of two a's ends on the second a.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(Append(Msg("msg_" + std::to_string(i), i % 2 == 0 ? "https://a" : "https://b")));
  }
  Filter f;
  f.Url = {"https://a"};
  // The walk examines msg_0, msg_1 and msg_2, listing the first and third, and stops with two
  // rows. The next page resumes after ids[2], so msg_1 is not read again.
  Page p1 = List("", f, 2);
  EXPECT_EQ(Ids(p1), (std::vector<std::string>{"msg_0", "msg_2"}));
  EXPECT_EQ(p1.cursor, ids[2]);
  Page p2 = List(p1.cursor, f, 2);
  EXPECT_EQ(Ids(p2), (std::vector<std::string>{"msg_4", "msg_6"}));
  EXPECT_EQ(p2.cursor, ids[6]);
  // Only msg_7 is left and it does not match. A full page returns a cursor without looking ahead
  // for more matches, so callers must accept an empty last page.
  Page p3 = List(p2.cursor, f, 2);
  EXPECT_TRUE(p3.rows.empty());
  EXPECT_TRUE(p3.cursor.empty());

  // Nothing matches: an empty list, not an absent one, and the end of the range.
  Filter none;
  none.Url = {"https://nowhere"};
  Page p4 = List("", none, 2);
  ASSERT_FALSE(p4.err);
  EXPECT_TRUE(p4.rows.empty());
  EXPECT_TRUE(p4.cursor.empty());
}

TEST_F(RedisDlqTest, MessageIdFilterStopsAtThatEntry) {
  for (int i = 0; i < 6; ++i) Append(Msg("msg_" + std::to_string(i)));
  Filter f;
  f.MessageId = "msg_2";
  Page p = List("", f, 10);
  // Three entries follow msg_2 and the page has room for ten, yet the cursor is empty: finding the
  // message id ends the listing as a whole, not just the page.
  EXPECT_EQ(Ids(p), (std::vector<std::string>{"msg_2"}));
  EXPECT_TRUE(p.cursor.empty());

  // The stop holds also when the entry fails the other conditions.
  f.Url = {"https://elsewhere"};
  int before = hook_->commands;
  Page q = List("", f, 1);
  EXPECT_TRUE(q.rows.empty());
  EXPECT_TRUE(q.cursor.empty());
  // The command difference is what shows the early stop, since rows and cursor would also be empty
  // if the walk had gone through all six entries.
  EXPECT_LE(hook_->commands - before, 3) << "the walk stops at the entry";

  // Likewise a run id with its creation time.
  proto::Message wf = Msg("msg_wf");
  // The run id and the creation time are both set in the filter below; together they end the walk
  // at this entry, so msg_after does not lead to a cursor.
  wf.set_workflowrunid("wfr_1");
  wf.set_workflowcreatedat(42);
  Append(wf);
  Append(Msg("msg_after"));
  Filter run;
  run.WorkflowRunId = "wfr_1";
  run.WorkflowCreatedAt = 42;
  Page r = List("", run, 10);
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"msg_wf"}));
  EXPECT_TRUE(r.cursor.empty());
}

TEST_F(RedisDlqTest, FailureCallbackEntriesAreNeverListed) {
  Append(Msg("msg_0"));
  proto::Message fc = Msg("msg_fc");
  fc.set_workflowrunid("wfr_1");
  (*fc.mutable_header())["Nelvora-Workflow-Failure-Callback"].add_values("true");
  std::string fc_id = Append(fc);
  Append(Msg("msg_2"));
  Page p = List("", {}, 10);
  // The hidden entry lies between two listed ones, so it must be skipped without ending the walk.
  EXPECT_EQ(Ids(p), (std::vector<std::string>{"msg_0", "msg_2"}));
  // It stays readable by id: the run's relation names it.
  auto [got, err] = dlq_->GetMessage(Background(), user_, fc_id, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(got->messageid(), "msg_fc");
}

TEST_F(RedisDlqTest, TrimBodyCutsBodiesOfListedRows) {
  Append(Msg("msg_0", "https://a", "0123456789"));
  struct Case {
    int trim;
    std::string body, response;
  };
  // Trimming applies to body and response body separately: 5 turns "0123456789" into "01234" and
  // "response msg_0" into "respo". Zero empties both, and a limit longer than the text changes
  // nothing.
  for (const Case& c : {Case{-1, "0123456789", "response msg_0"}, Case{0, "", ""},
                        Case{5, "01234", "respo"}, Case{100, "0123456789", "response msg_0"}}) {
    Page p = List("", {}, 10, "", c.trim);
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].Message.body(), c.body) << c.trim;
    EXPECT_EQ(p.rows[0].Message.responsebody(), c.response) << c.trim;
  }
}

TEST_F(RedisDlqTest, PageEndsAtTheByteBudget) {
  // Each entry stays below the server's request size; 13 bodies stay below 10 MiB, the 14th
  // reaches it.
  const std::string big(800000, 'x');
  for (int i = 0; i < 16; ++i) Append(Msg("msg_" + std::to_string(i), "https://a", big));
  Page p = List("", {}, 100);
  ASSERT_FALSE(p.err) << p.err->Text();
  // Thirteen bodies make 10400000 bytes, below the budget of 10485760, and the fourteenth brings
  // the sum to 11200000. The row that crosses the budget is still listed, so a page can exceed it
  // by one row, and even an oversized entry lets the cursor move on.
  EXPECT_EQ(p.rows.size(), 14u);
  EXPECT_FALSE(p.cursor.empty());
  Page rest = List(p.cursor, {}, 100);
  EXPECT_EQ(Ids(rest), (std::vector<std::string>{"msg_14", "msg_15"}));
  EXPECT_TRUE(rest.cursor.empty());
  // Trimmed bodies count as trimmed.
  Page small = List("", {}, 100, "", 10);
  // Cut to ten bytes each, a body and its response count as 20 bytes, so all 16 rows together use
  // 320 bytes of the budget.
  EXPECT_EQ(small.rows.size(), 16u);
  EXPECT_TRUE(small.cursor.empty());
}

TEST_F(RedisDlqTest, DatesBoundTheRangeInclusively) {
  int seq = 0;
  // The ids become 1000-0, 2000-1, 2000-2, 3000-3 and 4000-4. The range 2000 to 3000 must take in
  // both entries of the first millisecond and also 3000-3, so the upper bound has to cover every
  // sequence number of its millisecond.
  for (int64_t t : {1000, 2000, 2000, 3000, 4000}) {
    AppendAt(std::to_string(t) + "-" + std::to_string(seq), Msg("msg_" + std::to_string(seq)));
    ++seq;
  }
  Filter f;
  f.FromDate = 2000;
  f.ToDate = 3000;
  EXPECT_EQ(Ids(List("", f, 10)), (std::vector<std::string>{"msg_1", "msg_2", "msg_3"}));
  EXPECT_EQ(Ids(List("", f, 10, "latestFirst")),
            (std::vector<std::string>{"msg_3", "msg_2", "msg_1"}));
  // A cursor before the from date starts at the date; after it, after the cursor.
  EXPECT_EQ(Ids(List("500-0", f, 10)), (std::vector<std::string>{"msg_1", "msg_2", "msg_3"}));
  EXPECT_EQ(Ids(List("2000-1", f, 10)), (std::vector<std::string>{"msg_2", "msg_3"}));

  struct Bad {
    std::string cursor, text;
  };
  // With a from date the cursor's time must be compared with it, so the cursor is parsed before
  // the read: "abc" has no dash, and "x-1" has a dash but no numeric time.
  for (const Bad& b : {Bad{"abc", "stream ID format is not valid"},
                       Bad{"x-1", "timestamp of the stream ID is not valid"}}) {
    Page p = List(b.cursor, f, 10);
    ASSERT_TRUE(p.err) << b.cursor;
    EXPECT_TRUE(p.err->Is<errors::BadRequestError>());
    EXPECT_EQ(p.err->Text(), b.text);
  }
  // Without dates the server judges the cursor.
  Page p = List("abc-1", {}, 10);
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(p.err->Is<errors::BadRequestError>()) << p.err->Text();
}

TEST_F(RedisDlqTest, VisitorSeesWholeRowsAndItsErrorEndsTheWalk) {
  for (int i = 0; i < 5; ++i) Append(Msg("msg_" + std::to_string(i), "https://a", "whole body"));
  std::vector<std::string> seen;
  // The trim argument is 0, which would empty the bodies of returned rows. The visitor still sees
  // "whole body", so cutting must not happen before it is called.
  auto [cursor, err] = dlq_->PaginateMessages(
      Background(), user_, "", {}, 10, "", 0, false,
      [&](const proto::Message& m, const std::string& id) -> ErrOpt {
        EXPECT_EQ(m.body(), "whole body") << "the visitor gets the row before trimming";
        EXPECT_FALSE(id.empty());
        seen.push_back(m.messageid());
        if (seen.size() == 3) return errors::NotFoundError("thing", "x");
        return std::nullopt;
      });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is<errors::NotFoundError>()) << "returned unchanged";
  EXPECT_EQ(err->Text(), "thing x not found");
  // Five entries exist and the third call fails; a count of 3 shows that no further row is visited
  // after the error.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(RedisDlqTest, WorkflowRowsCarryTheirFailureCallbackState) {
  proto::Message wf = Msg("msg_wf");
  wf.set_workflowrunid("wfr_1");
  std::string wf_id = Append(wf);
  std::string plain_id = Append(Msg("msg_plain"));
  proto::MessageFailureCallback rel;
  rel.set_state(proto::CALLBACK_FAIL);
  rel.set_dlqid("7-7");
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, wf_id, rel).ok());
  // The relation is stored for the plain entry as well, so its absence from the results below is
  // due to the missing workflow run id and not to missing data.
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, plain_id, rel).ok());

  auto [got, err] = dlq_->GetMessage(Background(), user_, wf_id, false);
  ASSERT_FALSE(err);
  ASSERT_TRUE(got->has_messagefailurecallback());
  EXPECT_EQ(got->messagefailurecallback().dlqid(), "7-7");
  // Only workflow rows look their relation up.
  auto [plain, err2] = dlq_->GetMessage(Background(), user_, plain_id, false);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(plain->has_messagefailurecallback());

  Page all = List("", {}, 10);
  ASSERT_EQ(all.rows.size(), 2u);
  EXPECT_EQ(all.rows[0].Message.messagefailurecallback().state(), proto::CALLBACK_FAIL);
  EXPECT_FALSE(all.rows[1].Message.has_messagefailurecallback());

  Filter f;
  // The state is not part of the stored message, so it has to be fetched before the filter is
  // applied. The match is on the exact enum name, and the lower-case spelling finds nothing.
  f.FailureFunctionState = {"CALLBACK_FAIL"};
  EXPECT_EQ(Ids(List("", f, 10)), (std::vector<std::string>{"msg_wf"}));
  f.FailureFunctionState = {"callback_fail"};
  EXPECT_TRUE(List("", f, 10).rows.empty());
}

TEST_F(RedisDlqTest, ListingCanShowTheInitialRequest) {
  proto::Message wf = Msg("msg_wf");
  wf.set_workflowrunid("wfr_1");
  // The step list: the first step's body is Base64 of the trigger's body.
  wf.set_body(R"([{"messageId":"msg_a","body":"aW5pdGlhbA==","callType":"step",)"
              R"("headers":{"Content-Type":["application/json"]}}])");
  (*wf.mutable_callbackheader())["Nelvora-Retries"].add_values("1");
  std::string id = Append(wf);
  Page shown = List("", {}, 10, "", -1, true);
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_EQ(shown.rows[0].Message.body(), "initial");
  EXPECT_EQ(shown.rows[0].Message.header().at("Content-Type").values(0), "application/json");
  // The initial request replaces more than the body: headers come from the first step, and the
  // callback headers are dropped. The listing without the flag shows that the stored entry keeps
  // its step list.
  EXPECT_TRUE(shown.rows[0].Message.callbackheader().empty());
  Page stored = List("", {}, 10, "", -1, false);
  EXPECT_EQ(stored.rows[0].Message.body(), wf.body());
  auto [got, err] = dlq_->GetMessage(Background(), user_, id, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(got->body(), "initial");
}

TEST_F(RedisDlqTest, FailureCallbackRelation) {
  const std::string key = ns::DlqRelationKey("user1", "1-1");
  // Yields nullopt when there is no relation. A failed lookup also yields nullopt but records a
  // test failure first, so the two cannot be confused.
  auto state = [&]() {
    auto r = dlq_->IsFailureCallbackRegistered(Background(), user_, "1-1");
    EXPECT_TRUE(r.ok());
    return r.ok() && *r ? std::optional<proto::FailureCallbackState>((*r)->state()) : std::nullopt;
  };
  EXPECT_EQ(state(), std::nullopt);

  proto::MessageFailureCallback in_progress, failed;
  in_progress.set_state(proto::CALLBACK_INPROGRESS);
  failed.set_state(proto::CALLBACK_FAIL);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, "1-1", in_progress).ok());
  EXPECT_EQ(state(), proto::CALLBACK_INPROGRESS);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, "1-1", failed).ok());
  EXPECT_EQ(state(), proto::CALLBACK_FAIL);
  // A late in-progress mark never replaces a final state.
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), user_, "1-1", in_progress).ok());
  EXPECT_EQ(state(), proto::CALLBACK_FAIL);
  // Kept as long as the DLQ keeps entries.
  int64_t pttl = *Do({"PTTL", key}).Int();
  // The lifetime is the user's retention of 259200000 ms. PTTL reports what is left of it, so the
  // lower bound allows one minute to have passed since the write.
  EXPECT_GT(pttl, 259200000 - 60000);
  EXPECT_LE(pttl, 259200000);

  ASSERT_TRUE(dlq_->UnregisterFailureCallback(Background(), user_, "1-1").ok());
  EXPECT_EQ(state(), std::nullopt);

  // A retention of 0: no expiry.
  proto::User forever = user_;
  // The relation was removed just above, so this write creates the key anew and PTTL reports -1,
  // which means the key exists without an expiry.
  forever.mutable_quota()->set_maxdlqretentiontimemillis(0);
  ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), forever, "1-1", failed).ok());
  EXPECT_EQ(*Do({"PTTL", key}).Int(), -1);
  ASSERT_TRUE(dlq_->UnregisterFailureCallback(Background(), user_, "1-1").ok());

  // The older layout is read as a fallback, never removed.
  proto::MessageFailureCallback old;
  old.set_state(proto::CALLBACK_SUCCESS);
  // The older layout is one hash per user with the DLQ id as field. It is planted by a raw
  // command, and the lookup reaches it because the per-entry key was deleted before.
  ASSERT_FALSE(Do({"HSET", ns::DlqFailureCallbackKey("user1"), "1-1", *proto::Marshal(old)}).Err());
  EXPECT_EQ(state(), proto::CALLBACK_SUCCESS);
  ASSERT_TRUE(dlq_->UnregisterFailureCallback(Background(), user_, "1-1").ok());
  EXPECT_EQ(state(), proto::CALLBACK_SUCCESS);

  // Garbage is an error, not a missing relation.
  ASSERT_FALSE(Do({"SET", key, "\xff\xff\xff"}).Err());
  // The hash still holds a readable state for "1-1" at this point, so the error also shows that an
  // undecodable per-entry value does not fall back to the older layout.
  EXPECT_FALSE(dlq_->IsFailureCallbackRegistered(Background(), user_, "1-1").ok());
}

TEST_F(RedisDlqTest, RelationLookupFailsWhenTheServerIsUnreachable) {
  kv_.Stop();
  // The deadline bounds the wait for a server that does not answer. The lookup must report an
  // error here, because a plain "no relation" would look like a callback that was never
  // registered.
  auto [ctx, cancel] = util::context::WithTimeout(Background(), std::chrono::milliseconds(300));
  auto r = dlq_->IsFailureCallbackRegistered(ctx, user_, "1-1");
  EXPECT_FALSE(r.ok());
  cancel();
  // Brings the server back before TearDown shuts the pool down.
  kv_.Start();
}

TEST_F(RedisDlqTest, CleanupBoundsSizeApproximately) {
  user_.mutable_quota()->set_maxdlqsize(100);
  for (int i = 0; i < 250; ++i) Append(Msg("msg_" + std::to_string(i)));
  dlq_->Cleanup(Background(), user_, logging::Logger());
  int64_t size = *dlq_->Size(Background(), user_);
  // An approximate trim drops whole stream nodes and does not go below the limit. With nodes of
  // 100 entries, the Redis default, 250 entries shrink to 150, because removing a second node
  // would leave only 50.
  EXPECT_GE(size, 100);
  EXPECT_LE(size, 200);
  // What is left is the newest part.
  Page newest = List("", {}, 1, "latestFirst");
  EXPECT_EQ(Ids(newest), (std::vector<std::string>{"msg_249"}));
  Page oldest = List("", {}, 1);
  // Trimming starts at the oldest end and the ids are consecutive, so a remaining size of 150
  // means that msg_100 is now the oldest.
  EXPECT_EQ(Ids(oldest), (std::vector<std::string>{"msg_" + std::to_string(250 - size)}));
}

TEST_F(RedisDlqTest, CleanupRemovesExactlyTheEntriesOlderThanTheRetention) {
  const int64_t retention = 259200000;
  const int64_t now = NowMs();
  // Entries are written in ascending time order, as XADD demands. The cutoff moves forward between
  // taking the time and running Cleanup, so the entry to be kept has a margin of one minute.
  AppendAt(std::to_string(now - retention - 60000) + "-0", Msg("old_1"));
  AppendAt(std::to_string(now - retention - 1000) + "-5", Msg("old_2"));
  AppendAt(std::to_string(now - retention + 60000) + "-0", Msg("young_1"));
  Append(Msg("young_2"));
  dlq_->Cleanup(Background(), user_, logging::Logger());
  // Removing two of four entries needs an exact trim by age: so few entries fit in one stream
  // node, which an approximate trim would leave whole.
  EXPECT_EQ(Ids(List("", {}, 10)), (std::vector<std::string>{"young_1", "young_2"}));

  // A user whose database is gone is skipped, and so are the others' streams.
  proto::User lost = MakeUser("user1", "nowhere");
  // This user has the same id, and so the same stream name, as the fixture's user, but an unknown
  // database; the stream in "db0" must stay untouched.
  dlq_->Cleanup(Background(), lost, logging::Logger());
  EXPECT_EQ(*dlq_->Size(Background(), user_), 2);
  // A record without quota would read as "keep nothing": it is left alone.
  proto::User bare = MakeUser();
  // Without a quota both limits read as 0. Cleanup has to tell the absent quota from limits that
  // were really set, or it would empty the stream.
  bare.clear_quota();
  dlq_->Cleanup(Background(), bare, logging::Logger());
  EXPECT_EQ(*dlq_->Size(Background(), user_), 2);
}

TEST_F(RedisDlqTest, CleanupUsersRunsEveryUser) {
  proto::User other = MakeUser("user2");
  other.mutable_quota()->set_maxdlqretentiontimemillis(1000);
  proto::User keep = MakeUser("user1");
  // Both entries are five seconds old and both streams lie in "db0". Only the retention differs,
  // 72 hours against one second, so the result shows that each user is cleaned by their own quota.
  AppendAt(std::to_string(NowMs() - 5000) + "-0", Msg("kept"));
  auto raw = *proto::Marshal(Msg("gone"));
  ASSERT_FALSE(Do({"XADD", ns::DlqStreamKey("user2"), std::to_string(NowMs() - 5000) + "-0", "id",
                   "gone", "message", raw})
                   .Err());
  CleanupUsers(Background(), *dlq_, {{"user1", keep}, {"user2", other}}, logging::Logger());
  EXPECT_EQ(*dlq_->Size(Background(), keep), 1);
  EXPECT_EQ(*dlq_->Size(Background(), other), 0);
}

}  // namespace
}  // namespace zolvex::dlq::redis
