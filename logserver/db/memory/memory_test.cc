/*
 * Exercises the in-memory store through its public interface: listing, grouping, counting
 * in-progress work, repeated ids and workflow redaction. Small builders make events whose stream
 * id is "<ms>-0", and Sid gives the matching cursor number. The fixture loads seven message events
 * for user "u" before each of its tests; the plain tests build their own database.
 */
#include "logserver/db/memory/memory.h"

#include <gtest/gtest.h>

#include "logserver/db/grouped_pages_testing.h"
#include "service/proto/event.pb.h"

namespace zolvex::logserver::db::memory {
namespace {

// The body records both message and millisecond, so a test can tell which event a displayed body
// came from.
types::StreamEvent Ev(uint64_t ms, const std::string& msg, proto::EventState s,
                      const std::string& method = "") {
  types::StreamEvent e;
  e.StreamId = std::to_string(ms) + "-0";
  e.Event.set_messageid(msg);
  e.Event.set_state(s);
  e.Event.set_time(static_cast<int64_t>(ms));
  e.Event.set_method(method);
  e.Event.set_body(msg + "-body-" + std::to_string(ms));
  return e;
}

// The number the store decodes from "<ms>-0": 5 gives 5000000. Expected cursors are written with
// it.
uint64_t Sid(uint64_t ms) { return ms * 1000000; }

// `created` is part of the run's identity, so events meant for one run must pass the same value.
types::StreamWorkflowEvent Wf(uint64_t ms, const std::string& run, proto::EventState s,
                              int64_t created = 100) {
  types::StreamWorkflowEvent e;
  e.StreamId = std::to_string(ms) + "-0";
  e.Event.set_workflowrunid(run);
  e.Event.set_workflowcreatedat(created);
  e.Event.set_state(s);
  return e;
}

class MemoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves the three messages in different situations: "a" delivered, "b" still in progress and
    // "c" ended by a cancel request. Ids must ascend, or the store would drop the event.
    ASSERT_TRUE(db_.InsertEventBatch(
                       "u", {Ev(1, "a", proto::REQUESTED, "POST"), Ev(2, "a", proto::CREATED),
                             Ev(3, "b", proto::REQUESTED, "GET"), Ev(4, "b", proto::CREATED),
                             Ev(5, "a", proto::DELIVERED), Ev(6, "c", proto::REQUESTED, "GET"),
                             Ev(7, "c", proto::CANCEL_REQUESTED)})
                    .ok());
  }
  std::vector<std::string> Select(uint64_t cursor, int64_t count, types::Filter f = {}) {
    std::vector<std::string> out;
    auto page = db_.SelectEvents({"u", cursor, count, f});
    for (const auto& e : *page) {
      out.push_back(e.Event.MessageId + ":" + e.Event.State);
    }
    return out;
  }
  DB db_;
};

// "nobody" has had no insert, so these calls also cover the creation of stores by a query.
TEST_F(MemoryDbTest, EmptyLog) {
  EXPECT_TRUE(db_.SelectEvents({"nobody", 0, 10, {}})->empty());
  auto g = db_.GroupEvents({"nobody", 0, 10, {}});
  EXPECT_TRUE(g->first.empty());
  EXPECT_EQ(g->second, 0u);
  types::Filter in_progress;
  in_progress.State = "IN_PROGRESS";
  EXPECT_EQ(*db_.CountInProgressMessages({"nobody", 0, 100, in_progress}), 0);
  EXPECT_EQ(*db_.LatestEventId("nobody"), "0-0");
  EXPECT_EQ(*db_.LatestEventId("u"), "7-0");
}

