// Bulk cancellation through the background worker against real embedded servers and, for the
// events way, the real log server.
#include "service/backgroundworker/bulk_cancel.h"

#include <gtest/gtest.h>

#include "service/backgroundworker/worker_fixture.h"
#include "service/database/workflow_runs.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/request.h"
#include "service/publish/test_users.h"

namespace zolvex::backgroundworker {
namespace {

using testbed::Eventually;
using testbed::kUser;
using testbed::NowMs;
using util::context::Background;
using namespace std::chrono_literals;

constexpr char kUrlA[] = "https://a.example/hook";
constexpr char kUrlB[] = "https://b.example/other";
#if defined(ZV_SANITIZER_THREAD) || defined(ZV_SANITIZER_ADDRESS)
// Ten thousand cancellations take several times longer under a sanitizer.
constexpr auto kCompletionWait = 240s;
#else
constexpr auto kCompletionWait = 60s;
#endif

class BulkCancelTest : public testbed::Bed {
 protected:
  // `n` messages to `url` (in queue `queue` when given), spread over both pool databases.
  std::vector<proto::Message> PutMessages(int n, const std::string& url,
                                          const std::string& queue = "") {
    // Written from a few threads at once: the setup, not the cancellation, would dominate.
    std::vector<proto::Message> out(n);
    std::vector<std::thread> writers;
    constexpr int kWriters = 8;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = w; i < n; i += kWriters)
          out[i] = PutMessage(i % 2 ? *db1_ : *db0_, url, queue);
      });
    }
    for (auto& t : writers) t.join();
    return out;
  }

  database::Database& DbOf(const proto::Message& m) {
    return uid::ParseMessageId(m.messageid())->database_id() == "db0" ? *db0_ : *db1_;
  }

  // Waits for the action to finish, checking that its progress only grows on the way.
  database::BulkActionInfo AwaitCompletion(const std::string& mode, const std::string& action_id,
                                           std::vector<int64_t>* progress = nullptr) {
    database::BulkActionInfo info;
    int64_t last = 0;
    bool done = Eventually(
        [&] {
          info = Info(mode, action_id);
          EXPECT_GE(info.Processed, last);
          last = info.Processed;
          if (progress) progress->push_back(info.Processed);
          return info.CompletedAt != 0;
        },
        kCompletionWait);
    EXPECT_TRUE(done) << "processed " << info.Processed;
    return info;
  }

  // The runs in `gone` were cancelled, those in `kept` are still there.
  void ExpectRunsGoneAndKept(const std::vector<std::string>& gone,
                             const std::vector<std::string>& kept) {
    for (const auto& id : gone) {
      EXPECT_FALSE(database::GetWorkflowRun(Background(), db0_->RedisClient(), kUser, id, false, 0)
                       ->has_value())
          << id;
    }
    for (const auto& id : kept) {
      EXPECT_TRUE(database::GetWorkflowRun(Background(), db0_->RedisClient(), kUser, id, false, 0)
                      ->has_value())
          << id;
    }
  }
};

