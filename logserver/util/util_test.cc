/*
 * Pins the cursor text mapping, the jitter range and the three field-filling passes with small
 * hand-built lists. The populate tests build events through Ev or a local lambda, run one pass on
 * the list in place and read back single fields. List order matters for two of them: the request
 * pass takes its events newest first, the workflow pass oldest first, while the flat pass goes by
 * message id alone.
 */
#include "logserver/util/util.h"

#include <gtest/gtest.h>

namespace zolvex::logserver::util {
namespace {

TEST(StreamId, EncodeAndDecode) {
  EXPECT_EQ(EncodeStreamId(0), "");
  EXPECT_EQ(EncodeStreamId(12000005), "12-5");
  struct {
    const char* text;
    uint64_t want;
  } ok[] = {{"", 0},          {"0-0", 0},           {"12-5", 12000005},
            {"12", 12000000}, {"12-5-7", 12000000}, {"1700000000000-3", 1700000000000000003ull}};
  // "12-5-7" has three parts, so its sequence is dropped and 12 * 1,000,000 remains. "0-0" gives
  // 0, which would encode back as "", not as the same text.
  for (const auto& c : ok) {
    auto v = DecodeStreamId(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // "-5" splits into an empty first part and "5"; only a wholly empty text counts as 0, so the
  // empty part fails.
  for (const char* bad : {"-5", "12-x", "x", "1.5"}) EXPECT_FALSE(DecodeStreamId(bad).ok()) << bad;
  // A sequence of a million or more spills into the milliseconds.
  EXPECT_EQ(EncodeStreamId(*DecodeStreamId("1-1000000")), "2-0");
}

TEST(Jitter, StaysWithinHalfEitherSide) {
  EXPECT_EQ(WithJitter(0, 0.5), 0);
  EXPECT_EQ(WithJitter(1000, 0), 1000);
  // r = 0 gives 1000 - 500 = 500, and r stays below 1, so 1500 is not reached.
  for (int i = 0; i < 1000; ++i) {
    int64_t v = WithJitter(1000, 0.5);
    EXPECT_GE(v, 500);
    EXPECT_LT(v, 1500);
  }
}

types::Event Ev(const std::string& msg, const std::string& state, const std::string& body = "") {
  types::Event e;
  e.Event.MessageId = msg;
  e.Event.State = state;
  e.Event.Body = body;
  return e;
}

TEST(Populate, RequestedFieldsFlowFromTheNewestOlderRequest) {
  // Newest first.
  std::vector<types::Event> list = {Ev("a", "DELIVERED", "own"), Ev("a", "REQUESTED", "second"),
                                    Ev("a", "ACTIVE"), Ev("a", "REQUESTED", "first"),
                                    Ev("b", "ACTIVE", "b-own")};
  list[3].Event.Header["X"] = {"1"};
  PopulateRequestedFields(list);
  // The request replaces a body the event already had: "own" becomes "second". list[2] is older
  // than that request and takes "first".
  EXPECT_EQ(list[0].Event.Body, "second");
  EXPECT_EQ(list[2].Event.Body, "first");
  EXPECT_EQ(list[2].Event.Header.at("X"), std::vector<std::string>{"1"});
  EXPECT_EQ(list[4].Event.Body, "b-own");  // no REQUESTED event of "b": left alone
}

TEST(Populate, FlatTakesTheGivenRequests) {
  std::vector<types::Event> list = {Ev("a", "CREATED", "x"), Ev("c", "CREATED", "y")};
  std::map<std::string, zolvex::types::Event> req;
  req["a"] = Ev("a", "REQUESTED", "body").Event;
  req["a"].Method = "PUT";
  PopulateRequestedFieldsFlat(list, req);
  EXPECT_EQ(list[0].Event.Body, "body");
  EXPECT_EQ(list[0].Event.Method, "PUT");
  EXPECT_EQ(list[1].Event.Body, "y");
}

TEST(Populate, WorkflowRedactFieldsAndStepInfo) {
  auto wf = [](const std::string& run, const std::string& state, const std::string& msg) {
    types::WorkflowEvent e;
    e.WorkflowEvent.WorkflowRunId = run;
    e.WorkflowEvent.State = state;
    e.MessageId = msg;
    return e;
  };
  std::vector<types::WorkflowEvent> list = {wf("r", "RUN_STARTED", ""), wf("r", "ACTIVE", "m"),
                                            wf("r", "DELIVERED", "m"), wf("r2", "ACTIVE", "")};
  list[0].WorkflowEvent.RedactFields = {"body"};
  list[1].WorkflowEvent.Step = zolvex::types::StepInfo{};
  list[1].WorkflowEvent.Step->StepName = "step1";
  PopulateWorkflowFields(list);
  // Redact fields travel by run id and step info by message id, so the event of run "r2" gets
  // neither.
  EXPECT_EQ(list[2].WorkflowEvent.RedactFields, std::vector<std::string>{"body"});
  ASSERT_TRUE(list[2].WorkflowEvent.Step.has_value());
  EXPECT_EQ(list[2].WorkflowEvent.Step->StepName, "step1");
  EXPECT_TRUE(list[3].WorkflowEvent.RedactFields.empty());
}

}  // namespace
}  // namespace zolvex::logserver::util
