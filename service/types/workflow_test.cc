/*
 * Tests the step list conversions, the JSON of the small records and the event builders, mostly by
 * comparing exact output text. Several cases chain functions, feeding the result of one into its
 * inverse, so both directions have to agree. The trimming test reads its log notices back through
 * a capture sink, and its calls share that sink, so the expected counts depend on their order.
 */
#include "service/types/workflow.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/logging/capture_sink.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/json_read.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"

namespace zolvex::types {
namespace {

// Takes the raw body as stored, whereas the WorkflowStep values written out in other tests hold
// Base64 text.
proto::WorkflowStep StoredStep(const std::string& id, const std::string& body,
                               const std::string& call_type) {
  proto::WorkflowStep s;
  s.set_messageid(id);
  s.set_body(body);
  s.set_calltype(call_type);
  return s;
}

TEST(WorkflowStepsTest, ProtoRoundTripAndJson) {
  // The second step has an empty body and no headers, which covers the left-out "headers" key in
  // the expected JSON.
  std::vector<proto::WorkflowStep> stored = {StoredStep("msg_1", "{\"a\":1}", "step"),
                                             StoredStep("msg_2", "", "wait")};
  (*stored[0].mutable_requestheaders())["Content-Type"].add_values("application/json");
  auto json = JsonMarshallWorkflowWithHeaders(stored);
  ASSERT_TRUE(json.ok());
  // The seven body bytes take 12 Base64 characters, the last two being padding.
  EXPECT_EQ(*json,
            "[{\"messageId\":\"msg_1\",\"body\":\"eyJhIjoxfQ==\",\"callType\":\"step\","
            "\"headers\":{\"Content-Type\":[\"application/json\"]}},"
            "{\"messageId\":\"msg_2\",\"body\":\"\",\"callType\":\"wait\"}]");
  auto steps = JsonUnmarshallWorkflowSteps(*json);
  ASSERT_TRUE(steps.ok());
  auto back = ToProtoWorkflowSteps(*steps);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Protobuf does not promise an order for map entries, but with at most one header per step the
    // serialised bytes can be compared directly.
    EXPECT_EQ((*back)[i].SerializeAsString(), stored[i].SerializeAsString());
  }
  EXPECT_EQ((*back)[1].body(), "");
}

TEST(WorkflowStepsTest, BadBase64ReturnsNoList) {
  // The first body is valid, so this shows that a later failure also discards the steps already
  // decoded.
  std::vector<WorkflowStep> steps = {{"msg_1", "aGk=", "step", {}}, {"msg_2", "!!", "step", {}}};
  auto r = ToProtoWorkflowSteps(steps);
  ASSERT_FALSE(r.ok());
  // The offset counts within the failing body, not across the list.
  EXPECT_EQ(r.error().ToString(), "illegal base64 data at input byte 0");
  EXPECT_FALSE(JsonUnmarshallWorkflowSteps("{\"a\":1}").ok());
  // An array alone is not enough: a number where a string belongs fails the entry and with it the
  // list.
  EXPECT_FALSE(JsonUnmarshallWorkflowSteps("[{\"messageId\":5}]").ok());
}

TEST(WorkflowStepsTest, HeaderValuesMadeValid) {
  // 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, which takes the three bytes EF BF BD.
  std::vector<WorkflowStep> steps = {{"m", "", "step", {{"X", {"a\xff"}}}}};
  auto r = ToProtoWorkflowSteps(steps);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].requestheaders().at("X").values(0), "a\xEF\xBF\xBD");
}

TEST(WorkflowStepsTest, Trim) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto log = logging::CaptureLogger(sink);
  // Sizes: "m1"(2) + base64 of 3 bytes (4) + "step"(4) = 10 each.
  std::vector<proto::WorkflowStep> stored = {StoredStep("m1", "abc", "step"),
                                             StoredStep("m2", "abc", "step"),
                                             StoredStep("m3", "abc", "step")};
  EXPECT_EQ(FromProtoWorkflowSteps(stored)[0].Size(), 10);
  EXPECT_EQ(TrimWorkflowStepsForLimit(stored, 30, log).size(), 3u);  // equal to the limit
  EXPECT_EQ(TrimWorkflowStepsForLimit(stored, 100, log).size(), 3u);
  EXPECT_EQ(sink->Count(kTrimNotice), 0);
  // One byte under the total of 30 costs a whole step: the last one goes and 20 bytes remain.
  auto two = TrimWorkflowStepsForLimit(stored, 29, log);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].messageid(), "m2");
  EXPECT_TRUE(TrimWorkflowStepsForLimit(stored, 0, log).empty());
  // Only the calls with limits 29 and 0 dropped steps, so they alone logged.
  ASSERT_EQ(sink->Count(kTrimNotice), 2);
  // The last line comes from the call with limit 0, hence three trimmed and none remaining.
  const std::string last = sink->Lines().back();
  EXPECT_NE(last.find("\"trimmed\":3"), std::string::npos) << last;
  EXPECT_NE(last.find("\"remaining\":0"), std::string::npos) << last;
  EXPECT_NE(last.find("\"initialContextSize\":30"), std::string::npos) << last;
}

