// The background worker's read loop, its dispatch, failures and restarts, and the
// cancellation of a deleted queue, against real embedded servers.
#include "service/backgroundworker/background_worker.h"

#include <gtest/gtest.h>

#include "service/backgroundworker/queue_cancel.h"
#include "service/backgroundworker/worker_fixture.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::backgroundworker {
namespace {

using testbed::Eventually;
using testbed::kUser;
using util::context::Background;
using namespace std::chrono_literals;

const std::string kTasks(ns::kBackgroundTasksKey);

class BackgroundWorkerTest : public testbed::Bed {
 protected:
  std::string AddTask(std::vector<std::string> fields) {
    std::vector<std::string> args{"XADD", kTasks, "*"};
    args.insert(args.end(), fields.begin(), fields.end());
    return *Do(std::move(args)).Text();
  }
  bool TaskExists(const std::string& id) {
    auto r = Do({"XRANGE", kTasks, id, id});
    return !r.Value().elements.empty();
  }
};

TEST_F(BackgroundWorkerTest, StatusAndRestartBeforeAnyStart) {
  MakeWorker(0);
  EXPECT_EQ(worker_->HandlerLimit(), 64);
  EXPECT_EQ(worker_->InFlight(), 0);
  EXPECT_EQ(worker_->CurrentStatus().ToJson(),
            R"({"running":false,"started":false,"restarting":false})");
  base::Status st = worker_->Restart();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), kErrNeverStarted);

  // A start context that has ended refuses a restart too.
  auto [ctx, cancel] = util::context::WithCancel(Background());
  cancel();
  worker_->Start(ctx);
  st = worker_->Restart();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), std::string(kErrStartContextDone) + ": context canceled");
  auto s = worker_->CurrentStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_TRUE(s.Started);
  EXPECT_EQ(s.StopReason, "the context of the worker is done: context canceled");
}

TEST_F(BackgroundWorkerTest, EnqueuedTasksCarryTheirFields) {
  MakeWorker();
  ASSERT_TRUE(worker_->EnqueueCancelMessages(Background(), "u9", "workflow", "action_1_x").ok());
  ASSERT_TRUE(worker_->EnqueueCancelQueue(Background(), "u9", "q-17").ok());
  auto r = Do({"XRANGE", kTasks, "-", "+"});
  ASSERT_EQ(r.Value().elements.size(), 2u);
  std::vector<std::map<std::string, std::string>> got;
  for (const auto& e : r.Value().elements) {
    std::map<std::string, std::string> f;
    const auto& kv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) f[kv[i].str] = kv[i + 1].str;
    got.push_back(f);
  }
  EXPECT_EQ(got[0], (std::map<std::string, std::string>{{"type", "cancel_message"},
                                                        {"mode", "workflow"},
                                                        {"user_id", "u9"},
                                                        {"action_id", "action_1_x"}}));
  EXPECT_EQ(got[1], (std::map<std::string, std::string>{
                        {"type", "cancel_queue"}, {"user_id", "u9"}, {"queue_name", "q-17"}}));
  EXPECT_EQ(*worker_->StreamLength(Background()), 2);
}

// Entries that no handler can take stay in the stream and do not stop the worker: the tasks
// after them are still done.
TEST_F(BackgroundWorkerTest, UnhandleableEntriesStayAndTheLoopGoesOn) {
  std::string unparsable = AddTask({"type", "cancel_message", "mode", "zolvex"});
  std::string bad_mode =
      AddTask({"type", "cancel_message", "mode", "bogus", "user_id", kUser, "action_id", "a"});
  std::string bad_type = AddTask({"type", "frobnicate"});
  // A queue task of a user that does not exist is finished at once.
  std::string gone = AddTask({"type", "cancel_queue", "user_id", "nobody", "queue_name", "q"});
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return !TaskExists(gone); }));
  EXPECT_TRUE(TaskExists(unparsable));
  EXPECT_TRUE(TaskExists(bad_mode));
  EXPECT_TRUE(TaskExists(bad_type));
  EXPECT_EQ(sink_->Count("error parsing the background worker task"), 1);
  EXPECT_EQ(sink_->Count("invalid task mode: bogus"), 1);
  EXPECT_EQ(sink_->Count("unknown task type \\\"frobnicate\\\" in message " + bad_type), 1);
  EXPECT_EQ(sink_->Count("user not found, skipping cancel queue"), 1);
  auto s = worker_->CurrentStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.ToJson(), R"({"running":true,"started":true,"restarting":false})");

  // Tasks filed later are still taken.
  std::string later = AddTask({"type", "cancel_queue", "user_id", "nobody2", "queue_name", "q"});
  EXPECT_TRUE(Eventually([&] { return !TaskExists(later); }));
  EXPECT_TRUE(worker_->CurrentStatus().Running);
}

