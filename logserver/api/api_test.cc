/*
 * Checks the JSON indenter, the workflow filter parser, the assembly of runs from events, and
 * display redaction. The helpers Wf and Step build events of one run, which the assembly test
 * feeds in stream order to the grouping function. Expected redacted values are computed with the
 * same hash function, not written out.
 */
#include "logserver/api/api.h"

#include <gtest/gtest.h>

#include "logserver/api/internal.h"
#include "service/redact/redact.h"

namespace zolvex::logserver::api {
namespace {

namespace pt = ::zolvex::types;

TEST(IndentJson, TwoSpacesPerLevel) {
  // Separators inside a string must stay untouched, and empty objects and arrays stay on one line.
  EXPECT_EQ(IndentJson(R"({"a":[1,{}],"b":"x:y,{z}","c":[]})"),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x:y,{z}\",\n  \"c\": []\n}");
  // The escaped quotes must not end the string, or the comma after them would be taken for a
  // separator and break the line.
  EXPECT_EQ(IndentJson(R"({"q":"say \"hi\", ok"})"), "{\n  \"q\": \"say \\\"hi\\\", ok\"\n}");
}

TEST(FilterFromWorkflowRequest, RunsSplitAtTheLastAt) {
  WorkflowEventsRequest r;
  r.WorkflowRuns = {"wfr_a@b@12", "c@7"};
  r.State = "RUN_STARTED";  // ignored once runs are named
  auto f = FilterFromWorkflowRequest(r);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->WorkflowRuns.size(), 2u);
  EXPECT_EQ(f->WorkflowRuns[0].WorkflowRunId, "wfr_a@b");
  EXPECT_EQ(f->WorkflowRuns[0].WorkflowCreatedAt, 12);
  EXPECT_TRUE(f->State.empty());
  // Twenty digits exceed int64, so the error shows the clamped maximum, not the text that was
  // sent.
  r.WorkflowRuns = {"x@99999999999999999999"};
  EXPECT_EQ(FilterFromWorkflowRequest(r).error().ToString(),
            "invalid workflowCreatedAt timestamp: '9223372036854775807'");
}

// The run ID and creation time are fixed, so that all events built here describe the same run.
types::WorkflowEvent Wf(uint64_t sid, const std::string& state, int64_t time) {
  types::WorkflowEvent e;
  e.StreamId = sid;
  e.WorkflowEvent.State = state;
  e.WorkflowEvent.WorkflowRunId = "wfr_1";
  e.WorkflowEvent.WorkflowUrl = "https://app/wf";
  e.WorkflowEvent.WorkflowCreatedAt = 1000;
  e.WorkflowEvent.Time = time;
  return e;
}

// The stream ID doubles as the event time, so a higher ID is also a later event.
types::WorkflowEvent Step(uint64_t sid, const std::string& state, int64_t next_delivery) {
  auto e = Wf(sid, state, static_cast<int64_t>(sid));
  pt::StepInfo s;
  s.MessageId = "msg_s1";
  s.StepName = "first";
  s.StepType = "Run";
  s.Out = "secret output";
  e.WorkflowEvent.Step = s;
  e.WorkflowEvent.NextDeliveryTime = next_delivery;
  e.MessageId = "msg_s1";
  return e;
}

TEST(GroupEventsByWorkflowRunId, AssemblesTheRunAndItsSteps) {
  auto started = Wf(1, "RUN_STARTED", 1000);
  // Only the start event carries redact fields, yet the step's output and error body are expected
  // hashed: the run's fields cover its steps.
  started.WorkflowEvent.RedactFields = {"body"};
  started.WorkflowEvent.Labels = {"l1"};
  started.WorkflowEvent.Label = "l1";
  started.WorkflowEvent.CallerIp = "10.0.0.1";
  auto error = Step(3, "ERROR", 0);
  error.WorkflowEvent.ResponseStatus = 500;
  error.WorkflowEvent.Error = "boom";
  error.WorkflowEvent.ResponseBody = "bad";
  error.WorkflowEvent.ResponseHeaders = {{"Nelvora-Retried", {"1"}}, {"X-Kept", {"k"}}};
  auto done = Wf(6, "RUN_SUCCESS", 2000);
  done.WorkflowEvent.WorkflowRunResponse = "result";
  // Four events share the message ID msg_s1 and must become one step with the last state,
  // DELIVERED, while the failed attempt stays in Errors.
  std::vector<types::WorkflowEvent> events = {
      started, Step(2, "ACTIVE", 0), error, Step(4, "RETRY", 0), Step(5, "DELIVERED", 42), done};
  auto runs = GroupEventsByWorkflowRunId(events);
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.WorkflowState, "RUN_SUCCESS");
  EXPECT_EQ(run.WorkflowRunCompletedAt, 2000);
  EXPECT_EQ(run.WorkflowRunResponse, "result");
  EXPECT_EQ(run.WorkflowRunCreatedAt, 1000);
  EXPECT_EQ(run.WorkflowRunCallerIp, "10.0.0.1");
  EXPECT_EQ(run.Labels, std::vector<std::string>{"l1"});
  ASSERT_EQ(run.Steps.size(), 1u);
  const auto& step = run.Steps[0];
  EXPECT_EQ(step.State, "DELIVERED");
  EXPECT_EQ(step.NextDeliveryTime, 42);
  EXPECT_EQ(step.Out, redact::HashValue("secret output"));  // the run's redact fields
  ASSERT_EQ(step.Errors.size(), 1u);
  EXPECT_EQ(step.Errors[0].Status, 500);
  EXPECT_EQ(step.Errors[0].Body, redact::HashValue("bad"));
  // The Nelvora- header is dropped from the error's headers; the ordinary one is kept.
  EXPECT_EQ(step.Errors[0].Headers.count("Nelvora-Retried"), 0u);
  EXPECT_EQ(step.Errors[0].Headers.count("X-Kept"), 1u);
}

TEST(DisplayRedaction, SizesAndStars) {
  pt::Event e;
  e.Body = std::string(1536, 'a');
  e.Url = "https://secret/x";
  e.Header = {{"Authorization", {"t"}}};
  e.ResponseStatus = 200;
  e.ResponseBody = "ok";
  e.Callback = "https://cb";
  RedactEvent(e);
  // 1536 bytes / 1024 = 1.5, printed with three decimals.
  EXPECT_EQ(e.Body, "1.500KB");
  EXPECT_EQ(e.Url, "*");
  EXPECT_TRUE(e.Header.empty());
  EXPECT_TRUE(e.ResponseBody.empty());
  EXPECT_EQ(e.Callback, "*");

  pt::WorkflowEvent w;
  w.Headers = {{"Nelvora-Flow-Control-Key", {"k"}}, {"Authorization", {"t"}}};
  w.WorkflowUrl = "https://wf";
  RedactWorkflowEvent(w);
  EXPECT_EQ(w.WorkflowUrl, "*");
  // The flow-control header survives redaction, Authorization does not.
  EXPECT_EQ(w.Headers.size(), 1u);
  EXPECT_EQ(w.Headers.count("Nelvora-Flow-Control-Key"), 1u);
}

}  // namespace
}  // namespace zolvex::logserver::api
