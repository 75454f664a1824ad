#include "service/publish/workflow.h"

#include <gtest/gtest.h>

#include "service/database/workflow_runs.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/publish/step_info.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/uid/uid.h"
#include "service/util/context/context.h"
#include "service/util/httpconv/header.h"

namespace zolvex::publish {
namespace {

using redis::Client;
using util::context::Background;

TEST(WorkflowHeadersTest, ForbiddenHeadersAreRemoved) {
  HeaderMap h{{"Cf-Ray", {"1"}},
              {"Host", {"h"}},
              {"X-Forwarded-For", {"1.1.1.1"}},
              {"X-Vercel-Id", {"v"}},
              {"X-Vercel-Protection-Bypass", {"keep"}},
              {"Fastly-Client", {"f"}},
              {"X-Railway-Edge", {"r"}},
              {"Authorization", {"keep"}}};
  deleteForbiddenHeaders(h);
  EXPECT_EQ(h, (HeaderMap{{"Authorization", {"keep"}}, {"X-Vercel-Protection-Bypass", {"keep"}}}));
}

TEST(WorkflowHeadersTest, StepJson) {
  EXPECT_EQ(*JsonMarshallWorkflow({}), "[]");
  proto::WorkflowStep s;
  s.set_messageid("msg_1");
  s.set_calltype("step");
  (*s.mutable_requestheaders())["X-A"].add_values("1");
  EXPECT_EQ(*JsonMarshallWorkflow({s}), R"([{"messageId":"msg_1","body":"","callType":"step"}])");
  s.set_body("hi");
  EXPECT_EQ(*JsonMarshallWorkflowStep(s),
            R"({"messageId":"msg_1","body":"aGk=","callType":"step","headers":{"X-A":["1"]}})");
}

TEST(WorkflowHeadersTest, TriggerConfigurationIsInherited) {
  HeaderMap trigger{{"Nelvora-Feature-Set", {"WF_TriggerOnConfig"}},
                    {"Nelvora-Retries", {"5"}},
                    {"Nelvora-Label", {"l1,l2"}},
                    {"Nelvora-Retry-Delay", {"1000"}},
                    {"Nelvora-Flow-Control-Key", {"k"}},
                    {"Nelvora-Flow-Control-Value", {"parallelism=2"}},
                    {"Nelvora-Failure-Callback", {"http://fail"}},
                    {"Nelvora-Forward-Authorization", {"Bearer t"}},
                    {"Nelvora-Forward-Cf-Ray", {"x"}}};
  Request r;
  r.WorkflowRunId = "wfr_1";
  r.WorkflowCallType = "step";
  r.Retries = 3;
  r.Label = {"mine"};
  modifyConfigurationForWorkflow(r, trigger);
  modifyUserHeadersForWorkflow(r, trigger);
  EXPECT_EQ(r.Retries, 5);
  EXPECT_EQ(r.Label, (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(r.RetryDelayExpr, "1000");
  EXPECT_EQ(r.FlowControlKey, "k");
  EXPECT_EQ(r.Parallelism, 2);
  EXPECT_EQ(r.FailureCallback, "http://fail");
  EXPECT_EQ(r.Header, (HeaderMap{{"Authorization", {"Bearer t"}}}));
  EXPECT_EQ(r.CallbackHeader, (HeaderMap{{"Authorization", {"Bearer t"}}}));

  // A step with its own settings under WF_StepConfig keeps them.
  Request own;
  own.WorkflowRunId = "wfr_1";
  own.WorkflowCallType = "step";
  own.FeatureSet = {{"WF_StepConfig", true}};
  own.RawHeaders = {{"Nelvora-Retries", {"2"}}};
  own.Retries = 2;
  modifyConfigurationForWorkflow(own, trigger);
  EXPECT_EQ(own.Retries, 2);

  // Without WF_TriggerOnConfig only the labels are inherited.
  Request plain;
  plain.WorkflowRunId = "wfr_1";
  plain.Retries = 3;
  trigger.erase("Nelvora-Feature-Set");
  modifyConfigurationForWorkflow(plain, trigger);
  EXPECT_EQ(plain.Retries, 3);
  EXPECT_EQ(plain.Label.size(), 2u);
  EXPECT_TRUE(plain.FlowControlKey.empty());

  // An initial call is left alone; a toCallback step gets user headers on callbacks only.
  Request init;
  init.WorkflowInitialCall = true;
  modifyConfigurationForWorkflow(init, trigger);
  EXPECT_TRUE(init.Label.empty());
  Request to_cb;
  to_cb.WorkflowCallType = "toCallback";
  modifyUserHeadersForWorkflow(to_cb, trigger);
  EXPECT_TRUE(to_cb.Header.empty());
  EXPECT_EQ(to_cb.FailureCallbackHeader.count("Authorization"), 1u);
}

class WorkflowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    pool::Pool::Options o;
    o.consensus = client_;
    o.partitions_per_db = 2;
    o.connections_per_db = 16;
    o.first_sync = o.sync_period = std::chrono::hours(1);
    o.credentials = {{"kv", kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    std::shared_ptr<users::Store> store =
        std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    pub_ = std::make_unique<Publisher>(store, pool_, *validation::URLValidator::New(true, {}, {}));
  }
  void TearDown() override { (void)pool_->Shutdown(); }
  std::pair<WorkflowResponse, ErrOpt> Send(HeaderMap h, std::string body = "{}") {
    h["Nelvora-Workflow-RunId"] = {run_id_};
    h["Nelvora-Workflow-Url"] = {"http://wf"};
    auto [r, err] = CreateRequest(std::nullopt, testusers::Payg(), body, util::httpconv::Clone(h),
                                  "", "", "", "", pub_->Validator());
    EXPECT_FALSE(err);
    return pub_->PublishToWorkflow(Background(), "http://wf", logging::Logger(), std::move(r));
  }
  proto::Message Last() {
    auto steps = *database::GetLastWorkflowStep(Background(), *client_, "user1", run_id_);
    auto raw =
        *client_->Do(Background(), {"GET", ns::MessageKey("user1", steps->messageid())}).Text();
    proto::Message m;
    EXPECT_TRUE(proto::Unmarshal(raw, &m).ok());
    return m;
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<pool::Pool> pool_;
  std::unique_ptr<Publisher> pub_;
  std::string run_id_ = uid::WorkflowRun();
};

TEST_F(WorkflowRunTest, StepsInheritTheTriggerAndStepConfigsMayNotRepeat) {
  ASSERT_FALSE(Send({{"Nelvora-Retries", {"5"}},
                     {"Nelvora-Feature-Set", {"WF_TriggerOnConfig"}},
                     {"Nelvora-Label", {"a"}}})
                   .second);
  HeaderMap later{{"Nelvora-Workflow-Init", {"false"}}};
  ASSERT_FALSE(
      Send(later, R"({"stepId":1,"stepName":"x","stepType":"Run","concurrent":1})").second);
  EXPECT_EQ(Last().maxretries(), 5);
  EXPECT_EQ(Last().label(0), "a");
  later["Nelvora-Workflow-CallType"] = {"stepConfig"};
  ASSERT_FALSE(Send(later, "{\"n\":1}").second);
  auto again = Send(later, "{\"n\":2}");
  ASSERT_TRUE(again.second);
  EXPECT_EQ(again.second->Text(), kErrTwoStepConfigs);
  // A later step with another creation time belongs to a cancelled run.
  HeaderMap stale{{"Nelvora-Workflow-Init", {"false"}}, {"Nelvora-Workflow-CreatedAt", {"1"}}};
  auto refused = Send(stale, "{\"n\":3}");
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->Text(), kErrCancelledWorkflow);
  // A toCallback step keeps its body.
  HeaderMap to_cb{{"Nelvora-Workflow-Init", {"false"}},
                  {"Nelvora-Workflow-CallType", {"toCallback"}}};
  ASSERT_FALSE(Send(to_cb, "call-body").second);
  EXPECT_EQ(Last().body(), "call-body");
  EXPECT_EQ(Last().steplistlength(), 0);
}

TEST(StepInfoTest, Builders) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto log = logging::CaptureLogger(sink);
  proto::Message m;
  m.set_messageid("msg_1");
  m.set_workflowrunid("wfr_1");
  m.set_createdat(77);
  m.set_maxretries(4);

  EXPECT_FALSE(CreateStepInfo({"msg_1", "{}", "stepConfig", {}}, m, log));
  EXPECT_EQ(sink->Count(kErrCreateStepInfo), 0);

  m.set_workflowinitcall(true);
  auto init = CreateStepInfo({"msg_1", "not json", "step", {}}, m, log);
  EXPECT_EQ(init->steptype(), "Initial");
  EXPECT_EQ(init->stepname(), "init");
  EXPECT_EQ(init->concurrent(), 1);
  EXPECT_EQ(init->out(), "not json");
  EXPECT_EQ(init->maxretries(), 4);
  m.set_workflowinitcall(false);

  auto empty_name =
      CreateStepInfo({"msg_1", R"({"stepName":"","stepType":"Run"})", "step", {}}, m, log);
  EXPECT_EQ(empty_name->stepcreatedat(), 77);
  EXPECT_TRUE(empty_name->steptype().empty());
  EXPECT_EQ(sink->Count(kErrCreateStepInfo), 1);

  auto step = CreateStepInfo(
      {"msg_1",
       R"({"stepId":3,"stepName":3,"stepType":"Wait","out":"aGk=","sleepFor":"1m30s","sleepUntil":1.9,"concurrent":2})",
       "step",
       {}},
      m, log);
  EXPECT_EQ(step->stepid(), 3);
  EXPECT_EQ(step->stepname(), "3");
  EXPECT_EQ(step->out(), "hi");
  EXPECT_EQ(step->sleepfor(), 90);
  EXPECT_EQ(step->sleepuntil(), 1);
  EXPECT_EQ(step->concurrent(), 2);

  // A Wait step whose out is an object yields that object's JSON.
  auto obj = CreateStepInfo(
      {"msg_1", R"({"stepName":"w","stepType":"Wait","out":{"a":1}})", "step", {}}, m, log);
  EXPECT_EQ(obj->out(), R"({"a":1})");

  EXPECT_EQ(*sleepForInt(boost::json::value("2d")), 172800);
  EXPECT_EQ(*sleepForInt(boost::json::value(12.9)), 12);
  EXPECT_FALSE(sleepForInt(boost::json::value("")));
  EXPECT_EQ(Float64(boost::json::value("x")).error().ToString(), "expected float64, got string");

  // A toCallback message without its step id header yields the bare record.
  sink->Clear();
  auto bare = CreateStepInfo({"msg_1", "", "toCallback", {}}, m, log);
  EXPECT_EQ(bare->stepcreatedat(), 77);
  EXPECT_EQ(sink->Count(kErrCreateStepInfo), 1);
  (*m.mutable_callbackheader())["Nelvora-Forward-Nelvora-Workflow-Stepid"].add_values("5");
  (*m.mutable_callbackheader())["Nelvora-Forward-Nelvora-Workflow-Concurrent"].add_values("1");
  m.set_url("http://call");
  auto call = CreateStepInfo({"msg_1", "", "toCallback", {}}, m, log);
  EXPECT_EQ(call->stepid(), 5);
  EXPECT_EQ(call->callmethod(), "POST");
  EXPECT_EQ(call->callurl(), "http://call");

  proto::Message outside;
  EXPECT_FALSE(CreateStepInfoCallback("toCallback", outside, log));
  auto unsupported = CreateStepInfoCallback("toCallback", m, log);
  EXPECT_EQ(unsupported->stepcreatedat(), 77);

  proto::InvokerContext inv;
  inv.mutable_step()->set_stepid(9);
  auto result = CreateInvokeResultStepInfo(m, inv, "", true, false, log);
  EXPECT_EQ(result.out(), R"({"isCanceled":true,"isFailed":false})");
  EXPECT_EQ(result.stepid(), 9);
}

TEST(WaiterMergeTest, MergedStepBody) {
  proto::Waiter w;
  w.mutable_step()->set_stepid(1);
  w.mutable_step()->set_stepname("a<b");
  w.mutable_step()->set_steptype("Wait");
  w.mutable_step()->set_waiteventid("e");
  EXPECT_EQ(
      *mergeWaiterStepAndNotifyData(w, false, ""),
      R"({"stepId":1,"stepName":"a\u003cb","stepType":"Wait","concurrent":0,"targetStep":0,"waitEventId":"e"})");
  EXPECT_EQ(
      *mergeWaiterStepAndNotifyData(w, true, "late"),
      R"({"stepId":1,"stepName":"a\u003cb","stepType":"Wait","out":"bGF0ZQ==","concurrent":0,"targetStep":0,"waitEventId":"e","waitTimeout":true})");
  proto::WorkflowRun run;
  run.set_createdat(10);
  EXPECT_FALSE(isStaleWaiter(w, run));
  (*w.mutable_headers())["Nelvora-Workflow-Createdat"].add_values("0");
  EXPECT_FALSE(isStaleWaiter(w, run));
  (*w.mutable_headers())["Nelvora-Workflow-Createdat"].set_values(0, "9");
  EXPECT_TRUE(isStaleWaiter(w, run));
}

}  // namespace
}  // namespace zolvex::publish