// A handler that cannot finish (here: the user's database is not in the pool) leaves its task
// in the stream and tries it again later, without stopping the worker for the others.
TEST_F(BackgroundWorkerTest, AFailingTaskIsRetriedWhileTheOthersGoOn) {
  proto::User u;
  u.set_id("u2");
  u.set_active(true);
  u.set_databaseid("db7");
  ASSERT_TRUE(store_->PutUser(Background(), u).ok());
  std::string failing = AddTask({"type", "cancel_queue", "user_id", "u2", "queue_name", "q"});
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return sink_->Count("user database not found") >= 3; }));
  EXPECT_TRUE(TaskExists(failing));
  EXPECT_TRUE(worker_->CurrentStatus().Running);
  EXPECT_EQ(worker_->Retrying(), 1);
  EXPECT_GE(sink_->Count("could not be finished, it stays in the stream"), 2);

  std::string other = AddTask({"type", "cancel_queue", "user_id", "nobody", "queue_name", "q"});
  EXPECT_TRUE(Eventually([&] { return !TaskExists(other); }));

  // Once the user's database is one of the pool the failed task succeeds on its next try.
  u.set_databaseid("db1");
  ASSERT_TRUE(store_->PutUser(Background(), u).ok());
  EXPECT_TRUE(Eventually([&] { return !TaskExists(failing); }));
  EXPECT_TRUE(Eventually([&] { return worker_->Retrying() == 0; }));
}

TEST_F(BackgroundWorkerTest, SecondStartIsRefusedAndRestartRereadsTheStream) {
  StartWorker();
  worker_->Start(ctx_);  // returns at once
  EXPECT_EQ(sink_->Count("BackgroundWorker is already running, not starting a second one"), 1);

  // An entry that stays (unparsable) is read again by the new run.
  AddTask({"type", "cancel_queue", "queue_name", "q"});
  ASSERT_TRUE(
      Eventually([&] { return sink_->Count("error parsing the background worker task") == 1; }));
  ASSERT_TRUE(worker_->Restart().ok());
  base::Status twice = worker_->Restart();
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().ToString(), kErrRestartInProgress);
  ASSERT_TRUE(Eventually([&] {
    auto s = worker_->CurrentStatus();
    return s.Running && !s.Restarting &&
           sink_->Count("error parsing the background worker task") == 2;
  }));
  EXPECT_EQ(sink_->Count("BackgroundWorker: successfully stopped the background worker"), 1);
  EXPECT_EQ(sink_->Count("BackgroundWorker starting"), 2);
  // The restarted run answers a restart again.
  ASSERT_TRUE(worker_->Restart().ok());
  EXPECT_TRUE(Eventually([&] { return sink_->Count("BackgroundWorker starting") == 3; }));
  EXPECT_TRUE(Eventually([&] { return worker_->CurrentStatus().Running; }));
}

// ---- queue cancellation ----

class QueueCancelTest : public testbed::Bed {
 protected:
  const std::string kQueue = "q-1700000000000";
  std::string Key() { return ns::OrderedQueueKey(kUser, kQueue); }

  std::string EnqueueFor(const proto::Message& m) {
    proto::Task t;
    t.set_messageid(m.messageid());
    t.set_userid(kUser);
    return *Do(db0_->RedisClient(), {"XADD", Key(), "*", "message", *proto::Marshal(t)}).Text();
  }
  // Hands `n` entries out to the queue's consumer, as a supervisor that then stopped did.
  void HandOut(int n) {
    auto r = Do(db0_->RedisClient(),
                {"XREADGROUP", "GROUP", database::kQueueGroup, database::kQueueConsumer, "COUNT",
                 std::to_string(n), "STREAMS", Key(), ">"});
    ASSERT_FALSE(r.Err());
  }
  void File() { ASSERT_TRUE(worker_->EnqueueCancelQueue(Background(), kUser, kQueue).ok()); }
  // Files the queue's cancel task, runs it, and checks that each of `ms` is gone with one
  // CANCELED event.
  void RunAndExpectCancelled(const std::vector<proto::Message>& ms) {
    MakeWorker();
    File();
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return StreamLen() == 0; }));
    for (const auto& m : ms) {
      EXPECT_FALSE(MessageExists(*db0_, m.messageid()));
      EXPECT_EQ(CountEvents(proto::CANCELED, m.messageid()), 1);
    }
  }
  std::string DoneLine(int total, int pending) {
    return "cancelled messages when deleting stream = totalCancelled " + std::to_string(total) +
           ", pendingCancelled " + std::to_string(pending);
  }
};

