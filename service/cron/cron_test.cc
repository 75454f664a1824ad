#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"

namespace zolvex::cron {
namespace {

absl::Time T(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return t;
}

std::string Show(absl::Time t, const absl::TimeZone& tz) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, tz);
}

struct NextCase {
  std::string expr;
  std::string after;
  std::vector<std::string> want;  // the next three firing times, in the expression's zone
};

TEST(CronTest, NextThreeFiringTimes) {
  const std::vector<NextCase> cases = {
      // Spring forward in New York, 2026-03-08 02:00 EST -> 03:00 EDT: a fixed time in the gap
      // fires once at the change.
      {"CRON_TZ=America/New_York 30 2 * * *",
       "2026-03-07T00:00:00-05:00",
       {"2026-03-07T02:30:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-09T02:30:00-04:00"}},
      // Two fixed times in and at the end of the gap fire once, not twice.
      {"TZ=America/New_York 0 2,3 8 3 *",
       "2026-03-08T00:00:00-05:00",
       {"2026-03-08T03:00:00-04:00", "2027-03-08T02:00:00-05:00", "2027-03-08T03:00:00-05:00"}},
      // Every half hour follows real time across the gap.
      {"CRON_TZ=America/New_York */30 * * * *",
       "2026-03-08T01:00:00-05:00",
       {"2026-03-08T01:30:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-08T03:30:00-04:00"}},
      // Fall back in New York, 2026-11-01 02:00 EDT -> 01:00 EST: a fixed time in the repeated
      // hour fires at its first occurrence only.
      {"CRON_TZ=America/New_York 30 1 * * *",
       "2026-10-31T00:00:00-04:00",
       {"2026-10-31T01:30:00-04:00", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"}},
      // Starting inside the second occurrence does not fire the repeated times again.
      {"CRON_TZ=America/New_York 0,30 1 * * *",
       "2026-11-01T01:10:00-05:00",
       {"2026-11-02T01:00:00-05:00", "2026-11-02T01:30:00-05:00", "2026-11-03T01:00:00-05:00"}},
      // Every half hour fires in both occurrences of the repeated hour.
      {"CRON_TZ=America/New_York */30 * * * *",
       "2026-11-01T01:00:00-04:00",
       {"2026-11-01T01:30:00-04:00", "2026-11-01T01:00:00-05:00", "2026-11-01T01:30:00-05:00"}},
      // Strictly after, seconds ignored.
      {"CRON_TZ=UTC * * * * *",
       "2026-01-01T00:00:30Z",
       {"2026-01-01T00:01:00+00:00", "2026-01-01T00:02:00+00:00", "2026-01-01T00:03:00+00:00"}},
      {"CRON_TZ=UTC 5/20 * * * *",
       "2026-01-01T00:05:00Z",
       {"2026-01-01T00:25:00+00:00", "2026-01-01T00:45:00+00:00", "2026-01-01T01:05:00+00:00"}},
      // Names in either case, ranges with steps, lists.
      {"CRON_TZ=UTC 15 9-17/4 * jan-mar,Dec Mon-FRI",
       "2026-03-31T13:30:00Z",
       {"2026-03-31T17:15:00+00:00", "2026-12-01T09:15:00+00:00", "2026-12-01T13:15:00+00:00"}},
      // Both day fields restricted: either one fires (Feb 6 and 13 are Fridays, Feb 15 a Sunday).
      {"CRON_TZ=UTC 0 12 15 * fri",
       "2026-02-01T00:00:00Z",
       {"2026-02-06T12:00:00+00:00", "2026-02-13T12:00:00+00:00", "2026-02-15T12:00:00+00:00"}},
      // Day of month "*": only the weekday counts.
      {"CRON_TZ=UTC 0 0 * * 1",
       "2026-02-01T00:00:00Z",
       {"2026-02-02T00:00:00+00:00", "2026-02-09T00:00:00+00:00", "2026-02-16T00:00:00+00:00"}},
      // Weekday "*": only the day of month counts; a stepped star is a restriction (OR rule).
      {"CRON_TZ=UTC 0 0 31 * *",
       "2026-01-31T00:00:00Z",
       {"2026-03-31T00:00:00+00:00", "2026-05-31T00:00:00+00:00", "2026-07-31T00:00:00+00:00"}},
      {"CRON_TZ=UTC 0 0 */10 * sun",
       "2026-02-01T00:00:00Z",
       {"2026-02-08T00:00:00+00:00", "2026-02-11T00:00:00+00:00", "2026-02-15T00:00:00+00:00"}},
      {"CRON_TZ=UTC 0 0 29 2 *",
       "2026-01-01T00:00:00Z",
       {"2028-02-29T00:00:00+00:00", "2032-02-29T00:00:00+00:00", "2036-02-29T00:00:00+00:00"}},
      {"  TZ=Europe/Berlin\t0 9 ? * ?  ",
       "2026-03-28T12:00:00+01:00",
       {"2026-03-29T09:00:00+02:00", "2026-03-30T09:00:00+02:00", "2026-03-31T09:00:00+02:00"}},
      // A step beyond the end of its field gives the start value alone, however large.
      {"CRON_TZ=UTC 59/2147483647 * * * *",
       "2026-01-01T00:00:00Z",
       {"2026-01-01T00:59:00+00:00", "2026-01-01T01:59:00+00:00", "2026-01-01T02:59:00+00:00"}},
      {"CRON_TZ=UTC 0-59/2147483647 23/2147483647 31/2147483647 12/2147483647 *",
       "2026-01-01T00:00:00Z",
       {"2026-12-31T23:00:00+00:00", "2027-12-31T23:00:00+00:00", "2028-12-31T23:00:00+00:00"}},
      {"CRON_TZ=UTC 0 0 * * 6/2147483647",
       "2026-01-01T00:00:00Z",
       {"2026-01-03T00:00:00+00:00", "2026-01-10T00:00:00+00:00", "2026-01-17T00:00:00+00:00"}},
      {"CRON_TZ=UTC */2147483647 */60 */31 */2147483646 *",
       "2026-01-01T00:00:00Z",
       {"2027-01-01T00:00:00+00:00", "2028-01-01T00:00:00+00:00", "2029-01-01T00:00:00+00:00"}},
      // Sunday written as 7 in a final "1-7" is read as every day.
      {"CRON_TZ=UTC 0 0 * * 1-7",
       "2026-01-01T00:00:00Z",
       {"2026-01-02T00:00:00+00:00", "2026-01-03T00:00:00+00:00", "2026-01-04T00:00:00+00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = ParseBackwardCompatible(c.expr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    absl::Time t = T(c.after);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto next = s->Next(t);
      ASSERT_TRUE(next.has_value());
      ASSERT_GT(*next, t);
      t = *next;
      got.push_back(Show(t, s->Zone()));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Around each change: from two seconds before, the last second before and the change itself. A
// fixed time in a gap fires at the change even when only one second is left before it.
TEST(CronTest, NextAroundDaylightSavingChanges) {
  struct Case {
    std::string expr;
    std::string after;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Berlin, 2027-03-28 02:00 CET -> 03:00 CEST.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-03-28T01:59:58+01:00",
       "2027-03-28T03:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-03-28T01:59:59+01:00",
       "2027-03-28T03:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-03-28T03:00:00+02:00",
       "2027-03-29T02:30:00+02:00"},
      {"CRON_TZ=Europe/Berlin 0 2 * * *", "2027-03-28T01:59:59+01:00", "2027-03-28T03:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin * 2 * * *", "2027-03-28T01:59:59+01:00", "2027-03-28T03:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 0 3 * * *", "2027-03-28T01:59:59+01:00", "2027-03-28T03:00:00+02:00"},
      // Nothing in the gap: the change itself does not fire.
      {"CRON_TZ=Europe/Berlin 30 4 * * *", "2027-03-28T01:59:59+01:00",
       "2027-03-28T04:30:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 1 * * *", "2027-03-28T01:59:59+01:00",
       "2027-03-29T01:30:00+02:00"},
      // Every hour: real time, nothing for the skipped hour.
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2027-03-28T01:59:59+01:00",
       "2027-03-28T03:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 30 * * * *", "2027-03-28T01:59:59+01:00",
       "2027-03-28T03:30:00+02:00"},
      // Other zones: a one-hour gap, a half-hour one and a gap at midnight.
      {"CRON_TZ=America/New_York 30 2 * * *", "2027-03-14T01:59:59-05:00",
       "2027-03-14T03:00:00-04:00"},
      {"CRON_TZ=Australia/Lord_Howe 15 2 * * *", "2027-10-03T01:59:59+10:30",
       "2027-10-03T02:30:00+11:00"},
      {"CRON_TZ=America/Santiago 0 0 * * *", "2027-09-04T23:59:59-04:00",
       "2027-09-05T01:00:00-03:00"},
      {"TZ=Europe/London 1 0,1,2,3 * * *", "2012-03-25T00:59:59+00:00",
       "2012-03-25T02:00:00+01:00"},
      // Berlin, 2027-10-31 03:00 CEST -> 02:00 CET: a fixed 02:30 fired before the change and not
      // again; every half hour fires in both occurrences.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-10-31T02:59:58+02:00",
       "2027-11-01T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-10-31T02:59:59+02:00",
       "2027-11-01T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2027-10-31T02:00:00+01:00",
       "2027-11-01T02:30:00+01:00"},
      {"CRON_TZ=Europe/Berlin 0 2 * * *", "2027-10-31T01:59:59+02:00", "2027-10-31T02:00:00+02:00"},
      {"CRON_TZ=Europe/Berlin 0 3 * * *", "2027-10-31T02:59:59+02:00", "2027-10-31T03:00:00+01:00"},
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2027-10-31T02:59:59+02:00",
       "2027-10-31T02:00:00+01:00"},
      {"CRON_TZ=Europe/Berlin */30 * * * *", "2027-10-31T02:00:00+01:00",
       "2027-10-31T02:30:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " after " + c.after);
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto next = s->Next(T(c.after));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Show(*next, s->Zone()), c.want);
  }
}

// Over the whole of 2026 in New York: hourly fires once per real hour, a daily time in the gap
// or in the repeated hour once per day.
TEST(CronTest, YearAcrossBothChangesFiresEachTimeOnce) {
  struct Count {
    std::string expr;
    int want;
  };
  for (const auto& c : std::vector<Count>{{"CRON_TZ=America/New_York 0 * * * *", 365 * 24},
                                          {"CRON_TZ=America/New_York 30 2 * * *", 365},
                                          {"CRON_TZ=America/New_York 30 1 * * *", 365},
                                          {"CRON_TZ=America/New_York * 2 * * *", 364 * 60 + 1},
                                          {"CRON_TZ=America/New_York * 1 * * *", 365 * 60}}) {
    SCOPED_TRACE(c.expr);
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const absl::Time end = T("2027-01-01T00:00:00-05:00");
    absl::Time t = T("2026-01-01T00:00:00-05:00") - absl::Seconds(1);
    int n = 0;
    while (true) {
      auto next = s->Next(t);
      ASSERT_TRUE(next.has_value());
      ASSERT_GT(*next, t);
      if (*next >= end) break;
      t = *next;
      ++n;
    }
    EXPECT_EQ(n, c.want);
  }
}

TEST(CronTest, NoPrefixUsesLocalZone) {
  auto s = Parse("0 0 * * *");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Zone().name(), absl::LocalTimeZone().name());
  auto next = s->Next(absl::FromUnixSeconds(1767225600));
  ASSERT_TRUE(next.has_value());
  absl::CivilSecond local = absl::LocalTimeZone().At(*next).cs;
  EXPECT_EQ(local.hour(), 0);
  EXPECT_EQ(local.minute(), 0);
}

TEST(CronTest, RefusedExpressions) {
  struct Refused {
    std::string expr;
    std::string error;
  };
  const std::vector<Refused> cases = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"CRON_TZ=UTC @every 5m", "parser does not accept descriptors: @every 5m"},
      {"CRON_TZ=Mars/Olympus 0 0 * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=../../../etc/passwd 0 0 * * *",
       "provided bad location ../../../etc/passwd: unknown time zone ../../../etc/passwd"},
      {"TZ=/usr/share/zoneinfo/UTC 0 0 * * *",
       "provided bad location /usr/share/zoneinfo/UTC: unknown time zone "
       "/usr/share/zoneinfo/UTC"},
      {"TZ=America 0 0 * * *", "provided bad location America: unknown time zone America"},
      {"TZ=zone.tab 0 0 * * *", "provided bad location zone.tab: unknown time zone zone.tab"},
      {"TZ= 0 0 * * *", "provided bad location : unknown time zone "},
      {"CRON_TZ=America/New_York", "expected exactly 5 fields, found 0: CRON_TZ=America/New_York"},
      {"0 0 * *", "expected exactly 5 fields, found 4: 0 0 * *"},
      {"0 0 0 * * *", "expected exactly 5 fields, found 6: 0 0 0 * * *"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"*-5 * * * *", "failed to parse int from *-5"},
      {"a * * * *", "failed to parse int from a"},
      {"jan * * * *", "failed to parse int from jan"},
      {"0 0 * foo *", "failed to parse int from foo"},
      {"0 0 * * mon/x", "failed to parse int from x"},
      {"1,,2 * * * *", "failed to parse int from "},
      {"+5 * * * *", "failed to parse int from +5"},
      {"99999999999 * * * *", "failed to parse int from 99999999999"},
      {"0 0 30 2 *", "day of month never occurs in the given months: 0 0 30 2 *"},
      {"0 0 31 4,6,9,11 *", "day of month never occurs in the given months: 0 0 31 4,6,9,11 *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = ParseBackwardCompatible(c.expr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // Both day fields restricted: the weekday still fires in a month without that day.
  EXPECT_TRUE(Parse("0 0 30 2 mon").ok());
}

TEST(CronTest, NormalizeLastPart) {
  EXPECT_EQ(NormalizeLastPart("0 0 * * 1-7"), "0 0 * * 0-6");
  EXPECT_EQ(NormalizeLastPart("0 0 * * 5,1-7"), "0 0 * * 5,0-6");
  EXPECT_EQ(NormalizeLastPart("0 0 * * 1-5"), "0 0 * * 1-5");
  EXPECT_EQ(NormalizeLastPart("0 0 * * 1-7/2"), "0 0 * * 1-7/2");
  EXPECT_FALSE(Parse("0 0 * * 1-7").ok());
}

}  // namespace
}  // namespace zolvex::cron
