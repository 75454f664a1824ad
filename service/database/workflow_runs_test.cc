/*
 * Runs the workflow run functions against an embedded key-value server and checks both what they
 * return and what they leave stored. A run is a record under its run key plus a list of steps
 * under its step list key, and many checks compare the record's counts with the list's length. The
 * creation time that SetWorkflow returns is passed on to later appends and deletes, which are
 * refused when it does not match. Refusals come back as successful results without a run, so the
 * tests look at the optional and not only at the status.
 */
#include "service/database/workflow_runs.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/namespace/keys.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::database {
namespace {

using util::context::Background;

proto::WorkflowStep Step(std::string id, std::string body, std::string call_type = "step") {
  proto::WorkflowStep s;
  s.set_messageid(std::move(id));
  s.set_body(std::move(body));
  s.set_calltype(std::move(call_type));
  return s;
}

// IsCountableStep accepts this body when the call type is "step", because its type is Run and it
// has no targetStep. Steps built from it raise both counts of a run, while a body such as "not
// json" raises stepcount alone.
constexpr char kRunStep[] = R"({"stepId":1,"stepName":"a","stepType":"Run","concurrent":1})";

// gtest builds a new fixture object for each TEST_F, so every test has its own EmbeddedKv and may
// choose run ids without regard to the others.
class WorkflowRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  // On a failed command the result is -100, which no reply to TTL, LLEN or EXISTS can be, so the
  // caller's own comparison fails as well.
  int64_t Int(std::vector<std::string> args) {
    auto n = Do(std::move(args)).Int();
    EXPECT_TRUE(n.ok());
    return n.value_or(-100);
  }
  // Reads the run with all its steps (limit -1). A missing run fails the expectation and yields an
  // empty message, so that callers do not dereference an empty optional.
  proto::WorkflowRun Run(const std::string& id) {
    auto r = GetWorkflowRun(Background(), *client_, "u", id, true, -1);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : proto::WorkflowRun();
  }
  // Expects only that the call itself succeeded. A refused append passes here and shows as a
  // result without a run, which the caller has to check.
  AppendToWorkflowResult Append(const std::string& run, AppendToWorkflowRequest req) {
    auto r = AppendToWorkflow(Background(), *client_, "u", "https://wf", run, req);
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    return r.ok() ? *r : AppendToWorkflowResult{};
  }

  // Declared before client_, so it is destroyed after it: the server outlives the fixture's hold
  // on the client.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
};

