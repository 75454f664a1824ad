#include "service/util/utf8/utf8.h"

#include <gtest/gtest.h>

namespace zolvex::util::utf8 {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("plain ascii text, longer than eight bytes"));
  EXPECT_TRUE(Valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  for (const char* bad : {"\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xff", "abcdefgh\x80"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

TEST(Utf8Test, ToValidReplacesRuns) {
  EXPECT_EQ(ToValid("a\xff\xfe"
                    "b\xc3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValid("ok"), "ok");
  EXPECT_EQ(ToValid("\xc3\x28", "?"), "?(");
}

}  // namespace
}  // namespace zolvex::util::utf8
