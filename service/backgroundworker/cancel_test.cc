// Single cancellations of messages and workflow runs, against real embedded servers.
#include "service/backgroundworker/cancel.h"

#include <gtest/gtest.h>

#include "service/backgroundworker/worker_fixture.h"
#include "service/database/waiters.h"
#include "service/database/workflow_runs.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/request.h"
#include "service/publish/test_users.h"

namespace zolvex::backgroundworker {
namespace {

using testbed::kUser;
using util::context::Background;

// Shared by the started runs, the wait steps and the invoker context, so a step appended by hand
// names the same URL as the run it joins.
constexpr char kWorkflowUrl[] = "http://wf.local/api";

// Runs, waiters and workflow events are read back from db0_, which the tests also pass as the
// user's own database. Outcomes are therefore checked on stored records as well as on returned
// values.
class CancelTest : public testbed::Bed {
 protected:
  void SetUp() override {
    Bed::SetUp();
    // The quota is changed on a copy before the pointer is swapped, so a holder of the earlier
    // record sees no change. Bed::SetUp has to run first because it supplies the user being
    // copied.
    auto u = std::make_shared<proto::User>(*user_);
    *u->mutable_quota() = publish::testusers::PaygQuota();
    user_ = u;
    // The store gets the same record as the fixture, so code that looks the user up by id finds
    // the new quota too.
    ASSERT_TRUE(store_->PutUser(Background(), *u).ok());
  }

  // A run started through the publisher, with its first step message stored and due.
  std::pair<std::string, int64_t> StartRun(const publish::HeaderMap& extra = {}) {
    std::string run_id = uid::WorkflowRun();
    publish::HeaderMap h{{"Nelvora-Workflow-RunId", {run_id}},
                         {"Nelvora-Workflow-Url", {kWorkflowUrl}}};
    // Assigning by key lets a test replace the run id or URL header as well as add new ones such
    // as a label.
    for (const auto& [k, v] : extra) h[k] = v;
    auto [r, err] =
        publish::CreateRequest(std::nullopt, user_, std::string("{}"), util::httpconv::Clone(h),
                               "10.0.0.1", "", "", "", publisher_->Validator());
    EXPECT_FALSE(err) << err->Text();
    auto [wf, perr] = publisher_->PublishToWorkflow(Background(), kWorkflowUrl, log_, r);
    EXPECT_FALSE(perr) << perr->Text();
    // Tests pass this time on as the expected creation time, where 0 means any time. A zero here
    // would silently switch that check off.
    EXPECT_GT(wf.WorkflowCreatedAt, 0);
    return {run_id, wf.WorkflowCreatedAt};
  }

  // A missing run fails the test but still yields an empty record, so callers that index into its
  // steps assert the step count first.
  proto::WorkflowRun Run(const std::string& run_id) {
    auto r = database::GetWorkflowRun(Background(), db0_->RedisClient(), kUser, run_id, true, -1);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : proto::WorkflowRun{};
  }

  // Absence is a normal answer here and only a failed read fails the test, unlike Run, which
  // requires the record.
  bool RunExists(const std::string& run_id) {
    auto r = database::GetWorkflowRun(Background(), db0_->RedisClient(), kUser, run_id, false, 0);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value();
  }

  // Adds a wait step to the run and registers its waiter.
  void AddWaitStep(const std::string& run_id, const std::string& waiter_id,
                   const std::string& event_id) {
    // The cancellation has only the step's body to find the waiter by, so the body must carry the
    // same waiter and event ids that AddWaiter gets below.
    types::WaiterIdentifier w{waiter_id, event_id, kUser};
    database::AppendToWorkflowRequest req;
    req.MessageId = "";
    req.CallType = types::kCallTypeWait;
    req.Body = types::ToJson(w);
    auto appended = database::AppendToWorkflow(Background(), db0_->RedisClient(), kUser,
                                               kWorkflowUrl, run_id, req);
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on without
    // the waiter.
    ASSERT_TRUE(appended.ok()) << appended.error().ToString();
    ASSERT_TRUE(appended->run.has_value()) << run_id;
    proto::Waiter waiter;
    waiter.set_url(kWorkflowUrl);
    ASSERT_TRUE(
        database::AddWaiter(Background(), db0_->RedisClient(), kUser, waiter_id, event_id, waiter)
            .ok());
  }

