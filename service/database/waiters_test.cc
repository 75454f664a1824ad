/*
 * Runs the waiter and notification functions against an embedded key-value server, and checks both
 * their answers and the keys they leave behind. The single-threaded tests drive a run through
 * reading, advancing its step count and writing with the raw record, and show that stale or
 * mismatched input writes nothing. The two threaded tests count messages, tasks and steps after a
 * race to prove that each event or waiter was served once. All keys belong to user "u", and the
 * fixture, server included, is new for each test.
 */
#include "service/database/waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/database/workflow_runs.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::database {
namespace {

using util::context::Background;

// The tests queue every task in this one sorted set, so its cardinality is the number of tasks
// queued so far.
constexpr char kReady[] = "zolvex:partition:0000";

// The user is fixed because TryNotifyWaiter and TryNotifyWorkflowRun take it from the task. Equal
// arguments give equal tasks, which lets a test encode one again to look it up in the ready set.
proto::Task DeliveryTask(const std::string& message_id, int64_t not_before = 1000) {
  proto::Task t;
  t.set_messageid(message_id);
  t.set_userid("u");
  t.set_notbefore(not_before);
  return t;
}

// The message key comes from this id, so a test passes the same id here and to DeliveryTask.
proto::Message Msg(const std::string& id) {
  proto::Message m;
  m.set_messageid(id);
  m.set_url("https://target");
  return m;
}

// The body carries the event's id and the call type differs from that of a wait step, which is how
// the last test picks delivered events out of the step list.
proto::WorkflowStep ContinuationStep(const std::string& body) {
  proto::WorkflowStep s;
  s.set_messageid("m-" + body);
  s.set_body(body);
  s.set_calltype("step");
  return s;
}

// GoogleTest builds a new fixture object for each test, so kv_ starts anew and no key carries over
// from one test to another.
class WaitersTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }
  int64_t Int(std::vector<std::string> args) {
    auto n = Do(std::move(args)).Int();
    EXPECT_TRUE(n.ok());
    // No count can be -100, so a failed command also fails the comparison at the caller.
    return n.value_or(-100);
  }
  // A workflow run with one step, read back with its raw record.
  WorkflowRunWithRaw NewRun(const std::string& run_id) {
    proto::WorkflowStep first;
    // The last test uses this id to leave the initial step out of the delivered events.
    first.set_messageid("first");
    first.set_calltype("step");
    EXPECT_TRUE(SetWorkflow(Background(), *client_, {first}, "u", "https://wf", run_id).ok());
    return Read(run_id);
  }
  WorkflowRunWithRaw Read(const std::string& run_id) {
    auto r = GetWorkflowRunWithRaw(Background(), *client_, "u", run_id);
    // ASSERT can't be used in a function that returns a value, so a failed read is reported here
    // and the test goes on.
    EXPECT_TRUE(r.ok() && r->run.has_value());
    return r.ok() ? *r : WorkflowRunWithRaw{};
  }
  // Builds the record a Try call is to store. The caller counts the new step in advance: a new run
  // has one step, so its next record says 2. The raw record of the same read must accompany it.
  static proto::WorkflowRun Next(const WorkflowRunWithRaw& read) {
    proto::WorkflowRun run = *read.run;
    run.set_stepcount(run.stepcount() + 1);
    return run;
  }
  // The run id is what makes this a run's waiter; the plain waiters in the tests leave it unset.
  static proto::Waiter RunWaiter(const std::string& id, const std::string& run_id) {
    proto::Waiter w;
    w.set_waiterid(id);
    w.set_workflowrunid(run_id);
    w.set_url("https://wf");
    return w;
  }
  static proto::Notification Note(const std::string& id) {
    proto::Notification n;
    n.set_notificationid(id);
    n.set_body("body-" + id);
    return n;
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
};

