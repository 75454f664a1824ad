/*
 * Drives the resume, restart and failure-callback functions through a Publisher, a database pool
 * and a Redis DLQ that all sit on one embedded key-value server. The planner is also tested alone,
 * on step lists built in memory. A typical case builds a DLQ entry from a short step plan, calls
 * the function and then reads back what was stored: the delivery tasks with their messages, the
 * new run's step list and the workflow event stream. Refusal cases check the error text and that
 * no task was queued. The failure-callback cases extend the same fixture with a second DLQ entry
 * and the relation that links the two.
 */
#include "service/dlq/resume/resume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/database/workflow_runs.h"
#include "service/dlq/dlqshared/ids.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/context/context.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::dlq::resume {
namespace {

namespace kv = ::zolvex::redis;
using util::context::Background;

constexpr char kWorkflowUrl[] = "https://wf.example/api/workflow";
// Carried by the entries and their step headers, so a new run that kept the old id would show up
// in the comparisons.
constexpr char kOldRun[] = "wfr_old";

// The step record a workflow endpoint reports, as a step body carries it.
std::string StepRecord(int64_t step_id, int64_t concurrent, int64_t target) {
  // A nonzero target makes the record a branch plan, and a zero target makes it a result.
  // StepRecord(0, 3, 2) plans step 2 in a group of three; StepRecord(3, 3, 0) is the result of
  // step 3 in that group.
  return R"({"stepId":)" + std::to_string(step_id) + R"(,"stepName":"s)" + std::to_string(step_id) +
         R"(","stepType":"Run","out":"\"ok\"","concurrent":)" + std::to_string(concurrent) +
         R"(,"targetStep":)" + std::to_string(target) + "}";
}

// The values are chosen to be overridden: the run id must give way to the new run's id, and the
// retry count of 1 differs from the 4 and 2 that callers send in the header tests.
HeaderMap StepHeaders() {
  return {{"Nelvora-Workflow-Runid", {kOldRun}},
          {"Nelvora-Workflow-Url", {kWorkflowUrl}},
          {"Nelvora-Retries", {"1"}},
          {"Content-Type", {"application/json"}}};
}

// One entry of a failed run's step list. The defaults give a step that a resume keeps and can send
// again; a test changes call_type to have it filtered out, or headers to have the run refused.
struct StepPlan {
  std::string body;  // raw
  std::string call_type = types::kCallTypeStep;
  bool headers = true;
};

// Fails the ready-set inserts of delivery tasks while switched on.
class FailTaskInserts : public kv::Hook {
 public:
  std::atomic<bool> on{false};
  kv::ProcessFn ProcessHook(kv::ProcessFn next) override {
    return [this, next = std::move(next)](const Context& ctx, kv::Cmd& cmd) -> base::Status {
      if (on && cmd.Name() == "ZADD" && cmd.Args().size() > 1 &&
          cmd.Args()[1].rfind("zolvex:partition:", 0) == 0) {
        base::Error e = kv::ServerError("ERR injected write failure");
        cmd.SetErr(e);
        return e;
      }
      return next(ctx, cmd);
    };
  }
};

