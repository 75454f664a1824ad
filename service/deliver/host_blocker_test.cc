#include "service/deliver/host_blocker.h"

#include <gtest/gtest.h>

namespace zolvex::deliver {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class HostBlockerTest : public ::testing::Test {
 protected:
  SystemTime now_ = SystemTime(seconds(1700000000));
  hostBlockerImpl b_{[this] { return now_; }};

  // Records n time-outs one second apart; the results of each.
  std::vector<bool> Record(const std::string& host, int n) {
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(b_.RecordTimeout(host));
      now_ += seconds(1);
    }
    return out;
  }
};

TEST_F(HostBlockerTest, BlocksAtTheHundredthHundredFiftiethAndFromTheHundredSeventyFifth) {
  auto r = Record("a.com", 99);
  EXPECT_EQ(std::count(r.begin(), r.end(), true), 0);
  EXPECT_FALSE(b_.IsBlocked("a.com").blocked);

  EXPECT_TRUE(b_.RecordTimeout("a.com"));  // the 100th
  BlockState s = b_.IsBlocked("a.com");
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(s.remaining, minutes(2));
  EXPECT_EQ(s.until, now_ + minutes(2));
  EXPECT_FALSE(b_.IsBlocked("a.com:443").blocked);  // another host

  r = Record("a.com", 49);  // 101st to 149th
  EXPECT_EQ(std::count(r.begin(), r.end(), true), 0);
  EXPECT_TRUE(b_.RecordTimeout("a.com"));  // 150th
  EXPECT_EQ(b_.IsBlocked("a.com").remaining, minutes(6));
  r = Record("a.com", 24);
  EXPECT_EQ(std::count(r.begin(), r.end(), true), 0);
  EXPECT_TRUE(b_.RecordTimeout("a.com"));  // 175th
  EXPECT_EQ(b_.IsBlocked("a.com").remaining, minutes(10));
  now_ += minutes(5);
  EXPECT_TRUE(b_.RecordTimeout("a.com"));  // every later one renews the block
  EXPECT_EQ(b_.IsBlocked("a.com").remaining, minutes(10));

  now_ += minutes(11);  // the block ended; the window has not
  EXPECT_FALSE(b_.IsBlocked("a.com").blocked);
  auto blocked = b_.BlockedHosts();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Url, "a.com");
  EXPECT_EQ(blocked[0].Count, 176);
  EXPECT_TRUE(b_.TimeoutHosts().empty());
}

TEST_F(HostBlockerTest, WindowEndsAfterAnHour) {
  Record("a.com", 99);
  now_ += minutes(61);
  EXPECT_FALSE(b_.RecordTimeout("a.com"));  // a new window with count 1
  auto hosts = b_.TimeoutHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Count, 1);
  EXPECT_EQ(hosts[0].ResetAfter, now_ + std::chrono::hours(1));

  // Once the window is over, the first look drops the entry, before any janitor sweep.
  now_ += minutes(61);
  EXPECT_FALSE(b_.IsBlocked("a.com").blocked);
  EXPECT_TRUE(b_.TimeoutHosts().empty());

  Record("b.com", 3);
  now_ += minutes(61);
  b_.Sweep();
  EXPECT_TRUE(b_.TimeoutHosts().empty());
}

TEST_F(HostBlockerTest, TrustedHostsAreNeverBlockedAndSuspectStartsAfresh) {
  Record("a.com", 120);
  EXPECT_TRUE(b_.IsBlocked("a.com").blocked);
  b_.Trust("a.com");
  EXPECT_FALSE(b_.IsBlocked("a.com").blocked);
  auto r = Record("a.com", 200);
  EXPECT_EQ(std::count(r.begin(), r.end(), true), 0);
  EXPECT_EQ(b_.TrustedHosts(), std::vector<std::string>{"a.com"});
  EXPECT_TRUE(b_.BlockedHosts().empty());

  b_.Suspect("a.com");
  EXPECT_TRUE(b_.TrustedHosts().empty());
  r = Record("a.com", 100);
  EXPECT_EQ(std::count(r.begin(), r.end(), true), 1);  // counted from 0 again
  EXPECT_TRUE(r.back());
}

}  // namespace
}  // namespace zolvex::deliver