TEST_F(MemoryDbTest, SelectWalksBackFromTheCursorWithoutRequestedEvents) {
  EXPECT_EQ(Select(0, 10), (std::vector<std::string>{"c:CANCEL_REQUESTED", "a:DELIVERED",
                                                     "b:CREATED", "a:CREATED"}));
  EXPECT_EQ(Select(0, 2), (std::vector<std::string>{"c:CANCEL_REQUESTED", "a:DELIVERED"}));
  // The event at the cursor is not listed again.
  EXPECT_EQ(Select(Sid(5), 10), (std::vector<std::string>{"b:CREATED", "a:CREATED"}));
  // Nothing is older than the first event, so a cursor on it gives an empty page.
  EXPECT_TRUE(Select(Sid(1), 10).empty());
  types::Filter f;
  f.State = "CREATED";
  EXPECT_EQ(Select(0, 10, f), (std::vector<std::string>{"b:CREATED", "a:CREATED"}));
  // Request fields come from the message's REQUESTED event.
  auto page = *db_.SelectEvents({"u", 0, 10, {}});
  // Entry 1 is the DELIVERED event of "a", stored with the body "a-body-5" and no method; both
  // values shown come from its REQUESTED event at 1.
  EXPECT_EQ(page[1].Event.Body, "a-body-1");
  EXPECT_EQ(page[1].Event.Method, "POST");
}

TEST_F(MemoryDbTest, GroupsWholeMessagesWithCursor) {
  auto g = db_.GroupEvents({"u", 0, 2, {}});
  ASSERT_TRUE(g.ok());
  std::vector<std::string> got;
  for (const auto& e : g->first) got.push_back(e.Event.MessageId + ":" + e.Event.State);
  EXPECT_EQ(got, (std::vector<std::string>{"c:CANCEL_REQUESTED", "c:REQUESTED", "b:CREATED",
                                           "b:REQUESTED"}));
  EXPECT_EQ(g->second, Sid(3));  // exactly count messages: a cursor at the last one's anchor
  auto next = db_.GroupEvents({"u", g->second, 2, {}});
  // The walk resumes below 3000000 and meets a's REQUESTED event at 1. The group still includes
  // DELIVERED at 5, and one message is fewer than the two asked for, so the cursor becomes 0.
  ASSERT_EQ(next->first.size(), 3u);  // all of "a", also its events newer than the cursor
  EXPECT_EQ(next->second, 0u);
  types::Filter ids;
  ids.MessageIds = {"a", "b"};
  // Two messages fill the page, yet a filter that names its messages gets no cursor.
  EXPECT_EQ(db_.GroupEvents({"u", 0, 2, ids})->second, 0u);
}

// "a" has two events in the chosen state, one on each side of "b"'s: walking the pages one
// message at a time must give each message once, however many of its events match.
TEST(MemoryDbPages, GroupedPagesRepeatNoMessageOrRun) {
  DB db;
  ASSERT_TRUE(db.InsertEventBatch("u", {Ev(1, "a", proto::REQUESTED), Ev(2, "a", proto::ERROR),
                                        Ev(3, "b", proto::REQUESTED), Ev(4, "b", proto::ERROR),
                                        Ev(5, "a", proto::REQUESTED), Ev(6, "a", proto::ERROR)})
                  .ok());
  ASSERT_TRUE(
      db.InsertWorkflowEventBatch("u", {Wf(1, "r", proto::RUN_STARTED), Wf(2, "r", proto::ERROR),
                                        Wf(3, "s", proto::RUN_STARTED), Wf(4, "s", proto::ERROR),
                                        Wf(5, "r", proto::ERROR)})
          .ok());
  // An empty state anchors on REQUESTED, which "a" has at 1 and 5. For ERROR the pages take "a" at
  // 6 and "b" at 4; the third reaches a's ERROR at 2, skips it because 6 also matches, and ends
  // with cursor 0, within the five pages allowed.
  for (const std::string state : {"ERROR", ""}) {
    SCOPED_TRACE("messages, state '" + state + "'");
    types::Filter f;
    f.State = state;
    auto [seen, cursor] = WalkGroupedMessagePages(db, "u", f, 5);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  }
  {
    SCOPED_TRACE("runs");
    types::WorkflowFilter f;
    f.State = "ERROR";
    auto [seen, cursor] = WalkGroupedRunPages(db, "u", f, 5);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"r", "s"}));
  }
}

