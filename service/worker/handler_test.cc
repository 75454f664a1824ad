// The task handler's paths beyond a plain delivery: cancellations, workflow limits and run
// failures, context-call results, and a queue message's retry inside its consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>

#include "service/backgroundworker/active_bulk_action.h"
#include "service/database/workflow_runs.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/uid/uid.h"
#include "service/worker/handler_internal.h"
#include "service/worker/pipeline_fixture.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::kUserId;
using testing::ReceivedRequest;
using util::context::Background;

// Runs single delivery attempts from start to end and checks what each leaves behind. Most tests
// publish a message, take its task out of the ready sets with TakeOne, pass it to handleTask and
// compare the returned reason with the logged states, the receiver's requests, the DLQ and the
// stored run. Queue messages have no task in the ready sets, so those tests store the message and
// build the task by hand. The limit and context-call tests skip delivery and call the internal
// routines directly. The task must be taken before the handler runs, and the receiver's answer set
// before the request goes out.
class HandlerTest : public testing::PipelineFixture {
 public:
  // Takes the one due task out of the ready sets (into its PEL).
  proto::Task TakeOne() {
    std::vector<proto::Task> out;
    for (const auto& p : db_->Partitions()) {
      EXPECT_TRUE(
          p->ForEachReadyTask(Background(), 100, [&](const std::string&, const proto::Task& t) {
             out.push_back(t);
           }).ok());
    }
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this method
    // returns one. With no task due, the empty Task below keeps the caller from indexing an empty
    // vector.
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? proto::Task() : out[0];
  }

  std::vector<proto::EventState> WorkflowStates() {
    std::vector<proto::EventState> out;
    // XRANGE from "-" to "+" gives the whole stream, oldest entry first, so back() of the result
    // is the last event logged.
    auto r = Do({"XRANGE", ns::WorkflowEventsStreamKey(kUserId), "-", "+"});
    for (const auto& e : r.Value().elements) {
      // A stream entry is its id followed by a flat field/value list, so elements[1].elements[1]
      // is the value of the first field.
      proto::WorkflowEvent w;
      EXPECT_TRUE(proto::Unmarshal(e.elements[1].elements[1].str, &w).ok());
      out.push_back(w.state());
    }
    return out;
  }

  // Starts a run whose first call goes to the receiver's /wf; returns (run id, created at).
  std::pair<std::string, int64_t> StartRun(publish::HeaderMap extra = {}) {
    std::string run_id = uid::WorkflowRun();
    publish::HeaderMap h = {{"Nelvora-Workflow-RunId", {run_id}},
                            {"Nelvora-Workflow-Url", {rx_.Url("/wf")}}};
    // Extra headers replace the defaults of the same name, so a test could also override the run
    // id or the URL.
    for (auto& [k, v] : extra) h[k] = v;
    auto [wf, err] =
        pub_->PublishToWorkflow(Background(), rx_.Url("/wf"), logging::Logger(), Req(h, "{}"));
    // The streamed text is evaluated only when the check fails, which is when err holds a value to
    // dereference.
    EXPECT_FALSE(err) << err->Text();
    return {run_id, wf.WorkflowCreatedAt};
  }
};

TEST_F(HandlerTest, CancelledMessageIsFinishedWithoutAnEvent) {
  std::string id = Publish({});
  proto::Task t = TakeOne();
  auto m = db_->GetMessage(Background(), kUserId, id);
  ASSERT_TRUE(m.ok() && m->has_value());
  proto::Message cancelled = **m;
  // The state is written straight into the stored message, not through CancelMessage, so no
  // CANCELED entry is logged. The attempt must notice the state by itself and add nothing to
  // REQUESTED and CREATED.
  cancelled.set_state("CANCELLED");
  ASSERT_TRUE(db_->UpdateMessage(Background(), kUserId, cancelled).ok());
  EXPECT_EQ(handleTask(Background(), t, Pc(), logging::Logger()), kReasonCancel);
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED}));
  EXPECT_EQ(rx_.Requests().size(), 0u);
}

