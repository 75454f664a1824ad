#include "service/types/step_info.h"

#include <gtest/gtest.h>

#include "service/proto/event.pb.h"
#include "service/types/callback.h"

namespace zolvex::types {
namespace {

StepInfo Raw(int64_t step_id, int64_t target, int64_t concurrent, const std::string& call_type,
             const std::string& state, const std::string& message_id = "") {
  StepInfo s;
  s.StepId = step_id;
  s.TargetStep = target;
  s.Concurrent = concurrent;
  s.CallType = call_type;
  s.State = state;
  s.MessageId = message_id.empty() ? "msg_" + std::to_string(step_id) + "_" +
                                         std::to_string(target) + "_" + call_type
                                   : message_id;
  s.StepType = "Run";
  return s;
}

ErrorResponse Err(const std::string& text, const std::string& step_name = "") {
  ErrorResponse e;
  e.Error = text;
  e.Status = 500;
  e.StepName = step_name;
  return e;
}

std::vector<std::string> ErrorTexts(const std::vector<ErrorResponse>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Error);
  return out;
}

TEST(LogViewTest, NoRawSteps) {
  WorkflowRun run;
  run.WorkflowRunId = "wfr_1";
  run.ReduceAndMergeSteps();
  EXPECT_FALSE(run.Failure.has_value());
  EXPECT_EQ(ToJson(run),
            "{\"workflowRunId\":\"wfr_1\",\"workflowUrl\":\"\",\"workflowState\":\"\","
            "\"workflowRunCreatedAt\":0,\"steps\":[]}");
}

TEST(LogViewTest, DeliveredStepHasNoNextGroup) {
  WorkflowRun run;
  run.WorkflowState = "RUN_STARTED";
  run.Steps = {Raw(1, 0, 1, "step", "DELIVERED")};
  run.ReduceAndMergeSteps();
  ASSERT_TRUE(run.Grouped.has_value());
  ASSERT_EQ(run.Grouped->size(), 1u);
  EXPECT_EQ((*run.Grouped)[0].Type, kGroupSequential);
  EXPECT_EQ((*run.Grouped)[0].Steps[0].State, kStepSuccess);
  EXPECT_TRUE(run.Steps.empty());
  EXPECT_EQ(ToJson(run).find("rawSteps"), std::string::npos);
}

TEST(LogViewTest, RetryingStepGetsNextGroup) {
  for (const char* final_state : {"RUN_STARTED", "RUN_SUCCESS"}) {
    WorkflowRun run;
    run.WorkflowState = final_state;
    StepInfo s = Raw(1, 0, 1, "step", "RETRY");
    s.NextDeliveryTime = 1700000000000;
    s.MaxRetries = 3;
    s.RetryDelay = "1000";
    s.Errors = {Err("e1", "stepA"), Err("e2", "stepB")};
    run.Steps = {s};
    run.ReduceAndMergeSteps();
    ASSERT_TRUE(run.Grouped.has_value());
    if (std::string(final_state) == "RUN_SUCCESS") {
      EXPECT_EQ(run.Grouped->size(), 1u);  // never a "next" group after success
      continue;
    }
    ASSERT_EQ(run.Grouped->size(), 2u);
    const StepInfo& shown = (*run.Grouped)[0].Steps[0];
    EXPECT_EQ(shown.State, kStepSuccess);
    EXPECT_EQ(shown.NextDeliveryTime, 0);
    EXPECT_TRUE(shown.Errors.empty());  // moved to the result errors
    const GroupedSteps& next = (*run.Grouped)[1];
    EXPECT_EQ(next.Type, kGroupNext);
    ASSERT_EQ(next.Steps.size(), 1u);
    EXPECT_EQ(next.Steps[0].State, kStepRetry);
    EXPECT_EQ(next.Steps[0].NextDeliveryTime, 1700000000000);
    EXPECT_EQ(ErrorTexts(next.Steps[0].Errors), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(next.Steps[0].StepName, "stepB");
    EXPECT_EQ(next.Steps[0].MaxRetries, 3);
    EXPECT_EQ(next.Steps[0].RetryDelay, "1000");
    EXPECT_EQ(next.Steps[0].MessageId, s.MessageId);
  }
}

TEST(LogViewTest, SequentialGroupsCarryErrorsForward) {
  StepInfo s1 = Raw(1, 0, 1, "step", "DELIVERED");
  s1.Errors = {Err("first failed")};
  StepInfo s2 = Raw(2, 0, 1, "step", "DELIVERED");
  StepInfo s3 = Raw(3, 0, 1, "step", "DELIVERED");
  StepList raw = {s3, s1, s2};
  auto groups = ReduceSteps(raw);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Steps[0].StepId, 1);
  EXPECT_EQ(groups[1].Steps[0].StepId, 2);
  EXPECT_EQ(groups[2].Steps[0].StepId, 3);
  EXPECT_TRUE(groups[0].Steps[0].Errors.empty());
  EXPECT_EQ(ErrorTexts(groups[1].Steps[0].Errors), std::vector<std::string>{"first failed"});
  EXPECT_TRUE(groups[2].Steps[0].Errors.empty());
}

TEST(LogViewTest, ParallelGroupWithPlanSteps) {
  StepInfo plan2 = Raw(0, 2, 2, "step", "DELIVERED");
  plan2.Errors = {Err("plan2")};
  StepInfo plan3 = Raw(0, 3, 2, "step", "DELIVERED");
  plan3.Errors = {Err("plan3")};
  StepInfo s2 = Raw(2, 0, 2, "step", "DELIVERED");
  StepInfo s3 = Raw(3, 0, 2, "step", "DELIVERED");
  StepList raw = {s3, plan3, s2, plan2};
  auto groups = ReduceSteps(raw);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Type, kGroupParallel);
  ASSERT_EQ(groups[0].Steps.size(), 2u);
  EXPECT_EQ(groups[0].Steps[0].StepId, 2);
  EXPECT_EQ(groups[0].Steps[1].StepId, 3);
  EXPECT_EQ(ErrorTexts(groups[0].Steps[0].Errors), std::vector<std::string>{"plan2"});
  EXPECT_EQ(ErrorTexts(groups[0].Steps[1].Errors), std::vector<std::string>{"plan3"});
  EXPECT_EQ(groups[0].Steps[0].State, kStepSuccess);
}