// One server plays every role here: consensus store, user store backend and pool database db0.
// That is why client_ can read directly the keys that the pool and the publisher write.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    pool::Pool::Options o;
    o.consensus = client_;
    o.client_hook = hook_;
    // AStepWithoutItsTaskIsAFailure blocks partitions 0 to 3 by number, so its loops must change
    // together with this count.
    o.partitions_per_db = 4;
    o.connections_per_db = 32;
    o.first_sync = std::chrono::hours(1);
    o.sync_period = std::chrono::hours(1);
    o.credentials["kv0"] = kv_.Password();
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    db_ = *pool_->GetDatabase("db0");
    store_ = std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    publisher_ =
        std::make_unique<Publisher>(store_, pool_, *validation::URLValidator::New(true, {}, {}));
    dlq_ = redis::NewRedis(*pool_, logging::Logger());
    user_ = publish::testusers::Payg("user1", "db0");
  }
  // Runs before any member is destroyed, so the pool shuts down while the server and its clients
  // still exist.
  void TearDown() override { (void)pool_->Shutdown(); }

  kv::Cmd Do(std::vector<std::string> args) { return client_->Do(Background(), std::move(args)); }

  // The DLQ entry of a failed run whose kept step list is `plan`.
  proto::Message Entry(const std::vector<StepPlan>& plan) {
    // The entry's body is the whole step list as JSON, headers included, which is the form
    // ResumeWorkflow and RestartWorkflow decode. Each step gets an id in db0, the one database of
    // the pool.
    std::vector<proto::WorkflowStep> steps;
    for (const StepPlan& s : plan) {
      proto::WorkflowStep step;
      step.set_messageid(*uid::NewMessageId("db0"));
      step.set_body(s.body);
      step.set_calltype(s.call_type);
      if (s.headers)
        *step.mutable_requestheaders() = util::httpconv::HttpHeaderToProto(StepHeaders());
      steps.push_back(std::move(step));
    }
    proto::Message m;
    m.set_messageid(*uid::NewMessageId("db0"));
    m.set_workflowrunid(kOldRun);
    m.set_workflowurl(kWorkflowUrl);
    m.set_url(kWorkflowUrl);
    // A fixed old creation time; a resumed run takes the time SetWorkflow answers instead.
    m.set_workflowcreatedat(1000);
    m.set_callerip("10.0.0.9");
    m.add_label("l1");
    m.set_body(*types::JsonMarshallWorkflowWithHeaders(steps));
    return m;
  }
  std::vector<StepPlan> Sequential(int n) {
    // n counts the initial request too: Sequential(5) is the payload followed by the results of
    // steps 1 to 4. The payload is not a step record, which is fine for n of 2 or more because the
    // planner decodes just the last entry of a sequential list.
    std::vector<StepPlan> plan{{"initial payload"}};
    for (int i = 1; i < n; ++i) plan.push_back({StepRecord(i, 1, 0)});
    return plan;
  }

  // With the default empty headers, the new run id is the one header carried into the steps.
  std::pair<WorkflowResponse, ErrOpt> Resume(const proto::Message& entry, HeaderMap headers = {}) {
    return ResumeWorkflow(*publisher_, Background(), user_, *db_, headers, entry, "10.1.1.1",
                          logging::Logger());
  }

  // The messages with a delivery task in any partition.
  std::vector<proto::Message> Published() {
    // Goes from tasks to messages, so a message stored without a task is not returned, and a task
    // whose message is gone fails the test here. The order follows partitions and then scores, not
    // step positions, so tests with several messages compare sets or look each one up.
    std::vector<proto::Message> out;
    for (const auto& p : db_->Partitions()) {
      auto members = Do({"ZRANGE", p->SortedSetKey(), "0", "-1"}).Texts();
      EXPECT_TRUE(members.ok());
      for (const auto& raw : *members) {
        proto::Task t;
        EXPECT_TRUE(proto::Unmarshal(raw, &t).ok());
        auto m = db_->GetMessage(Background(), "user1", t.messageid());
        EXPECT_TRUE(m.ok() && *m) << t.messageid();
        if (m.ok() && *m) out.push_back(**m);
      }
    }
    return out;
  }

  // (state, message id) of the workflow events of `run_id`, in order.
  std::vector<std::pair<proto::EventState, std::string>> RunEvents(const std::string& run_id) {
    std::vector<std::pair<proto::EventState, std::string>> out;
    // The stream belongs to the user and mixes the events of all their runs, hence the filter on
    // the run id below.
    kv::Cmd r = Do({"XRANGE", ns::WorkflowEventsStreamKey("user1"), "-", "+"});
    for (const auto& e : r.Value().elements) {
      proto::WorkflowEvent w;
      // An XRANGE element is the pair of entry id and field list, so elements[1].elements[1] is
      // the value of the entry's first field.
      EXPECT_TRUE(proto::Unmarshal(e.elements[1].elements[1].str, &w).ok());
      if (w.workflowrunid() == run_id) out.emplace_back(w.state(), w.messageid());
    }
    return out;
  }

  // Declared first and therefore destroyed last: members go in reverse order, so the clients, pool
  // and publisher held below are released before the server stops.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<kv::Client> client_;
  std::shared_ptr<FailTaskInserts> hook_ = std::make_shared<FailTaskInserts>();
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<users::Store> store_;
  std::unique_ptr<Publisher> publisher_;
  std::shared_ptr<redis::RedisDlq> dlq_;
  UserPtr user_;
};

