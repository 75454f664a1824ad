// A bounded random-mutation run of the JSON properties (json_fuzz.h), so every build exercises
// them; clang builds also get the coverage-guided libFuzzer target.
#include "kv/util/json/json_fuzz.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace kv::util::json {
namespace {

// Starting points that touch each bracket form, filters, descents and escapes. Some are refused by
// the parser as they stand, such as "$.x y", where the space is not allowed in a dotted name, so
// mutation also starts from just outside the grammar.
const std::vector<std::string> kPathSeeds = {
    "$",        "$.a.b[2]",        "$..x",       "$.a[0:2]",      "$['a','b']",
    "$[0,-1]",  "$.a[?(@.b > 1)]", "$..[0]",     "$.*",           "$[\"x\\\"y\\u00e9\"]",
    "$.a.[0]",  "$[::2]",          "$[-1:0:-1]", "$..a..b",       "$[?(@ == 'x' || !@.k)]",
    "$[\"\"].", "$.a[\"b c\"][1]", "$[1:]",      "$['',\"\\t\"]", "$.x y",
};
// Number edge cases sit beside nesting and escapes: 9223372036854775808 is one above the int64
// maximum, and 1e400 is beyond the range of a double.
const std::vector<std::string> kTextSeeds = {
    "{\"a\":[1,\"x\",2.5],\"b\":{}}",
    "[2.0,1000000.5,0.00001]",
    "-0",
    "1e400",
    "\"\\ud83d\\ude00\\u0000\"",
    "[[[[]]]]",
    "{\"a\":{\"a\":{\"a\":null}}}",
    "9223372036854775808",
    "12abc",
    "[true,false,null]",
};

// Applies one to four random edits to a copy of a seed: overwrite a byte, insert a token, erase up
// to four bytes, splice in a piece of another seed, or cut the end off. The result may be empty.
std::string Mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  // Whole tokens get past the first check of a parser far more often than random bytes do. The
  // long numbers lie on and beyond the int64 limits, and "\xff" cannot occur in valid UTF-8.
  static const std::vector<std::string> kTokens = {"[",
                                                   "]",
                                                   "{",
                                                   "}",
                                                   "..",
                                                   ".",
                                                   "*",
                                                   "?(",
                                                   ")",
                                                   "@",
                                                   ":",
                                                   ",",
                                                   "'",
                                                   "\"",
                                                   "\\",
                                                   "\\u",
                                                   "-",
                                                   "9223372036854775807",
                                                   "-9223372036854775808",
                                                   "99999999999999999999",
                                                   "1e308",
                                                   "==",
                                                   "&&",
                                                   "||",
                                                   "!",
                                                   "\xff",
                                                   "\xe2\x80\xa8",
                                                   "$",
                                                   "0",
                                                   " "};
  // The zero case avoids a division by zero when a range is empty.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // One past the last byte is a valid place to insert, but not to erase, hence the check in the
    // erase case.
    const size_t at = pick(s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + pick(4));
        break;
      case 3: {
        const std::string& other = seeds[pick(seeds.size())];
        const size_t from = pick(other.size() + 1);
        // from may equal the seed's length; substr accepts that and gives an empty piece.
        s.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      default:
        s.resize(pick(s.size() + 1));
        break;
    }
  }
  if (s.size() > 96) s.resize(96);  // keeps unions of repeated entries small
  return s;
}

// Each input is a fresh seed with its own edits, so changes do not pile up from one run to the
// next. The check reports a violation by aborting, not by returning a value.
template <typename F>
void RunMutations(const std::vector<std::string>& seeds, F check) {
  const uint64_t seed = std::random_device{}();
  // Attaches the seed to test failures in this scope, so the random sequence can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const auto& s : seeds) check(s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int64_t runs = 0;
  // Stops at whichever limit comes first, which bounds the test on slow and fast machines alike.
  while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
    check(Mutate(seeds[rng() % seeds.size()], seeds, rng));
    ++runs;
  }
  // Guards against a pass that proves little because hardly any inputs ran. The unmodified seeds
  // are not counted.
  EXPECT_GT(runs, 1000);
}

TEST(JsonFuzzTest, PathsHoldTheWalkerProperty) {
  RunMutations(kPathSeeds, [](const std::string& s) { fuzz::CheckPath(s); });
}

TEST(JsonFuzzTest, TextsHoldTheReaderProperty) {
  RunMutations(kTextSeeds, [](const std::string& s) { fuzz::CheckParse(s); });
}

}  // namespace
}  // namespace kv::util::json