// The record a claim read with its task is the message the attempt delivers, with no read of
// its own; one that does not decode is read from the store instead. A cancelled record, or an
// owner's context that ended meanwhile, ends the attempt before its ACTIVE entry and any request.
TEST_F(HandlerTest, RecordGivenWithTheTaskIsTheMessageDelivered) {
  // Changes the body so that the receiver shows which copy was delivered: "from the record" for
  // the one handed over, "hello" for the one in the store.
  auto with_body = [](proto::Message m) {
    m.set_body("from the record");
    return *proto::Marshal(m);
  };
  struct Case {
    const char* name;
    std::function<std::string(proto::Message)> record;  // from the stored message
    bool owner_stopped;
    const char* reason;
    std::optional<std::string> body;  // what the receiver got, if anything
  };
  const Case cases[] = {
      {"given", with_body, false, kReasonSuccess, "from the record"},
      {"undecodable", [](proto::Message) { return std::string("\xff\xff\xff"); }, false,
       kReasonSuccess, "hello"},
      {"cancelled",
       [](proto::Message m) {
         m.set_state("CANCELLED");
         return *proto::Marshal(m);
       },
       false, kReasonCancel, std::nullopt},
      {"owner stopped", with_body, true, "", std::nullopt},
  };
  ProcessContext pc = Pc();
  // Running total over all cases, as the receiver is not reset between them: it goes to 1 and 2 in
  // the two delivered cases and must stay at 2 in the others.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Publish({});
    proto::Task t = TakeOne();
    auto stored = db_->GetMessage(Background(), kUserId, id);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    auto [ctx, stop] = util::context::WithCancel(Background());
    // Ended before the call, so the attempt meets a finished context right at its start. Its
    // reason is then empty, unlike that of a cancelled message.
    if (c.owner_stopped) stop();
    std::promise<std::string> reason;
    handleTaskAsync(
        ctx, t, pc, logging::Logger(),
        [&](std::string r, std::optional<events::EventLogger::Prepared>, proto::Task) {
          reason.set_value(std::move(r));
        },
        c.record(**stored));
    auto got = reason.get_future();
    // The result comes through the callback, so the wait has a bound: a callback that never runs
    // fails the test after ten seconds instead of hanging it.
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.reason);
    if (c.body.has_value()) {
      ASSERT_EQ(rx_.Requests().size(), ++requests);
      EXPECT_EQ(rx_.Requests().back().body, *c.body);
      EXPECT_EQ(rx_.Requests().back().Header("Nelvora-Message-Id"), id);
    } else {
      EXPECT_EQ(rx_.Requests().size(), requests);
      EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED}));
    }
  }
}

TEST_F(HandlerTest, InactiveUserReceivesNoDelivery) {
  std::string id = Publish({});
  proto::Task t = TakeOne();
  // A changed copy goes to the store while user_ keeps its active state. The handler must go by
  // the stored user, and it reports an inactive one with the same reason as one that does not
  // exist.
  proto::User off = *user_;
  off.set_active(false);
  ASSERT_TRUE(store_->PutUser(Background(), off).ok());
  EXPECT_EQ(handleTask(Background(), t, Pc(), logging::Logger()), kReasonUserNotFound);
  EXPECT_EQ(rx_.Requests().size(), 0u);
}

TEST_F(HandlerTest, ActiveBulkCancelCancelsOnlyMessagesCreatedBeforeIt) {
  auto map = backgroundworker::NewActiveBulkActionMap(Background(), client_, "node-1");
  ASSERT_TRUE(map.ok()) << map.error();
  // A borrowed pointer: the map belongs to this test and not to the fixture.
  active_ = map->get();
  std::string id = Publish({});
  proto::Task t = TakeOne();
  auto m = *db_->GetMessage(Background(), kUserId, id);
  types::CancelFilter filter;  // matches every message

  // An action older than the message leaves it alone.
  ASSERT_TRUE(backgroundworker::AddActiveBulkAction(Background(), *active_, kUserId, "zolvex",
                                                    "cancel", "action_old", m->createdat() - 1,
                                                    filter)
                  .ok());
  ProcessContext pc = Pc();
  proto::Task first = t;
  EXPECT_EQ(handleTask(Background(), first, pc, logging::Logger()), kReasonSuccess);
  EXPECT_EQ(rx_.Requests().size(), 1u);

  // One created at the same millisecond cancels: ACTIVE, CANCELED and no delivery.
  std::string id2 = Publish({});
  proto::Task t2 = TakeOne();
  auto m2 = *db_->GetMessage(Background(), kUserId, id2);
  // The boundary is inclusive. A message created at 1000 is spared by an action stamped 999, as
  // above, and cancelled by one stamped 1000. The action is added after pc was built, so the
  // running context has to see it.
  ASSERT_TRUE(backgroundworker::AddActiveBulkAction(Background(), *active_, kUserId, "zolvex",
                                                    "cancel", "action_new", m2->createdat(), filter)
                  .ok());
  EXPECT_EQ(handleTask(Background(), t2, pc, logging::Logger()), kReasonCancel);
  EXPECT_EQ(States(id2), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED,
                                                         proto::ACTIVE, proto::CANCELED}));
  EXPECT_EQ(rx_.Requests().size(), 1u);
  // The map is destroyed when this test returns, so the fixture must not keep pointing to it.
  active_ = nullptr;
}