TEST(ProcessStepsForResumeTest, Plans) {
  // Bodies are encoded here because the planner takes steps in their decoded-list form, where a
  // body is Base64 text. The headers stay empty, since the planner does not look at them;
  // ResumeWorkflow does that check.
  auto with = [](std::vector<std::string> bodies) {
    std::vector<types::WorkflowStep> steps;
    for (auto& b : bodies) {
      steps.push_back(
          {*uid::NewMessageId("db0"), util::base64::Encode(b), types::kCallTypeStep, {}});
    }
    return steps;
  };
  EXPECT_EQ(processStepsForResume({}).error().ToString(), kErrNoStepsDiscovered);

  // A single step is returned before its body is decoded or its call type is looked at, so text
  // that is no step record is accepted.
  auto one = processStepsForResume(with({"anything"}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Positions, (std::set<size_t>{0}));
  EXPECT_TRUE(one->Repeated);

  // The last of the three steps has a concurrency of 1, below 2, so position 2 alone runs again
  // and counts as repeated.
  auto seq = processStepsForResume(with({"{}", StepRecord(1, 1, 0), StepRecord(2, 1, 0)}));
  ASSERT_TRUE(seq.ok()) << seq.error();
  EXPECT_EQ(seq->Positions, (std::set<size_t>{2}));
  EXPECT_TRUE(seq->Repeated);

  // Three branches planned, the result of branch 3 in: plans 2 and 4 run again.
  auto par =
      processStepsForResume(with({"{}", StepRecord(1, 1, 0), StepRecord(0, 3, 2),
                                  StepRecord(0, 3, 3), StepRecord(0, 3, 4), StepRecord(3, 3, 0)}));
  // With n = 6 and c = 3 the walk may go down to max(6 - 6, 1) = 1. Position 5 marks branch 3
  // finished, 4 is added, 3 is skipped, 2 is added, and position 1 ends the walk because its
  // concurrency is 1.
  ASSERT_TRUE(par.ok()) << par.error();
  EXPECT_EQ(par->Positions, (std::set<size_t>{2, 4}));
  EXPECT_FALSE(par->Repeated);

  // Every branch has its result: the last step runs again, not repeated.
  auto done = processStepsForResume(with(
      {"{}", StepRecord(0, 2, 1), StepRecord(0, 2, 2), StepRecord(2, 2, 0), StepRecord(1, 2, 0)}));
  // Here n = 5 and c = 2, so the walk covers positions 4 to 1. Results 1 and 2 are met first, both
  // plans are skipped, and the empty set falls back to the last position, 4.
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->Positions, (std::set<size_t>{4}));
  EXPECT_FALSE(done->Repeated);

  // Only "step" entries are kept, each under a new id of the same database.
  std::vector<types::WorkflowStep> mixed = with({"{}", StepRecord(1, 1, 0), "x"});
  // Filtering comes before the last step is decoded: the body "x" would fail to decode, but it is
  // dropped and the record of step 1 becomes the last one.
  mixed[2].CallType = types::kCallTypeToCallback;
  std::string old_id = mixed[1].MessageId;
  auto kept = processStepsForResume(mixed);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->Steps.size(), 2u);
  EXPECT_NE(kept->Steps[1].MessageId, old_id);
  EXPECT_EQ(uid::ParseMessageId(kept->Steps[1].MessageId)->database_id(), "db0");

  // Two steps are needed to reach the filter, because a list of one is returned as it is. The
  // empty plan is a success here and becomes kErrNoSteps in ResumeWorkflow.
  std::vector<types::WorkflowStep> none = with({"{}", "{}"});
  for (auto& s : none) s.CallType = types::kCallTypeWait;
  auto empty = processStepsForResume(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Steps.empty());

  // The undecodable body is in the last position, the one that decides between sequential and
  // parallel.
  EXPECT_FALSE(processStepsForResume(with({"{}", "not json"})).ok());
}

