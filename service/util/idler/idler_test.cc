/*
 * Checks the sequence of pauses an idler chooses and, separately, that it really sleeps. Sequences
 * are read under an already cancelled context, so pauses adding up to minutes cost no time; real
 * sleeping is tried with 5ms.
 */
#include "service/util/idler/idler.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/util/async/panic.h"

namespace zolvex::util::idler {
namespace {

using namespace std::chrono_literals;

// Pauses chosen by IdleContext under an ended context, which returns without waiting.
std::vector<Duration> Pauses(Idler& idler, int n) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(idler.IdleContext(ctx));
  return out;
}

TEST(IdlerTest, DoublesToCeilingAndResets) {
  IdlerImpl idler = New(100ms, 30s);
  // 30s / 100ms is 300, and the largest power of two within it is 256 = 2^8, so 25.6s is the last
  // doubled pause.
  EXPECT_EQ(idler.max_shift(), 8);
  std::vector<Duration> want = {100ms,  200ms,   400ms,   800ms, 1600ms, 3200ms,
                                6400ms, 12800ms, 25600ms, 30s,   30s,    30s};
  EXPECT_EQ(Pauses(idler, 12), want);
  idler.Reset();
  EXPECT_EQ(Pauses(idler, 2), (std::vector<Duration>{100ms, 200ms}));
  EXPECT_EQ(idler.Max(), 30s);
}

TEST(IdlerTest, CeilingAtOrBelowUnit) {
  struct Case {
    Duration unit, max;
    std::vector<Duration> want;
  };
  // The quotients are 0, 1 and 10, giving max_shift -1, 0 and 3: no doubled pause at all, the unit
  // once, and doubling up to 800ms.
  const Case cases[] = {
      {1s, 500ms, {500ms, 500ms, 500ms}},
      {1s, 1s, {1s, 1s, 1s}},
      {100ms, 1s, {100ms, 200ms, 400ms, 800ms, 1s, 1s}},
  };
  for (const auto& c : cases) {
    IdlerImpl idler(c.unit, c.max);
    EXPECT_EQ(Pauses(idler, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(IdlerTest, IdleSleepsThePause) {
  IdlerImpl idler(5ms, 5ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idler.Idle(), 5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  // The timeout is far longer than the pause, so the pause ends the wait.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 1s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(idler.IdleContext(ctx), 5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(IdlerTest, NoopNeverWaitsAndZeroUnitPanics) {
  NoopIdler noop;
  EXPECT_EQ(noop.Idle(), Duration::zero());
  EXPECT_EQ(noop.IdleContext(context::Background()), Duration::zero());
  EXPECT_EQ(noop.Max(), Duration::zero());
  // The constructor divides by the unit, so zero must be refused before that.
  EXPECT_THROW(IdlerImpl(0s, 1s), async::PanicError);
}

}  // namespace
}  // namespace zolvex::util::idler
