/*
 * Checks what a caller of the API sees for each error kind, and the reset time of the daily limit.
 * A recording writer takes the place of the HTTP layer, so the tests can compare the status, body
 * and headers that were written. One table runs the kinds through ZolvexError, and the other tests
 * look at JSON escaping and at the day arithmetic with fixed and real clocks.
 */
#include "service/errors/zolvex_error.h"

#include <gtest/gtest.h>

#include <map>

namespace zolvex::errors {
namespace {

// Keeps the last answer written to it. A status of 0 means WriteJson was not called. The texts are
// copied, because the views passed in may point at temporaries such as the result of ErrorBody.
struct RecordingWriter : ResponseWriter {
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  base::Status WriteJson(int s, std::string_view b) override {
    status = s;
    body = std::string(b);
    return base::Ok();
  }
};

TEST(ZolvexErrorTest, EveryKind) {
  const std::string suspended_body =
      std::string("Your account has been suspended. Please contact ") + kSupportEmail + ".";
  // Each kind has at least one row, with more where the text depends on the values: a quota value
  // above, below and at the limit, and a request error with and without its own message.
  struct Case {
    ZolvexError e;
    int status;
    std::string body;  // the "error" member
    std::string text;  // AsError
  } cases[] = {
      {BadRequestError("bad <thing>"), 400, "bad <thing>", "bad <thing>"},
      {AuthenticationError("no token"), 401, "unable to authenticate: no token",
       "unable to authenticate: no token"},
      {AccountSuspendedError(), 403, suspended_body,
       std::string("your account has been suspended. please contact ") + kSupportEmail},
      {ReadOnlyError("POST"), 403, "access with method 'POST' is not allowed using read-only token",
       "access with method 'POST' is not allowed using read-only token"},
      {NotFoundError("schedule", "scd_1"), 404, "schedule scd_1 not found",
       "schedule scd_1 not found"},
      {UserNotFoundError("u1", "eu-1"), 404,
       std::string("user (u1) not found in this region (eu-1). Check that you are using the "
                   "correct endpoint. Learn more: ") +
           kMultiRegionDocsLink,
       std::string("user (u1) not found in this region (eu-1). Check that you are using the "
                   "correct endpoint. Learn more: ") +
           kMultiRegionDocsLink},
      {QuotaExceededError("maxMessageSize", 100, 150, "bytes"), 412,
       "quota maxMessageSize exceeded, current limit: 100 bytes given value: 150 bytes",
       "quota maxMessageSize exceeded, current limit: 100 bytes given value: 150 bytes"},
      {QuotaExceededError("maxTopics", 100, 0, "topics"), 412,
       "quota maxTopics exceeded, current limit: 100",
       "quota maxTopics exceeded, current limit: 100"},
      {QuotaExceededError("maxTopics", 100, 100, "topics"), 412,
       "quota maxTopics exceeded, current limit: 100",
       "quota maxTopics exceeded, current limit: 100"},
      {DailyRateLimitExceededError(500), 429, "daily ratelimit 500 exceeded",
       "daily ratelimit 500 exceeded"},
      {ToManyRequestError(), 429,
       "your previous requests are still being processed. try again in a few seconds",
       "your previous requests are still being processed. try again in a few seconds"},
      {ToManyRequestError("slow down"), 429, "slow down", "slow down"},
      {InternalServerError("boom"), 500, "boom", "boom"},
      {EventServiceUnavailableError("behind"), 503, "Event service is unavailable.",
       "event service is unavailable.behind"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    // Stops the test at the first failed write, since the checks below would compare an answer
    // that is not there.
    ASSERT_TRUE(HandleZolvexError(w, c.e).ok());
    EXPECT_EQ(w.status, c.status) << c.text;
    EXPECT_EQ(c.e.Status(), c.status);
    // The table holds the bare text, so it is wrapped here as the writer wraps it; BodyIsJson
    // checks the wrapping itself.
    EXPECT_EQ(w.body, ErrorBody(c.body));
    EXPECT_EQ(c.e.AsError().ToString(), c.text);
    if (!c.e.Is<DailyRateLimitExceededError>()) {
      EXPECT_TRUE(w.headers.empty()) << c.text;
    }
  }
}

TEST(ZolvexErrorTest, BodyIsJson) {
  // Quotes and angle brackets are both escaped, so the text stays inside its JSON string.
  EXPECT_EQ(ErrorBody("a \"b\" <c>"), "{\"error\":\"a \\\"b\\\" \\u003cc\\u003e\"}");
}

TEST(ZolvexErrorTest, DailyLimitHeadersResetAtNextUtcMidnight) {
  using namespace std::chrono;
  // 2023-11-14 22:13:20 UTC; the next UTC midnight is 2023-11-15 00:00:00 = 1700006400.
  system_clock::time_point now{seconds(1700000000)};
  RecordingWriter w;
  ASSERT_TRUE(DailyRateLimitExceededError(1000).WriteTo(w, now).ok());
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.headers[kHeaderRateLimitLimit], "1000");
  EXPECT_EQ(w.headers[kHeaderRateLimitRemaining], "0");
  EXPECT_EQ(w.headers[kHeaderRateLimitReset], "1700006400");
  // Exactly at midnight the reset is the following one.
  EXPECT_EQ(NextUtcMidnight(system_clock::time_point{seconds(1700006400)}), 1700092800);

  RecordingWriter live;
  // Through the variant no time can be passed in, so the real clock is used and the result is
  // checked by range.
  ASSERT_TRUE(ZolvexError(DailyRateLimitExceededError(7)).WriteTo(live).ok());
  int64_t reset = std::stoll(live.headers[kHeaderRateLimitReset]);
  int64_t now_s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(reset % 86400, 0);
  EXPECT_GT(reset, now_s);
  // At 00:00:00 the reset is a whole day away, so 86400 itself is allowed.
  EXPECT_LE(reset - now_s, 86400);
}

}  // namespace
}  // namespace zolvex::errors
