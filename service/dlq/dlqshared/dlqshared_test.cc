/*
 * Checks filter matching, id and cursor parsing, and the rewriting of a workflow entry into its
 * first step. Tables drive the condition, id and cursor checks, so a new condition or malformed id
 * is one more row, and a failure prints the row at fault. Two builders supply messages, one with
 * the filterable fields set and one with the header maps that the rewriting may touch. No state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/dlq/dlqshared/filter.h"
#include "service/dlq/dlqshared/ids.h"
#include "service/dlq/dlqshared/initial_request.h"
#include "service/proto/message.pb.h"

namespace zolvex::dlq::dlqshared {
namespace {

// Sets every field that Matches reads, so each passing filter below has a value to hit. The run id
// also makes it a workflow entry, which the Source case relies on, and "x" is the second label, so
// a match must look past the first.
proto::Message Full() {
  proto::Message m;
  m.set_messageid("msg_1");
  m.set_url("https://a/x");
  m.set_topicname("group");
  m.set_scheduleid("scd_1");
  m.set_queuename("q");
  m.set_responsestatus(500);
  m.set_callerip("10.0.0.1");
  m.set_workflowurl("https://wf");
  m.set_workflowrunid("wfr_1");
  m.set_workflowcreatedat(42);
  m.add_label("y");
  m.add_label("x");
  m.set_flowcontrolkey("k");
  m.mutable_messagefailurecallback()->set_state(proto::CALLBACK_FAIL);
  return m;
}

TEST(FilterTest, EachConditionAcceptsAndRejects) {
  const proto::Message m = Full();
  EXPECT_TRUE(Filter{}.Matches(m));
  EXPECT_TRUE(Filter{}.Matches(proto::Message()));

  struct Case {
    std::string name;
    std::function<void(Filter&)> pass, fail;
  };
  // Each row names one condition, with a setter that must accept the message of Full and one that
  // must reject it. Rejected values that differ only in case, such as "Q" for "q", hold the
  // comparison to case-sensitive.
  const Case cases[] = {
      {"MessageId", [](Filter& f) { f.MessageId = "msg_1"; },
       [](Filter& f) { f.MessageId = "msg_2"; }},
      {"Url",
       [](Filter& f) {
         f.Url = {"https://b", "https://a/x"};
       },
       [](Filter& f) { f.Url = {"https://A/x"}; }},
      {"TopicName", [](Filter& f) { f.TopicName = {"group"}; },
       [](Filter& f) { f.TopicName = {"other"}; }},
      {"ScheduleId", [](Filter& f) { f.ScheduleId = {"scd_1"}; },
       [](Filter& f) { f.ScheduleId = {"scd_2"}; }},
      {"QueueName", [](Filter& f) { f.QueueName = {"q"}; }, [](Filter& f) { f.QueueName = {"Q"}; }},
      {"ResponseStatus",
       [](Filter& f) {
         f.ResponseStatus = {404, 500};
       },
       [](Filter& f) { f.ResponseStatus = {404}; }},
      {"CallerIP", [](Filter& f) { f.CallerIP = {"10.0.0.1"}; },
       [](Filter& f) { f.CallerIP = {"10.0.0.2"}; }},
      {"WorkflowUrl", [](Filter& f) { f.WorkflowUrl = {"https://wf"}; },
       [](Filter& f) { f.WorkflowUrl = {"https://other"}; }},
      {"WorkflowRunId", [](Filter& f) { f.WorkflowRunId = "wfr_1"; },
       [](Filter& f) { f.WorkflowRunId = "wfr_2"; }},
      // Without a run id the creation time still has to be equal.
      {"WorkflowCreatedAt", [](Filter& f) { f.WorkflowCreatedAt = 42; },
       [](Filter& f) { f.WorkflowCreatedAt = 43; }},
      {"Source", [](Filter& f) { f.Source = kSourceWorkflow; },
       [](Filter& f) { f.Source = kSourceMessage; }},
      {"FailureFunctionState",
       [](Filter& f) {
         f.FailureFunctionState = {"CALLBACK_SUCCESS", "CALLBACK_FAIL"};
       },
       [](Filter& f) { f.FailureFunctionState = {"callback_fail"}; }},
      {"Label", [](Filter& f) { f.Label = {"x"}; }, [](Filter& f) { f.Label = {"z"}; }},
      {"FlowControlKey", [](Filter& f) { f.FlowControlKey = {"k"}; },
       [](Filter& f) { f.FlowControlKey = {"K"}; }},
  };
  for (const Case& c : cases) {
    // Fresh filters for each row keep one condition at a time in force; a leftover from an earlier
    // row could hide which one rejected.
    Filter pass, fail;
    c.pass(pass);
    c.fail(fail);
    EXPECT_TRUE(pass.Matches(m)) << c.name;
    EXPECT_FALSE(fail.Matches(m)) << c.name;
  }
  // Dates bound the walk, not the match.
  Filter dates;
  dates.FromDate = 1;
  dates.ToDate = 2;
  EXPECT_TRUE(dates.Matches(m));
}

TEST(FilterTest, SourceLabelsAndFailureStates) {
  proto::Message plain;
  plain.set_messageid("msg_p");
  proto::Message wf;
  wf.set_workflowrunid("wfr_1");
  Filter only_wf, only_plain, other;
  only_wf.Source = kSourceWorkflow;
  only_plain.Source = kSourceMessage;
  // Neither constant, so both Source checks in Matches pass over it.
  other.Source = 7;
  EXPECT_FALSE(only_wf.Matches(plain));
  EXPECT_TRUE(only_wf.Matches(wf));
  EXPECT_TRUE(only_plain.Matches(plain));
  EXPECT_FALSE(only_plain.Matches(wf));
  EXPECT_TRUE(other.Matches(plain));
  EXPECT_TRUE(other.Matches(wf));

  Filter failed;
  failed.FailureFunctionState = {"CALLBACK_FAIL"};
  // Has to come before the state is set, since mutable_messagefailurecallback creates the
  // submessage whose absence is tested here.
  EXPECT_FALSE(failed.Matches(wf)) << "no failure-callback state";
  wf.mutable_messagefailurecallback()->set_state(proto::CALLBACK_FAIL);
  EXPECT_TRUE(failed.Matches(wf));
  Filter in_progress;
  in_progress.FailureFunctionState = {"CALLBACK_INPROGRESS"};
  EXPECT_FALSE(in_progress.Matches(wf));

  Filter labelled;
  labelled.Label = {"x"};
  EXPECT_FALSE(labelled.Matches(plain)) << "no labels never match";
}

TEST(IdsTest, ValidateDlqId) {
  // The last one passes because ParseInt64 drops one leading plus from each part.
  for (const char* ok : {"1700000000000-0", "1-2", "+1-+2"}) {
    EXPECT_TRUE(ValidateDlqId(ok).ok()) << ok;
  }
  // Rows fail on the number of parts ("1-2-3", or no dash), an empty part ("1-", "-1"), a
  // non-digit, or a first part above the int64 maximum; in "1 -2" the parse stops at the space,
  // which leaves a character unread.
  for (const char* bad : {"msg_2WTuA3hQ5wXfK", "1700000000000", "1-2-3", "1-", "-1", "a-1", "1-b",
                          "", "99999999999999999999-1", "1 -2"}) {
    auto s = ValidateDlqId(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().ToString(), kErrDlqIdFormat) << bad;
  }
}

TEST(IdsTest, ParseCursorStr) {
  struct Case {
    std::string cursor;
    int64_t ms;
    std::string error;
  };
  // The empty cursor splits into one part and "1-2-3" into three; neither is two, so both yield 0
  // without an error.
  const Case cases[] = {
      {"", 0, ""},
      {"1700000000000-5", 1700000000000, ""},
      {"1-2-3", 0, ""},
      {"abc", 0, "stream ID format is not valid"},
      {"x-1", 0, "timestamp of the stream ID is not valid"},
  };
  for (const Case& c : cases) {
    auto [ms, err] = ParseCursorStr(c.cursor);
    EXPECT_EQ(ms, c.ms) << c.cursor;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.cursor;
    } else {
      ASSERT_TRUE(err) << c.cursor;
      EXPECT_TRUE(err->Is<errors::BadRequestError>());
      EXPECT_EQ(err->Text(), c.error);
    }
  }
}

// Fills the header map and both callback maps, so the tests can tell a replaced map from a cleared
// or an untouched one.
proto::Message WorkflowEntry(const std::string& body) {
  proto::Message m;
  m.set_workflowrunid("wfr_1");
  m.set_body(body);
  (*m.mutable_header())["Nelvora-Workflow-Runid"].add_values("wfr_1");
  (*m.mutable_callbackheader())["Nelvora-Retries"].add_values("1");
  (*m.mutable_failurecallbackheader())["Nelvora-Retries"].add_values("2");
  return m;
}

TEST(InitialRequestTest, ShowsTheFirstStep) {
  // The bodies decode to "hello" and "other"; seeing "hello" proves that the first step was taken,
  // not the last.
  proto::Message m = WorkflowEntry(
      R"([{"messageId":"msg_a","body":"aGVsbG8=","callType":"step","headers":{"X-A":["1"]}},)"
      R"({"messageId":"msg_b","body":"b3RoZXI=","callType":"step","headers":{"X-B":["2"]}}])");
  SetInitialBodyAndHeaderForWorkflow(m, logging::Logger());
  EXPECT_EQ(m.body(), "hello");
  ASSERT_EQ(m.header().size(), 1u);
  EXPECT_EQ(m.header().at("X-A").values(0), "1");
  EXPECT_TRUE(m.callbackheader().empty());
  EXPECT_TRUE(m.failurecallbackheader().empty());

  // A Base64 fault keeps what decoded before it.
  proto::Message partial =
      WorkflowEntry(R"([{"messageId":"m","body":"aGVsbG8gd29y!!!=","callType":"step"}])");
  // "aGVs", "bG8g" and "d29y" give nine bytes; "!!!=" is the first group that fails and adds
  // nothing.
  SetInitialBodyAndHeaderForWorkflow(partial, logging::Logger());
  EXPECT_EQ(partial.body(), "hello wor");
}

TEST(InitialRequestTest, LeavesOtherEntriesAlone) {
  proto::Message plain = WorkflowEntry("[]");
  // The callback maps would be cleared if the missing run id did not end the call first.
  plain.clear_workflowrunid();
  proto::Message before = plain;
  SetInitialBodyAndHeaderForWorkflow(plain, logging::Logger());
  EXPECT_EQ(proto::String(plain), proto::String(before));

  // The step list here is decodable, so only the failure-callback header can be what keeps the
  // entry unchanged.
  proto::Message fc = WorkflowEntry(R"([{"messageId":"m","body":"aGVsbG8=","callType":"step"}])");
  (*fc.mutable_header())[kHeaderWorkflowFailureCallback].add_values("true");
  before = fc;
  SetInitialBodyAndHeaderForWorkflow(fc, logging::Logger());
  EXPECT_EQ(proto::String(fc), proto::String(before));

  // Not a step list, or an empty one: body and header stay, the callback maps go.
  for (const char* body : {"not json", "[]", "{\"a\":1}"}) {
    proto::Message m = WorkflowEntry(body);
    SetInitialBodyAndHeaderForWorkflow(m, logging::Logger());
    EXPECT_EQ(m.body(), body);
    EXPECT_EQ(m.header().size(), 1u);
    EXPECT_TRUE(m.callbackheader().empty()) << body;
    EXPECT_TRUE(m.failurecallbackheader().empty()) << body;
  }
}

}  // namespace
}  // namespace zolvex::dlq::dlqshared
