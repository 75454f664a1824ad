/*
 * Checks the per-thread task record, the spawn helpers and the exception guard. The tests that
 * start threads join them before reading what the task wrote through captured references, so those
 * plain locals need no lock.
 */
#include "kv/shared/async/spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kv::shared::async {
namespace {

TEST(AsyncTest, EnterExitNesting) {
  EXPECT_FALSE(CurrentTask());
  Enter("a");
  Enter("a");
  Exit();
  ASSERT_TRUE(CurrentTask());
  EXPECT_EQ(CurrentTask()->name, "a");
  EXPECT_EQ(CurrentTask()->count, 1);
  Exit();
  EXPECT_FALSE(CurrentTask());
  Exit();  // unregistered: nothing changes
  EXPECT_FALSE(CurrentTask());
  Enter("a");
  Enter("b");
  // The latest name wins while the count covers both calls.
  EXPECT_EQ(CurrentTask()->name, "b");
  EXPECT_EQ(CurrentTask()->count, 2);
  // Two calls balance the two Enters, leaving the test thread unregistered for later tests.
  Exit();
  Exit();
}

TEST(AsyncTest, SpawnRegistersAndExitsOnThrow) {
  std::optional<TaskMeta> seen;
  Spawn("engine-1", [&] { seen = CurrentTask(); }).join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "engine-1");
  EXPECT_EQ(seen->count, 1);

  // A crash inside the task still runs Exit; RecoverPanic turns it into a handler call.
  std::string value, trace;
  std::optional<TaskMeta> after;
  Spawn1(
      "conn",
      [&](int x) {
        RecoverPanic([&](const std::string& v, const std::string& t) { value = v, trace = t; },
                     [&] {
                       if (x == 7) throw std::runtime_error("boom");
                     });
        // Runs after the exception was stopped, so the task goes on and its record is still there.
        after = CurrentTask();
      },
      7)
      .join();
  EXPECT_EQ(value, "boom");
  EXPECT_FALSE(trace.empty());
  EXPECT_LE(trace.size(), kMaxStackTrace);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "conn");

  bool called = false;
  RecoverPanic([&](const std::string&, const std::string&) { called = true; }, [] {});
  EXPECT_FALSE(called);
}

TEST(AsyncTest, SpawnStopToken) {
  std::atomic<bool> stopped{false};
  {
    // The lambda accepts a stop_token, so Spawn passes the jthread's own token to it.
    auto t = Spawn("loop", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }  // the jthread requests stop and joins
  EXPECT_TRUE(stopped);
  EXPECT_LE(CaptureStackTrace(10).size(), 10u);
}

}  // namespace
}  // namespace kv::shared::async