TEST_F(ResumeTest, OrdinaryEntriesAreRefused) {
  // No workflow run id is set, and both functions check that before they touch the body.
  proto::Message plain;
  plain.set_messageid("msg_x");
  auto [r1, e1] = Resume(plain);
  auto [r2, e2] = RestartWorkflow(*publisher_, Background(), user_, {}, plain, logging::Logger());
  for (const ErrOpt& e : {e1, e2}) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Is<errors::BadRequestError>());
    EXPECT_EQ(e->Text(), kErrNotWorkflow);
  }
}

TEST_F(ResumeTest, OneStepRunRerunsThatStep) {
  auto [resp, err] = Resume(Entry({{"initial payload"}}));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_NE(resp.WorkflowRunId, kOldRun);
  EXPECT_EQ(resp.WorkflowRunId.rfind("wfr_", 0), 0u);
  EXPECT_GT(resp.WorkflowCreatedAt, 0);

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  const proto::Message& m = published[0];
  EXPECT_TRUE(m.isrepeated());
  // The length is the step's position plus one, so position 0 gives 1.
  EXPECT_EQ(m.steplistlength(), 1);
  EXPECT_EQ(m.workflowrunid(), resp.WorkflowRunId);
  EXPECT_EQ(m.workflowcreatedat(), resp.WorkflowCreatedAt);
  EXPECT_EQ(m.url(), kWorkflowUrl);

  auto run = database::GetWorkflowRun(Background(), db_->RedisClient(), "user1", resp.WorkflowRunId,
                                      true, -1);
  ASSERT_TRUE(run.ok() && *run);
  EXPECT_EQ((*run)->createdat(), resp.WorkflowCreatedAt);
  auto steps = database::GetWorkflowStepList(Background(), db_->RedisClient(), "user1",
                                             resp.WorkflowRunId, -1);
  ASSERT_EQ(steps->size(), 1u);
  // The stored initial request must name the new run too, not just the published message.
  EXPECT_EQ((*steps)[0].requestheaders().at("Nelvora-Workflow-Runid").values(0),
            resp.WorkflowRunId);

  // No history: the run starts, its one step is requested and created.
  auto events = RunEvents(resp.WorkflowRunId);
  std::vector<proto::EventState> states;
  for (auto& [s, id] : events) states.push_back(s);
  // Position 0 is the one to run again, so logStepHistory skips it and adds nothing between the
  // run's start and the step's own two events.
  EXPECT_EQ(states,
            (std::vector<proto::EventState>{proto::RUN_STARTED, proto::REQUESTED, proto::CREATED}));
}

TEST_F(ResumeTest, SequentialRunCarriesFinishedStepsOver) {
  proto::Message entry = Entry(Sequential(5));
  auto [resp, err] = Resume(entry);
  ASSERT_FALSE(err) << err->Text();

  auto steps = database::GetWorkflowStepList(Background(), db_->RedisClient(), "user1",
                                             resp.WorkflowRunId, -1);
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 5u);

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].isrepeated());
  // Position 4 plus one.
  EXPECT_EQ(published[0].steplistlength(), 5);
  // The new id is put in the list before SetWorkflow stores it, so the stored run and the
  // published message agree.
  EXPECT_EQ(published[0].messageid(), (*steps)[4].messageid());

  // The four finished steps show in the new run's log as delivered, under their new ids.
  auto events = RunEvents(resp.WorkflowRunId);
  // One run start, four events for each of the four finished steps, then two for the published
  // step: 19 in all. The history fills indexes 1 to 16, which leaves 17 and 18 for the step that
  // runs again.
  ASSERT_EQ(events.size(), 1u + 4 * 4 + 2);
  EXPECT_EQ(events[0].first, proto::RUN_STARTED);
  for (int i = 0; i < 4; ++i) {
    const std::string& id = (*steps)[i].messageid();
    for (int k = 0; k < 4; ++k) {
      const proto::EventState want[] = {proto::REQUESTED, proto::CREATED, proto::ACTIVE,
                                        proto::DELIVERED};
      EXPECT_EQ(events[1 + i * 4 + k].first, want[k]) << i << " " << k;
      EXPECT_EQ(events[1 + i * 4 + k].second, id);
    }
  }
  EXPECT_EQ(events[17].first, proto::REQUESTED);
  EXPECT_EQ(events[18].first, proto::CREATED);
  EXPECT_EQ(events[18].second, published[0].messageid());
  // The failed run is left as it was.
  EXPECT_TRUE(RunEvents(kOldRun).empty());
}