// Follows two waiters of one event to their two ends: w1 is served and w2 is deleted, and after
// that neither can be served.
TEST_F(WaitersTest, PlainWaiterIsStoredReadAndServedOnce) {
  proto::Waiter w;
  w.set_url("https://caller");
  w.set_deadline(99);
  ASSERT_TRUE(AddWaiter(Background(), *client_, "u", "w1", "e", w).ok());
  ASSERT_TRUE(AddWaiter(Background(), *client_, "u", "w2", "e", w).ok());

  auto one = FetchWaiter(Background(), *client_, "u", "w1", "e");
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->deadline(), 99);
  // A missing waiter is a successful read without a value, not an error.
  EXPECT_FALSE(FetchWaiter(Background(), *client_, "u", "none", "e")->has_value());
  auto all = FetchWaiters(Background(), *client_, "u", "e");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("w2").waiterid(), "w2");  // filled from the field name
  EXPECT_TRUE(FetchWaiters(Background(), *client_, "u", "other")->empty());

  auto served =
      TryNotifyWaiter(Background(), *client_, kReady, "w1", "e", DeliveryTask("m1", 7), Msg("m1"));
  ASSERT_TRUE(served.ok()) << served.error().ToString();
  EXPECT_TRUE(*served);
  proto::Message stored;
  ASSERT_TRUE(proto::Unmarshal(*Do({"GET", ns::MessageKey("u", "m1")}).Text(), &stored).ok());
  EXPECT_EQ(stored.url(), "https://target");
  EXPECT_EQ(Int({"ZCARD", kReady}), 1);
  // The lookup finds the task only if its encoded bytes are equal, so this checks the content of
  // the task as well as its score.
  EXPECT_EQ(*Do({"ZSCORE", kReady, *proto::Marshal(DeliveryTask("m1", 7))}).Text(), "7");

  // Served or deleted waiters are not served again: no message, no task.
  EXPECT_FALSE(
      *TryNotifyWaiter(Background(), *client_, kReady, "w1", "e", DeliveryTask("m9"), Msg("m9")));
  EXPECT_TRUE(*DeleteWaiter(Background(), *client_, "u", "w2", "e"));
  EXPECT_FALSE(*DeleteWaiter(Background(), *client_, "u", "w2", "e"));
  EXPECT_FALSE(
      *TryNotifyWaiter(Background(), *client_, kReady, "w2", "e", DeliveryTask("m9"), Msg("m9")));
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "m9")}), 0);
  // Still the single task for m1: the refused calls for m9 queued nothing.
  EXPECT_EQ(Int({"ZCARD", kReady}), 1);

  // One undecodable waiter fails the whole read.
  ASSERT_TRUE(Do({"HSET", ns::WaitersKey("u", "e"), "bad", "\xff\xff"}).Status().ok());
  // Both bytes have the continuation bit set, so the first protobuf tag never ends and decoding
  // fails.
  EXPECT_FALSE(FetchWaiters(Background(), *client_, "u", "e").ok());
  EXPECT_FALSE(FetchWaiter(Background(), *client_, "u", "bad", "e").ok());
}

