/*
 * Exercises subscriptions from the registry down to the bytes a connection receives. Most tests
 * publish to a Subscription directly, then count the queued functions or run them on a
 * ByteBufferClient to compare the RESP output. Others cover listener events, full queues,
 * publishing from several threads, and the queue that pub/sub and monitoring share in a
 * connection's Context. Queues here have no reader of their own, so each test must drain them, or
 * leave room, before a publish can succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/context.h"
#include "kv/clients/subscription.h"

namespace kv::clients {
namespace {

using namespace std::chrono_literals;

// Runs every queued push with a client of the given protocol and returns the bytes.
std::string Drain(PushQueue& q, unsigned proto) {
  // The queued functions write through the client's typed methods, so the version set here decides
  // the form of the output, not the one in force at publish time.
  ByteBufferClient c;
  c.SetProtoVersion(proto);
  while (auto fn = q.TryReceive()) (*fn)(c);
  return c.Response();
}

// Turns each listener call into one string such as "+c:news#1": a plus for the first subscriber or
// a minus for the last one leaving, c or p for channel or pattern, the name, and the sequence
// number. The list has no lock, so it suits tests that change subscriptions on one thread.
class RecordingListener : public SubscriptionsListener {
 public:
  void OnFirstPSubscribe(std::string_view p, uint64_t seq) override { Add("+p:", p, seq); }
  void OnFirstSubscribe(std::string_view c, uint64_t seq) override { Add("+c:", c, seq); }
  void OnLastPUnsubscribe(std::string_view p, uint64_t seq) override { Add("-p:", p, seq); }
  void OnLastUnsubscribe(std::string_view c, uint64_t seq) override { Add("-c:", c, seq); }
  std::vector<std::string> events;

 private:
  void Add(const char* kind, std::string_view name, uint64_t seq) {
    events.push_back(kind + std::string(name) + "#" + std::to_string(seq));
  }
};

TEST(SubscriptionTest, ChannelMessageComesBeforePatternMessage) {
  Subscriptions registry;
  auto q = NewPushQueue();
  auto sub = Subscription::NewSubscription(&registry, "default", q);
  EXPECT_EQ(sub->Subscribe("ch").first, 1u);
  // The returned count covers channels and patterns together, so one channel and one pattern make
  // 2.
  EXPECT_EQ(sub->PSubscribe("c*").first, 2u);
  auto [n, took] = sub->Publish("ch", "hi");
  // One subscriber gets two deliveries, since both the channel and the pattern match, and both are
  // counted.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(q->Len(), 2u);
  // Pushes are arrays under RESP2 ...
  sub->Publish("ch", "hi");
  EXPECT_EQ(Drain(*q, 2),
            "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n"
            "*4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$2\r\nhi\r\n"
            "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n"
            "*4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$2\r\nhi\r\n");
  // ... and pushes under RESP3.
  sub->Publish("cx", "m");
  EXPECT_EQ(Drain(*q, 3), ">4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\ncx\r\n$1\r\nm\r\n");
  EXPECT_EQ(sub->Publish("other", "m").first, 0);
}

TEST(SubscriptionTest, CountsAndListeners) {
  Subscriptions registry;
  RecordingListener listener;
  registry.AddListener(&listener);
  auto a = Subscription::NewSubscription(&registry, "u", NewPushQueue());
  auto b = Subscription::NewSubscription(&registry, "u", NewPushQueue());
  EXPECT_TRUE(registry.Add(a));
  // Adding the same subscription again is refused, which keeps it from being visited twice.
  EXPECT_FALSE(registry.Add(a));
  registry.Add(b);
  EXPECT_EQ(a->Subscribe("news").first, 1u);
  auto again = a->Subscribe("news");
  EXPECT_EQ(again.first, 1u);
  // A repeated subscribe changes nothing: the count stays 1 and the reported time is zero.
  EXPECT_EQ(again.second.count(), 0);
  b->Subscribe("news");
  EXPECT_EQ(registry.SubscriberCount("news"), 2);
  // Only the first subscriber of a channel raises an event, so b joining leaves the list at one
  // entry.
  EXPECT_EQ(listener.events, std::vector<std::string>{"+c:news#1"});
  a->Unsubscribe("news");
  EXPECT_EQ(listener.events.size(), 1u);
  b->Unsubscribe("news");
  // The event comes when b, the last holder, leaves. The sequence number moves only with such
  // first and last changes, hence 2 after four successful calls.
  EXPECT_EQ(listener.events, (std::vector<std::string>{"+c:news#1", "-c:news#2"}));
  EXPECT_EQ(registry.GetSubscriptions().Seq, 2u);
  EXPECT_EQ(a->Unsubscribe("never").first, 0u);
}

TEST(SubscriptionTest, Patterns) {
  Subscriptions registry;
  auto q = NewPushQueue();
  auto sub = Subscription::NewSubscription(&registry, "u", q);
  registry.Add(sub);
  EXPECT_EQ(sub->PSubscribe("h[z-a]llo").first, 0u);  // does not compile: ignored
  EXPECT_EQ(sub->PSubscribe("abc[").first, 1u);       // untranslatable: held, never matches
  EXPECT_EQ(sub->Publish("abc[", "m").first, 0);
  EXPECT_EQ(sub->PSubscribe("news.*").first, 2u);
  EXPECT_EQ(sub->Patterns(), (std::vector<std::string>{"abc[", "news.*"}));
  // The pattern that can never match is still held, so it counts here together with news.*.
  EXPECT_EQ(registry.TotalPSubscriberCount(), 2);
  EXPECT_EQ(sub->Publish("news.1", "m").first, 1);
  EXPECT_EQ(sub->PUnsubscribe("news.*").first, 1u);
  EXPECT_EQ(sub->Publish("news.1", "m").first, 0);
  EXPECT_EQ(registry.GetSubscriptions().Patterns, std::vector<std::string>{"abc["});
}

TEST(SubscriptionsTest, ActiveChannels) {
  Subscriptions registry;
  auto a = Subscription::NewSubscription(&registry, "u", NewPushQueue());
  auto b = Subscription::NewSubscription(&registry, "u", NewPushQueue());
  registry.Add(a);
  registry.Add(b);
  a->Subscribe("b");
  a->Subscribe("a");
  b->Subscribe("a");
  b->Subscribe("c");
  // An empty pattern lists all channels. The result is sorted and names "a" once, though both
  // subscriptions hold it.
  EXPECT_EQ(registry.ActiveChannels(""), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(registry.ActiveChannels("[ab]"), (std::vector<std::string>{"a", "b"}));
  // A pattern that does not compile gives an empty list, not an error.
  EXPECT_TRUE(registry.ActiveChannels("[z-a]").empty());
  int visited = 0;
  // Returning false ends the walk: the first call raises visited to 1, 1 < 1 is false, and the
  // second subscription is not reached.
  registry.ForEach([&](const std::shared_ptr<Subscription>&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
}

TEST(SubscriptionTest, CloseDiscardsQueuedPushes) {
  Subscriptions registry;
  RecordingListener listener;
  registry.AddListener(&listener);
  auto q = NewPushQueue();
  auto sub = Subscription::NewSubscription(&registry, "u", q);
  sub->Subscribe("ch");
  sub->PSubscribe("p*");
  // These functions do nothing when run; they only give Close five entries to count and discard.
  for (int i = 0; i < 5; ++i) q->TrySend([](Client&) {});
  EXPECT_EQ(sub->Close().first, 5);
  EXPECT_EQ(q->Len(), 0u);
  EXPECT_EQ(sub->Count(), 0u);
  // Two events come from subscribing to ch and p*, and two more from Close, which gives up both.
  EXPECT_EQ(listener.events.size(), 4u);
  EXPECT_TRUE(registry.GetSubscriptions().Channels.empty());
}

TEST(SubscriptionTest, FullQueueGivesUpAtTheDeadline) {
  Subscriptions registry;
  auto q = NewPushQueue();
  auto sub = Subscription::NewSubscription(&registry, "u", q);
  sub->Subscribe("ch");
  // Filling the queue to capacity makes the next publish wait for room.
  for (size_t i = 0; i < kPushQueueCapacity; ++i) ASSERT_TRUE(q->TrySend([](Client&) {}));
  // Taken before the deadline is computed, so the elapsed time covers the full 20 ms of waiting.
  const auto start = Clock::now();
  auto [n, took] = sub->PublishWithCtx(Clock::now() + 20ms, {}, "ch", "m");
  EXPECT_EQ(n, 0);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_GE(took, 20ms);
  // A reader that drains the queue lets a waiting publisher through.
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);
    q->TryReceive();
  });
  // The queue is still full from the loop above. The publish gets its place once the reader has
  // taken one function out, and then counts one delivery.
  EXPECT_EQ(sub->Publish("ch", "m").first, 1);
  reader.join();
}

// Publishers on several threads while the owner keeps changing its subscriptions and its
// serving thread drains the queue: every publication to the held channel arrives exactly once.
TEST(SubscriptionTest, ConcurrentPublishersAndSubscriptionChanges) {
  Subscriptions registry;
  auto q = NewPushQueue();
  auto sub = Subscription::NewSubscription(&registry, "u", q);
  registry.Add(sub);
  sub->Subscribe("ch");
  // Four threads with 500 messages each make 2000 deliveries, the number both counters must reach.
  constexpr int kPublishers = 4, kEach = 500;
  std::atomic<int> published{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        registry.ForEach([&](const std::shared_ptr<Subscription>& s) {
          // Atomic because the four publisher threads add to it at the same time.
          published += static_cast<int>(s->Publish("ch", "m").first);
          return true;
        });
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; !done; ++i) {
      // Seven names are reused in turn, so channels keep appearing and disappearing. Neither these
      // names nor the pattern x* matches ch, so they add no deliveries to the total.
      const std::string other = "other" + std::to_string(i % 7);
      sub->Subscribe(other);
      sub->PSubscribe("x*");
      sub->Unsubscribe(other);
      sub->PUnsubscribe("x*");
    }
  });
  ByteBufferClient c;
  int received = 0;
  while (received < kPublishers * kEach) {
    PushFunc fn;
    // The limit of five seconds turns a lost message into a failed count below instead of a test
    // that hangs.
    if (q->ReceiveUntil(&fn, Clock::now() + 5s) != shared::chans::RecvStatus::kOk) break;
    fn(c);
    c.Consume();
    ++received;
  }
  // Draining comes before this join, because a publisher waits while the queue is full. Setting
  // done after it keeps the owner changing subscriptions for as long as anyone publishes.
  for (auto& t : threads) t.join();
  done = true;
  owner.join();
  EXPECT_EQ(received, kPublishers * kEach);
  EXPECT_EQ(published.load(), kPublishers * kEach);
  // Each round of the owner undoes its own subscriptions, so once it is joined only the channel
  // held from the start is left.
  EXPECT_EQ(sub->Channels(), std::vector<std::string>{"ch"});
}

// A RESP3 connection that is subscribed and monitoring drains one queue for both, so neither
// deliveries nor publishers are ever stranded on a queue nobody reads.
TEST(ContextAsyncTest, SubscribedAndMonitoringShareOneQueue) {
  Subscriptions registry;
  Context ctx;
  auto sub = ctx.Async.StartPubSub(&registry, "u");
  auto mon = ctx.Async.StartMonitor();
  EXPECT_EQ(sub->Queue(), ctx.Async.RespCh);
  EXPECT_EQ(mon->Queue(), ctx.Async.RespCh);
  sub->Subscribe("ch");
  // Twice the capacity is enough to fill a queue that nobody drains. If the subscription wrote to
  // a queue other than RespCh, a publish would run into its one-second deadline and return 0.
  for (size_t i = 0; i < 2 * kPushQueueCapacity; ++i) {
    ASSERT_EQ(sub->PublishWithCtx(Clock::now() + 1s, {}, "ch", "m").first, 1);
    // The network server's drain of RespCh.
    ASSERT_TRUE(ctx.Async.RespCh->TryReceive().has_value());
  }
  // Leaving pub/sub keeps the queue the monitor writes to; the reverse order as well.
  ctx.Async.EndPubSub();
  EXPECT_EQ(ctx.Async.RespCh, mon->Queue());
  ctx.Async.EndMonitor();
  // The queue is dropped only when the last of the two modes ends.
  EXPECT_EQ(ctx.Async.RespCh, nullptr);
  ctx.Async.StartMonitor();
  // The monitor came first this time, so the subscription has to join the queue already in place.
  auto sub2 = ctx.Async.StartPubSub(&registry, "u");
  EXPECT_EQ(sub2->Queue(), ctx.Async.RespCh);
  ctx.Async.EndMonitor();
  EXPECT_EQ(ctx.Async.RespCh, sub2->Queue());
}

TEST(ContextAsyncTest, StartPubSubTwiceKeepsTheFirstQueue) {
  Subscriptions registry;
  Context ctx;
  auto s1 = ctx.Async.StartPubSub(&registry, "u");
  // Holding the first queue keeps its address from being reused, so the inequality at the end
  // really shows a new queue. s1 does the same for the subscription.
  auto q1 = ctx.Async.RespCh;
  // A second start while pub/sub is active returns the existing subscription and leaves the queue
  // alone, so pushes already queued are not lost.
  EXPECT_EQ(ctx.Async.StartPubSub(&registry, "u"), s1);
  EXPECT_EQ(ctx.Async.RespCh, q1);
  EXPECT_TRUE(ctx.Async.InAsyncMode());
  ctx.Async.EndPubSub();
  EXPECT_FALSE(ctx.Async.InAsyncMode());
  auto s2 = ctx.Async.StartPubSub(&registry, "u");
  // After EndPubSub nothing is carried over: the next start makes a new subscription and a new
  // queue.
  EXPECT_NE(s2, s1);
  EXPECT_NE(ctx.Async.RespCh, q1);
}

}  // namespace
}  // namespace kv::clients
