// The properties the JSON path parser, the walker, the read evaluation and the text reader must
// hold for any input, shared by the libFuzzer target (json_fuzz.cc, clang only) and the bounded
// random-mutation test that every build runs (json_fuzz_test.cc). A violation aborts, so both
// tools report the failing input.
//
// CheckParse: Parse never fails hard; what it accepts is nested at most kMaxJsonDepth deep, and
// its compact text reads back to the same compact text (also through the indented form).
// CheckPath: a path that parses is walked (both modes) and evaluated over a few documents; every
// concrete position the walker reports has a byte form that reads back to itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/util/json/eval.h"
#include "kv/util/json/path.h"
#include "kv/util/json/text.h"
#include "kv/util/json/walker.h"
#include "kv/util/json/writer.h"

namespace kv::util::json::fuzz {

inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "JSON property violated: %s\n", what);
  std::abort();
}

inline void CheckParse(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return;
  Require(Depth(*v) <= kMaxJsonDepth, "accepted a value nested too deeply");
  const std::string once = WriteCompact(*v);
  auto again = Parse(once);
  Require(again.ok(), "compact text does not read back");
  const std::string twice = WriteCompact(*again);
  auto third = Parse(twice);
  Require(third.ok() && WriteCompact(*third) == twice, "compact text is not stable");
  auto indented = Parse(WriteIndented(*again));
  Require(indented.ok() && WriteCompact(*indented) == twice, "indented text reads differently");
  auto strict = UnmarshalWithNumber(once);
  Require(strict.ok(), "strict reading refuses compact text");
}

inline constexpr const char* kFuzzDocuments[] = {
    R"({"a":[1,"x",2.5,{"b":[true,null]}],"b":{"c":{"a":1}},"":{"":0},"x y":[[],{}]})",
    R"([[1,2],[3,[4,{"a":5}]],"s",{"k":{"k":[0]}}])",
    R"("scalar")",
};

inline void CheckPath(std::string_view text) {
  auto expr = ParseJsonPathString(text);
  if (!expr.ok()) return;
  Require(!expr->empty() && expr->front().kind == PathFragment::Kind::kRoot, "no root fragment");
  for (const char* doc : kFuzzDocuments) {
    auto parsed = Parse(doc);
    Require(parsed.ok(), "fixture");
    (void)Evaluate(*expr, *parsed);
    Value holder = MakeHolder(*parsed);
    for (bool whole : {false, true}) {
      int visits = 0;
      (void)VisitPath(
          *expr, holder,
          [&](const Node& n) {
            Require(++visits < 100000, "runaway walk");
            if (n.Frag.kind != PathFragment::Kind::kMember &&
                n.Frag.kind != PathFragment::Kind::kIndex) {
              Require(whole, "a selector node outside whole-selector mode");
              return base::Status();
            }
            const std::string bytes = n.Path();
            auto back = BytesToPath(bytes);
            Require(back.ok(), "a node's byte form does not parse");
            Require(PathToBytes(*back) == bytes, "a node's byte form does not read back");
            return base::Status();
          },
          whole);
    }
  }
}

}  // namespace kv::util::json::fuzz
