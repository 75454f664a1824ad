/*
 * Runs the message operations of Database against embedded servers and checks the stored keys,
 * sorted sets and event streams with raw commands, so that a result and its traces are tested
 * separately. The cancellation and delivery tests belong together: the marker left by
 * CancelMessage is what GetMessageToDeliver later returns. Where user data lives apart from the
 * messages, a test builds a second server and Database. The retry tests compare serialized tasks,
 * since those bytes are the members of the ready sets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/database/database.h"
#include "service/events/event_logger.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/types/workflow.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::database {
namespace {

using namespace std::chrono_literals;
using util::context::Background;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_);
    proto::RedisConfig cfg;
    cfg.set_id("db1");
    // Four partitions, so two ids may or may not share one; the tests must hold in both cases.
    db_ = Database::New(cfg, client_, 4, log_);
  }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  void Put(const std::string& user, const proto::Message& m) {
    EXPECT_TRUE(db_->PutMessage(Background(), user, m).ok());
  }
  // -99 stands for a failed command. It cannot be mistaken for a count, nor for the -1 and -2 that
  // TTL returns.
  int64_t Int(std::vector<std::string> args) { return Do(std::move(args)).Int().value_or(-99); }
  std::vector<proto::Event> Events(const std::string& user) {
    std::vector<proto::Event> out;
    redis::Cmd c = Do({"XRANGE", ns::EventsStreamKey(user), "-", "+"});
    for (const auto& e : c.Value().elements) {
      proto::Event ev;
      // A stream entry is a pair of its id and a flat list of fields and values. The first [1]
      // picks that list, the second the value of its first field.
      EXPECT_TRUE(proto::Unmarshal(e.elements[1].elements[1].str, &ev).ok());
      out.push_back(ev);
    }
    return out;
  }

  // Declared first and so destroyed last, after the client and the database that use it.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
  std::shared_ptr<Database> db_;
};

// The default URL has the host that the filter in CancelMessageOutcomes asks for, so a message
// made without a URL matches it.
proto::Message Msg(std::string id, std::string url = "https://example.com/a") {
  proto::Message m;
  m.set_messageid(std::move(id));
  m.set_url(std::move(url));
  m.set_callerip("10.0.0.1");
  return m;
}

TEST_F(MessagesTest, StoreReadUpdateRemove) {
  auto none = db_->GetMessage(Background(), "u", "m1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  proto::Message m = Msg("m1");
  Put("u", m);
  auto got = db_->GetMessage(Background(), "u", "m1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->url(), "https://example.com/a");
  EXPECT_TRUE((*got)->featureset().empty());
  // TTL gives -1 for a key without an expiry and -2 for a missing key, so this also shows that the
  // record exists.
  EXPECT_EQ(Int({"TTL", ns::MessageKey("u", "m1")}), -1);

  m.set_url("https://example.com/b");
  ASSERT_TRUE(db_->UpdateMessage(Background(), "u", m).ok());
  EXPECT_EQ((*db_->GetMessage(Background(), "u", "m1"))->url(), "https://example.com/b");

  EXPECT_TRUE(*db_->RemoveMessage(Background(), "u", "m1"));
  // The second call finds nothing to delete: true means that this very call removed the record.
  EXPECT_FALSE(*db_->RemoveMessage(Background(), "u", "m1"));
  // An update of a removed message writes nothing and is no error.
  ASSERT_TRUE(db_->UpdateMessage(Background(), "u", m).ok());
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "m1")}), 0);

  // Each 0xff byte says that another byte of the number follows, so the first field tag never ends
  // and the parsing fails.
  Do({"SET", ns::MessageKey("u", "bad"), "\xff\xff\xff"});
  auto bad = db_->GetMessage(Background(), "u", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to parse retrieved message from redis");
}

TEST_F(MessagesTest, WalksTakeOneUsersIdsOnly) {
  for (const char* id : {"m1", "m2", "m3"}) Put("ab", Msg(id));
  // Two neighbours that a careless prefix would mix up: "abc" begins with "ab", and "a*" used as a
  // raw pattern would match both of them.
  Put("abc", Msg("other"));
  Put("a*", Msg("star"));
  Do({"SET", ns::WorkflowRunKey("ab", "wfr_1"), "x"});
  Do({"SET", ns::WorkflowRunKey("abc", "wfr_2"), "x"});

  // A set, because SCAN gives keys in no fixed order and may repeat one.
  std::set<std::string> ids;
  auto collect = [&](const std::string& id) {
    ids.insert(id);
    return base::Ok();
  };
  ASSERT_TRUE(db_->ForEachMessageId(Background(), "ab", collect, log_).ok());
  EXPECT_EQ(ids, (std::set<std::string>{"m1", "m2", "m3"}));
  ids.clear();
  ASSERT_TRUE(db_->ForEachMessageId(Background(), "a*", collect, log_).ok());
  EXPECT_EQ(ids, (std::set<std::string>{"star"}));
  ids.clear();
  ASSERT_TRUE(db_->ForEachWorkflowRunId(Background(), "ab", collect, log_).ok());
  EXPECT_EQ(ids, (std::set<std::string>{"wfr_1"}));

  int calls = 0;
  base::Status st = db_->ForEachMessageId(
      Background(), "ab",
      [&](const std::string&) {
        ++calls;
        return base::Status(base::Error("stop"));
      },
      log_);
  EXPECT_FALSE(st.ok());
  // Three ids were there to visit; the error at the first one stopped the walk.
  EXPECT_EQ(calls, 1);
}

TEST_F(MessagesTest, CancelMessageOutcomes) {
  // The events go to the user's own database, which here is another one.
  zolvex::testing::EmbeddedKv events_kv;
  auto events_client = *redisutil::NewRedisClient(events_kv.URL(), 0);
  proto::RedisConfig cfg;
  cfg.set_id("db2");
  auto user_db = Database::New(cfg, events_client, 1, log_);

  Put("u", Msg("plain"));
  Put("u", Msg("elsewhere", "https://other.example.com/"));
  proto::Message wf = Msg("wf");
  wf.set_workflowrunid("wfr_1");
  Put("u", wf);
  types::CancelFilter none;
  // The host has to match as a whole: the URL of "elsewhere" ends in the same domain but has a
  // further label in front, and is left alone.
  types::CancelFilter host{{"host", {"example.com"}}};

  struct Case {
    std::string id;
    bool skip, refuse;
    types::CancelFilter filter;
    bool found, cancelled;
    std::string error;
  } cases[] = {
      {"missing", false, false, none, false, false, ""},
      {"elsewhere", false, false, host, true, false, ""},
      {"wf", true, false, none, true, false, ""},
      {"wf", false, true, none, true, false,
       "individual message of a workflow cannot be cancelled"},
      {"plain", false, false, host, true, true, ""},
      {"plain", false, false, host, false, false, ""},  // already gone
  };
  // The order of the cases matters: the fifth cancels "plain", which is what the sixth then finds
  // missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CancelResult r =
        db_->CancelMessage(Background(), "u", c.id, *user_db, c.skip, log_, c.refuse, c.filter, "");
    EXPECT_EQ(r.Found, c.found);
    EXPECT_EQ(r.Cancelled, c.cancelled);
    EXPECT_EQ(r.Err.ok() ? "" : r.Err.error().ToString(), c.error);
  }
  // The cancelled record is gone, its marker holds it, and one CANCELED event was logged in
  // the user's database with the message's own caller IP.
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "plain")}), 0);
  auto marker = db_->CheckCanceledRegistry(Background(), "u", "plain");
  ASSERT_TRUE(marker.ok() && marker->has_value());
  EXPECT_EQ((*marker)->messageid(), "plain");
  // Events reads the messages' server, where nothing may have been logged; the count below comes
  // from the other one.
  EXPECT_TRUE(Events("u").empty());
  auto count = events_client->Do(Background(), {"XLEN", ns::EventsStreamKey("u")}).Int();
  EXPECT_EQ(*count, 1);
  // The workflow message went through both a skip and a refusal and must have survived them.
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "wf")}), 1);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "elsewhere")}), 1);

  ASSERT_TRUE(db_->ClearCanceledRegistry(Background(), "u", "plain").ok());
  // An absent marker reads as an empty optional, not as an error.
  EXPECT_FALSE(db_->CheckCanceledRegistry(Background(), "u", "plain")->has_value());
}

TEST_F(MessagesTest, ConcurrentCancellationsCancelOnce) {
  Put("u", Msg("m"));
  std::atomic<int> cancelled{0}, found{0};
  std::vector<std::thread> threads;
  // Several threads may read the record before the first DEL, and each of them then writes the
  // same marker. Only the thread whose DEL removes the key may count itself and log the event.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      CancelResult r = db_->CancelMessage(Background(), "u", "m", *db_, false, log_, false, {}, "");
      EXPECT_TRUE(r.Err.ok());
      cancelled += r.Cancelled;
      found += r.Found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), 1);
  // Between 1 and 8, depending on timing: a thread that starts after the DEL no longer finds the
  // record.
  EXPECT_GE(found.load(), 1);
  EXPECT_EQ(Events("u").size(), 1u);
}

TEST_F(MessagesTest, CancelAllLeavesWorkflowMessagesAndCountsTheRest) {
  for (int i = 0; i < 5; ++i) Put("u", Msg("m" + std::to_string(i)));
  proto::Message wf = Msg("wf");
  wf.set_workflowrunid("wfr_1");
  Put("u", wf);
  // The id "ux" begins with "u", so this catches a walk that reaches into another user's keys.
  Put("ux", Msg("other-user"));
  auto [n, st] = db_->CancelAllMessages(Background(), "u", *db_, {}, "1.1.1.1", log_);
  ASSERT_TRUE(st.ok());
  // User "u" has six messages; the one with a workflow run is passed over, which leaves five.
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "wf")}), 1);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("ux", "other-user")}), 1);
  auto ev = Events("u");
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].state(), proto::CANCELED);
  // The address given with the call is logged, not the one stored in the message.
  EXPECT_EQ(ev[0].callerip(), "1.1.1.1");
}

TEST_F(MessagesTest, JsonMarshallWorkflowWritesTheStepList) {
  proto::WorkflowRun run;
  auto* s = run.add_steps();
  s->set_messageid("m1");
  // The angle brackets show that the body is base64 encoded and not escaped as JSON text.
  s->set_body("hi<>");
  s->set_calltype("step");
  (*s->mutable_requestheaders())["X"].add_values("not written");
  auto json = Database::JsonMarshallWorkflow(run.steps());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"([{"messageId":"m1","body":"aGk8Pg==","callType":"step"}])");
  EXPECT_EQ(*Database::JsonMarshallWorkflow({}), "[]");
}

// Without a flow-control key the task is placed by its message id, which the tests use to find its
// ready set. The time stays 0 unless a test sets one.
proto::Task TaskFor(const std::string& id) {
  proto::Task t;
  t.set_messageid(id);
  t.set_userid("u");
  return t;
}

TEST_F(MessagesTest, GetMessageToDeliverReadsPlainAndCancelledMessages) {
  Put("u", Msg("m1"));
  MessageToDeliver r = db_->GetMessageToDeliver(Background(), TaskFor("m1"), *db_, 1s, log_);
  ASSERT_TRUE(r.Err.ok());
  ASSERT_TRUE(r.Message.has_value());
  EXPECT_EQ(r.Message->messageid(), "m1");
  EXPECT_FALSE(r.Cancelled);
  // The message has no step list length, so no run is looked for.
  EXPECT_FALSE(r.Run.has_value());

  CancelResult c = db_->CancelMessage(Background(), "u", "m1", *db_, false, log_, false, {}, "");
  ASSERT_TRUE(c.Cancelled);
  // The record is gone, but the marker answers on the first try, so the window of 1 s is not
  // waited out.
  r = db_->GetMessageToDeliver(Background(), TaskFor("m1"), *db_, 1s, log_);
  ASSERT_TRUE(r.Err.ok());
  EXPECT_TRUE(r.Cancelled);
  ASSERT_TRUE(r.Message.has_value());
  EXPECT_EQ(r.Message->messageid(), "m1");
}

TEST_F(MessagesTest, GetMessageToDeliverWaitsForAMissingRecordUpToItsWindow) {
  // Never stored: "message not found", but only once the window has passed.
  auto start = std::chrono::steady_clock::now();
  MessageToDeliver r = db_->GetMessageToDeliver(Background(), TaskFor("never"), *db_, 300ms, log_);
  // Measured with the steady clock, which a change of the system time cannot disturb.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(ErrMessageNotFound()));
  EXPECT_FALSE(r.Message.has_value());

  // A record that arrives within the window is delivered.
  std::thread late([&] {
    // 250 ms is long enough for the first read to miss the record and far below the 5 s window, so
    // only a repeated read can find it.
    std::this_thread::sleep_for(250ms);
    Put("u", Msg("late"));
  });
  r = db_->GetMessageToDeliver(Background(), TaskFor("late"), *db_, 5s, log_);
  // Joined before the assertions: a failed ASSERT leaves the test, and destroying a thread that is
  // still joinable would end the process.
  late.join();
  ASSERT_TRUE(r.Err.ok());
  ASSERT_TRUE(r.Message.has_value());

  // A context that ends while waiting: nothing to deliver, and no error.
  auto [ctx, cancel] = util::context::WithTimeout(Background(), 200ms);
  // The context ends after 200 ms, long before the 60 s window, so the loop stops with no final
  // error to report.
  r = db_->GetMessageToDeliver(ctx, TaskFor("never"), *db_, 60s, log_);
  EXPECT_TRUE(r.Err.ok());
  EXPECT_FALSE(r.Message.has_value());
}

TEST_F(MessagesTest, GetMessageToDeliverLoadsTheWorkflowRunAndItsSteps) {
  // The user's runs live in another database than the message.
  zolvex::testing::EmbeddedKv user_kv;
  auto user_client = *redisutil::NewRedisClient(user_kv.URL(), 0);
  proto::RedisConfig cfg;
  cfg.set_id("db2");
  auto user_db = Database::New(cfg, user_client, 1, log_);

  proto::Message m = Msg("wm");
  m.set_workflowrunid("wfr_1");
  // Must equal the createdat of the run below; the test later breaks this match on purpose.
  m.set_workflowcreatedat(777);
  m.set_steplistlength(2);
  // Must not show up in the delivered message, whose body is built from the steps.
  m.set_body("replaced");
  Put("u", m);
  proto::WorkflowRun run;
  run.set_createdat(777);
  run.set_url("https://wf.example.com/");
  // The run is stored without its steps. They go to a list of their own, and the read puts both
  // together.
  user_client->Do(Background(), {"SET", ns::WorkflowRunKey("u", "wfr_1"), *proto::Marshal(run)});
  auto push_step = [&](const std::string& id) {
    proto::WorkflowStep s;
    s.set_messageid(id);
    s.set_body("b-" + id);
    s.set_calltype("step");
    user_client->Do(Background(), {"RPUSH", ns::StepListKey("u", "wfr_1"), *proto::Marshal(s)});
  };
  push_step("s1");

  // One step of two: the list is still being written; final after the window.
  MessageToDeliver r =
      db_->GetMessageToDeliver(Background(), TaskFor("wm"), *user_db, 1s, log_, 300ms);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(ErrStepListNotFound()));

  push_step("s2");
  push_step("s3");  // only the first stepListLength steps are read
  r = db_->GetMessageToDeliver(Background(), TaskFor("wm"), *user_db, 1s, log_, 300ms);
  ASSERT_TRUE(r.Err.ok()) << r.Err.error();
  ASSERT_TRUE(r.Run.has_value());
  EXPECT_EQ(r.Run->steps_size(), 2);
  // The steps keep the order in which they were pushed, with their bodies in base64: "b-s1" gives
  // "Yi1zMQ==".
  EXPECT_EQ(r.Message->body(), R"([{"messageId":"s1","body":"Yi1zMQ==","callType":"step"},)"
                               R"({"messageId":"s2","body":"Yi1zMg==","callType":"step"}])");

  // A run created at another time is a different run: final at once.
  run.set_createdat(778);
  user_client->Do(Background(), {"SET", ns::WorkflowRunKey("u", "wfr_1"), *proto::Marshal(run)});
  auto start = std::chrono::steady_clock::now();
  r = db_->GetMessageToDeliver(Background(), TaskFor("wm"), *user_db, 10s, log_, 10s);
  // Both windows are 10 s, so a result within 1 s shows that the mismatch was not retried.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(ErrWorkflowCreatedAtMismatch()));
  EXPECT_NE(r.Err.error().ToString().find("message=777, metadata=778"), std::string::npos);

  // Only the run is deleted and the three steps remain. The run is checked before the steps, so
  // its absence decides the error.
  user_client->Do(Background(), {"DEL", ns::WorkflowRunKey("u", "wfr_1")});
  r = db_->GetMessageToDeliver(Background(), TaskFor("wm"), *user_db, 1s, log_, 300ms);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(ErrWorkflowMetadataNotFound()));
}

TEST_F(MessagesTest, RetryMessageNowMakesTheWaitingTaskDue) {
  const int64_t future = types::NowMillis() + 3600 * 1000;
  // Returns the serialized task, which is its member in the ready set, so that a later ZSCORE can
  // ask for exactly this task.
  auto put = [&](proto::Task t, int64_t not_before) {
    t.set_notbefore(not_before);
    db_->PutTask(Background(), t, log_);
    return *proto::Marshal(t);
  };
  // Ids where one is the beginning of the other; the task of abcd must stay as it is.
  std::string abc = put(TaskFor("abc"), future);
  std::string abcd = put(TaskFor("abcd"), future);
  const std::string abc_set = db_->PartitionWithHash("abc").SortedSetKey();
  const std::string abcd_set = db_->PartitionWithHash("abcd").SortedSetKey();

  int64_t before = types::NowMillis();
  ASSERT_TRUE(*db_->RetryMessageNow(Background(), "u", "abc"));
  // With four partitions both ids may fall into one set. It then holds two members and the
  // correction takes off one; in separate sets there is one member and nothing to take off.
  EXPECT_EQ(Int({"ZCARD", abc_set}) - (abc_set == abcd_set ? 1 : 0), 1);
  EXPECT_FALSE(Do({"ZSCORE", abc_set, abc}).Text().ok());  // the old member is gone
  // The copy is entered with score 0, ahead of tasks whose score is a real time, while its
  // notbefore field holds the time of the call.
  auto members = Do({"ZRANGEBYSCORE", abc_set, "0", "0"}).Texts();
  ASSERT_EQ(members->size(), 1u);
  proto::Task moved;
  ASSERT_TRUE(proto::Unmarshal((*members)[0], &moved).ok());
  EXPECT_EQ(moved.messageid(), "abc");
  EXPECT_GE(moved.notbefore(), before);
  // The longer id was left alone: same bytes and same score, one hour ahead.
  EXPECT_EQ(*Do({"ZSCORE", abcd_set, abcd}).Text(), std::to_string(future));

  // Already due (score 0 members carry a time, but a task with notBefore 0 is not waiting).
  put(TaskFor("zero"), 0);
  EXPECT_FALSE(*db_->RetryMessageNow(Background(), "u", "zero"));
  // Another user's task of the same id is not touched.
  proto::Task theirs = TaskFor("shared");
  theirs.set_userid("v");
  put(theirs, future);
  // Both users' tasks would lie in the same partition under the same id, so only the comparison of
  // the user id keeps this one out.
  EXPECT_FALSE(*db_->RetryMessageNow(Background(), "u", "shared"));
  // A task taken by a worker (now in the PEL) is not in the ready set any more.
  put(TaskFor("taken"), types::NowMillis() - 1000);
  int taken = 0;
  ASSERT_TRUE(db_->PartitionWithHash("taken")
                  .ForEachReadyTask(Background(), 100,
                                    [&](const std::string&, const proto::Task& t) {
                                      // The same partition may also hand out "zero" or the copy of
                                      // "abc", which are due as well, so only the wanted id is
                                      // counted.
                                      taken += t.messageid() == "taken";
                                    })
                  .ok());
  ASSERT_EQ(taken, 1);
  EXPECT_FALSE(*db_->RetryMessageNow(Background(), "u", "taken"));
  EXPECT_FALSE(*db_->RetryMessageNow(Background(), "u", "nothing"));
}

TEST_F(MessagesTest, RetryMessageNowWithIdLengthsThatArePatternCharacters) {
  // The prefix's length byte is '*' (42), '?' (63), '[' (91) or a backslash (92) for these ids.
  const int64_t future = types::NowMillis() + 60000;
  // An id shorter than 128 bytes has its length in a single byte, which is how these values become
  // pattern characters.
  for (size_t len : {42u, 63u, 91u, 92u}) {
    SCOPED_TRACE(len);
    std::string id(len, 'x');
    proto::Task t = TaskFor(id);
    t.set_notbefore(future);
    db_->PutTask(Background(), t, log_);
    // A task that an unescaped pattern would take as well: the same bytes around a wildcard.
    proto::Task other = TaskFor(id + "y" + id);
    // For 63 the other id has 63 + 1 + 63 = 127 characters. An unescaped '?' would accept that
    // length byte too, and the 63 equal characters behind it would complete the match.
    other.set_notbefore(future);
    db_->PutTask(Background(), other, log_);
    auto r = db_->RetryMessageNow(Background(), "u", id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    // The other task keeps its bytes and its score, so the search changed only the task of the
    // exact id.
    EXPECT_EQ(Do({"ZSCORE", db_->PartitionWithHash(other.messageid()).SortedSetKey(),
                  *proto::Marshal(other)})
                  .Text()
                  .value_or(""),
              std::to_string(future));
    // Each length starts with an empty store, so no task of an earlier round can be found.
    Do({"FLUSHALL"});
  }
}

TEST_F(MessagesTest, RetryMessageNowFindsATaskPlacedByItsFlowControlKey) {
  // The flow-control key puts the task in another partition than the id would.
  std::string key = "fk";
  // Tries "fk", then "fk0", "fk1" and so on until a key falls into another partition than the id.
  // Without this the first partition searched could already hold the task and the wider search
  // would go untested.
  for (int i = 0; db_->PartitionWithHash(key).Id() == db_->PartitionWithHash("mid").Id(); ++i) {
    key = "fk" + std::to_string(i);
  }
  proto::Task t = TaskFor("mid");
  t.set_flowcontrolkey(key);
  t.set_notbefore(types::NowMillis() + 60000);
  db_->PutTask(Background(), t, log_);
  ASSERT_TRUE(*db_->RetryMessageNow(Background(), "u", "mid"));
  // The copy stays in the partition of the flow-control key and does not move to that of the id.
  EXPECT_EQ(Int({"ZCOUNT", db_->PartitionWithHash(key).SortedSetKey(), "0", "0"}), 1);
}

TEST_F(MessagesTest, RetryMessageNowFindsATaskInAnOverflowSet) {
  // Ready sets of one task: the others spill over.
  proto::RedisConfig cfg;
  cfg.set_id("db2");
  // A single partition with a ready set of one task, so the place of each task follows from the
  // order of insertion.
  auto db = Database::New(cfg, client_, 1, log_, partition::ReadySetLayout{1, 3});
  const int64_t future = types::NowMillis() + 60000;
  for (const char* id : {"first", "second", "third"}) {
    proto::Task t = TaskFor(id);
    t.set_notbefore(future);
    db->PutTask(Background(), t, log_);
  }
  partition::Partition& p = *db->Partitions()[0];
  // One task in the ready set and three in all: "second" and "third" have spilled over.
  ASSERT_EQ(Int({"ZCARD", p.SortedSetKey()}), 1);
  ASSERT_EQ(*p.Size(Background()), 3);
  ASSERT_TRUE(*db->RetryMessageNow(Background(), "u", "third"));
  // The copy is due at once in the ready set; nothing is doubled.
  auto due = Do({"ZRANGEBYSCORE", p.SortedSetKey(), "0", "0"}).Texts();
  // Only "third" has score 0. It was exchanged and not added, so the size below is still 3 - 1 + 1
  // = 3.
  ASSERT_EQ(due->size(), 1u);
  proto::Task moved;
  ASSERT_TRUE(proto::Unmarshal((*due)[0], &moved).ok());
  EXPECT_EQ(moved.messageid(), "third");
  EXPECT_EQ(*p.Size(Background()), 3);
}

}  // namespace
}  // namespace zolvex::database