TEST_F(ResumeTest, ParallelRunPublishesTheMissingBranches) {
  proto::Message entry = Entry({{"initial"},
                                {StepRecord(1, 1, 0)},
                                {StepRecord(0, 3, 2)},
                                {StepRecord(0, 3, 3)},
                                {StepRecord(0, 3, 4)},
                                {StepRecord(3, 3, 0)}});
  auto [resp, err] = Resume(entry);
  ASSERT_FALSE(err) << err->Text();
  auto published = Published();
  ASSERT_EQ(published.size(), 2u);
  std::set<int32_t> lengths;
  for (const auto& m : published) {
    EXPECT_FALSE(m.isrepeated());
    lengths.insert(m.steplistlength());
  }
  // Positions 2 and 4, the plans of branches 2 and 4, each plus one. As a set, because the two
  // messages may sit in different partitions.
  EXPECT_EQ(lengths, (std::set<int32_t>{3, 5}));
  EXPECT_NE(published[0].messageid(), published[1].messageid());
  auto steps = database::GetWorkflowStepList(Background(), db_->RedisClient(), "user1",
                                             resp.WorkflowRunId, -1);
  ASSERT_EQ(steps->size(), 6u);
  // The run names the published messages, so that cancelling it reaches them.
  for (const auto& m : published) {
    // The list length less one is the step's index in the stored run.
    EXPECT_EQ((*steps)[m.steplistlength() - 1].messageid(), m.messageid());
  }
  // History for the four finished positions: 0, 1, 3 and 5.
  int delivered = 0;
  for (auto& [s, id] : RunEvents(resp.WorkflowRunId)) delivered += s == proto::DELIVERED;
  EXPECT_EQ(delivered, 4);
}

TEST_F(ResumeTest, RefusalsPublishNothing) {
  // Two steps again, since a lone step of any call type would be kept and run.
  std::vector<StepPlan> waits{{"{}", types::kCallTypeWait}, {"{}", types::kCallTypeWait}};
  auto [r1, e1] = Resume(Entry(waits));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->Text(), kErrNoSteps);
  EXPECT_TRUE(e1->Is<errors::InternalServerError>());

  // Resume checks for headers when more than one step is kept, and looks at the last one; restart
  // looks at the first. Stripping all three steps triggers both refusals.
  std::vector<StepPlan> bare = Sequential(3);
  for (auto& s : bare) s.headers = false;
  auto [r2, e2] = Resume(Entry(bare));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Text(), kErrNoResumeSupport);
  auto [r3, e3] =
      RestartWorkflow(*publisher_, Background(), user_, {}, Entry(bare), logging::Logger());
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->Text(), kErrNoRestartSupport);

  proto::Message garbage = Entry(Sequential(2));
  garbage.set_body("not a step list");
  auto [r4, e4] = Resume(garbage);
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->Text(), kErrDecodeStepsResume);
  auto [r5, e5] = RestartWorkflow(*publisher_, Background(), user_, {}, garbage, logging::Logger());
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->Text(), kErrDecodeStepsRestart);

  // All five refusals share this fixture's server, so one look at the end covers them.
  EXPECT_TRUE(Published().empty());
}

