/*
 * Pins the exact message, with 250 ms printed as .25.
 */
#include "service/ierrors/host_blocked.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zolvex::ierrors {
namespace {

TEST(HostBlockedTest, Text) {
  // The text uses the local zone, so the test fixes it to UTC for every machine.
  setenv("TZ", "UTC", 1);
  ErrHostBlocked e{"example.com", std::chrono::hours(1),
                   std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000250)}};
  EXPECT_EQ(e.AsError().ToString(),
            "this host is temporarily blocked due to connection timeout until "
            "2023-11-14 22:13:20.25 +0000 UTC");
}

}  // namespace
}  // namespace zolvex::ierrors
