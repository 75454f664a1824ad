/*
 * Checks the flow-control reads against an embedded key-value server: raw values are written under
 * the keys of the ns helpers, then read back through GetFlowControls, GetFlowControl and
 * AddGlobalParallelismToPipe. The records show the reading rules: a stored negative maximum means
 * pinned and is reported without its sign, and a rate window that has ended reads as count 0 and
 * start 0. Wait lists are placed by the hash of the key, so the test and the read have to work
 * with the same partition count.
 */
#include "service/database/flow_control.h"

#include <gtest/gtest.h>

#include <chrono>

#include "service/namespace/keys.h"
#include "service/partition/partition.h"
#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"

namespace zolvex::database {
namespace {

using util::context::Background;

// Whole seconds, the unit in which the rate periods and their starts are stored.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }
  void Set(std::string key, std::string value) {
    ASSERT_TRUE(client_->Do(Background(), {"SET", std::move(key), std::move(value)}).Status().ok());
  }
  zolvex::testing::EmbeddedKv kv_;
  // Declared after kv_, so it is destroyed first, while its server still runs.
  std::shared_ptr<redis::Client> client_;
};

TEST_F(FlowControlTest, GetFlowControlsReadsEveryFieldByTheReadingRules) {
  FlowControlDatabase db{*client_, 8};
  Set(ns::ParallelismMaxKey("u", "a"), "-3");  // pinned
  Set(ns::ParallelismCountKey("u", "a"), "2");
  Set(ns::RateMaxKey("u", "a"), "10");
  Set(ns::RateCountKey("u", "a"), "4");
  Set(ns::RatePeriodKey("u", "a"), "60");
  // Begun 10 s ago with a period of 60 s, the window has 50 s left, so the stored count of 4 still
  // holds.
  Set(ns::RatePeriodStartKey("u", "a"), std::to_string(Now() - 10));
  Set(ns::FlowControlPausedStateKey("u", "a"), "true");
  // The list's key contains the partition number. With another divisor than the 8 of db, the read
  // would look at another key and find no waiters.
  int64_t pa = static_cast<int64_t>(util::KeyHash("a") % 8);
  ASSERT_TRUE(client_->Do(Background(), {"RPUSH", ns::FlowControlWaitList(pa, "u", "a"), "x", "y"})
                  .Status()
                  .ok());
  // Key c: a long wait list whose tasks past its capacity wait in its spill.
  int64_t pc = static_cast<int64_t>(util::KeyHash("c") % 8);
  const std::string wait_c = ns::FlowControlWaitList(pc, "u", "c");
  ASSERT_TRUE(client_->Do(Background(), {"RPUSH", wait_c, "x"}).Status().ok());
  // The size is the list's length plus the spill's count field, not the distance from head to
  // tail: 1 + 70000 = 70001.
  ASSERT_TRUE(client_
                  ->Do(Background(), {"HSET", partition::WaitSpillKey(wait_c), "head", "1", "tail",
                                      "2", "count", "70000"})
                  .Status()
                  .ok());
  // Key b: a window that ended 5 s ago, a pinned rate, and a paused marker that is not "true".
  Set(ns::RateMaxKey("u", "b"), "-7");
  Set(ns::RateCountKey("u", "b"), "7");
  Set(ns::RatePeriodKey("u", "b"), "30");
  Set(ns::RatePeriodStartKey("u", "b"), std::to_string(Now() - 35));
  Set(ns::FlowControlPausedStateKey("u", "b"), "yes");

  auto got = GetFlowControls(Background(), db, "u", {"a", "b", "none", "c"});
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3].WaitListSize, 70001) << "the spill's tasks count as waiting";
  const FlowControl& a = (*got)[0];
  EXPECT_EQ(a.FlowControlKey, "a");
  EXPECT_EQ(a.ParallelismMax, 3);
  EXPECT_TRUE(a.IsPinnedParallelism);
  EXPECT_EQ(a.ParallelismCount, 2);
  EXPECT_EQ(a.WaitListSize, 2);
  EXPECT_EQ(a.RateMax, 10);
  EXPECT_FALSE(a.IsPinnedRate);
  EXPECT_EQ(a.RateCount, 4);
  EXPECT_EQ(a.RatePeriod, 60);
  EXPECT_TRUE(a.IsPaused);
  const FlowControl& b = (*got)[1];
  EXPECT_EQ(b.RateMax, 7);
  EXPECT_TRUE(b.IsPinnedRate);
  EXPECT_EQ(b.RateCount, 0);  // the window has passed
  EXPECT_EQ(b.RatePeriodStart, 0);
  EXPECT_FALSE(b.IsPaused);
  // A key with nothing stored still gets its record, in its place in the result, and is not
  // pinned.
  EXPECT_EQ((*got)[2].ToJson(),
            "{\"flowControlKey\":\"none\",\"waitListSize\":0,\"parallelismMax\":0,"
            "\"parallelismCount\":0,\"rateMax\":0,\"rateCount\":0,\"ratePeriod\":0,"
            "\"ratePeriodStart\":0,\"isPaused\":false,\"isPinnedParallelism\":false,"
            "\"isPinnedRate\":false}");

  // A value that is not a number is an error, and the single read gives a zero record with it.
  Set(ns::RateCountKey("u", "c"), "many");
  auto [c, st] = GetFlowControl(Background(), db, "u", "c");
  EXPECT_FALSE(st.ok());
  // Even the key name is missing here, so a caller has to look at the status before the record.
  EXPECT_EQ(c.FlowControlKey, "");
}

TEST_F(FlowControlTest, GlobalParallelismRead) {
  redisutil::Pipeline pipe(client_->Pipeline());
  GlobalParallelism none, pinned, plain;
  AddGlobalParallelismToPipe(Background(), pipe, "nobody", &none);
  // The global values lie under "$", in the place where a flow-control key would stand.
  Set(ns::ParallelismMaxKey("p", "$"), "-20");
  Set(ns::ParallelismCountKey("p", "$"), "5");
  AddGlobalParallelismToPipe(Background(), pipe, "p", &pinned);
  Set(ns::ParallelismMaxKey("q", "$"), "30");
  AddGlobalParallelismToPipe(Background(), pipe, "q", &plain);
  ASSERT_TRUE(pipe.Exec(Background()).ok());
  // A user with no stored value reads as pinned at 0 (the scripts run it with 1000 slots).
  EXPECT_EQ(none.ToJson(), "{\"isPinnedParallelism\":true}");
  EXPECT_EQ(pinned.ToJson(),
            "{\"parallelismMax\":20,\"parallelismCount\":5,\"isPinnedParallelism\":true}");
  // The count was never set and the plain 30 is not pinned, so both fields are left out.
  EXPECT_EQ(plain.ToJson(), "{\"parallelismMax\":30}");
}

}  // namespace
}  // namespace zolvex::database
