#include "service/util/context/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  Context shadow = WithValue(child, kName, std::string("b"));
  EXPECT_EQ(*shadow.Value(kName), "b");
  EXPECT_EQ(*ctx.Value(kName), "a");
}

}  // namespace
}  // namespace zolvex::util::context