TEST(LogViewTest, WaitAndStepMerge) {
  StepInfo wait = Raw(4, 0, 1, "wait", "CREATED", "wait_msg_1");
  wait.WaitEventId = "evt";
  wait.WaitTimeoutDuration = "1h";
  StepInfo step = Raw(4, 0, 1, "step", "DELIVERED", "msg_result");
  step.Out = "payload";
  step.WaitTimeout = true;
  StepList raw = {step, wait};
  auto groups = ReduceSteps(raw);
  ASSERT_EQ(groups.size(), 1u);
  const StepInfo& m = groups[0].Steps[0];
  EXPECT_EQ(m.WaitEventId, "evt");
  EXPECT_EQ(m.WaitTimeoutDuration, "1h");
  EXPECT_EQ(m.MessageId, "msg_result");
  EXPECT_EQ(m.Out, "payload");
  EXPECT_TRUE(m.WaitTimeout);
  EXPECT_EQ(m.CallType, "step");
  EXPECT_EQ(m.State, kStepSuccess);
}

TEST(LogViewTest, ToCallbackTakesCallResponse) {
  StepInfo to = Raw(5, 0, 1, "toCallback", "DELIVERED");
  to.CreatedAt = 10;
  StepInfo from = Raw(5, 0, 1, "fromCallback", "DELIVERED");
  from.CreatedAt = 20;
  StepInfo step = Raw(5, 0, 1, "step", "DELIVERED");
  step.Out = R"({"status":201,"body":"ok","header":{"A":["b"]}})";
  StepInfo only_to = Raw(6, 0, 1, "toCallback", "DELIVERED");
  StepInfo step6 = Raw(6, 0, 1, "step", "DELIVERED");
  step6.Out = R"({"status":201,"body":"ok","header":{"A":["b"]}})";
  StepList raw = {step, from, to, step6, only_to};
  auto groups = ReduceSteps(raw);
  ASSERT_EQ(groups.size(), 2u);
  const StepInfo& merged_from = groups[0].Steps[0];
  EXPECT_EQ(merged_from.CreatedAt, 10);  // the toCallback entry's time
  EXPECT_EQ(merged_from.CallResponseStatus, 0);
  const StepInfo& merged_to = groups[1].Steps[0];
  EXPECT_EQ(merged_to.CallResponseStatus, 201);
  EXPECT_EQ(merged_to.CallResponseBody, "ok");
  EXPECT_EQ(merged_to.CallResponseHeaders.at("A")[0], "b");
}