TEST(WorkflowStepsTest, FilterForResume) {
  // Two different databases, so that an id created in the wrong one would be noticed.
  auto id1 = *uid::NewMessageId("db_a");
  auto id2 = *uid::NewMessageId("db_b");
  std::vector<WorkflowStep> steps = {
      {id1, "", "step", {}}, {"x", "", "wait", {}}, {id2, "", "step", {}}};
  ASSERT_TRUE(FilterStepsForResume(steps).ok());
  ASSERT_EQ(steps.size(), 2u);
  // The id must be new, while the next check shows that its database is the old one.
  EXPECT_NE(steps[0].MessageId, id1);
  EXPECT_EQ(uid::ParseMessageId(steps[0].MessageId)->database_id(), "db_a");
  EXPECT_EQ(uid::ParseMessageId(steps[1].MessageId)->database_id(), "db_b");

  std::vector<WorkflowStep> bad = {{"nope", "", "step", {}}};
  EXPECT_EQ(FilterStepsForResume(bad).error().ToString(), "invalid message id");
  // The failed call must leave the caller's list as it was.
  EXPECT_EQ(bad[0].MessageId, "nope");
}

TEST(WorkflowStepsTest, DecodeForResume) {
  // The numeric stepName and the object in out are accepted because these fields may hold any JSON
  // kind. The three ids differ, so a mix-up between them would show.
  auto payload = util::base64::Encode(
      R"({"stepId":3,"stepName":42,"stepType":"Run","out":{"x":1},"concurrent":2,"targetStep":1})");
  auto ids = DecodeForResume(payload);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->StepId, 3);
  EXPECT_EQ(ids->TargetStep, 1);
  EXPECT_EQ(ids->Concurrent, 2);
  EXPECT_EQ(DecodeForResume("%%").error().ToString(),
            "failed to base64 decode step payload: illegal base64 data at input byte 0");
  // rfind with position 0 matches only at the start, which makes this a prefix check; the parser's
  // own wording after it is left open.
  EXPECT_EQ(DecodeForResume(util::base64::Encode("{"))
                .error()
                .ToString()
                .rfind("failed to unmarshal step payload: ", 0),
            0u);
}

TEST(WorkflowTypesTest, StepJsonAndString) {
  Step s;
  s.StepId = 1;
  s.StepName = "a<b";
  s.StepType = "Run";
  s.Concurrent = 1;
  // The "<" is escaped because ToJson escapes HTML characters by default. Unset optional fields
  // are missing, but targetStep appears although it is 0.
  EXPECT_EQ(ToJson(s),
            "{\"stepId\":1,\"stepName\":\"a\\u003cb\",\"stepType\":\"Run\",\"concurrent\":1,"
            "\"targetStep\":0}");
  s.Out = "o";
  s.SleepFor = 5;
  s.TargetStep = 2;
  EXPECT_EQ(s.String(), "out o, sleepFor 5, sleepUntil 0, concurrent 1, target 2");
  // sleepUntil and the wait fields are missing from this JSON, so reading it back also covers
  // absent keys.
  auto back = Step::FromJson(*ParseJson(ToJson(s)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SleepFor, 5);
  EXPECT_EQ(ToJson(WorkflowResponse{"", true, false}), "{\"isCanceled\":true,\"isFailed\":false}");
  EXPECT_EQ(ToJson(InvokerContext{}), "{}");
}

TEST(WorkflowEventsTest, CreateEvents) {
  // The port belongs to the host, and the query does not appear in the path.
  auto e = CreateWorkflowEvent("u", "https://wf.example:8443/api/run?x=1", "wfr_1", 5,
                               proto::RUN_STARTED, {"l1"}, "1.2.3.4", "fck", {"body"});
  EXPECT_EQ(e.host(), "wf.example:8443");
  EXPECT_EQ(e.path(), "/api/run");
  EXPECT_EQ(e.state(), proto::RUN_STARTED);
  EXPECT_GT(e.time(), 0);
  EXPECT_EQ(e.label(0), "l1");

  proto::Message m;
  m.set_workflowurl("https://wf.example/x");
  m.set_callerip("9.9.9.9");
  m.set_duration(120);
  m.set_responsestatus(500);
  m.set_responsebody("oops");
  auto delivered = CreateWorkflowMessageEvent("u", m, proto::DELIVERED, 0, "", nullptr, "");
  EXPECT_EQ(delivered.duration(), 120);
  // The message holds 500, but a DELIVERED event without the failure callback header does not copy
  // it.
  EXPECT_EQ(delivered.responsestatus(), 0);
  // An empty argument falls back to the address in the message; the error event below passes its
  // own, which wins.
  EXPECT_EQ(delivered.callerip(), "9.9.9.9");
  auto error = CreateWorkflowMessageEvent("u", m, proto::ERROR, 7, "boom", nullptr, "1.1.1.1");
  EXPECT_EQ(error.duration(), 120);
  EXPECT_EQ(error.responsestatus(), 500);
  EXPECT_EQ(error.responsebody(), "oops");
  EXPECT_EQ(error.callerip(), "1.1.1.1");
  (*m.mutable_header())["Nelvora-Workflow-Failure-Callback"].add_values("true");
  // The header was added to m only now, after the DELIVERED check, which would otherwise see
  // status 500. An ACTIVE event then carries the response but no duration.
  auto active = CreateWorkflowMessageEvent("u", m, proto::ACTIVE, 0, "", nullptr, "");
  EXPECT_EQ(active.responsestatus(), 500);
  EXPECT_EQ(active.duration(), 0);
}

TEST(WorkflowEventsTest, CallbackStates) {
  EXPECT_EQ(MessageStateToCallbackState("FAILED"), "CALLBACK_FAIL");
  EXPECT_EQ(MessageStateToCallbackState("DELIVERED"), "CALLBACK_SUCCESS");
  EXPECT_EQ(MessageStateToCallbackState("CANCELED"), "CALLBACK_CANCELED");
  EXPECT_EQ(MessageStateToCallbackState("CANCEL_REQUESTED"), "CALLBACK_CANCELED");
  // Stands for every state without a mapping of its own.
  EXPECT_EQ(MessageStateToCallbackState("ACTIVE"), "CALLBACK_INPROGRESS");
}

}  // namespace
}  // namespace zolvex::types