TEST_F(QueueCancelTest, CancelsPendingAndNewEntriesAndDeletesTheStream) {
  ASSERT_TRUE(db0_->CreateQueueGroup(Background(), Key()).ok());
  std::vector<proto::Message> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(PutMessage(*db0_, "https://q.example", kQueue));
    EnqueueFor(ms.back());
  }
  HandOut(2);
  // A message cancelled before: acknowledged, no second event, its register stays.
  auto earlier = PutMessage(*db0_, "https://q.example", kQueue);
  EnqueueFor(earlier);
  ASSERT_TRUE(db0_->CancelMessage(Background(), kUser, earlier.messageid(), *db0_, false, log_,
                                  false, {}, "")
                  .Cancelled);
  // An entry without a message, and one whose message does not decode.
  Do(db0_->RedisClient(), {"XADD", Key(), "*", "other", "x"});
  std::string poison = *Do(db0_->RedisClient(), {"XADD", Key(), "*", "message", "\xff\xff"}).Text();
  // And a message that never existed.
  proto::Message ghost;
  ghost.set_messageid(*uid::NewMessageId("db0"));
  EnqueueFor(ghost);

  ASSERT_NO_FATAL_FAILURE(RunAndExpectCancelled(ms));
  EXPECT_EQ(CountEvents(proto::CANCELED, earlier.messageid()), 1);
  EXPECT_TRUE(CancelledRecordExists(*db0_, earlier.messageid()));
  EXPECT_EQ(*Do(db0_->RedisClient(), {"EXISTS", Key()}).Int(), 0);
  EXPECT_EQ(sink_->Count("cancelling with 2 entries in the PEL"), 1);
  EXPECT_EQ(sink_->Count(DoneLine(9, 2)), 1);
  EXPECT_EQ(sink_->Count("task `message` field is nil"), 1);
  EXPECT_EQ(sink_->Count("message not found, acknowledge as if it is delivered"), 1);
  // The undecodable entry was kept aside and did not hold the cancellation up.
  auto aside = Do(db0_->RedisClient(), {"XRANGE", UndecodableQueueEntriesKey(kUser), "-", "+"});
  ASSERT_EQ(aside.Value().elements.size(), 1u);
  const auto& f = aside.Value().elements[0].elements[1].elements;
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i + 1 < f.size(); i += 2) fields[f[i].str] = f[i + 1].str;
  EXPECT_EQ(fields["queue"], Key());
  EXPECT_EQ(fields["id"], poison);
  EXPECT_EQ(fields["message"], "\xff\xff");
}

TEST_F(QueueCancelTest, AnUndecodablePendingEntryDoesNotSpin) {
  ASSERT_TRUE(db0_->CreateQueueGroup(Background(), Key()).ok());
  Do(db0_->RedisClient(), {"XADD", Key(), "*", "message", "\xff"});
  auto m = PutMessage(*db0_, "https://q.example", kQueue);
  EnqueueFor(m);
  HandOut(2);  // both pending: the poison entry comes first in every pass over the PEL
  MakeWorker();
  File();
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  EXPECT_EQ(sink_->Count(DoneLine(2, 2)), 1);
  EXPECT_EQ(sink_->Count("error while reading a task from ordered queue"), 1);
  EXPECT_FALSE(MessageExists(*db0_, m.messageid()));
}

// A queue whose consumers never started (created paused) has entries but no group yet.
TEST_F(QueueCancelTest, AStreamWithoutGroupHasItsMessagesCancelled) {
  std::vector<proto::Message> ms;
  for (int i = 0; i < 3; ++i) {
    ms.push_back(PutMessage(*db0_, "https://q.example", kQueue));
    EnqueueFor(ms.back());
  }
  ASSERT_NO_FATAL_FAILURE(RunAndExpectCancelled(ms));
  EXPECT_EQ(*Do(db0_->RedisClient(), {"EXISTS", Key()}).Int(), 0);
  EXPECT_EQ(sink_->Count(DoneLine(3, 0)), 1);
  EXPECT_EQ(sink_->Count("Stream is deleted. Ignoring background worker task."), 0);
}

TEST_F(QueueCancelTest, AMissingStreamFinishesTheTask) {
  MakeWorker();
  File();
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  EXPECT_EQ(sink_->Count("cancelling with 0 entries in the PEL"), 1);
  EXPECT_EQ(sink_->Count("Stream is deleted. Ignoring background worker task."), 1);
  EXPECT_EQ(*Do(db0_->RedisClient(), {"EXISTS", Key()}).Int(), 0) << "no stream is made";
}

// Handlers hold permits while they run: two slow queue cancellations fill a limit of 2.
TEST_F(QueueCancelTest, RunningHandlersHoldPermits) {
  auto options = FastOptions();
  options.message_wait = 1500ms;  // each ghost message is looked for this long
  MakeWorker(2, options);
  for (const std::string q : {"qa-1", "qb-1"}) {
    std::string key = ns::OrderedQueueKey(kUser, q);
    ASSERT_TRUE(db0_->CreateQueueGroup(Background(), key).ok());
    proto::Task t;
    t.set_messageid(*uid::NewMessageId("db0"));
    t.set_userid(kUser);
    ASSERT_TRUE(db0_->Enqueue(Background(), key, t).ok());
    ASSERT_TRUE(worker_->EnqueueCancelQueue(Background(), kUser, q).ok());
  }
  StartWorker();
  EXPECT_TRUE(Eventually([&] { return worker_->InFlight() == 2; }, 1400ms));
  EXPECT_TRUE(Eventually([&] { return StreamLen() == 0; }));
  EXPECT_TRUE(Eventually([&] { return worker_->InFlight() == 0; }));
}

}  // namespace
}  // namespace zolvex::backgroundworker