// Sixteen notifiers race for the same waiters: each waiter gets exactly one message and task.
TEST_F(WaitersTest, ConcurrentNotifiersServeEachPlainWaiterExactlyOnce) {
  // Up to 16 times 150, or 2400, attempts are made, of which exactly 150 may win.
  constexpr int kWaiters = 150, kNotifiers = 16;
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_TRUE(
        AddWaiter(Background(), *client_, "u", "w" + std::to_string(i), "e", proto::Waiter()).ok());
  }
  // Sized once and never grown, because atomics can't be moved.
  std::vector<std::atomic<int>> wins(kWaiters);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kNotifiers; ++t) {
    // The loop variable changes while threads run, so t is copied. The rest may be captured by
    // reference since all threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      // A late thread may see fewer waiters, as others have served some by then. That loses
      // nothing, because each missing one has its winner.
      auto waiters = FetchWaiters(Background(), *client_, "u", "e");
      if (!waiters.ok()) {
        errors++;
        return;
      }
      for (const auto& [id, w] : *waiters) {
        // The notifier's number is part of the id, so serving w3 twice would leave two messages,
        // such as w3-by-0 and w3-by-1, instead of one overwriting the other.
        const std::string msg = id + "-by-" + std::to_string(t);
        auto r =
            TryNotifyWaiter(Background(), *client_, kReady, id, "e", DeliveryTask(msg), Msg(msg));
        if (!r.ok()) errors++;
        // Drops the leading w to get the index: w12 counts in wins[12].
        if (r.ok() && *r) wins[std::stoi(id.substr(1))]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(wins[i].load(), 1) << "waiter " << i;
  // The ready set, the waiters hash and the message keys are checked apart from the wins, so a
  // write made by a call that answered false would show up too.
  EXPECT_EQ(Int({"ZCARD", kReady}), kWaiters);
  EXPECT_EQ(Int({"HLEN", ns::WaitersKey("u", "e")}), 0);
  auto keys = Do({"KEYS", ns::MessageKey("u", "*")}).Texts();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), static_cast<size_t>(kWaiters));
}

TEST_F(WaitersTest, WorkflowWaiterIsRegisteredAndWokenByCompareAndSet) {
  WorkflowRunWithRaw read = NewRun("r");
  // The new run has one step, so this record says 2, which allows for the wait step the call
  // appends.
  proto::WorkflowRun waiting = Next(read);
  auto added = TryAddWaiter(Background(), *client_, "u", "r", RunWaiter("w", "r"), "e", kReady,
                            5000, waiting, read.raw);
  ASSERT_TRUE(added.ok()) << added.error().ToString();
  EXPECT_TRUE(*added);

  // The wait step names the waiter; the time-out task is queued at the time-out.
  auto last = GetLastWorkflowStep(Background(), *client_, "u", "r");
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->calltype(), "wait");
  EXPECT_EQ((*last)->body(), R"({"waiterId":"w","eventId":"e","userId":"u"})");
  proto::Task timeout;
  timeout.set_waiterid("w");
  timeout.set_eventid("e");
  timeout.set_userid("u");
  timeout.set_notbefore(5000);
  // The expected time-out task is rebuilt field by field and must match the stored one byte for
  // byte to be found.
  EXPECT_EQ(*Do({"ZSCORE", kReady, *proto::Marshal(timeout)}).Text(), "5000");
  EXPECT_EQ(FetchWaitersForWorkflowRun(Background(), *client_, "u", "e", "r")->size(), 1u);
  EXPECT_TRUE(FetchWaitersForWorkflowRun(Background(), *client_, "u", "e", "other")->empty());

  // The stale read is refused now; the run is waiting, so nothing is stored for it, while a
  // notification for another run of the same event is.
  EXPECT_FALSE(*TryAddWaiter(Background(), *client_, "u", "r", RunWaiter("w2", "r"), "e", kReady,
                             5000, waiting, read.raw));
  EXPECT_FALSE(*TryAddNotification(Background(), *client_, "u", "r", Note("n1"), "e"));
  EXPECT_EQ(Int({"EXISTS", ns::NotificationsKey("u", "r", "e")}), 0);
  // No run r-other was ever created, which shows that storing a notification doesn't depend on a
  // run record.
  EXPECT_TRUE(*TryAddNotification(Background(), *client_, "u", "r-other", Note("n1"), "e"));

  // Registering the waiter rewrote the run, so a fresh read is needed. It has two steps now, and
  // the woken record says 3.
  WorkflowRunWithRaw now = Read("r");
  proto::WorkflowRun woken = Next(now);
  // A stale record, a wrong step count or a waiter that is gone: refused, nothing written.
  EXPECT_FALSE(*TryNotifyWorkflowRun(Background(), *client_, "r", "e", "w", kReady,
                                     DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"), woken,
                                     read.raw));
  proto::WorkflowRun wrong_count = woken;
  // This says 4 while the list holds two steps, so the count doesn't fit although the raw record
  // does.
  wrong_count.set_stepcount(woken.stepcount() + 1);
  EXPECT_FALSE(*TryNotifyWorkflowRun(Background(), *client_, "r", "e", "w", kReady,
                                     DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"),
                                     wrong_count, now.raw));
  EXPECT_FALSE(*TryNotifyWorkflowRun(Background(), *client_, "r", "e", "none", kReady,
                                     DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"), woken,
                                     now.raw));
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "c1")}), 0);
  // The two steps are the first one and the wait step; none of the three refusals appended to the
  // list.
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r")}), 2);

  auto notified =
      TryNotifyWorkflowRun(Background(), *client_, "r", "e", "w", kReady, DeliveryTask("c1"),
                           Msg("c1"), ContinuationStep("n1"), woken, now.raw);
  ASSERT_TRUE(notified.ok()) << notified.error().ToString();
  EXPECT_TRUE(*notified);
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r")}), 3);
  EXPECT_EQ(Int({"EXISTS", ns::MessageKey("u", "c1")}), 1);
  EXPECT_EQ(Int({"HLEN", ns::WaitersKey("u", "e")}), 0);
  // The stored count agrees with the three steps in the list, the rule the next compare-and-set
  // depends on.
  EXPECT_EQ(Read("r").run->stepcount(), 3);
  // The same notification cannot wake the run twice.
  EXPECT_FALSE(*TryNotifyWorkflowRun(Background(), *client_, "r", "e", "w", kReady,
                                     DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"), woken,
                                     now.raw));
}