// A cancel that lands while the request is out (the receiver holds it until the CANCELED entry
// is written, then answers 200) leaves the message cancelled: no DELIVERED after CANCELED, for
// a single cancel, a bulk cancel by URL, and a queue message whose consumer stops meanwhile.
TEST_F(HandlerTest, MessageCancelledWhileItsRequestIsOutIsNotAlsoDelivered) {
  enum class Kind { kSingle, kBulk, kQueue };
  const std::pair<const char*, Kind> cases[] = {
      {"single", Kind::kSingle}, {"bulk by url", Kind::kBulk}, {"queue consumer", Kind::kQueue}};
  ProcessContext pc = Pc();
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    // A path for each kind, "/held/0" to "/held/2", lets the bulk filter match this case's message
    // alone, which the n == 1 check below relies on.
    const std::string path = std::string("/held/") + std::to_string(static_cast<int>(kind));
    std::string id;
    proto::Task t;
    if (kind == Kind::kQueue) {
      id = *uid::NewMessageId("db0");
      auto [req, rerr] = publish::CreateRequest(std::nullopt, user_, std::string("q"), {},
                                                "10.0.0.1", "orders", "orders-1", "", *validator_);
      ASSERT_FALSE(rerr);
      proto::Message m = publish::Publisher::CreateMessage(id, "", "", rx_.Url(path), req);
      // Stored without being published, so there is no task in the ready sets to take; the task
      // below carries just the two ids.
      ASSERT_TRUE(db_->PutMessage(Background(), kUserId, m).ok());
      t.set_messageid(id);
      t.set_userid(kUserId);
    } else {
      id = Publish({}, path);
      t = TakeOne();
    }
    auto [ctx, stop] = util::context::WithCancel(Background());
    // Set inside the receiver's handler and read by the test after the call, hence atomic.
    std::atomic<bool> cancelled{false};
    rx_.SetHandler([&](const ReceivedRequest&) {
      if (kind == Kind::kBulk) {
        types::CancelFilter by_url{{"url", {rx_.Url(path)}}};
        auto [n, st] =
            db_->CancelAllMessages(Background(), kUserId, *db_, by_url, "", logging::Logger());
        cancelled = st.ok() && n == 1;
      } else {
        // Stopping comes before the cancel, so the consumer's context has already ended when the
        // CANCELED entry is written and the answer arrives.
        if (kind == Kind::kQueue) stop();  // the supervisor stops as the queue goes away
        auto r = db_->CancelMessage(Background(), kUserId, id, *db_, false, logging::Logger(), true,
                                    {}, "");
        cancelled = r.Err.ok() && r.Cancelled;
      }
      return Answer{200, {}, "ok"};
    });
    std::string reason;
    if (kind == Kind::kQueue) {
      ProcessContext consumer = pc;
      consumer.IsConsumer = true;
      // A consumer attempt gets two contexts: ctx, which its owner may stop, and one for its
      // requests. The second stays open during the call, so stopping ctx does not abort the
      // request that is out.
      auto [requests, end_requests] = util::context::WithCancel(Background());
      reason = handleTask(ctx, requests, t, consumer, logging::Logger());
      end_requests();
    } else {
      reason = handleTask(ctx, t, pc, logging::Logger());
    }
    stop();
    // Without this check, a cancel that failed would show up below as a confusing mismatch of
    // reason and states.
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(reason, kReasonCancel);
    std::vector<proto::EventState> states = States(id);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), proto::CANCELED);
    EXPECT_EQ(std::count(states.begin(), states.end(), proto::DELIVERED), 0);
    EXPECT_EQ(std::count(states.begin(), states.end(), proto::CANCELED), 1);
    EXPECT_FALSE(MessageExists(id));
  }
  // The handler captured locals of the loop body by reference, and they are gone now, so it must
  // not stay installed.
  rx_.SetHandler(nullptr);
}

