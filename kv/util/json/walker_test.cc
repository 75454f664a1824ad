/*
 * Checks the path walk, the slice positions of deletions and the evaluator against small literal
 * documents. The walk tests wrap a document in a holder, parse a path and hand the walk a visitor.
 * The table-driven ones turn what the visitor saw into one string, so that order, duplicates,
 * missing members and a late error are compared together; others let the visitor change the
 * document, count visits or stop the walk. The evaluator runs on the bare document, and its
 * matches are compared as compact JSON text.
 */
#include "kv/util/json/walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/util/json/eval.h"
#include "kv/util/json/text.h"
#include "kv/util/json/writer.h"

namespace kv::util::json {
namespace {

// A text that does not parse fails the test without stopping it; the walk then runs over a default
// value.
Value Doc(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return MakeHolder(v.ok() ? std::move(*v) : Value());
}

// Visits as "path=value" ("path=?" for a missing member, "path=*" for a whole-selector node),
// or the walk's error.
std::string Walk(std::string_view doc, std::string_view path, bool whole = false) {
  Value holder = Doc(doc);
  auto expr = ParseJsonPathString(path);
  if (!expr.ok()) return "parse: " + expr.error().Message();
  std::string out;
  auto st = VisitPath(
      *expr, holder,
      [&](const Node& n) {
        if (!out.empty()) out += " ";
        // A fragment that is neither member nor index marks a whole-selector node. It names no
        // single position, so the container's path is printed and the value pointer is left alone.
        if (n.Frag.kind != PathFragment::Kind::kMember &&
            n.Frag.kind != PathFragment::Kind::kIndex) {
          out += n.Frag.KindName();
          out += "@" + n.Parent->Path() + "=*";
        } else {
          out += n.Path() + "=" + (n.Found ? WriteCompact(*n.value) : "?");
        }
        return base::Status();
      },
      whole);
  // Visits made before an error stay in the text, so a walk that fails halfway shows both, as in
  // "$.o.a=? $.o.b=? error: unexpected type string".
  if (!st.ok()) out += (out.empty() ? "" : " ") + std::string("error: ") + st.error().Message();
  return out;
}

TEST(WalkerTest, VisitsAndErrors) {
  struct Case {
    const char* doc;
    const char* path;
    const char* want;
  };
  // A negative index is reported after the length was added: -5 over three elements gives "index
  // -2". A descendant path visits the root's own member last, so "$..x" gives $.y.x before $.x.
  // The slice [-2:4] over five elements starts at 3 and includes 4, while an open end, as in [1:],
  // visits nothing. The union [0,0,-1,9] over two elements visits 0 twice, takes -1 as 1 and skips
  // 9, although a plain index out of bounds is an error.
  const Case cases[] = {
      {"{\"a\":1}", "$", "$={\"a\":1}"},
      {"{\"b\":1}", "$.a", "$.a=?"},
      {"{\"b\":1}", "$.a.b", "error: can not follow further as 'a' does not exist"},
      {"{\"a\":5}", "$.a.b", ""},
      {"5", "$.a", "error: can not follow 'a' from integer"},
      {"\"s\"", "$[0]", "error: can not follow '0' from string"},
      {"[1,2,3]", "$[5]", "error: can not follow out of bounds array index at '$' index 5"},
      {"[1,2,3]", "$[-5]", "error: can not follow out of bounds array index at '$' index -2"},
      {"{\"a\":[1]}", "$.a[1]", "error: can not follow out of bounds array index at 'a' index 1"},
      {"[[1]]", "$[0][3]", "error: can not follow out of bounds array index at '0' index 3"},
      {"[1,2,3]", "$[-1]", "$[2]=3"},
      {"{\"p\":{\"x\":1},\"q\":2}", "$.*.x", "$.p.x=1"},
      {"{\"x\":1,\"y\":{\"x\":2}}", "$..x", "$.y.x=2 $.x=1"},
      {"[[1,2],3]", "$..[0]", "$[0][0]=1"},
      {"{\"s\":\"x\"}", "$..['a','b']", "$.a=? $.b=?"},
      {"{\"o\":{\"s\":\"x\"}}", "$..['a','b']", "$.o.a=? $.o.b=? error: unexpected type string"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[1:2]", "$.a[1]=1 $.a[2]=2"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[0:10]", ""},
      {"{\"a\":[0,1,2,3,4]}", "$.a[-2:]", ""},
      {"{\"a\":[0,1,2,3,4]}", "$.a[1:]", ""},
      {"{\"a\":[0,1,2,3,4]}", "$.a[-2:4]", "$.a[3]=3 $.a[4]=4"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[-1:0:-2]", "$.a[4]=4 $.a[2]=2 $.a[0]=0"},
      {"{\"a\":[0,1,2]}", "$.a[0:2:0]", ""},
      {"{\"a\":5}", "$[0:1]", "error: unexpected type object"},
      {"{\"a\":5}", "$.a[0:1]", ""},  // a scalar on the way ends the walk quietly
      {"{\"a\":{\"x\":1}}", "$.a[?(@.x == 1)]", "$.a={\"x\":1}"},
      {"{\"a\":[{\"x\":1},{\"x\":2},3]}", "$.a[?(@.x > 1)]", "$.a[1]={\"x\":2}"},
      {"{\"a\":[1,2]}", "$.a[0,0,-1,9]", "$.a[0]=1 $.a[0]=1 $.a[1]=2"},
      {"{\"a\":[1,2]}", "$.a['x']", "error: can not follow 'x' from array"},
      {"{\"a\":[1,2]}", "$.a['x','y']", "error: unexpected type string"},
      {"{\"a\":1,\"b\":2}", "$[0,1]", "error: unexpected type integer"},
      {"{\"a\":1}", "$.a['x','y']", ""},
      {"{\"a\":[1,2]}", "$.a[*]", "$.a[0]=1 $.a[1]=2"},
      {"{\"a\":[1,2]}", "$..", "error: can not visit to an expression ending with a descendant"},
      {"{\"a\":{\"b\":[{\"c\":1}]}}", "$..c", "$.a.c=? $.a.b[0].c=1 $.c=?"},
      {"[{\"c\":1}]", "$..c", "$[0].c=1"},
      {"{\"a\":{\"x\":1}}", "$.zz..x", "error: can not follow further as 'zz' does not exist"},
      {"{\"a\":{\"b\":1}}", "$..b.c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Walk(c.doc, c.path), c.want) << c.doc << " " << c.path;
  }
}

TEST(WalkerTest, WholeSelectorMode) {
  EXPECT_EQ(Walk("{\"a\":[1,2]}", "$.a[*]", true), "wildcard@$.a=*");
  EXPECT_EQ(Walk("{\"a\":[1,2,3]}", "$.a[0:1]", true), "slice@$.a=*");
  // The bounds are tested in this mode too: 9 lies beyond three elements, so the visitor gets no
  // selector node at all.
  EXPECT_EQ(Walk("{\"a\":[1,2,3]}", "$.a[0:9]", true), "");
  EXPECT_EQ(Walk("{\"a\":[1,2]}", "$.a[0,1]", true), "union@$.a=*");
  EXPECT_EQ(Walk("{\"a\":[1,2]}", "$.a[?(@ > 1)]", true), "filter@$.a=*");
  // A wildcard is handed over even when its container is a scalar, so a visitor must check the
  // container's type before it changes anything.
  EXPECT_EQ(Walk("5", "$[*]", true), "wildcard@$=*");
  EXPECT_EQ(Walk("{\"a\":[1,2]}", "$.a[1]", true), "$.a[1]=2");
}

TEST(WalkerTest, RootOfAnEmptyHolder) {
  // The holder has no "$" member here. The root is still visited, once and as not found, which
  // gives a visitor the chance to create it.
  Value holder{Object()};
  auto expr = ParseJsonPathString("$");
  int visits = 0;
  ASSERT_TRUE(VisitPath(*expr, holder, [&](const Node& n) {
                ++visits;
                EXPECT_FALSE(n.Found);
                EXPECT_TRUE(n.IsRoot());
                EXPECT_EQ(n.Path(), "$");
                return base::Status();
              }).ok());
  EXPECT_EQ(visits, 1);
  // Even the root needs its fragment: a path without fragments is an error, not a visit of the
  // root.
  EXPECT_EQ(VisitPath({}, holder, [](const Node&) { return base::Status(); }).error().Message(),
            "can not visit with an empty expression");
}

TEST(WalkerTest, VisitorMayRemoveWhatItVisits) {
  Value holder = Doc("{\"a\":{\"x\":1,\"y\":2,\"z\":3},\"b\":[1,2,3,4]}");
  auto expr = ParseJsonPathString("$.a.*");
  // Erasing a member through the parent must not make the walk skip a sibling: x, y and z all go,
  // and "a" ends up empty.
  ASSERT_TRUE(VisitPath(*expr, holder, [](const Node& n) {
                n.Parent->value->get_object().erase(n.Frag.key);
                return base::Status();
              }).ok());
  expr = ParseJsonPathString("$.b[*]");
  int visits = 0;
  ASSERT_TRUE(VisitPath(*expr, holder, [&](const Node& n) {
                ++visits;
                auto& a = n.Parent->value->get_array();
                // Index 0 removes 1 and leaves [2,3,4]; index 1 then removes 3 and leaves [2,4];
                // index 2 is past the end, so the walk stops after two visits.
                a.erase(a.begin() + n.Frag.index);
                return base::Status();
              }).ok());
  EXPECT_EQ(visits, 2);  // the elements shift down under the walk
  EXPECT_EQ(WriteCompact(holder), "{\"$\":{\"a\":{},\"b\":[2,4]}}");
}

TEST(WalkerTest, VisitorErrorStopsTheWalk) {
  Value holder = Doc("[1,2,3]");
  auto expr = ParseJsonPathString("$[*]");
  int visits = 0;
  // The second visit fails, so a count of 2 shows that the third element is not reached.
  auto st = VisitPath(*expr, holder, [&](const Node&) {
    return ++visits == 2 ? base::Status(base::Error("stop")) : base::Status();
  });
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(visits, 2);
}

TEST(WalkerTest, NodePaths) {
  Value holder = Doc("[1]");
  auto expr = ParseJsonPathString("$");
  ASSERT_TRUE(VisitPath(*expr, holder, [](const Node& n) {
                EXPECT_EQ(n.PathWithIndex(3), "$[3]");
                EXPECT_EQ(n.PathWithChild("k"), "$.k");
                // A key with a space cannot follow a dot, so it is written quoted in brackets and
                // stays one fragment.
                EXPECT_EQ(n.PathWithChild("a b"), "$[\"a b\"]");
                return base::Status();
              }).ok());
}

TEST(WalkerTest, SliceDeletePositionsCountFromTheEnd) {
  // The lambda returns by value, so the last fragment is copied out before the temporary path is
  // destroyed.
  auto slice = [](std::string_view p) { return (*ParseJsonPathString(p)).back(); };
  using V = std::vector<size_t>;
  // Over five elements -2 becomes 3, and the excluded end 4 leaves only 3. The walk visits both 3
  // and 4 for this slice, so the two readings cannot replace each other.
  EXPECT_EQ(SliceDeletePositions(slice("$[-2:4]"), 5), (V{3}));
  EXPECT_EQ(SliceDeletePositions(slice("$[-2:]"), 5), (V{3, 4}));
  EXPECT_EQ(SliceDeletePositions(slice("$[0:5:2]"), 5), (V{0, 2, 4}));
  // -9 plus 5 is still negative, so the start is raised to 0 and the slice keeps 0 and 1.
  EXPECT_EQ(SliceDeletePositions(slice("$[-9:2]"), 5), (V{0, 1}));
  EXPECT_EQ(SliceDeletePositions(slice("$[1:3:0]"), 5), V{});
  // A negative step deletes nothing, although the evaluator follows one backwards: [4:1:-1] reads
  // [4,3,2].
  EXPECT_EQ(SliceDeletePositions(slice("$[1:3:-1]"), 5), V{});
}

TEST(EvaluateTest, ReadRules) {
  struct Case {
    const char* doc;
    const char* path;
    const char* want;
  };
  // Reading gives "[]" where the walk reports an error, as for index 7 over three elements or a
  // member below a missing one. Slice ends are excluded and lowered to the length, so [-2:4] gives
  // [3] and [0:10] gives all five. Union matches keep the order of the path, and "$..x" gives the
  // outer x first, the reverse of the walk.
  const Case cases[] = {
      {"{\"a\":[1,\"x\",2.5],\"b\":{}}", "$.a", "[[1,\"x\",2.5]]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[-2:]", "[3,4]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[1:]", "[1,2,3,4]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[0:10]", "[0,1,2,3,4]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[-2:4]", "[3]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[::2]", "[0,2,4]"},
      {"{\"a\":[0,1,2,3,4]}", "$.a[4:1:-1]", "[4,3,2]"},
      {"{\"a\":[0,1,2]}", "$.a[-1]", "[2]"},
      {"{\"a\":[0,1,2]}", "$.a[7]", "[]"},
      {"{\"b\":1}", "$.a.b", "[]"},
      {"{\"x\":1,\"y\":{\"x\":2}}", "$..x", "[1,2]"},
      {"{\"a\":[{\"p\":5},{\"p\":15}]}", "$.a[?(@.p > 10)]", "[{\"p\":15}]"},
      {"{\"a\":[{\"p\":5},{\"q\":1}]}", "$.a[?(@.p)]", "[{\"p\":5}]"},
      {"{\"a\":[1,2.5,\"s\",true]}", "$.a[?(@ == 2.5 || @ == 's')]", "[2.5,\"s\"]"},
      {"{\"a\":[1,2,3]}", "$.a[?(!(@ < 2) && @ != 3)]", "[2]"},
      {"{\"a\":[1,2]}", "$.a[1,0,5]", "[2,1]"},
      {"{\"a\":1,\"b\":2}", "$['b','a']", "[2,1]"},
      {"{\"a\":{\"b\":1}}", "$.*", "[{\"b\":1}]"},
      {"5", "$", "[5]"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.doc);
    ASSERT_TRUE(doc.ok());
    auto expr = ParseJsonPathString(c.path);
    ASSERT_TRUE(expr.ok()) << c.path << ": " << expr.error();
    Array got;
    // The matches are pointers, so each value is copied into an array of the test's own before it
    // is written.
    for (const Value* v : Evaluate(*expr, *doc)) got.push_back(*v);
    EXPECT_EQ(WriteCompact(Value(std::move(got))), c.want) << c.doc << " " << c.path;
  }
}

}  // namespace
}  // namespace kv::util::json
