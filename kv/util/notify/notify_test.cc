/*
 * Checks that notification option letters and their flag bits convert both ways, and that a
 * keyspace notification's channel name ends in the key.
 */
#include "kv/util/notify/notify.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv::util::notify {
namespace {

TEST(NotifyTest, LettersToFlags) {
  EXPECT_EQ(OptionsToFlags("KEA").value(), 20479u);
  EXPECT_EQ(OptionsToFlags("Kx").value(), 1025u);
  EXPECT_EQ(OptionsToFlags("").value(), 0u);
  // A repeated letter sets the same bit again, so the result stays 4 and does not add up to 8.
  EXPECT_EQ(OptionsToFlags("gg").value(), 4u);
  EXPECT_EQ(OptionsToFlags("e").value(), kEvicted);
  EXPECT_EQ(OptionsToFlags("E").value(), kKeyevent);
  // One bad character fails the whole string, even after a valid K; case matters, and the last
  // entry is a two-byte UTF-8 letter.
  for (const char* bad : {"Kq", "k", "K\xC3\xA9"}) {
    EXPECT_EQ(OptionsToFlags(bad).error().ToString(),
              "invalid event class character. Use 'Ag$lshzxeKEtmdna'")
        << bad;
  }
}

TEST(NotifyTest, FlagsToLetters) {
  std::string s = FlagsToOptions(1025);
  // Sorted so that the check does not depend on the order in which letters are emitted.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, "Kx");
  EXPECT_EQ(FlagsToOptions(0), "");
  EXPECT_EQ(OptionsToFlags(FlagsToOptions(20479 | kKeyMiss | kNew)).value(),
            20479u | kKeyMiss | kNew);
  // A bit that has no letter is dropped silently.
  EXPECT_EQ(FlagsToOptions(1u << 20), "");
}

TEST(NotifyTest, KeyspaceChannel) {
  const uint32_t flags = OptionsToFlags("K$").value();
  ASSERT_TRUE((flags & kString) == kString && (flags & kKeyspace));
  Notification n{std::string(kKeyspacePrefix), "foo", "set"};
  // The event, "set", does not appear in this channel's name.
  EXPECT_EQ(n.GetCh(), "__keyspace@0__:foo");
}

}  // namespace
}  // namespace kv::util::notify