TEST_F(ResumeTest, CallerServiceHeadersReachTheNewRunOthersDoNot) {
  // One header with the service prefix and two without it. The stored steps say 1 for the retries,
  // so a 4 can come only from the caller.
  HeaderMap caller{
      {"Nelvora-Retries", {"4"}}, {"Authorization", {"Bearer caller-secret"}}, {"X-Caller", {"c"}}};
  auto [resp, err] = Resume(Entry(Sequential(2)), caller);
  ASSERT_FALSE(err) << err->Text();
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].maxretries(), 4);
  // Searching the text of the whole message also catches a header that was carried over under
  // another name or into another field.
  const std::string all = proto::String(published[0]);
  EXPECT_EQ(all.find("caller-secret"), std::string::npos);
  EXPECT_EQ(all.find("X-Caller"), std::string::npos);
  auto steps = database::GetWorkflowStepList(Background(), db_->RedisClient(), "user1",
                                             resp.WorkflowRunId, -1);
  // The published step is position 1; this checks the separate merge into the initial request at
  // position 0.
  EXPECT_EQ((*steps)[0].requestheaders().at("Nelvora-Retries").values(0), "4");
}

TEST_F(ResumeTest, AStepWithoutItsTaskIsAFailure) {
  // Ready sets of the wrong kind: the server refuses the task and stores the record.
  for (int64_t p = 0; p < 4; ++p) Do({"SET", ns::PartitionKey(p), "not a sorted set"});
  // The task can land in any of the four partitions, so all of them hold a plain string, on which
  // a sorted-set insert fails.
  auto [resp, err] = Resume(Entry(Sequential(3)));
  for (int64_t p = 0; p < 4; ++p) Do({"DEL", ns::PartitionKey(p)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is<errors::InternalServerError>());
  // This text shows that the message record had been written first: a failed PutMessage answers
  // with another text and a BadRequestError.
  EXPECT_EQ(err->Text(), publish::kErrPutTask);
  // No message record is left behind without its task.
  auto keys = Do({"KEYS", "zolvex:users:user1:messages:*"}).Texts();
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
}

TEST_F(ResumeTest, TwoResumesOfOneEntryMakeTwoRuns) {
  // Resuming neither changes nor marks the entry, and each call draws a fresh run id. A caller
  // that wants a single resume must delete the entry after the first success.
  proto::Message entry = Entry(Sequential(3));
  auto [a, ea] = Resume(entry);
  auto [b, eb] = Resume(entry);
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  EXPECT_NE(a.WorkflowRunId, b.WorkflowRunId);
  EXPECT_EQ(Published().size(), 2u);
}

TEST_F(ResumeTest, RestartStartsFromTheInitialRequest) {
  std::vector<StepPlan> plan = Sequential(3);
  proto::Message entry = Entry(plan);
  // The trigger's own headers start a new run.
  HeaderMap trigger = StepHeaders();
  trigger["Nelvora-Workflow-Init"] = {"true"};
  {
    // The list is decoded, the first step's headers are replaced and the list is encoded again,
    // because the entry holds it as one JSON body.
    auto steps = *types::JsonUnmarshallWorkflowSteps(entry.body());
    steps[0].Headers = trigger;
    auto proto_steps = *types::ToProtoWorkflowSteps(steps);
    entry.set_body(*types::JsonMarshallWorkflowWithHeaders(proto_steps));
  }
  HeaderMap caller{{"Nelvora-Retries", {"2"}}};
  auto [resp, err] =
      RestartWorkflow(*publisher_, Background(), user_, caller, entry, logging::Logger());
  ASSERT_FALSE(err) << err->Text();
  EXPECT_NE(resp.WorkflowRunId, kOldRun);
  EXPECT_GT(resp.WorkflowCreatedAt, 0);
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].workflowrunid(), resp.WorkflowRunId);
  // The caller's 2 wins over the stored 1.
  EXPECT_EQ(published[0].maxretries(), 2);
  auto steps = database::GetWorkflowStepList(Background(), db_->RedisClient(), "user1",
                                             resp.WorkflowRunId, -1);
  // The finished steps are not carried over: the new run holds the initial request alone, with its
  // body in plain form again after the Base64 decoding.
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].body(), "initial payload");
}