  bool WaiterExists(const std::string& waiter_id, const std::string& event_id) {
    auto w = database::FetchWaiter(Background(), db0_->RedisClient(), kUser, waiter_id, event_id);
    EXPECT_TRUE(w.ok());
    return w.ok() && w->has_value();
  }

  // Counts by decoding the user's whole workflow event stream. That stream is shared by all of the
  // user's runs, hence the match on run id as well as on state.
  int CountWorkflowEvents(proto::EventState state, const std::string& run_id) {
    auto r = Do(db0_->RedisClient(), {"XRANGE", ns::WorkflowEventsStreamKey(kUser), "-", "+"});
    int n = 0;
    for (const auto& e : r.Value().elements) {
      // An XRANGE entry is a pair of the entry id and a flat list of field, value, field, value,
      // so index 1 holds the list.
      const auto& fields = e.elements[1].elements;
      // Steps over pairs and decodes only the values: with four elements, i is 0 and 2 and the
      // values read are 1 and 3. The i + 1 bound also copes with an empty list.
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        proto::WorkflowEvent ev;
        if (!proto::Unmarshal(fields[i + 1].str, &ev).ok()) continue;
        if (ev.state() == state && ev.workflowrunid() == run_id) ++n;
      }
    }
    return n;
  }
};

TEST_F(CancelTest, CancelSingleMessageCases) {
  // Stored in db1_ while db0_ is passed as the user's database, so the cancellation has to find
  // the record through the database named in the message id.
  auto plain = PutMessage(*db1_, "https://a.example/x");
  // The last argument is a run id, which makes this a workflow message; no run record is needed
  // for the skip and refuse cases.
  auto step = PutMessage(*db0_, "https://a.example/x", "", "wfr_1");

  // Not a message id at all, and one that names a database outside the pool.
  auto bad =
      CancelSingleMessage(Background(), *pool_, *db0_, *user_, "nope", {}, false, log_, "", false);
  // The Err test comes first inside the ASSERT, so an absent error ends the test before Text() is
  // called on an empty optional.
  ASSERT_TRUE(bad.Err && bad.Err->Is<errors::BadRequestError>());
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.Err->Text().rfind(kErrInvalidMessageId, 0), 0u) << bad.Err->Text();
  auto elsewhere = CancelSingleMessage(Background(), *pool_, *db0_, *user_,
                                       *uid::NewMessageId("db9"), {}, false, log_, "", false);
  // The id is well formed and merely names db9, so it passes the id check and fails at the pool
  // lookup, with a different text but the same error kind.
  ASSERT_TRUE(elsewhere.Err && elsewhere.Err->Is<errors::BadRequestError>());
  EXPECT_EQ(elsewhere.Err->Text(), std::string(kErrGetDatabase) + "database not found");

  // A filter that does not match: found, kept, no event.
  auto other = CancelSingleMessage(Background(), *pool_, *db0_, *user_, plain.messageid(),
                                   {{"url", {"https://b.example"}}}, false, log_, "", false);
  // Found stays true on a mismatch, which lets a caller tell a message that was filtered out from
  // one that does not exist.
  EXPECT_TRUE(other.Found);
  EXPECT_FALSE(other.Cancelled);
  EXPECT_FALSE(other.Err);
  EXPECT_TRUE(MessageExists(*db1_, plain.messageid()));

  // A workflow message: skipped, or refused.
  auto skipped = CancelSingleMessage(Background(), *pool_, *db0_, *user_, step.messageid(), {},
                                     true, log_, "", false);
  EXPECT_TRUE(skipped.Found);
  EXPECT_FALSE(skipped.Cancelled);
  EXPECT_FALSE(skipped.Err);
  auto refused = CancelSingleMessage(Background(), *pool_, *db0_, *user_, step.messageid(), {},
                                     false, log_, "", true);
  ASSERT_TRUE(refused.Err && refused.Err->Is<errors::InternalServerError>());
  EXPECT_EQ(refused.Err->Text(), std::string(kErrCancelMessage) +
                                     "individual message of a workflow cannot be cancelled");
  // Checked after both attempts, so it shows that neither the skip nor the refusal touched the
  // record.
  EXPECT_TRUE(MessageExists(*db0_, step.messageid()));

