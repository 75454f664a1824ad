/*
 * Works out how long to wait before retrying a failed delivery. CalculateNextRetryTime tries its
 * sources in a fixed order and returns at the first usable one, so an unreadable header or a
 * failing expression leads on to the next source and is not reported as an error.
 * ParseRateLimitValue returns raw, possibly negative delays, and its caller clamps them with Cap
 * after comparing them. The current time is passed in throughout, and the only state kept between
 * calls is the random generator of each thread.
 */
#include "service/util/retry/retry_time.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>

#include "base/ascii.h"
#include "service/util/datetime/duration.h"
#include "service/util/expr/evaluator.h"

namespace zolvex::util {
namespace {

using std::chrono::nanoseconds;

constexpr const char* kRateLimitHeaders[] = {
    "Retry-After", "X-RateLimit-Reset", "X-RateLimit-Reset-Requests", "X-RateLimit-Reset-Tokens"};

// A negative delay, as from a reset time already past, becomes zero: retry at once.
nanoseconds Cap(nanoseconds d) {
  if (d < nanoseconds(0)) return nanoseconds(0);
  return std::min(d, kMaxRetryDelay);
}

// A missing header, an empty value list and an empty first value all come back as "", which the
// caller treats as absent.
std::string FirstValue(const httpconv::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualsIgnoreCase(k, name) && !v.empty()) return v[0];
  }
  return "";
}

// "Mon, 02 Jan 2006 15:04:05 GMT" (RFC 1123); the zone abbreviation is taken as UTC.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  static const std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
  static const std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // This check must come first: the fixed offsets below reach s[25], and the zone is taken from
  // offset 26.
  if (s.size() < 29 || s[3] != ',' || s[4] != ' ') return std::nullopt;
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  // The number must fill the whole field: "7 " in a two-character field stops early and fails.
  auto num = [&](size_t pos, size_t len, int* out) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int day, year, hh, mm, ss;
  if (!num(5, 2, &day) || s[7] != ' ') return std::nullopt;
  auto month_it = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month_it == kMonths.end() || s[11] != ' ') return std::nullopt;
  if (!num(12, 4, &year) || s[16] != ' ') return std::nullopt;
  if (!num(17, 2, &hh) || s[19] != ':' || !num(20, 2, &mm) || s[22] != ':' || !num(23, 2, &ss) ||
      s[25] != ' ') {
    return std::nullopt;
  }
  std::string_view zone = s.substr(26);
  if (zone.empty()) return std::nullopt;
  for (char c : zone) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  int month = static_cast<int>(month_it - kMonths.begin()) + 1;
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // CivilSecond normalises an impossible date instead of refusing it: 31 Feb 2023 becomes 3 Mar,
  // so the changed day gives it away.
  absl::CivilSecond cs(year, month, day, hh, mm, ss);
  if (cs.day() != day) return std::nullopt;  // 31 Feb and the like
  return absl::ToChronoTime(absl::FromCivil(cs, absl::UTCTimeZone()));
}

// from_chars does not accept a leading '+', so it is removed first. A number too large for int64_t
// also returns false.
bool IsDecimalInteger(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// One generator per thread, seeded on first use, so concurrent callers need no lock.
double Uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

base::Result<nanoseconds> ParseRateLimitValue(std::string_view value,
                                              std::chrono::system_clock::time_point now) {
  if (auto d = datetime::ParseStandardDuration(value); d.ok()) return *d;
  if (auto t = ParseHttpDate(value)) return std::chrono::duration_cast<nanoseconds>(*t - now);
  int64_t unix_seconds = 0;
  // Length separates a point in time from a wait: with now at 1700000000, "1700000090" gives 90 s,
  // while the nine characters of "170000009" fall through and are read as seconds.
  if (value.size() > 9 && IsDecimalInteger(value, &unix_seconds)) {
    // Beyond about 9.2 billion seconds the count no longer fits in 64-bit nanoseconds. The 48
    // hours returned instead become 24 once capped.
    if (unix_seconds > INT64_MAX / 1000000000 || unix_seconds < INT64_MIN / 1000000000) {
      return kMaxRetryDelay * 2;
    }
    auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(unix_seconds)));
    return std::chrono::duration_cast<nanoseconds>(t - now);
  }
  // A bare number becomes a duration by gaining a unit: "1.5" is read as "1.5s", or 1500 ms.
  std::string with_unit(value);
  with_unit.push_back('s');
  if (auto d = datetime::ParseStandardDuration(with_unit); d.ok()) return *d;
  return base::Error("failed to parse retry after " + std::string(value));
}

nanoseconds NextDelay(int32_t n, double r) {
  // The conversion to double precedes the + 1, so the largest int32_t cannot overflow, and an
  // infinite exp is brought back to 86400. For n = 1 and r = 0.5, e^5 is 148.41 and the delay 148
  // s.
  double m = std::min(86400.0, std::exp(2.5 * (static_cast<double>(n) + 1)));
  double secs = std::trunc(m + m * (r - 0.5) / 5);
  return Cap(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs)));
}

nanoseconds NextDelay(int32_t n) { return NextDelay(n, Uniform01()); }

base::Status ValidateRetryDelayExpression(std::string_view text) {
  if (text.size() > kMaxRetryDelayExprLength) return base::Error(kErrRetryExprTooLong);
  // A trial run finds syntax errors and unknown names before any delivery. The resulting number is
  // not examined: a negative one passes here and gives way to the back-off at retry time.
  expr::Evaluator e;
  e.Set("retried", 1);
  auto v = e.Evaluate(text);
  if (!v.ok()) {
    return base::Error("failed to evaluate the retry expression: " + v.error().ToString());
  }
  return base::Ok();
}

nanoseconds CalculateNextRetryTime(std::string_view retry_delay_expr,
                                   const httpconv::Header& response_headers, int32_t retried,
                                   const ierrors::ErrHostBlocked* host_blocked,
                                   std::chrono::system_clock::time_point now) {
  if (host_blocked != nullptr) return Cap(host_blocked->Duration);

  // Kept apart from `largest` because zero is a real answer: a reset time in the past means retry
  // now, not move on to the expression.
  bool any = false;
  nanoseconds largest(0);
  for (const char* name : kRateLimitHeaders) {
    std::string v = FirstValue(response_headers, name);
    if (v.empty()) continue;
    auto d = ParseRateLimitValue(v, now);
    if (!d.ok()) continue;
    any = true;
    // The longest wait wins, so that every limit has reset: "5" and "60s" give 60 s.
    largest = std::max(largest, *d);
  }
  if (any) return Cap(largest);

  if (!retry_delay_expr.empty()) {
    expr::Evaluator e;
    e.Set("retried", static_cast<double>(retried));
    auto v = e.Evaluate(retry_delay_expr);
    if (v.ok() && !std::isnan(*v)) {
      // The expression yields milliseconds, and fractions are dropped: 1500.9 becomes 1500.
      double ms = std::trunc(*v);
      if (ms >= 0) {
        // Compared as a double before the cast, since converting a value such as 1e300 to int64_t
        // is undefined.
        if (ms >= 86400000.0) return kMaxRetryDelay;
        return Cap(std::chrono::milliseconds(static_cast<int64_t>(ms)));
      }
    }
  }
  return NextDelay(retried);
}

}  // namespace zolvex::util
