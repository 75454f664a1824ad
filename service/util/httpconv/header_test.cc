/*
 * Pins down how HTTP header maps are canonicalised, converted to protobuf and back, merged, and
 * edited by name prefix. The cases build small literal maps and compare whole results, so a member
 * left behind or added by mistake fails too.
 */
#include "service/util/httpconv/header.h"

#include <gtest/gtest.h>

#include "service/proto/message.pb.h"

namespace zolvex::util::httpconv {
namespace {

TEST(HeaderTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("NELVORA-FORWARD-x"), "Nelvora-Forward-X");
  // A space cannot occur in a header name, so the text comes back unchanged, not as "Bad name".
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(HeaderTest, ToProtoMakesValuesValid) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "cd" are hex digits.
  Header h{{"X-A",
            {"ab\xff"
             "cd",
             "ok"}},
           {"x-b", {"\xff\xfe"}}};
  auto p = HttpHeaderToProto(h);
  EXPECT_EQ(p.at("X-A").values(0),
            "ab\xEF\xBF\xBD"
            "cd");
  EXPECT_EQ(p.at("X-A").values(1), "ok");
  EXPECT_EQ(p.at("x-b").values(0), "\xEF\xBF\xBD");  // one run, one replacement
  EXPECT_EQ(ProtoToHttpHeader(p).at("x-b").size(), 1u);
}

TEST(HeaderTest, MergeReplacesByCanonicalName) {
  Header target{{"Content-Type", {"text/plain"}}, {"X-Keep", {"1"}}, {"X-Drop", {"1"}}};
  // The empty list for X-Drop removes that name from the target.
  Header source{{"content-type", {"a", "b"}}, {"X-Drop", {}}, {"x-new", {"n"}}};
  MergeHeaders(source, target);
  EXPECT_EQ(target, (Header{{"Content-Type", {"a", "b"}}, {"X-Keep", {"1"}}, {"X-New", {"n"}}}));
}

TEST(HeaderTest, PrefixEdits) {
  Header h{{"Nelvora-Retries", {"3"}}, {"nelvora-delay", {"1s"}}, {"Content-Type", {"x"}}};
  Header f = h;
  FilterHeadersWithPrefix(f, "nelvora-");
  EXPECT_EQ(f, (Header{{"Nelvora-Retries", {"3"}}, {"nelvora-delay", {"1s"}}}));
  Header d = h;
  DeleteHeadersWithPrefix(d, "nelvora-");
  EXPECT_EQ(d, (Header{{"Content-Type", {"x"}}}));
}

TEST(HeaderTest, CloneAndListToHeaderJoinNames) {
  // The two spellings join under "X-A", and Get then answers "2" although "1" is written first
  // here.
  Header h{{"x-a", {"1"}}, {"X-A", {"2"}}};
  Header c = Clone(h);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c["X-A"].size(), 2u);
  EXPECT_EQ(ListToHeader({{"accept", "x"}}), (Header{{"Accept", {"x"}}}));
  EXPECT_EQ(Get(c, "x-a"), "2");
}

}  // namespace
}  // namespace zolvex::util::httpconv
