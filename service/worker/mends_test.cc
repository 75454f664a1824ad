// The handler's answers where a literal reading would lose work or loop forever: a user store
// that does not answer, a retry count past its limit, a waiter time-out that failed.
#include <gtest/gtest.h>

#include <atomic>

#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/publish/schedule.h"
#include "service/worker/pipeline_fixture.h"
#include "service/worker/schedule.h"
#include "service/worker/task_handler.h"
#include "service/worker/worker.h"

namespace zolvex::worker {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::kUserId;
using testing::ReceivedRequest;
using util::context::Background;

// Checks what the handler stores for later when it cannot finish a task now, and that it stops
// when it should. MendsTest gives the handler a second user store whose client runs through
// FailAll, so user reads can be refused while the message store keeps working. A test takes the
// due tasks with TakeDue, switches the failure on where needed, runs handleTask, handleSchedule or
// handle, and reads the sorted sets for what was put back. Times are epoch milliseconds from the
// system clock, the same unit as the scores they are compared with.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers every command with an error reply while switched on, as a user store whose server
// refuses reads.
class FailAll : public redis::Hook {
 public:
  // Read on every command, on whichever thread runs it, so it is atomic and can be switched in the
  // middle of a test.
  std::atomic<bool> on{false};
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    return [this, next = std::move(next)](const Context& ctx, redis::Cmd& cmd) -> base::Status {
      if (on) {
        base::Error e = redis::ServerError("ERR injected read failure");
        // The error is both set on the command and returned, so a caller sees the failure
        // whichever of the two it checks.
        cmd.SetErr(e);
        return e;
      }
      return next(ctx, cmd);
    };
  }
};

class MendsTest : public testing::PipelineFixture {
 public:
  void SetUp() override {
    PipelineFixture::SetUp();
    // A user store of its own whose reads can be made to fail.
    fail_ = std::make_shared<FailAll>();
    // Same server as the fixture's, but a client of its own: the hook sits on this one alone, so
    // messages, tasks and logs still work while user reads fail.
    store_client_ = *redisutil::NewRedisClient(kv_.URL(), 0, fail_);
    down_store_ =
        std::move(*users::Store::New(store_client_, nullptr, "node-2", logging::Logger()));
  }

  // Takes every due task out of the ready sets into the PELs: (partition, raw bytes, task).
  struct Taken {
    partition::Partition* p;
    std::string raw;
    proto::Task task;
  };
  std::vector<Taken> TakeDue() {
    std::vector<Taken> out;
    for (const auto& p : db_->Partitions()) {
      EXPECT_TRUE(
          p->ForEachReadyTask(Background(), 100, [&](const std::string& raw, const proto::Task& t) {
             out.push_back({p.get(), raw, t});
           }).ok());
    }
    return out;
  }
  // Reads the sets without taking anything, and includes tasks that are not due yet, such as a
  // retry set some seconds ahead.
  std::vector<std::pair<proto::Task, int64_t>> ReadySet() {
    std::vector<std::pair<proto::Task, int64_t>> out;
    for (const auto& p : db_->Partitions()) {
      auto m = Do({"ZRANGE", p->SortedSetKey(), "0", "-1", "WITHSCORES"}).Texts();
      EXPECT_TRUE(m.ok());
      // WITHSCORES returns a flat list of member, score, member, score, hence the step of two.
      for (size_t i = 0; i + 1 < m->size(); i += 2) {
        proto::Task t;
        EXPECT_TRUE(proto::Unmarshal((*m)[i], &t).ok());
        out.emplace_back(t, std::stoll((*m)[i + 1]));
      }
    }
    return out;
  }

  std::shared_ptr<FailAll> fail_;
  std::shared_ptr<redis::Client> store_client_;
  std::shared_ptr<users::Store> down_store_;
};

TEST_F(MendsTest, UserStoreFailureKeepsTheMessageAndTriesAgainLater) {
  std::string id = Publish({});
  auto taken = TakeDue();
  ASSERT_EQ(taken.size(), 1u);
  fail_->on = true;
  ProcessContext pc = Pc();
  pc.UserStore = down_store_.get();
  int64_t before = NowMs();
  // An empty reason means the message is not finished: it stays stored and its task goes back into
  // a ready set.
  EXPECT_EQ(handleTask(Background(), taken[0].task, pc, logging::Logger()), "");
  EXPECT_TRUE(MessageExists(id));
  auto ready = ReadySet();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first.messageid(), id);
  // The failed user read does not use up one of the message's retries.
  EXPECT_EQ(ready[0].first.retries(), 0);
  // A lower bound of nine seconds from the start of the call: begun at 1000000, the task may not
  // be due before 1009000.
  EXPECT_GE(ready[0].second, before + 9000);
  EXPECT_EQ(rx_.Requests().size(), 0u);
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED}));
}

TEST_F(MendsTest, UserReallyGoneFinishesTheMessage) {
  std::string id = Publish({});
  auto taken = TakeDue();
  ASSERT_EQ(taken.size(), 1u);
  proto::Task t = taken[0].task;
  // Here the store does answer, and it has no such user. That is final, unlike a read that failed.
  t.set_userid("nobody");
  EXPECT_EQ(handleTask(Background(), t, Pc(), logging::Logger()), kReasonUserNotFound);
}

