// Ordered queues end to end inside the process: messages enqueued by the publisher, a supervisor
// with the real task handler, and a real HTTP receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/deliver/test_receiver.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/worker/queue_test_fixture.h"

namespace zolvex::worker::queuetest {
namespace {

using namespace std::chrono_literals;
using deliver::testing::Answer;
using deliver::testing::ReceivedRequest;
using deliver::testing::TestReceiver;
using util::context::Background;

// The reply is held back for `delay`, which keeps the request in flight long enough for a test to
// see overlapping requests or to stop a supervisor in the middle of one. The rest of the answer
// keeps its defaults.
Answer After(std::chrono::milliseconds delay) {
  Answer a;
  a.delay = delay;
  return a;
}

// Publishes through the real publisher and delivers through the real task handler, so a test
// judges the queue by what the receiver got and by what is still stored or pending.
class QueueDeliveryTest : public QueueFixture {
 protected:
  // Enqueues a message for `url` with `body` to the queue "orders" through the publisher.
  std::string Publish(const std::string& url, const std::string& body,
                      publish::HeaderMap headers = {}) {
    auto [r, err] = publish::CreateRequest(std::nullopt, user_, body, headers, "10.0.0.1", "orders",
                                           "orders-1700000000000", "", *validator_);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The text after
    // << is evaluated only when the check fails, so err is not dereferenced when it is empty.
    EXPECT_FALSE(err) << err->Text();
    auto [resp, perr] = publisher_->PublishToUrl(Background(), url, logging::Logger(), r);
    EXPECT_FALSE(perr) << perr->Text();
    return resp.MessageId;
  }

  // NewSupervisor passes no QueueTaskCalls, so the consumers fall back to handleTask and
  // removeMessage.
  std::unique_ptr<Running> Start(int parallelism) {
    return StartRunning([&](util::context::CancelFunc cancel) {
      return NewSupervisor(cancel, stream_, parallelism, hibernation_, host_blocker_, "local",
                           logging::CaptureLogger(sink_), MakeProcessContext());
    });
  }

  // Keeps the order in which the receiver lists its requests; an empty `path` takes every target.
  std::vector<std::string> Bodies(TestReceiver& rx, const std::string& path = "") {
    std::vector<std::string> out;
    for (const auto& req : rx.Requests()) {
      if (path.empty() || req.target == path) out.push_back(req.body);
    }
    return out;
  }

  // A read that fails counts as not stored, the same as an absent message.
  bool MessageStored(const std::string& id) {
    auto m = db_->GetMessage(Background(), "user1", id);
    return m.ok() && m->has_value();
  }
};

TEST_F(QueueDeliveryTest, ParallelismOneDeliversFiveMessagesInOrder) {
  TestReceiver rx([](const ReceivedRequest&) { return After(20ms); });
  std::vector<std::string> ids;
  // All five are queued before the supervisor starts, so the stream order is settled before the
  // first delivery.
  for (int i = 0; i < 5; ++i) ids.push_back(Publish(rx.Url("/q"), "b" + std::to_string(i)));
  auto r = Start(1);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 5; }));
  EXPECT_EQ(Bodies(rx), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(rx.MaxInFlight(), 1);
  // The receiver sees a request before its delivery is settled, so the acknowledgement and the
  // removal are polled for instead of being read once.
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !MessageStored(ids.back()); }))
      << "a delivered message is removed";
  // A single consumer settles entries one after another, so once the last message is gone the
  // earlier ones can be checked without waiting.
  for (const auto& id : ids) EXPECT_FALSE(MessageStored(id)) << id;
  EXPECT_EQ(rx.Requests()[0].Header("Nelvora-Message-Id"), ids[0]);
}

TEST_F(QueueDeliveryTest, ParallelismNHasAtMostNDeliveriesInFlight) {
  TestReceiver rx([](const ReceivedRequest&) { return After(150ms); });
  for (int i = 0; i < 9; ++i) Publish(rx.Url("/q"), "b" + std::to_string(i));
  auto r = Start(3);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 9; }));
  // Nine requests of 150 ms over three consumers make about three rounds. Equality checks both
  // sides: the limit is not exceeded, and the consumers really do work in parallel.
  EXPECT_EQ(rx.MaxInFlight(), 3);
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
}

// The coordinator replaces a supervisor whose queue's parallelism changed: Stop, then a new
// supervisor once the old one's Start returned. A request in flight at the stop is answered and
// settled, not cut off and delivered again by the new supervisor.
TEST_F(QueueDeliveryTest, AStopLetsTheRequestInFlightFinishAndDeliversNothingTwice) {
  // The 300 ms leave time for the poll below to notice the request and for Stop to arrive before
  // the answer does.
  TestReceiver rx([](const ReceivedRequest&) { return After(300ms); });
  const std::string first = Publish(rx.Url("/q"), "b0");
  Publish(rx.Url("/q"), "b1");
  {
    auto r = Start(1);
    ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }));
    r->sup->Stop();
    // Start returns only after its consumers have ended, so after the join nothing of the first
    // supervisor can still send or settle.
    r->thread.join();
  }
  EXPECT_EQ(Bodies(rx), (std::vector<std::string>{"b0"})) << "no new request after the stop";
  EXPECT_FALSE(MessageStored(first)) << "the answered delivery was settled";
  auto r = Start(4);
  // Pending() can be 0 before b1 has been read at all, so the number of requests is part of the
  // condition.
  ASSERT_TRUE(Eventually([&] { return Pending() == 0 && rx.Requests().size() >= 2; }));
  // The receiver has counted since the first supervisor, so a second delivery of b0 would show up
  // as a third request.
  EXPECT_TRUE(Eventually([&] { return rx.MaxInFlight() == 1 && rx.Requests().size() == 2; }));
  EXPECT_EQ(Bodies(rx), (std::vector<std::string>{"b0", "b1"}));
  // b1 counts as a first attempt, even if the stopped supervisor had already taken it from the
  // stream.
  EXPECT_EQ(rx.Requests()[1].Header("Nelvora-Retried"), "0");
}

