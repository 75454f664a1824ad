/*
 * Checks version parsing on fixed texts, then the process-wide values, which depend on the build
 * and the working directory and so are tested for form and consistency.
 */
#include "kv/version/version.h"

#include <gtest/gtest.h>

namespace kv::version {
namespace {

TEST(VersionTest, SplitAndParse) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitVersion("2..5"), (V{"2", "5"}));
  EXPECT_EQ(SplitVersion("3.1rc2"), (V{"3", "1"}));
  EXPECT_EQ(SplitVersion("7-beta.2"), (V{"7"}));
  EXPECT_EQ(SplitVersion(""), V{});
  EXPECT_EQ(SplitVersion("v1.4.2"), (V{"1", "4", "2"}));
  EXPECT_EQ(ParseVersion("1.4.2-dev"), 10402u);
  // 10000 + 200 + 3; the fourth part is ignored.
  EXPECT_EQ(ParseVersion("1.2.3.4"), 10203u);
  EXPECT_EQ(ParseVersion("dev"), 0u);
  // The whole result is 0; dropping just the first part would give 100.
  EXPECT_EQ(ParseVersion("99999999999.1"), 0u);  // a part beyond 32 bits
}

TEST(VersionTest, ProcessValues) {
  EXPECT_FALSE(Version().empty());
  EXPECT_NE(Version()[0], 'v');
  EXPECT_EQ(Number(), ParseVersion(Version()));
  EXPECT_EQ(BuildDate().size(), 8u);
  EXPECT_FALSE(Commit().empty());
}

}  // namespace
}  // namespace kv::version
