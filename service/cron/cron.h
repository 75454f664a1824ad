// Cron expressions of schedules: five fields (minute, hour, day of month, month, day of week)
// with "*", "?", lists, ranges, steps and month/weekday names (case-insensitive), an optional
// "CRON_TZ=<zone>" or "TZ=<zone>" prefix (the host's local zone otherwise), and the next firing
// time in that zone. Descriptors ("@daily", "@every ...") and a seconds field are refused.
//
// Day of month and day of week: when either field is a plain "*" (or "?"), a day must match
// both; when both are restricted, a day matching either one fires (the classic cron rule).
//
// Daylight saving: a schedule with fixed hours whose local time falls into a skipped interval
// fires once at the first valid instant after the gap (the moment of the change); a local time
// that occurs twice fires only at its first occurrence. A schedule that runs every hour ("*" in
// the hour field) follows real time instead: it fires in both occurrences of a repeated hour
// and not at all for local times that never exist. Parsed schedules are immutable and safe to
// share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"

namespace zolvex::cron {

class Schedule {
 public:
  // The first firing time strictly after `after` (whole minutes of the zone's local time, or a
  // daylight-saving change). None only when nothing fires within the next ten years, which a
  // parsed expression never allows.
  std::optional<absl::Time> Next(absl::Time after) const;

  const absl::TimeZone& Zone() const { return zone_; }

 private:
  friend base::Result<Schedule> Parse(std::string_view text);

  std::optional<absl::CivilMinute> FirstMatch(absl::CivilMinute from, absl::CivilSecond end) const;
  bool DayMatches(absl::CivilDay day) const;

  uint64_t minutes_ = 0;  // bit n: minute n
  uint64_t hours_ = 0;
  uint64_t days_ = 0;  // bit n: day of month n
  uint64_t months_ = 0;
  uint64_t weekdays_ = 0;  // bit 0: Sunday
  bool days_star_ = false;
  bool weekdays_star_ = false;
  absl::TimeZone zone_;
};

// Parses one expression; the error's message says what is wrong with it.
base::Result<Schedule> Parse(std::string_view text);

// An expression ending with "1-7" (a day-of-week range some callers write with Sunday as 7)
// with those three characters replaced by "0-6"; any other text unchanged.
std::string NormalizeLastPart(std::string_view text);

// Parse(NormalizeLastPart(text)): the form stored schedules are read with.
base::Result<Schedule> ParseBackwardCompatible(std::string_view text);

}  // namespace zolvex::cron