TEST_F(MemoryDbTest, InProgressCountsFollowTheLatestStateChange) {
  types::Filter f;
  f.State = "IN_PROGRESS";
  // DELIVERED ended "a" and CANCEL_REQUESTED ended "c".
  EXPECT_EQ(*db_.CountInProgressMessages({"u", 0, INT64_MAX, f}), 1);  // "b" only
  // Named messages, which the filter then holds without a state, count only when in progress.
  types::Filter named;
  named.MessageIds = {"a", "b", "c"};
  EXPECT_EQ(*db_.CountInProgressMessages({"u", 0, INT64_MAX, named}), 1);
  // A REQUESTED event after the final one marks the message in progress again.
  ASSERT_TRUE(db_.InsertEventBatch("u", {Ev(8, "a", proto::REQUESTED, "POST")}).ok());
  EXPECT_EQ(*db_.CountInProgressMessages({"u", 0, INT64_MAX, f}), 2);
}

TEST_F(MemoryDbTest, RepeatedOrOlderIdsAreNotStoredTwice) {
  ASSERT_TRUE(
      db_.InsertEventBatch("u", {Ev(7, "c", proto::CANCEL_REQUESTED), Ev(6, "x", proto::CREATED)})
          .ok());
  // Id 7 equals the newest stored id and 6 lies below it, so both are dropped and "x" does not
  // appear. The four left are the fixture's events other than REQUESTED.
  EXPECT_EQ(Select(0, 100).size(), 4u);
}

TEST(MemoryDbWorkflow, RunsAreKeyedByIdAndCreationTime) {
  DB db;
  ASSERT_TRUE(db.InsertWorkflowEventBatch(
                    "u", {Wf(1, "r", proto::RUN_STARTED, 100), Wf(2, "r", proto::RUN_STARTED, 200),
                          Wf(3, "r", proto::RUN_SUCCESS, 100)})
                  .ok());
  types::WorkflowFilter f;
  f.State = "RUN_PROGRESS";
  // The success at 3 closes only the run created at 100; the one created at 200 shares its id but
  // stays in progress.
  EXPECT_EQ(*db.CountInProgressWorkflowRuns({"u", 0, INT64_MAX, f}), 1);
  types::WorkflowFilter named;
  named.WorkflowRuns = {{"r", 100}, {"r", 200}};
  EXPECT_EQ(*db.CountInProgressWorkflowRuns({"u", 0, INT64_MAX, named}), 1);
  auto g = db.GroupWorkflowEvents({"u", 0, 10, {}});
  ASSERT_EQ(g->first.size(), 3u);
  EXPECT_EQ(g->first[0].StreamId, Sid(1));  // oldest first
  types::WorkflowFilter dates;
  // Only the run created at 200 passes, although the other run has the newest event: the dates are
  // compared with creation times.
  dates.FromDate = 150;
  auto recent = db.GroupWorkflowEvents({"u", 0, 10, dates});
  ASSERT_EQ(recent->first.size(), 1u);
  EXPECT_EQ(recent->first[0].WorkflowEvent.WorkflowCreatedAt, 200);
}

TEST(MemoryDbWorkflow, ListedEventsTakeTheRedactFieldsOfTheirRun) {
  DB db;
  auto started = Wf(1, "hidden", proto::RUN_STARTED);
  started.Event.add_redactfields("body");
  started.Event.add_redactfields("header");
  ASSERT_TRUE(db.InsertWorkflowEventBatch(
                    "u", {started, Wf(2, "open", proto::RUN_STARTED),
                          Wf(3, "hidden", proto::ACTIVE), Wf(4, "open", proto::ACTIVE)})
                  .ok());
  // A page too short to reach the RUN_STARTED event still carries the run's fields.
  auto page = db.SelectWorkflowEvents({"u", 0, 2, {}});
  ASSERT_EQ(page->size(), 2u);
  EXPECT_TRUE((*page)[0].WorkflowEvent.RedactFields.empty());  // "open"
  EXPECT_EQ((*page)[1].WorkflowEvent.RedactFields, (std::vector<std::string>{"body", "header"}));
}

}  // namespace
}  // namespace zolvex::logserver::db::memory