TEST_F(MendsTest, RetriesPastTheLimitEndTheMessage) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{500, {}, "no"}; });
  std::string id = Publish({{"Nelvora-Retries", {"3"}}});
  auto taken = TakeDue();
  ASSERT_EQ(taken.size(), 1u);
  proto::Task t = taken[0].task;
  t.set_retries(7);  // more attempts than the message allows, as a stray task could carry
  // Bounds the call, so a handler that kept on retrying would end in failed checks and not in a
  // hanging test.
  auto [ctx, cancel] = util::context::WithTimeout(Background(), 3s);
  std::string reason = handleTask(ctx, t, Pc(), logging::Logger());
  cancel();
  auto states = States(id);
  // The message allows 3 retries and the task claims 7. The limit must hold for counts beyond it
  // and not just for an exact match, or 7 would never meet 3 and the retries would go on.
  EXPECT_EQ(std::count(states.begin(), states.end(), proto::RETRY), 0);
  EXPECT_EQ(ReadySet().size(), 0u);  // no further attempt was stored
  EXPECT_EQ(rx_.Requests().size(), 1u);
  EXPECT_EQ(reason, kReasonFailed);
  ASSERT_EQ(DlqEntries().size(), 1u);
  EXPECT_EQ(DlqEntries()[0].second.messageid(), id);
}

TEST_F(MendsTest, ScheduleWhoseUserCannotBeReadFiresAgainAtItsNextTime) {
  auto [s, err] = publish::CreateSchedule(std::string("tick"), {{"Nelvora-Cron", {"*/5 * * * *"}}},
                                          "10.0.0.1", user_, rx_.Url("/cron"), *validator_);
  ASSERT_FALSE(err);
  ASSERT_FALSE(db_->PutSchedule(Background(), kUserId, 100, *s));
  auto& part = db_->PartitionWithHash(s->id());
  auto members = Do({"ZRANGE", part.ScheduleSortedSetKey(), "0", "-1"}).Texts();
  ASSERT_TRUE(members.ok() && members->size() == 1);
  // ZADD on an existing member just changes its score; 1 lies far in the past, so the schedule is
  // overdue.
  ASSERT_TRUE(Do({"ZADD", part.ScheduleSortedSetKey(), "1", (*members)[0]}).Int().ok());

  fail_->on = true;
  ProcessContext pc = Pc();
  pc.UserStore = down_store_.get();
  proto::Task task;
  task.set_userid(kUserId);
  task.set_scheduleid(s->id());
  handleSchedule(Background(), task, pc, logging::Logger());

  auto scored = Do({"ZRANGE", part.ScheduleSortedSetKey(), "0", "-1", "WITHSCORES"}).Texts();
  ASSERT_TRUE(scored.ok());
  // One member and its score: the schedule is still there, once.
  ASSERT_EQ(scored->size(), 2u);
  int64_t next = std::stoll((*scored)[1]);
  EXPECT_GT(next, NowMs());
  EXPECT_EQ(next % 300000, 0);  // the next five-minute mark, not a made-up time
  EXPECT_EQ(rx_.Requests().size(), 0u);
}

TEST_F(MendsTest, FailedWaiterTimeoutIsTriedAgain) {
  proto::Task waiter;
  waiter.set_userid(kUserId);
  waiter.set_waiterid("w1");
  waiter.set_eventid("e1");
  waiter.set_notbefore(NowMs() - 1);
  ASSERT_TRUE(db_->Partitions()[0]->Insert(Background(), waiter).ok());
  auto taken = TakeDue();
  ASSERT_EQ(taken.size(), 1u);

  fail_->on = true;
  ProcessContext pc = Pc();
  pc.UserStore = down_store_.get();
  WorkerOptions options;
  options.waiter_retry_delay = 2s;
  int64_t before = NowMs();
  // Goes through handle, one level above handleTask, since the raw entry has to leave the PEL as
  // well.
  handle(Background(), *taken[0].p, taken[0].task, taken[0].raw, pc, logging::Logger(), options);

  // The fallback of -1 keeps a failed command from passing as an empty PEL.
  EXPECT_EQ(Do({"HLEN", taken[0].p->PELKey()}).Int().value_or(-1), 0);
  auto ready = ReadySet();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first.waiterid(), "w1");
  EXPECT_EQ(ready[0].first.retries(), 1);
  // The configured delay is 2 s; the bound allows 100 ms less.
  EXPECT_GE(ready[0].second, before + 1900);

  // With the store back, the time-out is handled (the waiter is long gone) and not repeated.
  fail_->on = false;
  // ZREM matches the exact bytes, so the task is marshalled unchanged here. It is then inserted
  // again with a past time, which saves waiting out the delay.
  Do({"ZREM", taken[0].p->SortedSetKey(), *proto::Marshal(ready[0].first)});
  proto::Task due = ready[0].first;
  due.set_notbefore(1);
  ASSERT_TRUE(taken[0].p->Insert(Background(), due).ok());
  auto again = TakeDue();
  ASSERT_EQ(again.size(), 1u);
  handle(Background(), *again[0].p, again[0].task, again[0].raw, pc, logging::Logger(), options);
  EXPECT_EQ(ReadySet().size(), 0u);
}

}  // namespace
}  // namespace zolvex::worker
