#include "service/cron/cron.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "absl/time/civil_time.h"

namespace zolvex::cron {
namespace {

constexpr std::string_view kDescriptorsRefused = "parser does not accept descriptors: ";
constexpr int kSearchYears = 10;

struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for the value min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kWeekdayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", "", "", "", "", ""};

constexpr Bounds kMinuteBounds{0, 59, nullptr};
constexpr Bounds kHourBounds{0, 23, nullptr};
constexpr Bounds kDayBounds{1, 31, nullptr};
constexpr Bounds kMonthBounds{1, 12, &kMonthNames};
constexpr Bounds kWeekdayBounds{0, 6, &kWeekdayNames};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string Str(int v) { return std::to_string(v); }

base::Result<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || s[0] == '-') {
    return base::Error("failed to parse int from " + std::string(s));
  }
  return v;
}

base::Result<int> ParseIntOrName(std::string_view s, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == lower) return b.min + static_cast<int>(i);
    }
  }
  return ParseInt(s);
}

// One comma-separated item: "*", "?", "n", "a-b", each optionally with "/step".
base::Result<void> AddRange(std::string_view expr, const Bounds& b, uint64_t& bits, bool& star) {
  auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return base::Error("too many slashes: " + std::string(expr));
  auto low_high = Split(range_and_step[0], '-');
  if (low_high.size() > 2) return base::Error("too many hyphens: " + std::string(expr));
  int start = 0, end = 0;
  bool is_star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return base::Error("failed to parse int from " + std::string(expr));
    start = b.min;
    end = b.max;
    is_star = true;
  } else {
    auto lo = ParseIntOrName(low_high[0], b);
    if (!lo) return lo.error();
    start = end = *lo;
    if (low_high.size() == 2) {
      auto hi = ParseIntOrName(low_high[1], b);
      if (!hi) return hi.error();
      end = *hi;
    }
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    auto st = ParseInt(range_and_step[1]);
    if (!st) return st.error();
    step = *st;
    // "n/step" runs from n to the end of the field.
    if (!is_star && low_high.size() == 1) end = b.max;
  }
  if (start < b.min) {
    return base::Error("beginning of range (" + Str(start) + ") below minimum (" + Str(b.min) +
                       "): " + std::string(expr));
  }
  if (end > b.max) {
    return base::Error("end of range (" + Str(end) + ") above maximum (" + Str(b.max) +
                       "): " + std::string(expr));
  }
  if (start > end) {
    return base::Error("beginning of range (" + Str(start) + ") beyond end of range (" + Str(end) +
                       "): " + std::string(expr));
  }
  if (step <= 0) {
    return base::Error("step of range should be a positive number: " + std::string(expr));
  }
  // A step larger than what is left of the range ends it; stopping before the addition also
  // keeps a step near the int limit from overflowing.
  for (int v = start;; v += step) {
    bits |= uint64_t{1} << v;
    if (step > end - v) break;
  }
  // "*/2" restricts the field; only an unstepped star counts as "any" for the day rule.
  if (is_star && step == 1) star = true;
  return {};
}

base::Result<void> ParseField(std::string_view field, const Bounds& b, uint64_t& bits, bool& star) {
  for (std::string_view item : Split(field, ',')) {
    auto r = AddRange(item, b, bits, star);
    if (!r) return r;
  }
  return {};
}

// Zone names come from API callers and end up as paths under the zoneinfo directory: only
// relative names made of ordinary characters are looked up.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (std::string_view part : Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+')) {
        return false;
      }
    }
  }
  return true;
}

