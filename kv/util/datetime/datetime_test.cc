/*
 * Checks the day and month boundaries in fixed-offset, UTC and daylight-saving zones, for absl
 * times and system-clock times. Expected instants are built from civil fields in a named zone, or
 * the result is read back as civil time in that zone.
 */
#include "kv/util/datetime/datetime.h"

#include <gtest/gtest.h>

namespace kv::util::datetime {
namespace {

absl::Time At(const absl::TimeZone& z, int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z) + absl::Milliseconds(ms);
}

TEST(DatetimeTest, BoundariesAreInTheTimesOwnZone) {
  absl::TimeZone plus14 = absl::FixedTimeZone(14 * 3600);
  absl::Time t = At(plus14, 2024, 2, 29, 23, 59, 59, 999);  // 2024-02-29 09:59:59.999 UTC
  // Midnight of 29 February at +14 is 10:00 UTC on the 28th, so the zone passed decides the
  // instant.
  EXPECT_EQ(BeginningOfDay(t, plus14), At(plus14, 2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(BeginningOfMonth(t, plus14), At(plus14, 2024, 2, 1, 0, 0, 0));
  // Read in UTC the same instant falls on the same date but another midnight.
  absl::TimeZone utc = absl::UTCTimeZone();
  EXPECT_EQ(BeginningOfDay(t), At(utc, 2024, 2, 29, 0, 0, 0));
  absl::Time utc_late = At(plus14, 2024, 3, 1, 5, 0, 0);  // 2024-02-29 15:00 UTC
  // One instant, two months: it is still February in UTC but already March at +14.
  EXPECT_EQ(BeginningOfMonth(utc_late), At(utc, 2024, 2, 1, 0, 0, 0));
  EXPECT_EQ(BeginningOfMonth(utc_late, plus14), At(plus14, 2024, 3, 1, 0, 0, 0));
}

TEST(DatetimeTest, MidnightOfDayOneIsItsOwnBoundary) {
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::Time t = At(utc, 2025, 1, 1, 0, 0, 0);
  EXPECT_EQ(BeginningOfDay(t), t);
  EXPECT_EQ(BeginningOfMonth(t), t);
  auto c = std::chrono::system_clock::from_time_t(absl::ToTimeT(t));
  EXPECT_EQ(BeginningOfDay(c), c);
  // Twenty days after 1 January is 21 January, so the month start is unchanged.
  EXPECT_EQ(BeginningOfMonth(c + std::chrono::hours(24 * 20)), c);
}

TEST(DatetimeTest, SkippedMidnightStartsAtTheChange) {
  absl::TimeZone z;
  // America/Santiago moved its clocks from 00:00 to 01:00 on 2024-09-08.
  if (!absl::LoadTimeZone("America/Santiago", &z)) GTEST_SKIP() << "no zoneinfo";
  absl::Time noon = absl::FromCivil(absl::CivilSecond(2024, 9, 8, 12, 0, 0), z);
  absl::Time start = BeginningOfDay(noon, z);
  EXPECT_EQ(absl::ToCivilSecond(start, z), absl::CivilSecond(2024, 9, 8, 1, 0, 0));
  // One nanosecond earlier is still 7 September, which shows that 01:00 is the first instant of
  // the 8th.
  EXPECT_EQ(absl::ToCivilDay(start - absl::Nanoseconds(1), z), absl::CivilDay(2024, 9, 7));
}

}  // namespace
}  // namespace kv::util::datetime
