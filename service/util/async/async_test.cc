/*
 * Tests the panic guard and the bounded channel. The guard tests throw inside a task and look at
 * what the handler receives; the channel tests use short sleeps and real threads to show when a
 * call blocks, what wakes it and what happens to queued items on close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "service/util/async/channel.h"
#include "service/util/async/panic.h"

namespace zolvex::util::async {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(RecoverPanicTest, StopsPanicAndHandsOverValueAndStack) {
  std::string value, stack;
  bool ok = RecoverPanic(
      [&](std::string_view v, std::string_view s) {
        // The views point into the exception object, which is gone once RecoverPanic returns, so
        // the text is copied here.
        value = v;
        stack = s;
      },
      [] { Panic("uninitialized semaphore"); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "uninitialized semaphore");
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), kMaxStackBytes);
}

// Covers the guard's other ways out: a standard exception gives its what(), a thrown int has no
// text and gets a fixed one, and a normal return leaves the handler uncalled.
TEST(RecoverPanicTest, OtherExceptionsAndNormalReturn) {
  std::string value;
  auto handler = [&](std::string_view v, std::string_view) { value = v; };
  EXPECT_FALSE(RecoverPanic(handler, [] { throw std::runtime_error("bad index"); }));
  EXPECT_EQ(value, "bad index");
  EXPECT_FALSE(RecoverPanic(handler, [] { throw 42; }));
  EXPECT_EQ(value, "unknown exception");
  value.clear();
  EXPECT_TRUE(RecoverPanic(handler, [] {}));
  EXPECT_EQ(value, "");
}

// Volatile, so the compiler cannot assume that the recursion always ends in a throw and drop the
// return path.
volatile bool panic_at_bottom = true;

// Each level needs a real stack frame: noinline and the addition after the recursive call keep the
// levels from being merged.
[[gnu::noinline]] int Deep(int n) {
  if (n == 0) {
    if (panic_at_bottom) Panic("deep");
    return 0;
  }
  volatile int keep = Deep(n - 1);  // not a tail call
  return keep + 1;
}

TEST(RecoverPanicTest, LongStackIsCutAtExactly64KiB) {
  size_t size = 0;
  // 3001 frames of Deep fill 65536 bytes once a line averages about 22 bytes, and they fit within
  // the 8192 frames that CaptureStack collects.
  RecoverPanic([&](std::string_view, std::string_view s) { size = s.size(); }, [] { Deep(3000); });
  EXPECT_EQ(size, 65536u);
}

TEST(ChannelTest, TryEnqueueDropsWhenFull) {
  Channel<std::string> q(1);
  EXPECT_TRUE(TryEnqueue(q, std::string("ticker")));
  EXPECT_FALSE(TryEnqueue(q, std::string("ticker")));  // the pending wake-up absorbs it
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryReceive(), "ticker");
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(ChannelTest, ReceiveWaitsAndEndsWithContext) {
  Channel<int> q(2);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30ms);
  auto start = context::Clock::now();
  EXPECT_EQ(q.Receive(ctx), std::nullopt);
  // The bound is a little under the 30ms timeout to leave slack for timing differences.
  EXPECT_GE(context::Clock::now() - start, 25ms);

  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.Send(7);
  });
  EXPECT_EQ(q.Receive(), 7);
  t.join();
}

TEST(ChannelTest, SendWaitsForRoomAndCloseDrains) {
  Channel<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] { sent = q.Send(2); });
  std::this_thread::sleep_for(20ms);
  // The only slot is taken, so the second send must still be waiting; the Receive below frees the
  // slot and lets it finish.
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), 1);
  t.join();
  EXPECT_TRUE(sent);
  q.Close();
  EXPECT_FALSE(q.Send(3));
  EXPECT_FALSE(q.TrySend(3));
  // The 2 was queued before Close, so it is still delivered; the refused 3s left nothing behind,
  // and the next call reports the end.
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  // Far smaller than the 4000 items sent, so producers have to wait for room again and again.
  Channel<int> q(8);
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= 1000; ++i) q.Send(p * 1000 + i);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive()) sum += *v;
    });
  }
  for (auto& t : threads) t.join();
  // Closing must come after the producers are joined, or their remaining sends would fail, and
  // before the consumers are joined, since their loops end only on nullopt. The values are 1 to
  // 4000, each sent once, so the sum is 8002000.
  q.Close();
  for (auto& t : consumers) t.join();
  long want = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 1; i <= 1000; ++i) want += p * 1000 + i;
  EXPECT_EQ(sum, want);
}

}  // namespace
}  // namespace zolvex::util::async
