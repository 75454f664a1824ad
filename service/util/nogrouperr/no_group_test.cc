/*
 * Checks that a reply counts as ignorable by how its text begins, through both overloads.
 */
#include "service/util/nogrouperr/no_group.h"

#include <gtest/gtest.h>

namespace zolvex::util::nogrouperr {
namespace {

TEST(NoGroupTest, OkToIgnore) {
  EXPECT_TRUE(OkToIgnore(base::Error("NOGROUP No such key 'q' or consumer group 'g'")));
  EXPECT_TRUE(OkToIgnore("NOGROUP No such consumer group 'g' for key name 'q'"));
  EXPECT_FALSE(OkToIgnore("NOGROUP something else"));
  // The words must open the text; found later on, they do not count.
  EXPECT_FALSE(OkToIgnore("ERR NOGROUP No such key"));
  EXPECT_FALSE(OkToIgnore(""));
}

}  // namespace
}  // namespace zolvex::util::nogrouperr
