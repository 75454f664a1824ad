// Stress of the blocked-command registry through the real list commands: many clients block
// with short time-outs while others push and some clients die, so dead-client scans run
// concurrently with waiters coming and going. Meant for the ASan and TSan builds, where a
// waiter read after its owner's frame ended, or an unsynchronised read of it, is reported.
#include "kv/engine/blocked_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kv/engine/command_test_fixture.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using testing::CommandTest;

class MortalClient : public clients::ByteBufferClient {
 public:
  bool CheckAlive() override { return alive.load(); }
  std::atomic<bool> alive{true};
};

class BlockedStressTest : public CommandTest {
 protected:
  BlockedStressTest() : CommandTest("blocked-stress") {}
};

TEST_F(BlockedStressTest, ShortTimeoutsPushesAndDeadClients) {
  constexpr int kWaiters = 24;
  constexpr int kPushers = 4;
  const auto run_for = 1500ms;
  const std::vector<std::string> keys = {"{q}a", "{q}b", "{r}c", "{r}d"};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pushed{0}, popped{0};

  auto waiter = [&](int id) {
    std::mt19937 rng(static_cast<unsigned>(id));
    while (!stop.load()) {
      MortalClient c;
      EXPECT_EQ(Do(c, {"AUTH", testing::kPassword}), testing::kOK);
      // One client in four dies while it waits; the scans must wake it and forget it.
      const bool dies = rng() % 4 == 0;
      std::thread killer;
      if (dies) {
        killer = std::thread([&c] {
          std::this_thread::sleep_for(2ms);
          c.alive.store(false);
        });
      }
      const std::string& k1 = keys[rng() % keys.size()];
      const std::string& k2 = keys[rng() % keys.size()];
      std::string reply;
      switch (rng() % 3) {
        case 0:
          reply = Do(c, {"BLPOP", k1, k2, "0.01"});
          break;
        case 1:
          reply = Do(c, {"BRPOP", k1, "0.01"});
          break;
        default:
          reply = Do(c, {"BLMOVE", k1, k2, "LEFT", "RIGHT", "0.01"});
          break;
      }
      if (killer.joinable()) killer.join();
      // BLPOP/BRPOP answer [key, item]; BLMOVE the moved item (it stays in the keyspace).
      if (reply.rfind("*2\r\n", 0) == 0) popped.fetch_add(1);
    }
  };
  auto pusher = [&](int id) {
    clients::ByteBufferClient c;
    EXPECT_EQ(Do(c, {"AUTH", testing::kPassword}), testing::kOK);
    std::mt19937 rng(static_cast<unsigned>(1000 + id));
    while (!stop.load()) {
      const std::string& k = keys[rng() % keys.size()];
      if (Do(c, {"RPUSH", k, "x"}).rfind(":", 0) == 0) pushed.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) threads.emplace_back(waiter, i);
  for (int i = 0; i < kPushers; ++i) threads.emplace_back(pusher, i);
  // Scans from outside too, as the periodic task does.
  threads.emplace_back([&] {
    while (!stop.load()) {
      engine->Blocked().tryWakeupAnyDeadClient();
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(run_for);
  stop.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(engine->Blocked().clientCount(), 0);
  EXPECT_EQ(engine->Blocked().keyCount(), 0);
  int64_t left = 0;
  for (const auto& k : keys) {
    const std::string n = Do({"LLEN", k});
    left += std::stoll(n.substr(1));
  }
  // Every pushed item was either popped or is still in a list.
  EXPECT_EQ(pushed.load(), popped.load() + left);
  EXPECT_GT(pushed.load(), 0);
}

// A scan that runs while its own thread is setting up a wait skips that thread's waiter (it
// could not be notified from there), and a destroyed waiter is gone from the scans.
TEST(BlockedCommandsTest, ScanSkipsItsOwnWaiterAndForgetsDestroyedOnes) {
  BlockedCommands reg;
  MortalClient dead;
  dead.alive.store(false);
  const std::vector<std::string> keys = {"k"};
  {
    Waiter w;
    w.client = &dead;
    reg.register_(&w, keys, true);
    EXPECT_EQ(reg.tryWakeupAnyDeadClient(), 0);  // own waiter
    int woken = -1;
    std::thread([&] { woken = reg.tryWakeupAnyDeadClient(); }).join();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(reg.clientCount(), 1);
  }  // destroyed while registered
  EXPECT_EQ(reg.clientCount(), 0);
  EXPECT_EQ(reg.keyCount(), 0);
  EXPECT_TRUE(reg.WaitersOf("k").empty());
  std::thread([&] { EXPECT_EQ(reg.tryWakeupAnyDeadClient(), 0); }).join();
}

// A notify with no client blocked anywhere looks up no key: the count it checks must stay exact
// as waiters wait again, leave (more than once) and are destroyed, or a later waiter would miss
// its wake-up.
TEST(BlockedCommandsTest, WaitersComingAndGoingLeaveTheNextOneWakeable) {
  BlockedCommands reg;
  const std::vector<std::string> k = {"k"}, other = {"o"};
  {
    Waiter gone;
    reg.register_(&gone, k, true);
    reg.register_(&gone, k, false);  // waits again
    reg.deregister(&gone, k);
    reg.deregister(&gone, k);  // a second leave changes nothing
  }
  { Waiter destroyed_registered; reg.register_(&destroyed_registered, other, true); }
  reg.notify(k);  // nobody waits: nothing to wake
  Waiter next, elsewhere;
  reg.register_(&next, k, true);
  reg.register_(&elsewhere, other, true);
  reg.deregister(&elsewhere, other);
  reg.notify(k);
  EXPECT_EQ(next.Woken().first, "k");
  reg.deregister(&next, k);
  EXPECT_EQ(reg.clientCount(), 0);
}

// A key listed several times (a transaction or script that wrote it more than once) still
// wakes only its first waiter; every other key listed wakes its own first waiter.
TEST(BlockedCommandsTest, AKeyListedTwiceWakesOneWaiter) {
  BlockedCommands reg;
  Waiter a, b, c, d;
  const std::vector<std::string> q = {"q"}, r = {"r"};
  for (Waiter* w : {&a, &b}) reg.register_(w, q, true);
  for (Waiter* w : {&c, &d}) reg.register_(w, r, true);
  reg.notify(std::vector<std::string>{"q", "r", "q", "q", "r"});
  EXPECT_EQ(a.Woken().first, "q");
  EXPECT_EQ(c.Woken().first, "r");
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&b}));
  EXPECT_EQ(reg.WaitersOf("r"), (std::vector<Waiter*>{&d}));
  EXPECT_TRUE(b.Woken().first.empty());
  EXPECT_TRUE(d.Woken().first.empty());
}

}  // namespace
}  // namespace kv::engine
