// Placement rules and the queue-sync decision table, the clock's tick rhythm and local midnight.
#include "service/coordinator/placement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "service/coordinator/clock.h"
#include "service/proto/cluster.pb.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::coordinator {
namespace {

// Keeps the ids in the order given and does not sort, so callers must pass them ascending, as the
// placement functions expect.
std::vector<proto::Node> Nodes(std::initializer_list<const char*> ids) {
  std::vector<proto::Node> out;
  for (const char* id : ids) {
    proto::Node n;
    n.set_id(id);
    out.push_back(n);
  }
  return out;
}

TEST(PlacementTest, PartitionsAndQueuesGoToTheNodeAtTheirHashModuloTheCount) {
  const auto three = Nodes({"a", "b", "c"});
  // Find partition ids whose hash is 7 and 8 modulo 3 (that is 1 and 2): they land on the
  // second and third node in id order.
  std::map<uint64_t, std::string> by_residue;
  // Tries ids until each of the three residues has one; emplace keeps the first id found for a
  // residue and ignores later ones.
  for (int i = 0; by_residue.size() < 3; ++i) {
    std::string id = "db:" + std::to_string(1000 + i);
    by_residue.emplace(util::KeyHash(id) % 3, id);
  }
  EXPECT_EQ(PartitionOwner(by_residue[0], three), "a");
  EXPECT_EQ(PartitionOwner(by_residue[1], three), "b");
  EXPECT_EQ(PartitionOwner(by_residue[2], three), "c");
  // One node owns everything; no node owns nothing.
  EXPECT_EQ(PartitionOwner(by_residue[2], Nodes({"solo"})), "solo");
  EXPECT_EQ(PartitionOwner("db:0000", {}), "");
  // Queues hash the user id, ":" and the name the user gave.
  const std::string key = "user-1:orders";
  // The expected owner is worked out here from the joined key, so a change of separator or of
  // field order in the placement would show.
  EXPECT_EQ(QueueOwner("user-1", "orders", three), three[util::KeyHash(key) % 3].id());
  EXPECT_EQ(QueueOwner("user-1", "orders", {}), "");
}

TEST(PlacementTest, EveryPartitionHasExactlyOneOwnerForAnyNodeList) {
  const auto nodes = Nodes({"n1", "n2", "n3"});
  std::map<std::string, int> owned;
  for (int p = 0; p < 300; ++p) {
    char id[32];
    snprintf(id, sizeof id, "dev_redis_x:%04d", p);
    ++owned[PartitionOwner(id, nodes)];
  }
  // Exactly three keys also rules out a partition without an owner, which would add the empty id
  // as a fourth.
  EXPECT_EQ(owned.size(), 3u);
  // An even split of 300 ids would be 100 per node; the bound of 60 leaves room for an uneven
  // hash.
  for (const auto& [node, n] : owned) EXPECT_GT(n, 60) << node << " takes a fair share";
}

TEST(PlacementTest, QueueSyncDecisionTable) {
  struct Row {
    bool owned;
    int live;
    bool paused;
    int32_t parallelism;
    QueueAction want;
  } rows[] = {
      {false, 0, false, 1, QueueAction::kStopAndRemove},
      {false, 3, true, 3, QueueAction::kStopAndRemove},
      {true, 0, true, 2, QueueAction::kNothing},
      {true, 0, false, 2, QueueAction::kStart},
      {true, 2, true, 2, QueueAction::kStopAndRemove},
      {true, 2, false, 2, QueueAction::kNothing},
      {true, 2, false, 4, QueueAction::kRestart},
      {true, 3, false, 1, QueueAction::kRestart},
  };
  // The inputs are printed on failure, since the line number alone would not tell which row broke.
  for (const Row& r : rows) {
    EXPECT_EQ(DecideQueueAction(r.owned, r.live, r.paused, r.parallelism), r.want)
        << r.owned << " " << r.live << " " << r.paused << " " << r.parallelism;
  }
}

// Parallelism 1 and 4 add up to 5 consumers, and only the first counts as ordered.
TEST(PlacementTest, ConsumerCountsPrintWithTheirNames) {
  ConsumerCountMetric c;
  c.Add(1, false);
  c.Add(4, true);
  EXPECT_EQ(c.String(),
            "{QueueCount:2 OrderedQueueCount:1 ConsumerCount:5 HibernatedQueueCount:1}");
}

TEST(ClockTest, TickerKeepsItsRhythmAndKeepsOneMissedTick) {
  FakeClock clock(WallTime{} + std::chrono::hours(1000));
  Ticker t(clock, std::chrono::seconds(30), std::chrono::seconds(30));
  auto ctx = util::context::Background();
  // Atomic because the waiter thread raises it while the test thread polls it.
  std::atomic<int> ticks = 0;
  std::thread waiter([&] {
    while (ticks < 5 && t.Wait(ctx)) ++ticks;
  });
  // Waits until the waiter is asleep again with the wanted count, so that the next Advance does
  // not race with a tick still being handled. It gives up after 2000 polls of 1 ms and leaves the
  // verdict to the expectation that follows.
  auto settle = [&](int want) {
    for (int i = 0; i < 2000 && !(clock.Sleepers() == 1 && ticks == want); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  settle(0);
  clock.Advance(std::chrono::seconds(29));
  settle(0);
  EXPECT_EQ(ticks, 0) << "no tick before the first period";
  clock.Advance(std::chrono::seconds(1));
  settle(1);
  EXPECT_EQ(ticks, 1);
  clock.Advance(std::chrono::seconds(30));
  settle(2);
  EXPECT_EQ(ticks, 2);
  // Five periods pass at once: the due tick and one kept tick run, the others are dropped,
  // and the rhythm resumes on the old grid.
  clock.Advance(std::chrono::seconds(150));
  // Counted from the start, ticks ran at 30 s and 60 s, and the jump to 210 s passes 90, 120, 150,
  // 180 and 210. Two of those five are delivered, so the count goes from 2 to 4. The next grid
  // point is 240 s, hence 29 s of quiet below and a tick one second later.
  settle(4);
  EXPECT_EQ(ticks, 4);
  clock.Advance(std::chrono::seconds(29));
  settle(4);
  EXPECT_EQ(ticks, 4);
  clock.Advance(std::chrono::seconds(1));
  // The fifth tick ends the loop before another Wait, so the thread finishes and no sleeper is
  // left on the clock.
  waiter.join();
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ClockTest, FakeSleepsEndWithTheirContext) {
  FakeClock clock(WallTime{});
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  bool reached = true;
  // The fake hour never passes, as nothing advances this clock; only the cancellation can end the
  // sleep.
  std::thread s([&, c = ctx] { reached = clock.SleepFor(c, std::chrono::hours(1)); });
  while (clock.Sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelled only once the sleeper is registered, so this covers waking a sleep in progress and
  // not a context that had already ended.
  cancel();
  s.join();
  EXPECT_FALSE(reached);
}

TEST(ClockTest, NextLocalMidnightFollowsTheZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the string getenv returned; afterwards the old
  // pointer is only tested for null.
  std::string saved = old ? old : "";
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so March 2026 is 126 and 2.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Lets mktime work out whether summer time applies on that date.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  };
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 30 seconds before midnight, and across the autumn change (a 25-hour day).
  EXPECT_EQ(NextLocalMidnight(at(2026, 3, 14, 23, 59, 30)) - at(2026, 3, 14, 23, 59, 30),
            std::chrono::seconds(30));
  // Gives 00:00 on 25 October, the day the clocks go back. The next call starts exactly at
  // midnight and must return the following one, not the same moment.
  WallTime before_change = NextLocalMidnight(at(2026, 10, 24, 12, 0, 0));
  EXPECT_EQ(NextLocalMidnight(before_change) - before_change, std::chrono::hours(25));
  WallTime before_spring = NextLocalMidnight(at(2026, 3, 28, 12, 0, 0));
  EXPECT_EQ(NextLocalMidnight(before_spring) - before_spring, std::chrono::hours(23));
  // TZ belongs to the whole process, so it is put back for later tests; an unset variable is unset
  // again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zolvex::coordinator
