#include "service/util/until_success.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/logging/capture_sink.h"

namespace zolvex::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An operation that fails `failures` times, then answers 42.
struct Flaky {
  int failures;
  int calls = 0;
  base::Result<int> operator()() {
    ++calls;
    if (calls <= failures) return base::Error("attempt " + std::to_string(calls) + " failed");
    return 42;
  }
};

TEST(UntilSuccessTest, ImmediateSuccessNeitherPausesNorLogs) {
  auto sink = std::make_shared<logging::CaptureSink>();
  Flaky op{0};
  auto start = Clock::now();
  auto r = UntilSuccess(context::Background(), op, "msg", logging::CaptureLogger(sink));
  EXPECT_LT(Clock::now() - start, 50ms);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(op.calls, 1);
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(UntilSuccessTest, ThreeFailuresPauseAndLogTwoDebugEntries) {
  auto sink = std::make_shared<logging::CaptureSink>();
  Flaky op{3};
  auto start = Clock::now();
  auto r = UntilSuccess(context::Background(), op, "failed to put message in dlq",
                        logging::CaptureLogger(sink));
  EXPECT_GE(Clock::now() - start, 700ms);  // 0.1 + 0.2 + 0.4 s
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(op.calls, 4);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"level\":\"debug\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"error\":\"attempt 2 failed\""));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("\"error\":\"attempt 3 failed\""));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("\"message\":\"failed to put message in dlq\""));
}

TEST(UntilSuccessTest, EndedContextReturnsFirstResultWithoutPause) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  Flaky op{100};
  auto start = Clock::now();
  auto r = UntilSuccess(ctx, op, "msg", logging::Logger());
  EXPECT_LT(Clock::now() - start, 50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "attempt 1 failed");
  EXPECT_EQ(op.calls, 1);
}

TEST(UntilSuccessTest, ContextEndingDuringPauseStops) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 250ms);
  Flaky op{100};
  auto r = UntilSuccess(ctx, op, "msg", logging::Logger());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(op.calls, 2);  // pauses of 0.1 s, then 0.2 s cut short
}

TEST(UntilSuccessTest, EleventhAttemptIsFirstLoggedAtErrorLevel) {
  // The same doubling as 0.1 s to 30 s (8 doublings, then the ceiling), scaled down.
  auto sink = std::make_shared<logging::CaptureSink>();
  Flaky op{11};
  auto r = UntilSuccess(context::Background(), op, "msg", logging::CaptureLogger(sink),
                        UntilSuccessOptions{1ms, 300ms});
  EXPECT_EQ(*r, 42);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 10u);  // attempts 2 to 11
  for (int i = 0; i < 9; ++i) EXPECT_THAT(lines[i], ::testing::HasSubstr("\"level\":\"debug\""));
  EXPECT_THAT(lines[9], ::testing::HasSubstr("\"level\":\"error\""));
  EXPECT_THAT(lines[9], ::testing::HasSubstr("\"error\":\"attempt 11 failed\""));
  EXPECT_THAT(lines[9], ::testing::HasSubstr("\"caller\":\"service/util/until_success_test.cc:"));
}

TEST(UntilSuccessTest, StatusOperations) {
  int calls = 0;
  base::Status s = UntilSuccess(
      context::Background(),
      [&]() -> base::Status {
        if (++calls < 2) return base::Error("not yet");
        return base::Ok();
      },
      "failed to initialize elasticsearch namespace", logging::Logger(),
      UntilSuccessOptions{1ms, 2ms});
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(calls, 2);
}

TEST(RetryUntilTest, StopsAtAValueTheDeadlineOrTheEndOfTheContext) {
  struct Case {
    const char* name;
    int failures;              // attempts that answer nothing before 42
    Clock::duration deadline;  // from the start
    bool cancel;               // the context ends during the first pause
    std::optional<int> want;
    int min_calls, max_calls;
  };
  const Case cases[] = {
      {"first attempt", 0, 1s, false, 42, 1, 1},
      {"after retries", 2, 5s, false, 42, 3, 3},
      {"deadline passes", 1000, 60ms, false, std::nullopt, 2, 10},
      {"past deadline still tries once", 1000, -1s, false, std::nullopt, 1, 1},
      {"context ends", 1000, 5s, true, std::nullopt, 1, 2},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel_v] = context::WithCancel(context::Background());
    auto& cancel = cancel_v;  // a plain name: lambdas below capture it
    int calls = 0;
    auto op = [&]() -> std::optional<int> {
      if (++calls > c.failures) return 42;
      if (c.cancel) cancel();
      return std::nullopt;
    };
    auto start = Clock::now();
    auto got = RetryUntil(ctx, start + c.deadline, 10ms, op);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_GE(calls, c.min_calls) << c.name;
    EXPECT_LE(calls, c.max_calls) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::util