// A request that outlasts the grace is cut off; its entry stays pending for the next start.
TEST_F(QueueDeliveryTest, ARequestOutlastingTheGraceIsCutOffAndKeptPending) {
  TestReceiver rx([](const ReceivedRequest&) { return After(5s); });
  const std::string first = Publish(rx.Url("/q"), "b0");
  // Has to be set before Start, since a supervisor's timings may not change once it runs.
  request_grace_ = 200ms;
  auto r = Start(1);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  r->sup->Stop();
  r->thread.join();
  // The bound lies between the 200 ms grace and the 5 s answer, so meeting it means that the
  // request was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_TRUE(MessageStored(first));
  EXPECT_EQ(Pending(), 1);
}

TEST_F(QueueDeliveryTest, AFailingMessageHoldsTheQueueWhileItIsRetried) {
  std::atomic<int> calls{0};
  TestReceiver rx([&](const ReceivedRequest& req) {
    // The counter moves only for b0, because && skips it for other bodies. The first b0 sees 0 and
    // gets the 500; the retry sees 1 and gets the default answer.
    if (req.body == "b0" && calls++ == 0) {
      Answer a;
      a.status = 500;
      a.headers = {{"Retry-After", "1"}};
      a.body = "no";
      return a;
    }
    return Answer{};
  });
  publish::HeaderMap retries{{"Nelvora-Retries", {"2"}}};
  std::string first = Publish(rx.Url("/q"), "b0", retries);
  Publish(rx.Url("/q"), "b1");
  auto started = std::chrono::steady_clock::now();
  auto r = Start(1);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 3; }));
  EXPECT_EQ(Bodies(rx), (std::vector<std::string>{"b0", "b0", "b1"}));
  // The clock starts before the supervisor does, so the elapsed time includes the one second of
  // Retry-After; 900 ms leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "the retry waited in place";
  EXPECT_EQ(rx.Requests()[1].Header("Nelvora-Retried"), "1");
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
}

TEST_F(QueueDeliveryTest, CallbackOfAQueuedMessageIsDeliveredBeforeTheNextEntry) {
  TestReceiver rx([](const ReceivedRequest&) {
    Answer a;
    a.body = "pong";
    return a;
  });
  publish::HeaderMap with_callback{{"Nelvora-Callback", {rx.Url("/cb")}}};
  std::string first = Publish(rx.Url("/q"), "b0", with_callback);
  // b1 is already waiting when b0 is delivered; otherwise the order checked below would prove
  // nothing.
  Publish(rx.Url("/q"), "b1");
  auto r = Start(1);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 3; }));
  auto reqs = rx.Requests();
  EXPECT_EQ(reqs[0].target, "/q");
  EXPECT_EQ(reqs[1].target, "/cb");
  EXPECT_EQ(reqs[2].target, "/q");
  EXPECT_EQ(reqs[2].body, "b1");
  // The callback names the queued message as its source, which ties it to b0 and not to some other
  // delivery.
  EXPECT_NE(reqs[1].body.find("\"sourceMessageId\":\"" + first + "\""), std::string::npos)
      << reqs[1].body;
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
}

TEST_F(QueueDeliveryTest, FailureCallbackOfAQueuedMessageComesBeforeTheNextEntry) {
  TestReceiver rx([](const ReceivedRequest& req) {
    Answer a;
    // Only b0 on /q fails. The failure callback gets the default answer, so it causes no further
    // failure of its own.
    if (req.target == "/q" && req.body == "b0") a.status = 500;
    return a;
  });
  // With no retries allowed, the first 500 is final and the failure callback follows at once.
  publish::HeaderMap no_retry{{"Nelvora-Retries", {"0"}},
                              {"Nelvora-Failure-Callback", {rx.Url("/fcb")}}};
  std::string first = Publish(rx.Url("/q"), "b0", no_retry);
  Publish(rx.Url("/q"), "b1");
  auto r = Start(1);
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 3; }));
  auto reqs = rx.Requests();
  EXPECT_EQ(reqs[0].body, "b0");
  EXPECT_EQ(reqs[1].target, "/fcb");
  EXPECT_NE(reqs[1].body.find("\"sourceMessageId\":\"" + first + "\""), std::string::npos);
  EXPECT_EQ(reqs[2].body, "b1");
  ASSERT_TRUE(Eventually([&] { return Pending() == 0; }));
  auto size = dlq_->Size(Background(), *user_);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 1) << "the failed message is in the DLQ";
}

}  // namespace
}  // namespace zolvex::worker::queuetest
