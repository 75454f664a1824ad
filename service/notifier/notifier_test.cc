/*
 * Runs the notifier against an embedded key-value server with a real client, and watches it from
 * outside: wake-ups through the channel, messages through a capturing log sink, and the stream
 * through direct commands. Most tests let the reader thread work and wait for its effect with a
 * time limit; the batch test stops the reader first and calls PullSync itself. A wake-up has to be
 * received before the next one can be seen, since the channel holds just one.
 */
#include "service/notifier/notifier.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/cluster.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::notifier {
namespace {

using util::context::Background;
const std::string kStream(ns::kClusterEventsKey);

// Members are destroyed in reverse order, so the client goes before the server it talks to. A
// notifier made in a test body is a local and ends before both.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_);
  }
  // The default tick of one hour keeps "ticker" out of the tests that are not about ticks.
  std::unique_ptr<ClusterNotifier> Make(std::chrono::milliseconds tick = std::chrono::hours(1),
                                        std::chrono::milliseconds block = kReadBlock) {
    auto n = ClusterNotifier::New(client_, tick, log_, block);
    EXPECT_TRUE(n.ok()) << n.error().ToString();
    return std::move(*n);
  }
  // The next wake-up within `wait`, or empty text.
  static std::string Next(ClusterNotifier& n, std::chrono::milliseconds wait) {
    // Receiving also takes the value off the channel and so makes room for the next. Expecting ""
    // costs the full wait, which is why those calls use short ones.
    auto [ctx, cancel] = util::context::WithTimeout(Background(), wait);
    return n.QueueEventsCh().Receive(ctx).value_or("");
  }
  // Returns the id of the new entry. An id given by hand must be greater than the last one in the
  // stream, or the server refuses it.
  std::string Add(const std::string& value, const std::string& id = "*") {
    return *client_->Do(Background(), {"XADD", kStream, id, kEventField, value}).Text();
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
};

TEST_F(NotifierTest, DeliversOnlyEventsAppendedAfterStart) {
  auto empty = Make();
  EXPECT_EQ(empty->Start(), "0-0");
  EXPECT_EQ(Next(*empty, std::chrono::seconds(1)), kReasonStart);
  empty->Notify(Background(), proto::RESYNC_QUEUES);
  EXPECT_EQ(Next(*empty, std::chrono::seconds(5)), kReasonNotify);
  // RESYNC_QUEUES is the zero value: the stored event is empty.
  auto stored = client_->Do(Background(), {"XRANGE", kStream, "-", "+"});
  ASSERT_EQ(stored.Value().elements.size(), 1u);
  EXPECT_EQ(stored.Value().elements[0].elements[1].elements[1].str, "");
  // Ends the first reader, so that what follows concerns the second notifier alone.
  ASSERT_TRUE(empty->Shutdown().ok());

  std::string last = Add("");
  auto later = Make();
  EXPECT_EQ(later->Start(), last);
  EXPECT_EQ(Next(*later, std::chrono::seconds(1)), kReasonStart);
  EXPECT_EQ(Next(*later, std::chrono::milliseconds(300)), "");  // old entries are not news
  ASSERT_TRUE(later->Notify(Background(), "RESYNC_QUEUES").ok());
  EXPECT_EQ(Next(*later, std::chrono::seconds(5)), kReasonNotify);
  EXPECT_FALSE(later->Notify(Background(), "NO_SUCH_EVENT").ok());
  // The sink is shared by both notifiers; the id in the text picks out the second one's message.
  EXPECT_EQ(sink_->Count("Notifier starting reading from (" + last + ")"), 1);
}

TEST_F(NotifierTest, UndecodableEventIsSkippedOnceAndTheReaderGoesOn) {
  auto n = Make();
  ASSERT_EQ(Next(*n, std::chrono::seconds(1)), kReasonStart);
  Add("\xff\xff\xff");  // not a record
  EXPECT_EQ(Next(*n, std::chrono::milliseconds(500)), "");
  Add("");
  EXPECT_EQ(Next(*n, std::chrono::seconds(5)), kReasonNotify);
  // Gives a reader that was stuck on the bad entry time to log it again, so that the counts below
  // would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Logged once: the reader moved past it instead of reading it again and again.
  EXPECT_EQ(sink_->Count("skipping cluster event that does not decode"), 1);
  EXPECT_EQ(sink_->Count("failed to unmarshal event"), 1);
  EXPECT_EQ(sink_->Count("Failed to get cluster events"), 0);
}