TEST(LogViewTest, FailureFunctionAndFailureCalls) {
  CallbackMessage cb;
  cb.Status = 500;
  cb.Body = "bad";
  cb.DlqId = "dlq_1";
  cb.FailureCallback = "https://fail.example";
  cb.Header = {{"X", {"1"}}};
  StepInfo failure = Raw(0, 0, 1, "failureCall", "DELIVERED", "msg_fail");
  failure.StepType = kStepTypeFailure;
  failure.Out = cb.ToJson();
  failure.MaxRetries = 2;
  StepInfo s1 = Raw(1, 0, 1, "step", "DELIVERED");

  WorkflowRun run;
  run.WorkflowState = "RUN_FAILED";
  run.Steps = {s1, failure};
  run.ReduceAndMergeSteps();
  ASSERT_TRUE(run.Failure.has_value());
  EXPECT_EQ(run.Failure->MessageId, "msg_fail");
  EXPECT_EQ(run.Failure->Url, "https://fail.example");
  EXPECT_EQ(run.Failure->State, "CALLBACK_SUCCESS");
  EXPECT_EQ(run.Failure->FailStatus, 500);
  EXPECT_EQ(run.Failure->FailResponse, "bad");
  EXPECT_EQ(run.Failure->DlqId, "dlq_1");
  EXPECT_EQ(run.Failure->MaxRetries, 2);
  ASSERT_EQ(run.Grouped->size(), 1u);  // the failureCall entry is not a group
  EXPECT_EQ((*run.Grouped)[0].Steps[0].StepId, 1);

  WorkflowRun not_found;
  failure.ResponseHeaders = {{"Nelvora-Workflow-Failure-Callback-Notfound", {"true"}}};
  not_found.Steps = {s1, failure};
  not_found.ReduceAndMergeSteps();
  EXPECT_FALSE(not_found.Failure.has_value());
}

TEST(LogViewTest, RelabelAndPredicates) {
  struct Case {
    std::string call_type, step_type, state, want;
    int64_t target;
  } cases[] = {
      {"step", "Run", "RETRY", kStepSuccess, 0},
      {"wait", "Wait", "ERROR", kStepRetry, 0},
      {"invoke", "Invoke", "FAILED", kStepFailed, 0},
      {"toCallback", "Run", "CANCEL_REQUESTED", kStepCanceled, 0},
      {"step", "SleepFor", "CREATED", kStepProgress, 0},
      {"step", "SleepFor", "DELIVERED", kStepSuccess, 0},
      {"step", "Run", "ACTIVE", kStepProgress, 3},
  };
  for (const auto& c : cases) {
    StepInfo s;
    s.CallType = c.call_type;
    s.StepType = c.step_type;
    s.State = c.state;
    s.TargetStep = c.target;
    s.Relabel();
    EXPECT_EQ(s.State, c.want) << c.call_type << " " << c.step_type << " " << c.state;
    EXPECT_EQ(s.originalState, c.state);
  }
  StepInfo plan;
  plan.StepId = 0;
  plan.TargetStep = 4;
  EXPECT_TRUE(plan.IsPlanStep());
  EXPECT_FALSE(plan.IsResultStep());
  EXPECT_EQ(plan.GetStepId(), 4);
}

TEST(LogViewTest, StepInfoJson) {
  StepInfo s;
  s.MessageId = "m";
  EXPECT_EQ(ToJson(s), "{\"messageId\":\"m\",\"retries\":0}");
  proto::StepInfo p;
  p.set_stepid(2);
  p.set_callbody("cb");
  (*p.mutable_callheaders())["A"].add_values("1");
  p.set_retrydelayexpr("10");
  p.set_invokedworkflowbody("ib");
  StepInfo from = FromProtoStepInfo(p);
  EXPECT_EQ(from.RetryDelay, "10");
  EXPECT_EQ(from.InvokedWorkflowRunBody, "ib");
  EXPECT_EQ(ToJson(from),
            "{\"stepId\":2,\"messageId\":\"\",\"callBody\":\"cb\",\"callHeaders\":{\"A\":[\"1\"]},"
            "\"invokedWorkflowRunBody\":\"ib\",\"retries\":0,\"retryDelay\":\"10\"}");
}

}  // namespace
}  // namespace zolvex::types