TEST_F(HandlerTest, WorkflowLimits) {
  proto::User u = *user_;
  // With 0 in the user's quota the defaults apply, as the expected texts show: 1000 steps and
  // 104857600 bytes.
  u.mutable_quota()->set_maxworkflowsteps(0);
  u.mutable_quota()->set_maxworkflowcontextsize(0);
  // The first row sits exactly on every limit and passes, so a limit is broken only above it. The
  // other rows go one over in a single value, e.g. 1001 countable steps against 1000. Countable
  // steps are held to the user's limit, all steps to the global one of 10000.
  struct Case {
    int64_t context, countable, steps, invokes;
    std::string error;
  } cases[] = {
      {104857600, 1000, 10000, 100, ""},
      {104857601, 0, 0, 0, "exceeded context size limit, current: 104857601 limit: 104857600"},
      {0, 1001, 0, 0, "exceeded step count limit, current: 1001 limit: 1000"},
      {0, 0, 10001, 0, "exceeded global workflow entry limit, current: 10001 limit: 10000"},
      {0, 0, 0, 101, "exceeded maximum invoke depth: 101, current limit: 100"},
  };
  for (const auto& c : cases) {
    proto::WorkflowRun run;
    run.set_contextsize(c.context);
    run.set_countablestepcount(c.countable);
    run.set_stepcount(c.steps);
    proto::Message m;
    // Rows with 0 invokes send no header at all, so they also cover a message without the invoke
    // count.
    if (c.invokes > 0) {
      (*m.mutable_header())["Nelvora-Workflow-Invoke-Count"].add_values(std::to_string(c.invokes));
    }
    auto e = exceedsWorkflowLimit(run, m, u, logging::Logger());
    EXPECT_EQ(e.has_value() ? e->Message() : "", c.error);
  }
}

TEST_F(HandlerTest, FailedWorkflowStepFailsItsRunIntoTheDlq) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{500, {}, "wf down"}; });
  // With no retries allowed, the first 500 is final and the run fails within this one attempt.
  auto [run_id, created_at] = StartRun({{"Nelvora-Retries", {"0"}}});
  proto::Task t = TakeOne();
  EXPECT_EQ(handleTask(Background(), t, Pc(), logging::Logger()), kReasonFailed);
  auto entries = DlqEntries();
  ASSERT_EQ(entries.size(), 1u);
  const proto::Message& m = entries[0].second;
  EXPECT_EQ(m.workflowrunid(), run_id);
  // The resumable form: the run's "step" steps as JSON.
  auto steps = boost::json::parse(m.body());
  ASSERT_TRUE(steps.is_array());
  EXPECT_GE(steps.as_array().size(), 1u);
  auto run = database::GetWorkflowRun(Background(), db_->RedisClient(), kUserId, run_id, false, 0);
  ASSERT_TRUE(run.ok());
  // A failed run is removed from the store; what is needed to resume it now lives in the DLQ
  // message's body.
  EXPECT_FALSE(run->has_value());
  auto states = WorkflowStates();
  EXPECT_EQ(std::count(states.begin(), states.end(), proto::RUN_FAILED), 1);
  EXPECT_EQ(states.back(), proto::FAILED);  // the step's own end follows its run's
}

// Same failing step as in the test before, but with the WF_NoDelete feature. The step still ends
// as failed, while the run stays stored, nothing enters the DLQ and no RUN_FAILED is logged.
TEST_F(HandlerTest, NoDeleteStepLeavesTheRunAndTheDlqAlone) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{500, {}, "wf down"}; });
  auto [run_id, created_at] =
      StartRun({{"Nelvora-Retries", {"0"}}, {"Nelvora-Feature-Set", {"WF_NoDelete"}}});
  proto::Task t = TakeOne();
  EXPECT_EQ(handleTask(Background(), t, Pc(), logging::Logger()), kReasonFailed);
  EXPECT_TRUE(DlqEntries().empty());
  auto run = database::GetWorkflowRun(Background(), db_->RedisClient(), kUserId, run_id, false, 0);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->has_value());
  auto states = WorkflowStates();
  EXPECT_EQ(std::count(states.begin(), states.end(), proto::RUN_FAILED), 0);
}