TEST_F(NotifierTest, OneReadWalksABatchAndMovesPastIt) {
  auto n = Make();
  ASSERT_TRUE(n->Shutdown().ok());  // drive the reads by hand
  // "start" still fills the channel after Shutdown. Left there, it would make the first batch's
  // "notify" be dropped.
  ASSERT_EQ(Next(*n, std::chrono::seconds(1)), kReasonStart);
  std::string bad = Add("\x08", "5-1");  // a truncated varint
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(Add("", "6-" + std::to_string(i)));

  auto first = n->PullSync(Background(), "0-0");
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  // The bad entry 5-1 takes one of the 100 places, so the batch ends at the 99th good one, which
  // has index 98.
  EXPECT_EQ(*first, ids[98]);  // 100 entries: the bad one and 99 good ones
  EXPECT_EQ(Next(*n, std::chrono::milliseconds(100)), kReasonNotify);
  // The channel holds one wake-up: a second batch while it is pending adds nothing.
  util::async::TryEnqueue(n->QueueEventsCh(), std::string("pool changed"));
  auto second = n->PullSync(Background(), *first);
  ASSERT_TRUE(second.ok());
  // The remaining 51 entries, 6-99 to 6-149, fit into one batch; the position reaches the end
  // although the wake-up was dropped.
  EXPECT_EQ(*second, ids.back());
  EXPECT_EQ(Next(*n, std::chrono::milliseconds(100)), "pool changed");
  EXPECT_EQ(Next(*n, std::chrono::milliseconds(100)), "");

  // A wrong key type is a failure of the read, and the position is the caller's to keep.
  client_->Do(Background(), {"DEL", kStream});
  // XREAD on a string key is answered with a type error, not with nil, so PullSync returns it.
  client_->Do(Background(), {"SET", kStream, "x"});
  EXPECT_FALSE(n->PullSync(Background(), *second).ok());
}

TEST_F(NotifierTest, TicksBetweenReads) {
  // Ticks every 20 ms, reads of 300 ms: the ticks that fall during a read come as one.
  auto n = Make(std::chrono::milliseconds(20), std::chrono::milliseconds(300));
  ASSERT_EQ(Next(*n, std::chrono::seconds(1)), kReasonStart);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Next(*n, std::chrono::seconds(2)), kReasonTicker);
  EXPECT_EQ(Next(*n, std::chrono::seconds(2)), kReasonTicker);
  // Each "ticker" comes after a read of 300 ms, so two take about 600 ms; ticks sent on time would
  // need only 40. The limit of 500 leaves room for the time between the reader's start and t0.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(sink_->Count("Failed to get cluster events"), 0);
}

TEST_F(NotifierTest, CleanupTrimsEventsOlderThanADay) {
  auto n = Make();
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  int64_t day_ms = 24 * 3600 * 1000;
  // Ids written by hand stand in for age: these entries are 60 seconds and 1 second past the
  // limit. They go in oldest first because ids must grow.
  Add("", std::to_string(now_ms - day_ms - 60000) + "-0");
  Add("", std::to_string(now_ms - day_ms - 1000) + "-0");
  std::string young = Add("");
  n->Cleanup(Background(), log_);
  auto left = client_->Do(Background(), {"XRANGE", kStream, "-", "+"});
  ASSERT_EQ(left.Value().elements.size(), 1u);
  EXPECT_EQ(left.Value().elements[0].elements[0].str, young);
  // The expected text stops before the min id, which depends on the moment of the call.
  EXPECT_EQ(sink_->Count("janitor trimmed 2 items from ClusterEvents with min id "), 1);
  // A second run finds nothing left to trim, and that is logged as a count of 0 and not as a
  // failure.
  n->Cleanup(Background(), log_);
  EXPECT_EQ(sink_->Count("janitor trimmed 0 items from ClusterEvents with min id "), 1);
}

TEST_F(NotifierTest, ShutdownEndsABlockedRead) {
  auto n = Make();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is in its read
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(n->Shutdown().ok());
  // The default read blocks for 10 seconds, so ending within 2 shows that the read was cut off and
  // did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(sink_->Count("Failed to get cluster events"), 0);
  n->Notify(Background(), proto::RESYNC_QUEUES);  // still works after shutdown
  // Counts in the stream itself, because no reader is left to send a wake-up.
  EXPECT_EQ(client_->Do(Background(), {"XLEN", kStream}).Int().value_or(0), 1);
}

}  // namespace
}  // namespace zolvex::notifier