// Follows one run through its whole life, so the order of the blocks matters: the list grows from
// 2 to 3 to 4 steps, and *created guards the later appends and deletes.
TEST_F(WorkflowRunsTest, CreateExtendAndDeleteARun) {
  auto first = Step("m1", kRunStep);
  (*first.mutable_requestheaders())["Upstash-Trigger"].add_values("yes");
  auto created =
      SetWorkflow(Background(), *client_, {first, Step("m2", "not json")}, "u", "https://wf", "r1");
  ASSERT_TRUE(created.ok()) << created.error().ToString();
  EXPECT_GT(*created, 0);

  proto::WorkflowRun run = Run("r1");
  EXPECT_EQ(run.url(), "https://wf");
  EXPECT_EQ(run.createdat(), *created);
  EXPECT_EQ(run.stepcount(), 2);
  // Only m1 is countable, since the body of m2 does not parse.
  EXPECT_EQ(run.countablestepcount(), 1);
  EXPECT_EQ(run.triggerheaders().at("Upstash-Trigger").values(0), "yes");
  ASSERT_EQ(run.steps_size(), 2);
  EXPECT_EQ(run.steps(1).messageid(), "m2");
  int64_t ttl = Int({"TTL", ns::WorkflowRunKey("u", "r1")});
  // TTL counts down from the moment the key is written, so the check allows 100 seconds of slack
  // below the full expiry.
  EXPECT_GT(ttl, kWorkflowRunExpirySeconds - 100);
  EXPECT_LE(ttl, kWorkflowRunExpirySeconds);

  // A run that has steps is not created again.
  auto again = SetWorkflow(Background(), *client_, {Step("x", "")}, "u", "https://other", "r1");
  ASSERT_TRUE(again.ok());
  // Zero in place of a creation time means that nothing was stored; it is not an error.
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r1")}), 2);

  AppendToWorkflowRequest req;
  req.MessageId = "m3";
  req.CallType = "step";
  req.Body = kRunStep;
  req.RequestHeaders = {{"X-A", {"1", "2"}}};
  auto appended = Append("r1", req);
  ASSERT_TRUE(appended.run.has_value());
  EXPECT_EQ(appended.length, 3);
  EXPECT_EQ(appended.run->stepcount(), 3);
  EXPECT_EQ(appended.run->countablestepcount(), 2);
  // Only the appended body is in contextsize: the bodies of m1 and m2, stored by SetWorkflow, add
  // nothing to it.
  EXPECT_EQ(appended.run->contextsize(), static_cast<int64_t>(req.Body.size()));
  auto last = GetLastWorkflowStep(Background(), *client_, "u", "r1");
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->messageid(), "m3");
  EXPECT_EQ((*last)->requestheaders().at("X-A").values_size(), 2);

  // Refused appends write nothing: another run's creation time, a new run on an existing id.
  AppendToWorkflowRequest stale = req;
  stale.ExpectedCreatedAt = *created + 1;
  EXPECT_FALSE(Append("r1", stale).run.has_value());
  AppendToWorkflowRequest fresh = req;
  fresh.NewRun = true;
  auto refused = Append("r1", fresh);
  EXPECT_FALSE(refused.run.has_value());
  EXPECT_EQ(refused.length, -1);
  AppendToWorkflowRequest right = req;
  right.ExpectedCreatedAt = *created;
  // Length 4 straight after 3 shows that neither refused append pushed a step.
  EXPECT_EQ(Append("r1", right).length, 4);
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r1")}), 4);

  // Notification lists of this run go with it; those of a run whose id begins the same, or
  // that a pattern character in the id would match, stay.
  for (const char* key : {"r1", "r10", "r*"}) {
    ASSERT_TRUE(Do({"RPUSH", ns::NotificationsKey("u", key, "e1"), "n"}).Status().ok());
  }
  ASSERT_TRUE(Do({"RPUSH", ns::NotificationsKey("u", "r1", "e2"), "n"}).Status().ok());
  // "r*" gets a real record, so the test can check that deleting "r1" leaves it and can delete it
  // afterwards.
  ASSERT_TRUE(SetWorkflow(Background(), *client_, {Step("s", "")}, "u", "w", "r*").ok());

  logging::Logger log;
  auto wrong = DeleteWorkflow(Background(), *client_, "u", "r1", *created + 5, log);
  ASSERT_TRUE(wrong.ok());
  // A creation time that does not match gives success with an empty optional, and the run stays.
  EXPECT_FALSE(wrong->has_value());
  EXPECT_EQ(Int({"EXISTS", ns::WorkflowRunKey("u", "r1")}), 1);

  auto deleted = DeleteWorkflow(Background(), *client_, "u", "r1", *created, log);
  ASSERT_TRUE(deleted.ok()) << deleted.error().ToString();
  ASSERT_TRUE(deleted->has_value());
  // The deleted run comes back with its steps: m1, m2 and m3 twice, because the guarded append
  // reused the message id and appends do not drop repeats.
  EXPECT_EQ((*deleted)->steps_size(), 4);
  // EXISTS answers with the number of given keys that exist, so 0 means all four are gone, and the
  // 3 expected below means all three remain.
  EXPECT_EQ(Int({"EXISTS", ns::WorkflowRunKey("u", "r1"), ns::StepListKey("u", "r1"),
                 ns::NotificationsKey("u", "r1", "e1"), ns::NotificationsKey("u", "r1", "e2")}),
            0);
  EXPECT_EQ(Int({"EXISTS", ns::NotificationsKey("u", "r10", "e1"),
                 ns::NotificationsKey("u", "r*", "e1"), ns::WorkflowRunKey("u", "r*")}),
            3);

  // The run "r*" takes only its own list, not that of "r10".
  auto star = DeleteWorkflow(Background(), *client_, "u", "r*", 0, log);
  // With 0 as the creation time the delete goes ahead without naming the run's real one.
  ASSERT_TRUE(star.ok() && star->has_value());
  EXPECT_EQ(Int({"EXISTS", ns::NotificationsKey("u", "r*", "e1")}), 0);
  EXPECT_EQ(Int({"EXISTS", ns::NotificationsKey("u", "r10", "e1")}), 1);

  auto gone = DeleteWorkflow(Background(), *client_, "u", "r1", 0, log);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // Without NewRun an append does not bring a deleted run back.
  EXPECT_FALSE(Append("r1", req).run.has_value());
}

