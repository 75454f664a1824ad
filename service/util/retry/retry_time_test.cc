/*
 * Tests the delay calculation against a fixed clock, so that header dates and Unix times have
 * exact expected results. The Retry helper runs the whole choice between sources, while other
 * tests call the parser, the back-off and the publisher's check directly. Where the jitter is
 * random, IsDefault accepts a band instead of one value.
 */
#include "service/util/retry/retry_time.h"

#include <absl/time/time.h>
#include <gtest/gtest.h>

namespace zolvex::util {
namespace {

using namespace std::chrono;
using httpconv::Header;

// 14 Nov 2023 22:13:20 UTC; the literal dates further down are chosen relative to it.
const system_clock::time_point kNow{seconds(1700000000)};

nanoseconds Retry(const std::string& expr, const Header& h, int32_t retried = 0,
                  const ierrors::ErrHostBlocked* blocked = nullptr) {
  return CalculateNextRetryTime(expr, h, retried, blocked, kNow);
}

bool IsDefault(nanoseconds d, int32_t n) {
  // Within the ±10 % band of the back-off for n, in whole seconds.
  double m = std::min(86400.0, std::exp(2.5 * (n + 1)));
  // The lower bound is truncated like the delay itself: for n = 0 the band starts at 10.96 s, but
  // a delay of 10 s is valid.
  double s = duration<double>(d).count();
  return s == std::trunc(s) && s >= std::trunc(m * 0.9) && s <= m * 1.1;
}

// The first case also supplies an expression and a header, which must both be ignored, and a block
// long enough to be capped.
TEST(RetryTimeTest, BlockedHostWins) {
  ierrors::ErrHostBlocked blocked{"h", hours(48), kNow};
  EXPECT_EQ(Retry("1000", {{"Retry-After", {"5"}}}, 0, &blocked), hours(24));
  ierrors::ErrHostBlocked short_block{"h", minutes(10), kNow};
  EXPECT_EQ(Retry("", {}, 0, &short_block), minutes(10));
}

TEST(RetryTimeTest, RateLimitHeaders) {
  std::string date_ahead = absl::FormatTime(
      "%a, %d %b %Y %H:%M:%S GMT", absl::FromChrono(kNow + seconds(30)), absl::UTCTimeZone());
  std::string date_past = absl::FormatTime(
      "%a, %d %b %Y %H:%M:%S GMT", absl::FromChrono(kNow - seconds(30)), absl::UTCTimeZone());
  struct Case {
    Header h;
    nanoseconds want;
  } cases[] = {
      {{{"Retry-After", {"120"}}}, seconds(120)},
      {{{"retry-after", {"1.5"}}}, milliseconds(1500)},
      {{{"Retry-After", {date_ahead}}}, seconds(30)},
      {{{"Retry-After", {date_past}}}, seconds(0)},
      {{{"Retry-After", {"5"}}, {"X-RateLimit-Reset", {"60s"}}}, seconds(60)},
      {{{"X-RateLimit-Reset-Requests", {"1m30s"}}}, seconds(90)},
      {{{"X-RateLimit-Reset-Tokens", {"1700000090"}}}, seconds(90)},
      {{{"X-Ratelimit-Reset", {"170000009"}}}, hours(24)},  // 9 digits: seconds, capped
      {{{"Retry-After", {"999999"}}}, hours(24)},
      {{{"Retry-After", {"garbage"}}, {"X-RateLimit-Reset", {"7"}}}, seconds(7)},
  };
  // The first header's value is printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(Retry("", c.h), c.want) << c.h.begin()->second[0];
}

TEST(RetryTimeTest, UnreadableHeaderFallsThrough) {
  EXPECT_EQ(Retry("250", {{"Retry-After", {"soon"}}}), milliseconds(250));
  EXPECT_TRUE(IsDefault(Retry("", {{"Retry-After", {"soon"}}}), 0));
}

TEST(RetryTimeTest, Expressions) {
  // 1000 * 2^3 is 8000 ms.
  EXPECT_EQ(Retry("1000 * pow(2, retried)", {}, 3), seconds(8));
  EXPECT_EQ(Retry("1500.9", {}), milliseconds(1500));
  EXPECT_EQ(Retry("0", {}), nanoseconds(0));
  EXPECT_EQ(Retry("86400001", {}), hours(24));
  EXPECT_EQ(Retry("1e300", {}), hours(24));
  EXPECT_TRUE(IsDefault(Retry("-5", {}, 1), 1));
  // The band for n = 2 is roughly 1627 to 1988 s, so an infinite quotient taken as a 24-hour delay
  // would fail here.
  EXPECT_TRUE(IsDefault(Retry("1 / 0", {}, 2), 2));
  EXPECT_TRUE(IsDefault(Retry("nope(", {}), 0));
}

TEST(RetryTimeTest, DefaultBackOff) {
  EXPECT_EQ(NextDelay(0, 0.0), seconds(10));       // 12.18 * 0.9 = 10.96
  EXPECT_EQ(NextDelay(0, 0.999999), seconds(13));  // 12.18 * 1.1 = 13.4
  // A draw of 0.5 cancels the jitter, leaving the truncated exponential.
  EXPECT_EQ(NextDelay(1, 0.5), seconds(148));
  EXPECT_EQ(NextDelay(2, 0.5), seconds(1808));
  EXPECT_EQ(NextDelay(3, 0.5), seconds(22026));
  EXPECT_EQ(NextDelay(4, 0.5), seconds(86400));
  // The base is limited before the jitter is added: a high draw gives about 95022 s and is capped,
  // while a draw of 0 takes a tenth off and stays at 77760 s.
  EXPECT_EQ(NextDelay(10, 0.999), hours(24));
  EXPECT_EQ(NextDelay(10, 0.0), seconds(77760));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(IsDefault(NextDelay(0), 0));
}

TEST(RetryTimeTest, PublisherCheck) {
  EXPECT_TRUE(ValidateRetryDelayExpression("1000 * pow(2, retried)").ok());
  EXPECT_EQ(ValidateRetryDelayExpression(std::string(65, '1')).error().ToString(),
            kErrRetryExprTooLong);
  // Exactly at the length limit; the number is far beyond 64-bit integers and must still evaluate.
  EXPECT_TRUE(ValidateRetryDelayExpression(std::string(64, '1')).ok());
  EXPECT_EQ(ValidateRetryDelayExpression("x * 2").error().ToString(),
            "failed to evaluate the retry expression: undefined variable: x");
}

TEST(RetryTimeTest, RateLimitValueForms) {
  EXPECT_FALSE(ParseRateLimitValue("abc", kNow).ok());
  EXPECT_EQ(ParseRateLimitValue("abc", kNow).error().ToString(), "failed to parse retry after abc");
  // The parser leaves negative delays as they are; clamping belongs to CalculateNextRetryTime.
  EXPECT_EQ(*ParseRateLimitValue("-3", kNow), seconds(-3));
  EXPECT_EQ(*ParseRateLimitValue("Tue, 14 Nov 2023 22:14:20 GMT", kNow), seconds(60));
  EXPECT_FALSE(ParseRateLimitValue("Tue, 31 Feb 2023 22:14:20 GMT", kNow).ok());
}

}  // namespace
}  // namespace zolvex::util