// The zone loader remembers every name it was asked for, found or not; asking only for names
// that are files of the zoneinfo directory keeps that memory bounded whatever callers send.
bool ZoneFileExists(std::string_view name) {
  const char* dir = std::getenv("TZDIR");
  std::filesystem::path path(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo");
  path /= std::string(name);
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

base::Result<absl::TimeZone> LoadZone(std::string_view name) {
  if (name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  absl::TimeZone tz;
  if (!PlausibleZoneName(name) || !ZoneFileExists(name) ||
      !absl::LoadTimeZone(std::string(name), &tz)) {
    return base::Error("provided bad location " + std::string(name) + ": unknown time zone " +
                       std::string(name));
  }
  return tz;
}

int NextBit(uint64_t bits, int from) {
  uint64_t rest = bits >> from;
  if (rest == 0) return -1;
  return from + std::countr_zero(rest);
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

int DaysInMonth(int month) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1];
}

const absl::CivilSecond kEpoch(1970, 1, 1, 0, 0, 0);

absl::Time FromCivil(absl::CivilSecond cs, int offset) {
  return absl::FromUnixSeconds((cs - kEpoch) - offset);
}

absl::CivilMinute CeilMinute(absl::CivilSecond cs) {
  absl::CivilMinute m(cs);
  if (absl::CivilSecond(m) < cs) ++m;
  return m;
}

}  // namespace

base::Result<Schedule> Parse(std::string_view text) {
  std::string_view expr = text;
  while (!expr.empty() && IsSpace(expr.front())) expr.remove_prefix(1);
  while (!expr.empty() && IsSpace(expr.back())) expr.remove_suffix(1);
  if (expr.empty()) return base::Error("empty cron expression");
  const std::string_view whole = expr;

  Schedule s;
  s.zone_ = absl::LocalTimeZone();
  if (expr.starts_with("TZ=") || expr.starts_with("CRON_TZ=")) {
    size_t eq = expr.find('=');
    size_t end = eq;
    while (end < expr.size() && !IsSpace(expr[end])) ++end;
    std::string_view name = expr.substr(eq + 1, end - eq - 1);
    auto tz = LoadZone(name);
    if (!tz) return tz.error();
    s.zone_ = *tz;
    expr.remove_prefix(end);
    while (!expr.empty() && IsSpace(expr.front())) expr.remove_prefix(1);
  }
  if (expr.starts_with("@"))
    return base::Error(std::string(kDescriptorsRefused) + std::string(expr));

  auto fields = Fields(expr);
  if (fields.size() != 5) {
    return base::Error("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": " +
                       std::string(whole));
  }
  bool unused_star = false;
  if (auto r = ParseField(fields[0], kMinuteBounds, s.minutes_, unused_star); !r) return r.error();
  if (auto r = ParseField(fields[1], kHourBounds, s.hours_, unused_star); !r) return r.error();
  if (auto r = ParseField(fields[2], kDayBounds, s.days_, s.days_star_); !r) return r.error();
  if (auto r = ParseField(fields[3], kMonthBounds, s.months_, unused_star); !r) return r.error();
  if (auto r = ParseField(fields[4], kWeekdayBounds, s.weekdays_, s.weekdays_star_); !r) {
    return r.error();
  }

  // A schedule that can never fire (February 30th) would be stored with no next time at all;
  // refuse it here, where the caller still gets an answer.
  if (s.days_star_ || s.weekdays_star_) {
    bool possible = false;
    for (int m = 1; m <= 12 && !possible; ++m) {
      if (!Has(s.months_, m)) continue;
      for (int d = 1; d <= DaysInMonth(m) && !possible; ++d) possible = Has(s.days_, d);
    }
    if (!possible) {
      return base::Error("day of month never occurs in the given months: " + std::string(expr));
    }
  }
  return s;
}

std::string NormalizeLastPart(std::string_view text) {
  std::string out(text);
  if (out.ends_with("1-7")) out.replace(out.size() - 3, 3, "0-6");
  return out;
}

base::Result<Schedule> ParseBackwardCompatible(std::string_view text) {
  return Parse(NormalizeLastPart(text));
}

bool Schedule::DayMatches(absl::CivilDay day) const {
  bool dom = Has(days_, day.day());
  int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;  // absl counts from Monday
  bool dow = Has(weekdays_, weekday);
  if (days_star_ || weekdays_star_) return dom && dow;
  return dom || dow;
}

std::optional<absl::CivilMinute> Schedule::FirstMatch(absl::CivilMinute c,
                                                      absl::CivilSecond end) const {
  const int64_t year_limit = c.year() + kSearchYears;
  while (absl::CivilSecond(c) < end && c.year() <= year_limit) {
    if (!Has(months_, c.month())) {
      c = absl::CivilMinute(absl::CivilMonth(c) + 1);
      continue;
    }
    absl::CivilDay day(c);
    if (!DayMatches(day)) {
      c = absl::CivilMinute(day + 1);
      continue;
    }
    int h = NextBit(hours_, c.hour());
    if (h < 0) {
      c = absl::CivilMinute(day + 1);
      continue;
    }
    if (h != c.hour()) {
      c = absl::CivilMinute(c.year(), c.month(), c.day(), h, 0);
      continue;
    }
    int m = NextBit(minutes_, c.minute());
    if (m < 0) {
      c = absl::CivilMinute(absl::CivilHour(c) + 1);
      continue;
    }
    c = absl::CivilMinute(c.year(), c.month(), c.day(), h, m);
    if (absl::CivilSecond(c) < end) return c;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<absl::Time> Schedule::Next(absl::Time after) const {
  if (after == absl::InfiniteFuture()) return std::nullopt;
  const absl::Time floor = absl::FromCivil(absl::CivilSecond(1, 1, 1), absl::UTCTimeZone());
  if (after < floor) after = floor;
  // Firing times are whole seconds, so the first candidate is the next whole second.
  absl::Time cur = absl::FromUnixSeconds(absl::ToUnixSeconds(after) + 1);
  const absl::Time horizon = cur + absl::Hours(24 * 366 * kSearchYears);
  // Every hour fires in real time; fixed hours fire once per local time.
  const bool fixed_hours = hours_ != (uint64_t{1} << 24) - 1;

  // Local times at or below `seen` already had their chance: they occurred before a clock
  // was set back, and a fixed-hour schedule does not fire them a second time.
  std::optional<absl::CivilSecond> seen;
  absl::TimeZone::CivilTransition tr;
  if (fixed_hours && zone_.PrevTransition(cur + absl::Seconds(1), &tr) && tr.to < tr.from &&
      zone_.At(cur).cs < tr.from) {
    seen = tr.from;
  }

  // A change at exactly `cur` is behind the next-transition lookup below, yet its gap has not
  // been looked at: `after` was the last second before it.
  if (fixed_hours && zone_.PrevTransition(cur + absl::Seconds(1), &tr) && tr.to > tr.from &&
      zone_.At(cur).cs == tr.to && FirstMatch(CeilMinute(tr.from), tr.to)) {
    return cur;
  }

  while (cur <= horizon) {
    const absl::TimeZone::CivilInfo info = zone_.At(cur);
    const bool has_tr = zone_.NextTransition(cur, &tr);
    // The stretch from `cur` to the next change runs on one offset, so local time maps back
    // to real time directly.
    absl::CivilMinute from = CeilMinute(info.cs);
    if (seen && absl::CivilSecond(from) < *seen) from = CeilMinute(*seen);
    const absl::CivilSecond end = has_tr ? tr.from : absl::CivilSecond::max();
    if (auto c = FirstMatch(from, end)) return FromCivil(absl::CivilSecond(*c), info.offset);
    if (!has_tr) return std::nullopt;

    const absl::Time change = FromCivil(tr.from, info.offset);
    if (fixed_hours) {
      if (tr.to > tr.from) {
        // Local times in the gap never occur: they fire at the change itself.
        absl::CivilSecond gap_start = tr.from;
        if (seen && gap_start < *seen) gap_start = *seen;
        if (gap_start < tr.to && FirstMatch(CeilMinute(gap_start), tr.to)) return change;
      } else if (tr.to < tr.from) {
        if (!seen || *seen < tr.from) seen = tr.from;
      }
    }
    cur = change;
  }
  return std::nullopt;
}

}  // namespace zolvex::cron