TEST_F(HandlerTest, ContextCallResultBecomesTheNextStep) {
  proto::Message m;
  m.set_workflowrunid("wfr_1");
  m.set_workflowcreatedat(1700000000123);
  auto set = [&](const std::string& k, const std::string& v) {
    (*m.mutable_callbackheader())[k].add_values(v);
  };
  set("Nelvora-Forward-Nelvora-Workflow-Callback", "true");
  set("Nelvora-Forward-Nelvora-Workflow-Stepid", "3");
  set("Nelvora-Forward-Nelvora-Workflow-Stepname", "fetch");
  set("Nelvora-Forward-Nelvora-Workflow-Steptype", "Call");
  set("Nelvora-Forward-Nelvora-Workflow-Concurrent", "1");
  // Needs the run id on the message as well as the callback header: the last check clears the id
  // and gets false.
  EXPECT_TRUE(isCallbackOfWorkflowContextCall(m));
  types::CallbackMessage cb;
  cb.Status = 201;
  cb.Body = "<ok>";
  auto [body, header, err] = getCallBackBodyAndHeader(m, cb);
  ASSERT_FALSE(err) << *err;
  auto step = boost::json::parse(body).as_object();
  // Step id and concurrency arrive as header text and must leave as JSON numbers.
  EXPECT_EQ(step.at("stepId").as_int64(), 3);
  EXPECT_EQ(step.at("concurrent").as_int64(), 1);
  EXPECT_EQ(step.at("targetStep").as_int64(), 0);
  EXPECT_EQ(step.at("stepName").as_string(), "fetch");
  // "out" is a string that itself holds JSON, so it takes a second parse. Inside it the body is
  // base64: "<ok>" becomes "PG9rPg==".
  auto out = boost::json::parse(std::string(step.at("out").as_string())).as_object();
  EXPECT_EQ(out.at("status").as_int64(), 201);
  EXPECT_EQ(out.at("body").as_string(), "PG9rPg==");
  EXPECT_EQ(header.at("Nelvora-Workflow-Calltype"), std::vector<std::string>{"step"});
  // Looks at the last value only, so features listed ahead of it would not matter.
  EXPECT_EQ(header.at("Nelvora-Feature-Set").back(), "WF_SkipFromCallback");
  EXPECT_EQ(header.at("Nelvora-Forward-Nelvora-Workflow-Sdk-Version"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(header.at("Nelvora-Workflow-Createdat"), std::vector<std::string>{"1700000000123"});
  // These headers described the finished call. They have been turned into the step's body and must
  // not travel on with the next request.
  for (const char* gone :
       {"Nelvora-Forward-Nelvora-Workflow-Callback", "Nelvora-Forward-Nelvora-Workflow-Stepid",
        "Nelvora-Forward-Nelvora-Workflow-Concurrent"}) {
    EXPECT_EQ(header.count(gone), 0u) << gone;
  }

  // The step name is required: without it the result is an error and not a step with an empty
  // name.
  m.mutable_callbackheader()->erase("Nelvora-Forward-Nelvora-Workflow-Stepname");
  auto [b2, h2, err2] = getCallBackBodyAndHeader(m, cb);
  ASSERT_TRUE(err2);
  // rfind with position 0 tests for a prefix, as the rest of the text lists the headers.
  EXPECT_EQ(err2->Message().rfind("missing info in callback message source header map[", 0), 0u);
  m.clear_workflowrunid();
  EXPECT_FALSE(isCallbackOfWorkflowContextCall(m));
}

TEST_F(HandlerTest, QueueMessageRetriesInsideTheCall) {
  std::atomic<int> n{0};
  rx_.SetHandler([&](const ReceivedRequest&) {
    // The counter goes up with every request, so the first gets 500 and any later one 200.
    return n++ == 0 ? Answer{500, {}, "first"} : Answer{200, {}, "ok"};
  });
  // A queue message as the consumer sees it: stored, with its queue name, and no task.
  auto id = *uid::NewMessageId("db0");
  auto [req, rerr] =
      publish::CreateRequest(std::nullopt, user_, std::string("q"),
                             {{"Nelvora-Retries", {"1"}}, {"Nelvora-Retry-Delay", {"300"}}},
                             "10.0.0.1", "orders", "orders-1", "", *validator_);
  ASSERT_FALSE(rerr);
  proto::Message m = publish::Publisher::CreateMessage(id, "", "", rx_.Url("/q"), req);
  ASSERT_TRUE(db_->PutMessage(Background(), kUserId, m).ok());
  proto::Task t;
  t.set_messageid(id);
  t.set_userid(kUserId);
  ProcessContext pc = Pc();
  pc.IsConsumer = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handleTask(Background(), t, pc, logging::Logger()), kReasonSuccess);
  // The retry delay of "300" is in milliseconds and is waited out inside the call; the bound
  // leaves 10 ms of slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(rx_.Requests().size(), 2u);
  auto stored = *db_->GetMessage(Background(), kUserId, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->retries(), 1);  // the attempt count lives on the message
  // REQUESTED and CREATED are absent because the message was stored directly. Both attempts appear
  // in one sequence, each with its own ACTIVE.
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::ACTIVE, proto::ERROR, proto::RETRY,
                                                        proto::ACTIVE, proto::DELIVERED}));
}

}  // namespace
}  // namespace zolvex::worker