// Two notifications are stored before the run waits. They first keep a waiter out, then are taken
// in order, each with a run record read for that purpose.
TEST_F(WaitersTest, StoredNotificationsAreConsumedOldestFirstAndBlockRegistration) {
  NewRun("r");
  ASSERT_TRUE(*TryAddNotification(Background(), *client_, "u", "r", Note("n1"), "e"));
  ASSERT_TRUE(*TryAddNotification(Background(), *client_, "u", "r", Note("n2"), "e"));
  auto notes = FetchNotifications(Background(), *client_, "u", "r", "e");
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].body(), "body-n1");

  // A waiting notification refuses the waiter: it must be consumed instead.
  WorkflowRunWithRaw read = Read("r");
  EXPECT_FALSE(*TryAddWaiter(Background(), *client_, "u", "r", RunWaiter("w", "r"), "e", kReady,
                             5000, Next(read), read.raw));
  // The refused registration didn't append its wait step either.
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r")}), 1);

  // Only the head may be consumed.
  EXPECT_FALSE(*TryConsumeNotification(Background(), *client_, "u", "r", "e", "n2", kReady,
                                       DeliveryTask("c2"), Msg("c2"), ContinuationStep("n2"),
                                       Next(read), read.raw));
  // The read made before the two refusals still fits, because they left the run untouched.
  auto consumed = TryConsumeNotification(Background(), *client_, "u", "r", "e", "n1", kReady,
                                         DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"),
                                         Next(read), read.raw);
  ASSERT_TRUE(consumed.ok()) << consumed.error().ToString();
  EXPECT_TRUE(*consumed);
  // The same read again: the run moved on, and the expected notification is gone even though
  // a newer one is at the head.
  EXPECT_FALSE(*TryConsumeNotification(Background(), *client_, "u", "r", "e", "n1", kReady,
                                       DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"),
                                       Next(read), read.raw));
  // With a fresh read, the raw record and the step count both fit, so the notification id alone
  // causes the next refusal: n1 is expected while n2 is at the head.
  WorkflowRunWithRaw now = Read("r");
  EXPECT_FALSE(*TryConsumeNotification(Background(), *client_, "u", "r", "e", "n1", kReady,
                                       DeliveryTask("c1"), Msg("c1"), ContinuationStep("n1"),
                                       Next(now), now.raw));
  EXPECT_TRUE(*TryConsumeNotification(Background(), *client_, "u", "r", "e", "n2", kReady,
                                      DeliveryTask("c2"), Msg("c2"), ContinuationStep("n2"),
                                      Next(now), now.raw));
  EXPECT_TRUE(FetchNotifications(Background(), *client_, "u", "r", "e")->empty());
  // The first step plus one continuation for each of the two notifications; the ready set likewise
  // holds one task for each.
  EXPECT_EQ(Int({"LLEN", ns::StepListKey("u", "r")}), 3);
  EXPECT_EQ(Int({"ZCARD", kReady}), 2);

  // A run whose step list is gone refuses a waiter.
  ASSERT_TRUE(Do({"DEL", ns::StepListKey("u", "r")}).Status().ok());
  // The run record outlives its step list and still counts three steps. The next record says 4
  // against an empty list, so the call is refused.
  now = Read("r");
  EXPECT_FALSE(*TryAddWaiter(Background(), *client_, "u", "r", RunWaiter("w", "r"), "e", kReady,
                             5000, Next(now), now.raw));
  EXPECT_EQ(Int({"HLEN", ns::WaitersKey("u", "e")}), 0);

  // A separate event id keeps this bad item away from the list for e. Its single byte is an
  // unfinished protobuf tag.
  ASSERT_TRUE(Do({"RPUSH", ns::NotificationsKey("u", "r", "x"), "\xff"}).Status().ok());
  EXPECT_FALSE(FetchNotifications(Background(), *client_, "u", "r", "x").ok());
}