// Run ids may hold ':' and a hook's event id may too: cancelling "P" takes its own lists, also
// one for event "y:e", but never those of runs "P:x" and "P:*" that its key prefix also begins.
TEST_F(WorkflowRunsTest, CancelKeepsTheNotificationsOfRunsItsIdBegins) {
  for (const char* run : {"P", "P:x", "P:*"}) {
    ASSERT_TRUE(SetWorkflow(Background(), *client_, {Step("s", "")}, "u", "w", run).ok());
  }
  // No run "P:y" is created, so the list for event "y:e" can belong to "P" alone.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"P", "e"}, {"P", "y:e"}, {"P:x", "e"}, {"P:*", "e"}};
  for (const auto& [run, event] : lists) {
    ASSERT_TRUE(Do({"RPUSH", ns::NotificationsKey("u", run, event), "n"}).Status().ok());
  }

  logging::Logger log;
  auto p = DeleteWorkflow(Background(), *client_, "u", "P", 0, log);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ(
      Int({"EXISTS", ns::NotificationsKey("u", "P", "e"), ns::NotificationsKey("u", "P", "y:e")}),
      0);
  EXPECT_EQ(
      Int({"EXISTS", ns::NotificationsKey("u", "P:x", "e"), ns::NotificationsKey("u", "P:*", "e")}),
      2);

  // The '*' of "P:*" is escaped in the scan: its cancel leaves "P:x"'s list.
  auto star = DeleteWorkflow(Background(), *client_, "u", "P:*", 0, log);
  ASSERT_TRUE(star.ok() && star->has_value());
  EXPECT_EQ(Int({"EXISTS", ns::NotificationsKey("u", "P:*", "e")}), 0);
  EXPECT_EQ(Int({"LLEN", ns::NotificationsKey("u", "P:x", "e")}), 1);
}

TEST_F(WorkflowRunsTest, NewRunCarriesItsOriginAndEmptyRecordsAreNotExtended) {
  AppendToWorkflowRequest req;
  req.MessageId = "m1";
  req.CallType = "step";
  req.Body = "b";
  req.NewRun = true;
  req.CallerIp = "10.0.0.1";
  req.RequestHeaders = {{"Nelvora-Label", {"x"}}};
  proto::InvokerContext inv;
  inv.set_workflowrunid("parent");
  req.InvokerContext = inv;
  auto r = Append("r2", req);
  ASSERT_TRUE(r.run.has_value());
  EXPECT_EQ(r.length, 1);
  proto::WorkflowRun run = Run("r2");
  EXPECT_EQ(run.callerip(), "10.0.0.1");
  EXPECT_EQ(run.invokercontext().workflowrunid(), "parent");
  // For a run started by an append, the request headers of that append become the trigger headers.
  EXPECT_EQ(run.triggerheaders().at("Nelvora-Label").values(0), "x");
  EXPECT_GT(run.createdat(), 0);
  EXPECT_EQ(run.contextsize(), 1);

  // A stored record with no steps and stepCount 0 is not extended, but SetWorkflow may
  // overwrite it.
  proto::WorkflowRun empty;
  empty.set_url("w");
  // Written directly with SET, because SetWorkflow refuses an empty step list, as the last check
  // of this test shows.
  ASSERT_TRUE(Do({"SET", ns::WorkflowRunKey("u", "r3"), *proto::Marshal(empty)}).Status().ok());
  EXPECT_EQ(Append("r3", req).length, -1);  // a new run: the id is taken, even without steps
  req.NewRun = false;
  EXPECT_FALSE(Append("r3", req).run.has_value());
  auto created = SetWorkflow(Background(), *client_, {Step("s", "")}, "u", "w", "r3");
  ASSERT_TRUE(created.ok());
  EXPECT_GT(*created, 0);
  EXPECT_EQ(Run("r3").stepcount(), 1);

  auto none = GetWorkflowRun(Background(), *client_, "u", "missing", true, -1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto raw = GetWorkflowRunWithRaw(Background(), *client_, "u", "missing");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->raw.empty());
  // Both bytes have the varint continuation bit set, so the first tag never ends and parsing
  // fails. Unlike a missing record, an unreadable one is an error.
  ASSERT_TRUE(Do({"SET", ns::WorkflowRunKey("u", "bad"), "\xff\xff"}).Status().ok());
  EXPECT_FALSE(GetWorkflowRunWithRaw(Background(), *client_, "u", "bad").ok());
  EXPECT_FALSE(SetWorkflow(Background(), *client_, {}, "u", "w", "r4").ok());
}

