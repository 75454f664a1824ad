#include "service/database/refusal_log.h"

#include <gtest/gtest.h>

namespace zolvex::database {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLogTest, EachTextOncePerIntervalWithTheCountLeftOut) {
  RefusalLog log(10s);
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  int64_t left = -1;
  EXPECT_TRUE(log.Allow("ERR max single record size exceeded", &left, t0));
  EXPECT_EQ(left, 0);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(log.Allow("ERR max single record size exceeded", &left, t0 + 9s));
  }
  // Another refusal is not held back by the first.
  EXPECT_TRUE(log.Allow("ERR wrong kind", &left, t0 + 9s));
  EXPECT_TRUE(log.Allow("ERR max single record size exceeded", &left, t0 + 10s));
  EXPECT_EQ(left, 1000);
  EXPECT_FALSE(log.Allow("ERR max single record size exceeded", &left, t0 + 11s));

  // Past its bound the least recently logged text is forgotten, and logs again at once.
  for (size_t i = 0; i < RefusalLog::kMaxTexts; ++i) {
    EXPECT_TRUE(log.Allow("ERR " + std::to_string(i), &left, t0 + 12s));
  }
  EXPECT_TRUE(log.Allow("ERR wrong kind", &left, t0 + 13s));
}

}  // namespace
}  // namespace zolvex::database