  // Cancelled once: the record moves to the cancelled register, one CANCELED event with the
  // caller's address; a second cancel no longer finds it.
  auto done = CancelSingleMessage(Background(), *pool_, *db0_, *user_, plain.messageid(), {}, false,
                                  log_, "192.0.2.7", false);
  EXPECT_TRUE(done.Found);
  EXPECT_TRUE(done.Cancelled);
  EXPECT_FALSE(done.Err);
  EXPECT_FALSE(MessageExists(*db1_, plain.messageid()));
  EXPECT_TRUE(CancelledRecordExists(*db1_, plain.messageid()));
  EXPECT_EQ(CountEvents(proto::CANCELED, plain.messageid()), 1);
  auto again = CancelSingleMessage(Background(), *pool_, *db0_, *user_, plain.messageid(), {},
                                   false, log_, "", false);
  // Found speaks for the message record alone; the cancelled record written by the first call does
  // not make the message found again.
  EXPECT_FALSE(again.Found);
  EXPECT_FALSE(again.Cancelled);
  EXPECT_EQ(CountEvents(proto::CANCELED, plain.messageid()), 1);
}

// Eight threads race for one record. Found is left unchecked because it depends on timing: a loser
// may read the record before it is deleted or come too late. Neither case may be an error.
TEST_F(CancelTest, ConcurrentCancelsOfOneMessageCountOnce) {
  auto m = PutMessage(*db0_, "https://a.example/x");
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = CancelSingleMessage(Background(), *pool_, *db0_, *user_, m.messageid(), {}, false,
                                   log_, "", false);
      EXPECT_FALSE(r.Err);
      // The bool adds 0 or 1, so the sum is the number of calls that claim the cancellation. The
      // counter is atomic because the threads add to it concurrently.
      cancelled += r.Cancelled;
    });
  }
  // The threads hold references to locals of this test, and the counts below are final only once
  // all of them have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(CountEvents(proto::CANCELED, m.messageid()), 1);
}

TEST_F(CancelTest, CancelSingleWorkflowRunCancelsStepsWaitersAndTheRun) {
  auto [run_id, created_at] = StartRun({{"Nelvora-Label", {"l1"}}});
  AddWaitStep(run_id, "w1", "ev1");
  proto::WorkflowRun run = Run(run_id);
  // One step comes from the publisher and one from AddWaitStep. The check also guards the access
  // to steps(0) below.
  ASSERT_EQ(run.steps_size(), 2);
  // Kept now because the run record, the only place the test learns this id from, is gone after
  // the cancellation.
  std::string first_step = run.steps(0).messageid();
  // Without this precondition the later check that the message is gone would also pass if it had
  // never been stored. The database comes from the id, as the test does not fix where the
  // publisher puts the message.
  ASSERT_TRUE(MessageExists(
      *pool_->GetDatabase(uid::ParseMessageId(first_step)->database_id()).value(), first_step));

  // A creation time other than the run's, or a filter it does not match, leaves it alone.
  auto stale = CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_, run_id,
                                       created_at + 1, log_, {}, "");
  // A run that is passed over gives false with no error, the same answer as for a missing run.
  EXPECT_FALSE(stale.first);
  EXPECT_FALSE(stale.second);
  // The creation time of 0 turns that check off, so the label filter alone must be what holds the
  // cancellation back.
  auto unmatched = CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_, run_id,
                                           0, log_, {{"label", {"other"}}}, "");
  EXPECT_FALSE(unmatched.first);
  EXPECT_TRUE(RunExists(run_id));
  // The waiter's survival shows that both conditions are tested before the steps are touched, not
  // just before the run record is deleted.
  EXPECT_TRUE(WaiterExists("w1", "ev1"));

  auto [cancelled, err] =
      CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_, run_id, created_at,
                              log_, {{"label", {"l1"}}}, "192.0.2.9");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(RunExists(run_id));
  EXPECT_FALSE(WaiterExists("w1", "ev1"));
  auto step_db = *pool_->GetDatabase(uid::ParseMessageId(first_step)->database_id());
  EXPECT_FALSE(MessageExists(*step_db, first_step));
  EXPECT_TRUE(CancelledRecordExists(*step_db, first_step));
  EXPECT_EQ(CountWorkflowEvents(proto::RUN_CANCELED, run_id), 1);

  // Gone now: not cancelled again, no error, no second event.
  auto again = CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_, run_id, 0,
                                       log_, {}, "");
  EXPECT_FALSE(again.first);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(CountWorkflowEvents(proto::RUN_CANCELED, run_id), 1);
}