TEST_F(WorkflowRunsTest, StepListLimits) {
  std::vector<proto::WorkflowStep> steps;
  for (int i = 0; i < 5; ++i) steps.push_back(Step("m" + std::to_string(i), ""));
  ASSERT_TRUE(SetWorkflow(Background(), *client_, steps, "u", "w", "r").ok());
  // A positive limit is a number of steps. Zero and negative limits act as an inclusive end index,
  // as in LRANGE: with five steps, 0 ends at the first (1 step), -1 at the last (5) and -2 at the
  // one before it (4).
  struct Case {
    int32_t limit;
    size_t want;
  } cases[] = {{3, 3}, {-1, 5}, {0, 1}, {10, 5}, {-2, 4}};
  for (const auto& c : cases) {
    auto got = GetWorkflowStepList(Background(), *client_, "u", "r", c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want) << "limit " << c.limit;
    EXPECT_EQ(got->front().messageid(), "m0");
  }
  auto run = GetWorkflowRun(Background(), *client_, "u", "r", true, 2);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*run)->steps_size(), 2);
  // A run without a step list reads as an empty list, not as an error.
  EXPECT_EQ(GetWorkflowStepList(Background(), *client_, "u", "none", -1)->size(), 0u);
  EXPECT_FALSE(GetLastWorkflowStep(Background(), *client_, "u", "none")->has_value());
}

// In the older layout the steps sit inside the record itself: there is no step list, and stepcount
// is not set.
TEST_F(WorkflowRunsTest, OlderLayoutIsReadAsItIsAndMovedToTheListAtTheNextAppend) {
  proto::WorkflowRun old;
  old.set_url("w");
  old.set_createdat(42);
  *old.add_steps() = Step("a", kRunStep);
  *old.add_steps() = Step("b", "x");
  *old.add_steps() = Step("c", kRunStep, "toCallback");
  ASSERT_TRUE(Do({"SET", ns::WorkflowRunKey("u", "old"), *proto::Marshal(old)}).Status().ok());

  auto read = GetWorkflowRun(Background(), *client_, "u", "old", false, 0);
  ASSERT_TRUE(read.ok());
  // All three steps come back although the call passes false and limit 0, since they are part of
  // the record.
  EXPECT_EQ((*read)->steps_size(), 3);

  AppendToWorkflowRequest req;
  req.MessageId = "d";
  req.CallType = "step";
  req.Body = kRunStep;
  req.ExpectedCreatedAt = 42;
  auto r = Append("old", req);
  ASSERT_TRUE(r.run.has_value());
  EXPECT_EQ(r.length, 4);
  EXPECT_EQ(r.run->steps_size(), 0);
  // Counted afresh over the moved steps: "a" and "d" count, "b" has an unreadable body and "c" has
  // another call type.
  EXPECT_EQ(r.run->countablestepcount(), 2);
  auto list = GetWorkflowStepList(Background(), *client_, "u", "old", -1);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.messageid());
  // The moved steps keep their order and come before the new one.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  proto::WorkflowRun stored = Run("old");
  EXPECT_EQ(stored.stepcount(), 4);
  EXPECT_EQ(stored.steps_size(), 4);  // filled from the list now
}

TEST(IsCountableStepTest, OnlyStepCallsOfCountedTypesWithoutTarget) {
  // Each row that expects false breaks one condition only: a target step, an uncounted type, a
  // body that is not JSON, or a call type other than "step".
  struct Case {
    const char* call_type;
    const char* body;
    bool want;
  } cases[] = {
      {"step", R"({"stepType":"Run"})", true},
      {"step", R"({"stepType":"SleepFor","sleepFor":10})", true},
      {"step", R"({"stepType":"SleepUntil"})", true},
      {"step", R"({"stepType":"Wait"})", true},
      {"step", R"({"stepType":"Notify"})", true},
      {"step", R"({"stepType":"Invoke"})", true},
      {"step", R"({"stepType":"Run","targetStep":2})", false},
      {"step", R"({"stepType":"Failure"})", false},
      {"step", "not json", false},
      {"toCallback", R"({"stepType":"Run"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCountableStep(Step("m", c.body, c.call_type)), c.want) << c.body;
  }
}

// Appends from many clients at once all land, and the count stays equal to the list's length.
TEST_F(WorkflowRunsTest, ConcurrentAppendsKeepCountAndListInStep) {
  ASSERT_TRUE(SetWorkflow(Background(), *client_, {Step("s", kRunStep)}, "u", "w", "c").ok());
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        AppendToWorkflowRequest req;
        req.MessageId = std::to_string(t) + "-" + std::to_string(i);
        req.CallType = "step";
        req.Body = kRunStep;
        auto r = AppendToWorkflow(Background(), *client_, "u", "w", "c", req);
        // Nothing is retried here, so a refusal under contention counts as a failure just as an
        // error does.
        if (!r.ok() || !r->run) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  proto::WorkflowRun run = Run("c");
  // The initial step plus 8 times 6 appends makes 49.
  EXPECT_EQ(run.stepcount(), 1 + kThreads * kEach);
  EXPECT_EQ(run.countablestepcount(), 1 + kThreads * kEach);
  EXPECT_EQ(run.steps_size(), 1 + kThreads * kEach);
}

}  // namespace
}  // namespace zolvex::database