// A retry republishes the stored message as a new one and then deletes its entry: the way the
// public API drives the DLQ for one entry and for a filtered walk.
TEST_F(ResumeTest, RetryOneAndManyThroughTheDlq) {
  std::vector<std::string> ids;
  // Entries 0, 2 and 4 go to the even address, 1 and 3 to the odd one.
  for (int i = 0; i < 5; ++i) {
    proto::Message m;
    m.set_messageid(*uid::NewMessageId("db0"));
    m.set_url(i % 2 == 0 ? "https://even.example" : "https://odd.example");
    m.set_body("body " + std::to_string(i));
    (*m.mutable_header())["Content-Type"].add_values("text/plain");
    ids.push_back(*dlq_->AppendFailed(Background(), *user_, m));
  }
  // Returns an ErrOpt so that the walk's callback below can hand a publishing failure straight
  // back to PaginateMessages.
  auto republish = [&](const proto::Message& m) -> ErrOpt {
    auto [r, err] = publish::CreateRequest(std::nullopt, user_, m.body(),
                                           util::httpconv::ProtoToHttpHeader(m.header()),
                                           m.callerip(), "", "", "", publisher_->Validator());
    if (err) return err;
    auto [resp, perr] = publisher_->PublishToUrl(Background(), m.url(), logging::Logger(), r);
    return perr;
  };

  auto [one, e1] = dlq_->GetMessage(Background(), *user_, ids[1], false);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(republish(*one));
  EXPECT_TRUE(dlq_->DeleteMessage(Background(), *user_, ids[1]).first);

  dlqshared::Filter even;
  even.Url = {"https://even.example"};
  std::vector<std::string> retried;
  auto [cursor, e2] =
      dlq_->PaginateMessages(Background(), *user_, "", even, 100, "", -1, false,
                             [&](const proto::Message& m, const std::string& id) -> ErrOpt {
                               if (ErrOpt e = republish(m)) return e;
                               // An id is noted only after its message was published again, so the
                               // deletion after the walk removes no entry that failed to go out.
                               retried.push_back(id);
                               return std::nullopt;
                             });
  ASSERT_FALSE(e2);
  EXPECT_TRUE(cursor.empty());
  EXPECT_EQ(retried, (std::vector<std::string>{ids[0], ids[2], ids[4]}));
  EXPECT_EQ(dlq_->DeleteMessages(Background(), *user_, retried).first, 3);

  std::multiset<std::string> bodies;
  for (const auto& m : Published()) bodies.insert(m.body());
  // Entry 1 from the single retry, and 0, 2 and 4 from the walk. Entry 3 matched neither, so it is
  // the one left in the DLQ.
  EXPECT_EQ(bodies, (std::multiset<std::string>{"body 0", "body 1", "body 2", "body 4"}));
  EXPECT_EQ(*dlq_->Size(Background(), *user_), 1);
}

// Adds the two linked DLQ entries that a re-send works on: the failed run's own entry, and the
// entry of its failure callback. The relation is stored under the run's entry id and names the
// callback's entry.
class FailureCallbackTest : public ResumeTest {
 protected:
  // The run's entry and the entry of its failed failure callback, related as `state`.
  void Prepare(proto::FailureCallbackState state, const std::string& fc_dlq_id = "") {
    run_dlq_id_ = *dlq_->AppendFailed(Background(), *user_, Entry(Sequential(2)));
    proto::Message fc;
    fc.set_messageid(*uid::NewMessageId("db0"));
    fc.set_url("https://fc.example/failed");
    fc.set_body(R"({"status":500})");
    fc.set_workflowrunid(kOldRun);
    fc.set_workflowurl(kWorkflowUrl);
    fc.set_workflowcreatedat(1000);
    fc.set_maxretries(2);
    // Differs from the address Resend passes, so the test can tell that the re-sent message takes
    // the address of the new request.
    fc.set_callerip("10.0.0.9");
    (*fc.mutable_header())["Nelvora-Workflow-Failure-Callback"].add_values("true");
    (*fc.mutable_header())["Content-Type"].add_values("application/json");
    fc_dlq_id_ = *dlq_->AppendFailed(Background(), *user_, fc);
    proto::MessageFailureCallback rel;
    rel.set_state(state);
    // A non-empty fc_dlq_id replaces the real one, which lets a case store a relation with a
    // malformed id.
    rel.set_dlqid(fc_dlq_id.empty() ? fc_dlq_id_ : fc_dlq_id);
    ASSERT_TRUE(dlq_->RegisterFailureCallback(Background(), *user_, run_dlq_id_, rel).ok());
  }
  std::pair<WorkflowResponse, ErrOpt> Resend() {
    // Passes the id of the run's entry; the callback's entry has to be found through the relation.
    return PublishFailureCallbackFromDLQ(*publisher_, *dlq_, Background(), user_, *db_, run_dlq_id_,
                                         "10.2.2.2", logging::Logger());
  }
  std::string run_dlq_id_, fc_dlq_id_;
};