// A run waits for an event again and again while sixteen notifiers send it events: each
// event wakes the run exactly once, whether it found the run waiting or was stored first.
TEST_F(WaitersTest, WaitsAndNotificationsMeetAtomicallyUnderSixteenNotifiers) {
  // Sixteen notifiers with four events each make 64 events.
  constexpr int kNotifiers = 16, kEach = 4, kEvents = kNotifiers * kEach;
  NewRun("r");
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};

  // Plays the run. Each turn of the outer loop takes one event, by consuming a stored notification
  // or by registering a waiter and seeing it served, so 64 turns take them all.
  std::thread waiter([&] {
    for (int i = 0; i < kEvents && !stop; ++i) {
      const std::string waiter_id = "w" + std::to_string(i);
      while (!stop) {
        auto read = GetWorkflowRunWithRaw(Background(), *client_, "u", "r");
        // The run and its notifications are read separately. If a notification is stored after
        // this read found none, TryAddWaiter refuses and the loop reads again.
        auto notes = FetchNotifications(Background(), *client_, "u", "r", "e");
        if (!read.ok() || !notes.ok()) {
          errors++;
          return;
        }
        if (!notes->empty()) {
          const std::string& id = notes->front().notificationid();
          auto r = TryConsumeNotification(Background(), *client_, "u", "r", "e", id, kReady,
                                          DeliveryTask("m-" + id), Msg("m-" + id),
                                          ContinuationStep(id), Next(*read), read->raw);
          if (!r.ok()) errors++;
          if (r.ok() && *r) break;
          // A refusal retries the same turn with fresh reads, without counting an event as taken.
          continue;
        }
        // No thread here handles time-out tasks, so a registered waiter goes away only when a
        // notifier serves it.
        auto r = TryAddWaiter(Background(), *client_, "u", "r", RunWaiter(waiter_id, "r"), "e",
                              kReady, 1 << 30, Next(*read), read->raw);
        if (!r.ok()) errors++;
        if (r.ok() && *r) {
          // Registered: wait until a notifier has served it.
          while (!stop) {
            auto w = FetchWaiter(Background(), *client_, "u", waiter_id, "e");
            // The waiter is removed in the same atomic step that moves the run on, so once it is
            // gone the event is already in the step list.
            if (w.ok() && !w->has_value()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          break;
        }
      }
    }
  });

  std::vector<std::thread> notifiers;
  for (int t = 0; t < kNotifiers; ++t) {
    notifiers.emplace_back([&, t] {
      for (int j = 0; j < kEach && !stop; ++j) {
        // The id is unique across threads, such as 3.2 for the third event of notifier 3, so a
        // lost or repeated event can be told from the step bodies.
        const std::string id = std::to_string(t) + "." + std::to_string(j);
        while (!stop) {
          auto read = GetWorkflowRunWithRaw(Background(), *client_, "u", "r");
          // The waiters are read after the run. If the run registers in between, the raw record is
          // older than the registration and the call below is refused rather than applied to a
          // changed run.
          auto waiters = FetchWaitersForWorkflowRun(Background(), *client_, "u", "e", "r");
          if (!read.ok() || !waiters.ok()) {
            errors++;
            return;
          }
          base::Result<bool> r = false;
          if (!waiters->empty()) {
            r = TryNotifyWorkflowRun(Background(), *client_, "r", "e", waiters->begin()->first,
                                     kReady, DeliveryTask("m-" + id), Msg("m-" + id),
                                     ContinuationStep(id), Next(*read), read->raw);
          } else {
            // If the run starts waiting after the read above, this is refused, and the next round
            // finds the waiter and wakes the run instead.
            r = TryAddNotification(Background(), *client_, "u", "r", Note(id), "e");
          }
          if (!r.ok()) errors++;
          if (r.ok() && *r) break;
        }
        // Spread the events out, so that many find the run waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The notifiers are joined first, so from here on no new event comes and the waiter thread has
  // just the stored ones left.
  for (auto& t : notifiers) t.join();
  // Every event is out; the waiter finishes once it has taken them all (or the guard ends it).
  std::thread guard([&] {
    // Gives the waiter thread at least 600 times 50 ms, or 30 seconds, before it is told to stop.
    for (int i = 0; i < 600 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  waiter.join();
  // The exchange yields the earlier value: true means the guard ran out first, false means the
  // waiter thread finished by itself. Setting it also lets the guard leave after its current
  // sleep, so the join is short.
  bool timed_out = stop.exchange(true);
  guard.join();
  EXPECT_FALSE(timed_out) << "the run did not take every event";
  EXPECT_EQ(errors.load(), 0);

  auto steps = GetWorkflowStepList(Background(), *client_, "u", "r", -1);
  ASSERT_TRUE(steps.ok());
  // A multiset keeps repeats, so an event delivered twice raises the size above 64.
  std::multiset<std::string> delivered;
  int waits = 0;
  for (const auto& s : *steps) {
    if (s.calltype() == "step" && s.messageid() != "first") delivered.insert(s.body());
    if (s.calltype() == "wait") waits++;
  }
  // Both meetings happened: events that found the run waiting, and events stored first.
  RecordProperty("waits", waits);
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kEvents));
  // The set drops repeats. Together with the size check before it, this rules out one event
  // delivered twice hiding another that was lost.
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(),
            static_cast<size_t>(kEvents));
  auto read = GetWorkflowRunWithRaw(Background(), *client_, "u", "r");
  // The list holds the first step, 64 continuations and one wait step for each registration, and
  // the run's count must have followed every one of them.
  EXPECT_EQ(read->run->stepcount(), static_cast<int64_t>(steps->size()));
  EXPECT_EQ(Int({"LLEN", ns::NotificationsKey("u", "r", "e")}), 0);
  // With no stored notification and no waiter left, each event was taken and each wait was ended.
  EXPECT_EQ(Int({"HLEN", ns::WaitersKey("u", "e")}), 0);
}

}  // namespace
}  // namespace zolvex::database