TEST_F(BulkCancelTest, TenThousandMessagesByUrlViaTheLogServer) {
  StartLogServer();
  auto targets = PutMessages(10000, kUrlA);
  auto others = PutMessages(50, kUrlB);
  // A step message of a run matches the URL but is left to the run's own cancellation.
  auto step = PutMessage(*db0_, kUrlA, "", "wfr_1");

  MakeWorker();
  auto started = std::chrono::steady_clock::now();
  std::string action = FileBulkAction(types::kModeMessages, {{"url", {kUrlA}}});
  StartWorker();
  std::vector<int64_t> progress;
  auto info = AwaitCompletion(types::kModeMessages, action, &progress);
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(info.Processed, 10000);
  EXPECT_GE(info.CompletedAt, info.CreatedAt);
  // Progress was visible while the action ran, not only at its end.
  EXPECT_TRUE(
      std::any_of(progress.begin(), progress.end(), [](int64_t p) { return p > 0 && p < 10000; }));
  for (const auto& m : targets) {
    ASSERT_FALSE(MessageExists(DbOf(m), m.messageid()));
    ASSERT_TRUE(CancelledRecordExists(DbOf(m), m.messageid()));
  }
  for (const auto& m : others) EXPECT_TRUE(MessageExists(DbOf(m), m.messageid()));
  EXPECT_TRUE(MessageExists(*db0_, step.messageid()));
  EXPECT_EQ(CountEvents(proto::CANCELED), 10000);
  EXPECT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  auto active = ListActiveBulkActions(Background(), *active_, kUser, types::kBulkActionCancel,
                                      types::kModeMessages, log_);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->empty());
  EXPECT_EQ(sink_->Count("falling back to scan"), 0);
  std::cerr << "10000 messages cancelled via events in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(BulkCancelTest, TenThousandMessagesByQueueViaScanWhenTheLogServerIsDown) {
  UseUnreachableLogServer();
  auto targets = PutMessages(10000, kUrlA, "q1");
  auto others = PutMessages(20, kUrlA, "q2");
  MakeWorker();
  std::string action = FileBulkAction(types::kModeMessages, {{"queueName", {"q1"}}});
  StartWorker();
  auto info = AwaitCompletion(types::kModeMessages, action);
  EXPECT_EQ(info.Processed, 10000);
  EXPECT_EQ(sink_->Count("cancelling via events failed, falling back to scan"), 1);
  for (const auto& m : targets) ASSERT_FALSE(MessageExists(DbOf(m), m.messageid()));
  for (const auto& m : others) EXPECT_TRUE(MessageExists(DbOf(m), m.messageid()));
  EXPECT_EQ(CountEvents(proto::CANCELED), 10000);

  EXPECT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  auto failure = GetBulkActionFailure(Background(), *db0_, kUser, types::kModeMessages, action);
  ASSERT_TRUE(failure.ok());
  EXPECT_FALSE(failure->has_value());
}

// Labels, dates and the cut-off at the action's creation: a matching message created after the
// request is not cancelled.
TEST_F(BulkCancelTest, FilterByLabelAndDatesViaTheLogServer) {
  StartLogServer();
  int64_t now = NowMs();
  std::vector<proto::Message> hit, miss;
  for (int i = 0; i < 200; ++i) {
    bool labelled = i % 4 != 0;
    proto::Message m =
        PutMessage(i % 2 ? *db1_ : *db0_, kUrlA, "", "", now - 10000 + i, labelled ? "l1" : "");
    (labelled ? hit : miss).push_back(m);
  }
  proto::Message too_old = PutMessage(*db0_, kUrlA, "", "", now - 50000, "l1");
  proto::Message future = PutMessage(*db1_, kUrlA, "", "", now + 600000, "l1");

  MakeWorker();
  std::string action = FileBulkAction(
      types::kModeMessages, {{"label", {"l1"}}, {"fromDate", {std::to_string(now - 20000)}}});
  StartWorker();
  auto info = AwaitCompletion(types::kModeMessages, action);
  EXPECT_EQ(info.Processed, static_cast<int64_t>(hit.size()));
  for (const auto& m : hit) EXPECT_FALSE(MessageExists(DbOf(m), m.messageid()));
  for (const auto& m : miss) EXPECT_TRUE(MessageExists(DbOf(m), m.messageid()));
  EXPECT_TRUE(MessageExists(*db0_, too_old.messageid()));
  EXPECT_TRUE(MessageExists(*db1_, future.messageid()));
  EXPECT_EQ(sink_->Count("falling back to scan"), 0);
  for (const auto& l : sink_->Lines()) {
    if (l.find("falling back") != std::string::npos) std::cerr << l << "\n";
  }
}