TEST_F(FailureCallbackTest, ResendsAFailedFailureCallback) {
  Prepare(proto::CALLBACK_FAIL);
  // Lower bound for the timestamp header, which must come from this attempt.
  int64_t before = types::NowMillis();
  auto [resp, err] = Resend();
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(resp.WorkflowRunId, kOldRun);
  // Unlike a resume, the re-send starts no new run: the response repeats the id and creation time
  // stored with the callback.
  EXPECT_EQ(resp.WorkflowCreatedAt, 1000);

  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  const proto::Message& m = published[0];
  EXPECT_EQ(m.url(), "https://fc.example/failed");
  EXPECT_EQ(m.maxretries(), 2);
  EXPECT_EQ(m.callerip(), "10.2.2.2");
  EXPECT_EQ(m.workflowrunid(), kOldRun);
  const auto& ts = m.header().at(kHeaderFailureCallbackTimestamp).values(0);
  EXPECT_GE(std::stoll(ts), before);

  auto rel = dlq_->IsFailureCallbackRegistered(Background(), *user_, run_dlq_id_);
  ASSERT_TRUE(rel.ok() && *rel);
  EXPECT_EQ((*rel)->state(), proto::CALLBACK_INPROGRESS);
  // The relation must point at the newly published message, not at the consumed DLQ entry.
  EXPECT_EQ((*rel)->messageid(), m.messageid());
  // The consumed entry is gone, the run's own stays.
  EXPECT_TRUE(dlq_->GetMessage(Background(), *user_, fc_dlq_id_, false).second);
  EXPECT_FALSE(dlq_->GetMessage(Background(), *user_, run_dlq_id_, false).second);

  // The relation is in progress now, so the second call is refused before it removes the relation
  // or publishes anything.
  auto [again, err2] = Resend();
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Text(), kErrFailureCallbackInProgress);
  EXPECT_EQ(Published().size(), 1u);
}

TEST_F(FailureCallbackTest, RefusesWhatIsNotAFailedFailureCallback) {
  struct Case {
    // With no state, no relation is registered at all.
    std::optional<proto::FailureCallbackState> state;
    std::string fc_dlq_id;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "", kErrNoFailedFailureCallback},
      {proto::CALLBACK_INPROGRESS, "", kErrFailureCallbackInProgress},
      {proto::CALLBACK_SUCCESS, "", kErrFailureCallbackSucceeded},
      {proto::CALLBACK_CANCELED, "", kErrFailureCallbackCanceled},
      {proto::CALLBACK_FAIL, "msg_not_an_id", dlqshared::kErrDlqIdFormat},
  };
  // Each pass appends fresh entries and overwrites run_dlq_id_, so no case sees the relation of an
  // earlier one. The last case passes the state check and stops at the id check, which comes
  // before the relation is removed.
  for (const Case& c : cases) {
    if (c.state) {
      Prepare(*c.state, c.fc_dlq_id);
    } else {
      run_dlq_id_ = *dlq_->AppendFailed(Background(), *user_, Entry(Sequential(2)));
    }
    auto [resp, err] = Resend();
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err->Is<errors::BadRequestError>()) << c.text;
    EXPECT_EQ(err->Text(), c.text);
  }
  EXPECT_TRUE(Published().empty());
}

}  // namespace
}  // namespace zolvex::dlq::resume
