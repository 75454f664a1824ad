/*
 * Runs large range reads and full traversals against an embedded server. The fixture fills one
 * stream with consecutive IDs, so each test can compute which ID belongs at a given position,
 * forwards or backwards.
 */
#include "service/util/stream/traverse.h"

#include <gtest/gtest.h>

#include "service/testing/embedded_kv.h"

namespace zolvex::stream {
namespace {

using util::context::Background;

// A stream of many ~300-byte entries: a page of it runs to megabytes, past any per-read byte
// budget a server might apply, so a short page would show up here as missing entries.
class LargeStreamTest : public ::testing::Test {
 protected:
  // Unless a page is refused, Traverse reads 1000, 2000, 4000, 8000 and 10000 entries, then a
  // short page of 5040, which covers both the growth and its ceiling.
  static constexpr int kEntries = 30040;
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    const std::string value(290, 'v');
    for (int i = 0; i < kEntries;) {
      auto p = client_->Pipeline();
      for (int j = 0; j < 1000 && i < kEntries; ++j, ++i) {
        // IDs start at 1 because Redis rejects 0-0.
        p.Do({"XADD", "s", std::to_string(i + 1) + "-0", "n", std::to_string(i), "v", value});
      }
      ASSERT_TRUE(p.Exec(Background()).ok());
    }
  }
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redisutil::Client> client_;
};

TEST_F(LargeStreamTest, APageHoldsEveryEntryAskedFor) {
  for (const char* cmd : {"XRANGE", "XREVRANGE"}) {
    bool rev = std::string(cmd) == "XREVRANGE";
    redis::Cmd c =
        client_->Do(Background(), {cmd, "s", rev ? "+" : "-", rev ? "-" : "+", "COUNT", "8000"});
    ASSERT_FALSE(c.Err().has_value()) << cmd << ": " << c.Err()->Message();
    auto entries = ParseEntries(c.Value());
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 8000u) << cmd;
    // In reverse the page starts at 30040, so its 8000th entry is 22041-0.
    EXPECT_EQ(entries->back().ID, rev ? std::to_string(kEntries - 7999) + "-0" : "8000-0");
  }
}

TEST_F(LargeStreamTest, TraverseVisitsEveryEntryInOrder) {
  for (bool reverse : {false, true}) {
    int64_t seen = 0;
    bool in_order = true;
    auto [end, st] = Traverse(
        Background(), *client_, "s", reverse ? "+" : "-", reverse ? "-" : "+", reverse, 0,
        [&](const Entry& e) -> base::Result<bool> {
          // Counts up from 1, or down from 30040 in reverse.
          int64_t want = reverse ? kEntries - seen : seen + 1;
          // Mismatches collect in one flag, so a wrong order gives one failure instead of
          // thousands.
          in_order = in_order && e.ID == std::to_string(want) + "-0";
          ++seen;
          return false;
        },
        0);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(end);
    EXPECT_EQ(seen, kEntries) << "reverse=" << reverse;
    EXPECT_TRUE(in_order) << "reverse=" << reverse;
  }
}

}  // namespace
}  // namespace zolvex::stream
