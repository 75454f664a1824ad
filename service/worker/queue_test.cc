#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/worker/queue_test_fixture.h"

namespace zolvex::worker::queuetest {
namespace {

// Consumer threads write the records while the test reads them. The calls capture `this`, so a
// supervisor must have ended before the fixture goes; each test keeps its own in a local variable.
class QueueSupervisorTest : public QueueFixture {
 protected:
  // Records each handled message id; `hold` runs inside the handler call.
  QueueTaskCalls Recording(std::function<std::string(const Context&, const std::string&)> hold) {
    QueueTaskCalls calls;
    calls.HandleTask = [this, hold](const util::context::Context& ctx, const proto::Task& task,
                                    const logging::Logger&) {
      int now = ++in_flight_;
      int seen = max_in_flight_.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`: if one thread brings
      // 2 and another has just stored 3, the first sees 3 and stops.
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      {
        // Released again before `hold` runs; otherwise a long delivery would block the others and
        // the test's own reads.
        std::lock_guard lock(mu_);
        started_.push_back(task.messageid());
      }
      // A null `hold` finishes the message at once as a success.
      std::string reason = hold ? hold(ctx, task.messageid()) : "successful delivery";
      {
        std::lock_guard lock(mu_);
        // An empty reason under an ended context is a delivery that was broken off, so it is not
        // recorded as finished.
        if (!reason.empty() || !ctx.Done()) finished_.push_back(task.messageid());
      }
      --in_flight_;
      return reason;
    };
    calls.RemoveMessage = [this](const util::context::Context&, const std::string&,
                                 const std::string& id, const std::string& reason,
                                 const logging::Logger&) {
      std::lock_guard lock(mu_);
      removed_.push_back(id + ":" + reason);
    };
    return calls;
  }

  // single_node defaults to true, which keeps a supervisor with nothing pending from starting in
  // hibernation, so most tests need no lag poll before the first entry is read.
  std::unique_ptr<Running> StartSupervisor(int parallelism, QueueTaskCalls calls,
                                           bool single_node = true) {
    return StartRunning(
        [&](util::context::CancelFunc cancel) {
          // Moves `calls` out of the enclosing function's parameter, so this factory is good for
          // one call only.
          return std::make_shared<Supervisor>(cancel, stream_, parallelism, hibernation_,
                                              host_blocker_, "local", logging::CaptureLogger(sink_),
                                              MakeProcessContext(), std::move(calls));
        },
        single_node);
  }

  // Returns a copy taken under the lock, since consumers may still be appending.
  std::vector<std::string> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::mutex mu_;
  std::vector<std::string> started_, finished_, removed_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
};

TEST_F(QueueSupervisorTest, ParallelismOneDeliversOneAtATimeInStreamOrder) {
  for (int i = 0; i < 5; ++i) Enqueue("m" + std::to_string(i));
  auto r = StartSupervisor(1, Recording([](const Context&, const std::string&) {
                             std::this_thread::sleep_for(20ms);
                             return std::string("successful delivery");
                           }));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == 5; }));
  EXPECT_EQ(Finished(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(max_in_flight_.load(), 1);
  // Entries that arrive while the supervisor runs follow in order too.
  Enqueue("m5");
  Enqueue("m6");
  ASSERT_TRUE(Eventually([&] { return Finished().size() == 7; }));
  EXPECT_EQ(Finished().back(), "m6");
  // The handler records a message before the consumer acknowledges its entry, so the pending count
  // can lag behind Finished().
  EXPECT_TRUE(Eventually([&] { return Pending() == 0; })) << "every entry is acknowledged";
  // removed_ is read directly and needs the lock. Finished() and Started() take the same mutex,
  // which is not recursive, so they must not be called from here on.
  std::lock_guard lock(mu_);
  EXPECT_EQ(removed_.front(), "m0:successful delivery");
}

TEST_F(QueueSupervisorTest, ParallelismNKeepsAtMostNInDeliveryTakenInStreamOrder) {
  constexpr int kN = 3;
  constexpr int kEntries = 15;
  for (int i = 0; i < kEntries; ++i) Enqueue("m" + std::to_string(i));
  auto r = StartSupervisor(kN, Recording([](const Context&, const std::string&) {
                             // Fifteen entries of 60 ms over three consumers take about five
                             // rounds, long enough for the deliveries to overlap.
                             std::this_thread::sleep_for(60ms);
                             return std::string("successful delivery");
                           }));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == kEntries; }));
  EXPECT_EQ(max_in_flight_.load(), kN) << "n consumers work at once, never more";
  // Consumers take entries from the channel in stream order; two consumers that take
  // neighbouring entries may record them in either order, never further apart than n.
  std::vector<std::string> started = Started();
  ASSERT_EQ(started.size(), static_cast<size_t>(kEntries));
  for (int pos = 0; pos < kEntries; ++pos) {
    // The number after the "m" is the entry's place in the stream: m7 recorded at position 5 is
    // off by 2, which is allowed with three consumers; an offset of 3 is not.
    int index = std::stoi(started[pos].substr(1));
    EXPECT_LT(std::abs(index - pos), kN) << started[pos] << " started at " << pos;
  }
  EXPECT_TRUE(Eventually([&] { return Pending() == 0; }));
}

TEST_F(QueueSupervisorTest, RestartedSupervisorReFeedsPendingEntriesBeforeNewOnes) {
  for (int i = 0; i < 4; ++i) Enqueue("m" + std::to_string(i));
  std::atomic<bool> in_m0{false};
  {
    // The first supervisor hangs on m0 and is stopped: m0 is in delivery, m1 waits in the
    // channel (dropped by Stop) and m2, m3 are unread or in the supervisor's hand.
    auto r = StartSupervisor(1, Recording([&](const Context& ctx, const std::string&) {
                               in_m0 = true;
                               // Holds m0 until the stop ends the context; the empty reason then
                               // leaves the message unfinished.
                               ctx.Wait();
                               return std::string();
                             }));
    ASSERT_TRUE(Eventually([&] { return in_m0.load(); }));
    r->sup->Stop();
    r->thread.join();
    EXPECT_EQ(r->sup->LiveConsumersCount(), 0);
  }
  EXPECT_TRUE(Finished().empty());
  // A lower bound, because how far the supervisor had read when the stop came depends on timing.
  EXPECT_GE(Pending(), 2) << "what was handed out stays pending";
  // Added while older entries are pending, so the final order shows that the re-fed entries come
  // before new ones.
  Enqueue("m4");

  auto r = StartSupervisor(1, Recording(nullptr));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == 5; }));
  EXPECT_EQ(Finished(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(Eventually([&] { return Pending() == 0; }));
  // Only the first supervisor has been ended through Stop at this point.
  EXPECT_EQ(sink_->Count("Cancelling supervisor and its consumers"), 1);
}

TEST_F(QueueSupervisorTest, UndecodableOrFieldlessEntriesAreSetAsideAndTheQueueGoesOn) {
  // The test itself reads through the group further down, so the group has to exist before any
  // supervisor creates it.
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), stream_).ok());
  Enqueue("m0");
  // A "message" that is no task, and an entry without the field.
  ASSERT_TRUE(client_->Do(Background(), {"XADD", stream_, "*", "message", "\xff\xff\xff"}).Err() ==
              std::nullopt);
  ASSERT_TRUE(client_->Do(Background(), {"XADD", stream_, "*", "other", "x"}).Err() ==
              std::nullopt);
  // A good entry behind the broken ones shows that they do not hold up the queue.
  Enqueue("m1");
  // The broken entry was handed out once before and is pending, as after a crash.
  ASSERT_TRUE(client_
                  ->Do(Background(), {"XREADGROUP", "GROUP", "group", "consumer", "COUNT", "2",
                                      "STREAMS", stream_, ">"})
                  .Err() == std::nullopt);
  // The two handed out are m0 and the undecodable entry. That one therefore reaches the consumer
  // by the re-feed, and the entry without the field by a normal read, so both paths meet a broken
  // entry.
  ASSERT_EQ(Pending(), 2);

  auto r = StartSupervisor(1, Recording(nullptr));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == 2; }));
  EXPECT_EQ(Finished(), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_TRUE(Eventually([&] { return Pending() == 0; })) << "nothing is left blocking the queue";
  // A broken entry must not count as a failed delivery step, since that would end the consumer's
  // loop.
  EXPECT_EQ(r->sup->LiveConsumersCount(), 1) << "the consumer keeps running";
  EXPECT_EQ(sink_->Count(kLogDroppedUndecodable), 1);
  EXPECT_EQ(sink_->Count(kLogMessageFieldNil), 1);
}

TEST_F(QueueSupervisorTest, DeliveredEntriesAreTrimmedAfterAThousandPuts) {
  // 995 stays below the 1000 puts that must be exceeded for a trim. The next 105 entries push the
  // count past it: with a full batch of ten, 1005 is enough.
  constexpr int kEntries = 1100, kFirst = 995;
  ASSERT_TRUE(db_->CreateQueueGroup(Background(), stream_).ok());
  // Sends the whole range in one pipeline and reports whether it succeeded.
  auto put = [&](int from, int to) {
    auto p = client_->Pipeline();
    for (int i = from; i < to; ++i) {
      proto::Task t;
      t.set_messageid("m" + std::to_string(i));
      t.set_userid("user1");
      p.Do({"XADD", stream_, "*", "message", *proto::Marshal(t)});
    }
    return p.Exec(Background()).ok();
  };
  // A failed length read gives -1, which the last check for more than 0 would reject.
  auto len = [&] { return client_->Do(Background(), {"XLEN", stream_}).Int().value_or(-1); };
  // The delivery of m995 lasts until the stream is trimmed, so the trim meets a pending entry to
  // bound it (with nothing pending it leaves the stream as it is).
  auto r = StartSupervisor(10, Recording([&](const Context&, const std::string& id) {
                             // The result of the wait is ignored: if no trim came, the delivery
                             // would end after the time-out and the length check below would fail.
                             if (id == "m995") Eventually([&] { return len() < 500; });
                             return std::string("successful delivery");
                           }));
  // The first 995 puts are all delivered and acknowledged before the rest arrive, so the trim
  // (after the thousandth put) finds m995 the oldest pending entry, however slow a delivery is.
  ASSERT_TRUE(put(0, kFirst));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == kFirst; }, 30s));
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
  EXPECT_EQ(len(), kFirst) << "no trim before the thousandth put";
  ASSERT_TRUE(put(kFirst, kEntries));
  ASSERT_TRUE(Eventually([&] { return Finished().size() == kEntries; }, 30s));
  EXPECT_TRUE(Eventually([&] { return Pending() == 0; }));
  // With m995 the oldest pending entry, the 995 entries before it can go, leaving about 105 of
  // 1100. The limit of 500 leaves ample room.
  EXPECT_LT(len(), 500) << "entries below the oldest pending one are gone";
  EXPECT_GT(len(), 0) << "the entries put since the trim stay";
}

TEST_F(QueueSupervisorTest, HibernatesWhenIdleAndWakesOnANewEntry) {
  // With a time-out of 0 any idle time is enough to hibernate.
  hibernation_->store(0ns);
  // Needs single_node false, because a single node does not start out hibernated.
  auto r = StartSupervisor(1, Recording(nullptr), /*single_node=*/false);
  ASSERT_TRUE(Eventually([&] { return sink_->Count("starting consumers with 0 entries") == 1; }));
  EXPECT_TRUE(r->sup->Hibernated.load()) << "nothing pending: hibernated at once";
  Enqueue("m0");
  // The entry is noticed by a lag poll and not by a waiting read, hence the explicit limit of 5 s.
  ASSERT_TRUE(Eventually([&] { return Finished().size() == 1; }, 5s));
  EXPECT_FALSE(r->sup->Hibernated.load());
  EXPECT_EQ(sink_->Count("Waking up from hibernation"), 1);
}

TEST_F(QueueSupervisorTest, DeletedStreamEndsTheSupervisorAndItsConsumers) {
  auto r = StartSupervisor(2, Recording(nullptr), /*single_node=*/false);
  // The stream is deleted only once the supervisor hibernates, so the deletion is met while it
  // polls the lag.
  ASSERT_TRUE(Eventually([&] { return r->sup->Hibernated.load(); }));
  ASSERT_TRUE(db_->DeleteStream(Background(), stream_).ok());
  // Nothing calls Stop here; the supervisor has to end by itself.
  ASSERT_TRUE(Eventually([&] { return r->returned.load(); }));
  // This text is logged for a stream error on leaving run, which comes from a failed read, so the
  // supervisor must first have left hibernation.
  EXPECT_EQ(sink_->Count("Stream is deleted. Closing supervisor"), 1);
  EXPECT_EQ(r->sup->LiveConsumersCount(), 0);
  EXPECT_EQ(LiveConsumersCount(nullptr), 0);
}

TEST_F(QueueSupervisorTest, UnknownOutcomeOfAReadAsksForARestart) {
  // As a single node the supervisor skips UnknownOutcomePause and asks for the restart at once.
  auto r = StartSupervisor(1, Recording(nullptr));
  ASSERT_TRUE(Eventually([&] { return sink_->Count("starting consumers with 0 entries") == 1; }));
  std::this_thread::sleep_for(200ms);  // the supervisor now waits in its blocking read
  kv_.Stop();
  ASSERT_TRUE(Eventually([&] { return r->returned.load(); }));
  // The supervisor asks once and then returns; it does not read again by itself.
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(sink_->Count(kLogRestartUnknownOutcome), 1);
  EXPECT_EQ(r->sup->LiveConsumersCount(), 0);
  kv_.Start();
}

}  // namespace
}  // namespace zolvex::worker::queuetest
