/*
 * Checks the pause schedule, Reset and the refusal of bad bounds, using real sleeps.
 */
#include "kv/shared/idler/idler.h"

#include <gtest/gtest.h>

namespace kv::shared::idler {
namespace {

using namespace std::chrono_literals;

TEST(IdlerTest, DoublingScheduleUpToTheCeiling) {
  Idler i(1us, 10ms);
  std::vector<Duration> pauses;
  // Fourteen doublings add up to 16383 us and the fifteenth pause is the 10 ms ceiling, so the
  // loop sleeps at least 26 ms.
  for (int n = 0; n < 15; ++n) pauses.push_back(i.Idle());
  EXPECT_EQ(pauses[0], 1us);
  EXPECT_EQ(pauses[1], 2us);
  EXPECT_EQ(pauses[13], 8192us);
  EXPECT_EQ(pauses[14], 10ms);
  i.Reset();
  EXPECT_EQ(i.NextPause(), 1us);
  EXPECT_EQ(i.Max(), 10ms);
}

TEST(IdlerTest, Bounds) {
  auto bad = Idler::New(2ms, 1ms);
  EXPECT_EQ(bad.error().ToString(),
            "max timeout(1000000) of the idler should be greater than the unit(2000000)");
  auto same = Idler::New(1us, 1us);
  ASSERT_TRUE(same.ok());
  // With equal bounds no doubling fits, so step 0 gives the unit and step 1 the equal ceiling.
  EXPECT_EQ(same->Idle(), 1us);
  EXPECT_EQ(same->Idle(), 1us);
  ConcurrentIdler c(1ms, 100ms);
  EXPECT_EQ(c.Idle(), 1ms);
  EXPECT_EQ(c.Idle(), 2ms);
  c.Reset();
  EXPECT_EQ(c.Idle(), 1ms);
  EXPECT_FALSE(ConcurrentIdler::New(2ms, 1ms).ok());
}

}  // namespace
}  // namespace kv::shared::idler