TEST_F(BulkCancelTest, CutoffToDate) {
  EXPECT_EQ(cutoffToDate(0, 500), 500);
  EXPECT_EQ(cutoffToDate(900, 500), 500);
  EXPECT_EQ(cutoffToDate(300, 500), 300);
}

TEST_F(BulkCancelTest, SkippedActionsFinishTheirTask) {
  UseUnreachableLogServer();
  auto m = PutMessage(*db0_, kUrlA);
  MakeWorker();
  // Filed but never stored: given up after the wait, the task is deleted.
  ASSERT_TRUE(Enqueue(types::kModeMessages, "action_1_deadbeef").ok());
  // Restarted later under the same deduplication id: the older task leaves the work to the
  // newer one and the newer entry stays.
  types::CancelFilter f{{"url", {kUrlB}}};
  std::string old_action = FileBulkAction(types::kModeMessages, f, false);
  auto [dedup, unused] = types::NewActionIds(types::kModeMessages, types::kBulkActionCancel, f, 0);
  ASSERT_TRUE(ReplaceActiveBulkAction(Background(), *active_, kUser, types::kModeMessages,
                                      types::kBulkActionCancel, dedup, NowMs() + 1000, f)
                  .ok());
  ASSERT_TRUE(Enqueue(types::kModeMessages, old_action).ok());
  // The user is gone.
  ASSERT_TRUE(Do({"XADD", std::string(ns::kBackgroundTasksKey), "*", "type", "cancel_message",
                  "mode", "zolvex", "user_id", "ghost", "action_id", "action_1_x"})
                  .Status()
                  .ok());
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  EXPECT_EQ(sink_->Count("cancel request not found (aborted or expired), skipping"), 1);
  EXPECT_EQ(sink_->Count("cancel request is older than active action, skipping"), 1);
  EXPECT_EQ(sink_->Count("user not found, skipping cancel request"), 1);
  EXPECT_TRUE(GetActiveBulkAction(Background(), *active_, kUser, types::kModeMessages,
                                  types::kBulkActionCancel, dedup)
                  ->has_value());
  EXPECT_TRUE(MessageExists(*db0_, m.messageid()));
}