// Neither step has a message id, so the cancellation must go by the call type and the waiter
// identifier in the body; treating the empty id as a message id would fail.
TEST_F(CancelTest, RunOfOnlyWaitStepsDeletesEveryWaiter) {
  std::string run_id = uid::WorkflowRun();
  types::WaiterIdentifier w1{"w1", "e1", kUser}, w2{"w2", "e2", kUser};
  proto::WorkflowStep s1, s2;
  s1.set_calltype(types::kCallTypeWait);
  s1.set_body(types::ToJson(w1));
  s2.set_calltype(types::kCallTypeWait);
  s2.set_body(types::ToJson(w2));
  ASSERT_TRUE(database::SetWorkflow(Background(), db0_->RedisClient(), {s1, s2}, kUser,
                                    kWorkflowUrl, run_id)
                  .ok());
  // Left empty because deletion goes by user, waiter id and event id, not by the waiter's content.
  proto::Waiter waiter;
  ASSERT_TRUE(
      database::AddWaiter(Background(), db0_->RedisClient(), kUser, "w1", "e1", waiter).ok());
  ASSERT_TRUE(
      database::AddWaiter(Background(), db0_->RedisClient(), kUser, "w2", "e2", waiter).ok());
  // The missing run comes first on purpose: it adds 0 and must not end the walk, so the total for
  // the two ids is 0 + 1 = 1.
  auto [n, err] = CancelWorkflowRuns(Background(), *pool_, *publisher_, *db0_, user_,
                                     {"wfr_missing", run_id}, log_, "");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(WaiterExists("w1", "e1"));
  EXPECT_FALSE(WaiterExists("w2", "e2"));
  EXPECT_FALSE(RunExists(run_id));
  EXPECT_EQ(CountWorkflowEvents(proto::RUN_CANCELED, run_id), 1);
}

TEST_F(CancelTest, StepFailuresStopTheRunCancellation) {
  std::string run_id = uid::WorkflowRun();
  proto::WorkflowStep bad_wait, bad_id;
  bad_wait.set_calltype(types::kCallTypeWait);
  // Cannot be parsed as a waiter identifier, so the step fails before any waiter can be looked up.
  bad_wait.set_body("not json");
  bad_id.set_calltype("step");
  bad_id.set_messageid("notamessage");
  ASSERT_TRUE(database::SetWorkflow(Background(), db0_->RedisClient(), {bad_wait}, kUser,
                                    kWorkflowUrl, run_id)
                  .ok());
  auto [c1, e1] = CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_, run_id,
                                          0, log_, {}, "");
  EXPECT_FALSE(c1);
  ASSERT_TRUE(e1 && e1->Is<errors::InternalServerError>());
  EXPECT_EQ(e1->Text().rfind(kErrInvalidWaiterIdentifier, 0), 0u) << e1->Text();
  EXPECT_TRUE(RunExists(run_id));  // not deleted: it can be cancelled again

  // This run exists only in memory: CancelStepMessages works from the record it is handed. A bad
  // message id gives a 400 kind, while the bad waiter body above gave a 500 kind.
  proto::WorkflowRun run;
  *run.add_steps() = bad_id;
  auto e2 = CancelStepMessages(Background(), *pool_, run, *db0_, kUser, "", log_, "");
  ASSERT_TRUE(e2 && e2->Is<errors::BadRequestError>());
  EXPECT_EQ(e2->Text().rfind(kErrInvalidMessageId, 0), 0u);

  // A step in a database outside the pool is skipped; the spared step is left alone.
  proto::WorkflowRun mixed;
  // Placed before the spared step, so the walk must get past the unknown database and still reach
  // the second step.
  mixed.add_steps()->set_messageid(*uid::NewMessageId("db9"));
  auto spared = PutMessage(*db0_, "https://a.example/x", "", run_id);
  mixed.add_steps()->set_messageid(spared.messageid());
  auto e3 =
      CancelStepMessages(Background(), *pool_, mixed, *db0_, kUser, spared.messageid(), log_, "");
  EXPECT_FALSE(e3);
  EXPECT_TRUE(MessageExists(*db0_, spared.messageid()));
  // Exactly one line for the whole test: the malformed id above failed at parsing, before a
  // database was looked up, and only the db9 step gets as far as the pool.
  EXPECT_EQ(sink_->Count(kLogGetDatabaseFailed), 1);
}

