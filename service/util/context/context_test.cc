/*
 * Checks how contexts end, pass their end down and carry values. The tests build small chains with
 * WithCancel, WithTimeout and WithValue, end one link by a cancel or a passed deadline, and look
 * at the links above and below it. Elapsed-time checks leave seconds of slack, so a slow machine
 * does not fail them, while a wait that missed its wake-up would run far past the bound.
 */
#include "service/util/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zolvex::util::context {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.SleepFor(1ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour-long deadline cannot pass during the test, so the grandchild can end only through the
  // cancel of its parent, and its reason must be Canceled().
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  EXPECT_EQ(grandchild.Err()->ToString(), "context canceled");
  cancel_child();  // idempotent
  EXPECT_TRUE(child.Err()->Is(Canceled()));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtBirth) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(child.SleepFor(1h));
}

TEST(ContextTest, DeadlinePassesWithoutTimerThread) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto child = WithValue(ctx, Key<int>{"k"}, 1);
  EXPECT_FALSE(ctx.Done());
  auto start = Clock::now();
  // The sleep asks for 10s but is bounded by the 30ms deadline; returning false well under 5s
  // shows that the deadline, not the requested time, ended it.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->ToString(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel();  // a later cancel does not change the reason
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  // The nearer deadline wins: 1s from the parent against 1h asked for the child leaves the child
  // at the parent's exact time point.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(ContextTest, CancelWakesSleeperInAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  // The context has ended by now, so this must return at once; a hang here would mean that Wait()
  // missed an end that had already happened.
  ctx.Wait();
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
}

TEST(ContextTest, ValuesAreFoundAlongTheChain) {
  static const Key<std::string> kName{"name"};
  static const Key<int> kOther{"other"};
  Context ctx = WithValue(Background(), kName, std::string("a"));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "a");
  EXPECT_EQ(child.Value(kOther), nullptr);
  // The nearest value under a key hides those above it, and only for contexts derived from this
  // one, so ctx still gives "a".
  Context shadow = WithValue(child, kName, std::string("b"));
  EXPECT_EQ(*shadow.Value(kName), "b");
  EXPECT_EQ(*ctx.Value(kName), "a");
}

TEST(ContextTest, ValueContextEndsWithItsParent) {
  static const Key<int> kA{"a"};
  static const Key<int> kB{"b"};
  // Under Background a value context never ends and has no stop to wait for.
  Context plain = WithValue(Background(), kA, 1);
  EXPECT_FALSE(plain.Done());
  EXPECT_FALSE(plain.StopToken().stop_possible());
  EXPECT_TRUE(plain.SleepFor(1ms));

  auto [parent, cancel] = WithTimeout(Background(), 1h);
  Context v = WithValue(WithValue(parent, kA, 1), kB, 2);
  auto [below, cancel_below] = WithCancel(v);
  EXPECT_EQ(v.Deadline(), parent.Deadline());
  EXPECT_EQ(below.Deadline(), parent.Deadline());
  // The token is taken before the cancel so that the check after the join proves that a token
  // already handed out sees the parent's stop.
  std::stop_token tok = v.StopToken();
  ASSERT_TRUE(tok.stop_possible());
  EXPECT_FALSE(tok.stop_requested());
  EXPECT_FALSE(v.Done());

  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(v.SleepFor(1h));  // woken by the parent's cancel
  v.Wait();
  EXPECT_LT(Clock::now() - start, 10s);
  // Join first: the sleeper may wake while the cancel call is still running in the thread.
  t.join();
  EXPECT_TRUE(tok.stop_requested());
  ASSERT_TRUE(v.Err().has_value());
  EXPECT_TRUE(v.Err()->Is(Canceled()));
  EXPECT_TRUE(below.Err()->Is(Canceled()));
  EXPECT_EQ(*below.Value(kA), 1);
  EXPECT_EQ(*below.Value(kB), 2);

  // A value context of a context whose deadline passed reports the deadline.
  auto [short_ctx, c2] = WithTimeout(Background(), 1ms);
  Context sv = WithValue(short_ctx, kA, 3);
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sv.Done());
  EXPECT_TRUE(sv.Err()->Is(DeadlineExceeded()));
  EXPECT_TRUE(short_ctx.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, ManyThreadsDeriveAndEndWhileTheParentIsCancelled) {
  static const Key<int> kA{"a"};
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<std::thread> ts;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, r = root] {
        for (int j = 0; j < 200; ++j) {
          Context v = WithValue(r, kA, j);
          auto [c, cf] = WithCancel(v);
          if (c.Done()) ended.fetch_add(1);
          if (j % 50 == 0) cf();
        }
      });
    }
    // The pause grows from 0 to 1900 microseconds over the 20 rounds, so the cancel falls at
    // different points of the threads' deriving and ending.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(root.Done());
    Context late = WithValue(root, kA, 0);
    EXPECT_TRUE(late.Done());
    auto [c, cf] = WithCancel(late);
    EXPECT_TRUE(c.Done());
  }
}

}  // namespace
}  // namespace zolvex::util::context