// An action that cannot be carried out is finished (it no longer holds deliveries back), but
// its failure is recorded instead of passing for a success.
TEST_F(BulkCancelTest, AFailedActionRecordsItsFailure) {
  UseUnreachableLogServer();
  MakeWorker();
  std::string action = FileBulkAction(types::kModeMessages, {{"url", {kUrlA}}}, false);
  auto record = *db0_->GetBulkAction(Background(), kUser, types::kModeMessages, action);
  record->set_filter("url=%zz");
  ASSERT_TRUE(db0_->PutBulkAction(Background(), kUser, *record).ok());
  ASSERT_TRUE(Enqueue(types::kModeMessages, action).ok());
  StartWorker();
  // The record's filter does not parse, so the action's info cannot be read: look at the keys.
  ASSERT_TRUE(Eventually([&] {
    return Do(db0_->RedisClient(),
              {"EXISTS", ns::BulkActionCompletedAtKey(kUser, types::kModeMessages, action)})
               .Int()
               .value_or(0) == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  auto failure = GetBulkActionFailure(Background(), *db0_, kUser, types::kModeMessages, action);
  ASSERT_TRUE(failure.ok() && failure->has_value());
  EXPECT_EQ(failure->value().rfind("failed to parse filter: ", 0), 0u) << **failure;
  EXPECT_GT(
      *Do(db0_->RedisClient(), {"TTL", BulkActionFailedKey(kUser, types::kModeMessages, action)})
           .Int(),
      600000);
  auto active = ListActiveBulkActions(Background(), *active_, kUser, types::kBulkActionCancel,
                                      types::kModeMessages, log_);
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(active->empty());
}

TEST_F(BulkCancelTest, WaitForEventServerSync) {
  // Nothing to wait for: an empty stream, or a mode without a stream.
  UseUnreachableLogServer();
  EXPECT_FALSE(
      WaitForEventServerSync(Background(), *events_, *db0_, kUser, types::kModeMessages, 1s));
  EXPECT_FALSE(WaitForEventServerSync(Background(), *events_, *db0_, kUser, "other", 1s));
  // With events and no log server, the client's own failure comes back.
  PutMessage(*db0_, kUrlA);
  auto down =
      WaitForEventServerSync(Background(), *events_, *db0_, kUser, types::kModeMessages, 1s);
  ASSERT_TRUE(down && down->Is<errors::EventServiceUnavailableError>());

  StartLogServer();
  EXPECT_FALSE(
      WaitForEventServerSync(Background(), *events_, *db0_, kUser, types::kModeMessages, 20s));
}

// Workflow runs in mode "workflow", by the scan way: only runs matching the filter go.
TEST_F(BulkCancelTest, WorkflowRunsViaScan) {
  UseUnreachableLogServer();
  std::vector<std::string> a_runs, b_runs;
  for (int i = 0; i < 30; ++i) {
    std::string id = uid::WorkflowRun();
    proto::WorkflowStep s;
    s.set_calltype("step");
    s.set_messageid(PutMessage(*db1_, "https://wf.a/x", "", id).messageid());
    ASSERT_TRUE(database::SetWorkflow(Background(), db0_->RedisClient(), {s}, kUser,
                                      i % 3 ? "https://wf.a/x" : "https://wf.b/y", id)
                    .ok());
    (i % 3 ? a_runs : b_runs).push_back(id);
  }
  MakeWorker();
  std::string action = FileBulkAction(types::kModeWorkflow, {{"workflowUrl", {"https://wf.a"}}});
  StartWorker();
  auto info = AwaitCompletion(types::kModeWorkflow, action);
  EXPECT_EQ(info.Processed, static_cast<int64_t>(a_runs.size()));
  EXPECT_EQ(sink_->Count("cancelling workflow runs via events failed, falling back to scan"), 1);
  ExpectRunsGoneAndKept(a_runs, b_runs);
}

// Workflow runs through the log server's list of runs in progress.
TEST_F(BulkCancelTest, WorkflowRunsViaTheLogServer) {
  auto u = std::make_shared<proto::User>(*user_);
  *u->mutable_quota() = publish::testusers::PaygQuota();
  user_ = u;
  StartLogServer();
  std::vector<std::string> a_runs, b_runs;
  for (int i = 0; i < 30; ++i) {
    std::string url = i % 3 ? "http://wf-a.local/api" : "http://wf-b.local/api";
    std::string run_id = uid::WorkflowRun();
    publish::HeaderMap h{{"Nelvora-Workflow-RunId", {run_id}}, {"Nelvora-Workflow-Url", {url}}};
    auto [r, err] =
        publish::CreateRequest(std::nullopt, user_, std::string("{}"), util::httpconv::Clone(h),
                               "10.0.0.1", "", "", "", publisher_->Validator());
    ASSERT_FALSE(err) << err->Text();
    auto [wf, perr] = publisher_->PublishToWorkflow(Background(), url, log_, r);
    ASSERT_FALSE(perr) << perr->Text();
    (i % 3 ? a_runs : b_runs).push_back(run_id);
  }
  MakeWorker();
  std::string action =
      FileBulkAction(types::kModeWorkflow, {{"workflowUrl", {"http://wf-a.local"}}});
  StartWorker();
  auto info = AwaitCompletion(types::kModeWorkflow, action);
  EXPECT_EQ(info.Processed, static_cast<int64_t>(a_runs.size()));
  EXPECT_EQ(sink_->Count("falling back to scan"), 0);
  ExpectRunsGoneAndKept(a_runs, b_runs);
}

}  // namespace
}  // namespace zolvex::backgroundworker
