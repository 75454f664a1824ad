/*
 * Checks that Set copies share elements while clones do not, that an absent set reads as empty,
 * and how sets print.
 */
#include "kv/shared/collections/set.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::shared::collections {
namespace {

using S = Set<std::string>;

TEST(SetTest, HandlesAndClones) {
  S s = S::New();
  s.AddMany({"a", "b", "a"});
  EXPECT_EQ(s.Len(), 2u);
  S alias = s;
  alias.Add("c");
  EXPECT_TRUE(s.Contains("c"));
  S copy = s.Clone();
  copy.Remove("a");
  EXPECT_TRUE(s.Contains("a"));
  EXPECT_TRUE(s.ContainsAll(copy));
  EXPECT_FALSE(copy.ContainsAll(s));
  EXPECT_TRUE(s.ContainsAll(S()));
  EXPECT_TRUE(s.ContainsAll(S::New()));
  EXPECT_FALSE(S().ContainsAll(s));
  // Removing a set from itself takes the clearing path, since erasing while walking the same
  // elements would be invalid. The handle stays created, so Add still works.
  s.RemoveAll(s);
  EXPECT_TRUE(s.Empty());
  s.Add("x");
  EXPECT_EQ(s.ToArray(), std::vector<std::string>{"x"});
}

TEST(SetTest, AbsentSetReadsEmpty) {
  S absent;
  EXPECT_EQ(absent.Len(), 0u);
  EXPECT_TRUE(absent.Empty());
  EXPECT_FALSE(absent.Contains("a"));
  absent.Remove("a");
  absent.Clear();
  // Cloning keeps absent and created-empty apart, though both have length 0.
  EXPECT_FALSE(absent.Clone().Created());
  EXPECT_TRUE(S::New().Clone().Created());
  EXPECT_EQ(absent.String(), "set[]");
}

TEST(SetTest, String) {
  EXPECT_EQ(S::New().String(), "set[]");
  EXPECT_EQ(S::Of({"one"}).String(), "set[one]");
  const std::string two = S::Of({"a", "b"}).String();
  // Iteration order is unspecified, so either order passes.
  EXPECT_TRUE(two == "set[a,b]" || two == "set[b,a]") << two;
  S cleared = S::Of({"a"});
  cleared.Clear();
  cleared.Add("b");
  EXPECT_EQ(cleared.String(), "set[b]");
  EXPECT_EQ(Set<int>::Of({7}).String(), "set[7]");
}

}  // namespace
}  // namespace kv::shared::collections