TEST_F(CancelTest, InvokedRunReportsItsCancellationToTheInvoker) {
  auto [invoker_id, invoker_created] = StartRun();
  // Taken before the child is cancelled, as the baseline for the one step its report must add.
  size_t invoker_steps = Run(invoker_id).steps_size();
  proto::InvokerContext inv;
  inv.set_workflowurl(kWorkflowUrl);
  inv.set_workflowrunid(invoker_id);
  inv.set_workflowcreatedat(invoker_created);
  (*inv.mutable_headers())["Nelvora-Workflow-Runid"].add_values(invoker_id);
  (*inv.mutable_headers())["Nelvora-Workflow-Url"].add_values(kWorkflowUrl);
  (*inv.mutable_headers())["Nelvora-Workflow-Init"].add_values("false");
  inv.mutable_step()->set_stepid(2);
  inv.mutable_step()->set_stepname("call-child");
  inv.mutable_step()->set_steptype("Invoke");
  inv.mutable_step()->set_concurrent(1);

  std::string child = uid::WorkflowRun();
  proto::WorkflowStep s;
  s.set_calltype(types::kCallTypeWait);
  // No waiter is registered for this identifier, so the test also shows that a wait step whose
  // waiter is already gone does not fail the cancellation.
  s.set_body(types::ToJson(types::WaiterIdentifier{"wc", "ec", kUser}));
  database::AppendToWorkflowRequest req;
  // Creates the child in the same append that stores its first step, as no run with this id exists
  // yet.
  req.NewRun = true;
  req.CallType = s.calltype();
  req.Body = s.body();
  // Stored with the child run. The cancellation below is given only the child's id, so this record
  // is its way to the invoker.
  req.InvokerContext = inv;
  auto made = database::AppendToWorkflow(Background(), db0_->RedisClient(), kUser, kWorkflowUrl,
                                         child, req);
  ASSERT_TRUE(made.ok() && made->run.has_value());

  auto [cancelled, err] = CancelSingleWorkflowRun(Background(), *pool_, *publisher_, *db0_, user_,
                                                  child, 0, log_, {}, "");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(cancelled);
  proto::WorkflowRun after = Run(invoker_id);
  ASSERT_EQ(static_cast<size_t>(after.steps_size()), invoker_steps + 1);
  // The text searched for contains literal backslashes, \"isCanceled\":true, because the child's
  // result is JSON held as a string inside the step's JSON body.
  EXPECT_NE(after.steps(after.steps_size() - 1).body().find("\\\"isCanceled\\\":true"),
            std::string::npos)
      << after.steps(after.steps_size() - 1).body();
  // Counted for the child's id alone; the invoker receives a step and goes on existing.
  EXPECT_EQ(CountWorkflowEvents(proto::RUN_CANCELED, child), 1);
}

}  // namespace
}  // namespace zolvex::backgroundworker
