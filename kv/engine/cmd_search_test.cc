// The search replies' JSON texts and the writing of aggregation result streams, including
// streams cut short, which must still leave one whole reply.
#include "kv/engine/cmd_search.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kv/clients/in_memory_client.h"

namespace kv::engine::searchcmd {
namespace {

using clients::InMemoryClient;
using clients::InMemoryValue;

// Builds a tagged stream.
class Stream {
 public:
  // Map and Array share one header layout and differ only in the tag. For Map the count is of
  // pairs, so Map(6) must be followed by twelve items.
  Stream& Map(uint32_t n) { return Header(0, n); }
  Stream& Array(uint32_t n) { return Header(1, n); }
  Stream& Str(std::string_view s) {
    Header(2, static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Stream& U64(uint64_t v) { return Word(3, v); }
  Stream& I64(int64_t v) { return Word(4, static_cast<uint64_t>(v)); }
  // The double travels as its raw 64-bit pattern; memcpy reads it without breaking the aliasing
  // rules.
  Stream& F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return Word(5, bits);
  }
  // Takes a uint8_t, not a bool, so that a test can write a value such as 2, which the reader must
  // refuse.
  Stream& Bool(uint8_t b) {
    bytes_.push_back(6);
    bytes_.push_back(b);
    return *this;
  }
  Stream& Null() {
    bytes_.push_back(7);
    return *this;
  }
  // Appends bytes with no tag or length of its own, which is how the tests make headers that stop
  // halfway.
  Stream& Raw(std::vector<uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // The count goes out as four bytes, lowest first: Map(2) becomes 0, 2, 0, 0, 0.
  Stream& Header(uint8_t tag, uint32_t n) {
    bytes_.push_back(tag);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return *this;
  }
  Stream& Word(uint8_t tag, uint64_t v) {
    bytes_.push_back(tag);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Flattens the reply into "kind:text" strings in writing order. An array or map header is popped
// as one element showing its count, so a test can check the nesting as well as the values.
std::vector<std::string> Written(const Stream& s, base::Status* st, unsigned proto = 3) {
  InMemoryClient c;
  c.SetProtoVersion(proto);
  *st = WriteAggregation(c, s.bytes().data(), s.bytes().size());
  std::vector<std::string> out;
  while (auto v = c.PopResponse()) {
    out.push_back(std::string(clients::ValueKind(*v)) + ":" + clients::ValueText(*v));
  }
  return out;
}

// One header, twelve keys and values, and the two items of the inner list make fifteen strings.
// The largest uint64 does not fit an int64 and comes back as text, while 7 fits and stays a
// number.
TEST(SearchAggregationReply, EveryItemKind) {
  Stream s;
  s.Map(6)
      .Str("big")
      .U64(std::numeric_limits<uint64_t>::max())
      .Str("small")
      .U64(7)
      .Str("neg")
      .I64(-3)
      .Str("f")
      .F64(1.5)
      .Str("b")
      .Bool(1)
      .Str("list")
      .Array(2)
      .Null()
      .Array(0);
  base::Status st;
  auto got = Written(s, &st);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  const std::vector<std::string> want = {
      "int64:6",      "string:big",    "string:18446744073709551615",  // not negative
      "string:small", "int64:7",       "string:neg",
      "int64:-3",     "string:f",      "float64:1.5",
      "string:b",     "bool:true",     "string:list",
      "int64:2",      "string:<NULL>", "int64:0"};
  EXPECT_EQ(got, want);
}

TEST(SearchAggregationReply, MalformedStreamsStillGiveOneWholeReply) {
  struct Case {
    const char* name;
    Stream stream;
    std::string error;
    // Counts the filler too. "cut inside a map" announces two pairs and breaks in the second key:
    // the header, "a" and 1 are written, then two fillers complete the second pair, which makes 5.
    size_t values;  // reply elements written, headers included
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Stream(), "invalid aggregation payload: empty payload", 1});
  // The builder calls return an lvalue reference, so std::move is what lets the bytes be moved out
  // of the temporary, which lives until the push_back statement ends.
  cases.push_back({"cut inside a map", std::move(Stream().Map(2).Str("a").U64(1).Raw({2, 9})),
                   "invalid aggregation payload: short string length", 5});
  cases.push_back({"short header", std::move(Stream().Raw({0, 1})),
                   "invalid aggregation payload: short map header", 1});
  cases.push_back({"unknown tag", std::move(Stream().Array(2).Raw({9})),
                   "invalid aggregation payload: unknown tag 9", 3});
  cases.push_back({"bad bool", std::move(Stream().Bool(2)),
                   "invalid aggregation payload: invalid bool value 2", 1});
  cases.push_back({"missing items", std::move(Stream().Array(3).Null()),
                   "invalid aggregation payload: missing items", 4});
  for (const Case& c : cases) {
    base::Status st;
    auto got = Written(c.stream, &st);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(got.size(), c.values) << c.name;
  }
}

TEST(SearchJsonText, SortedMembersAndEscapes) {
  auto v =
      boost::json::parse(R"({"b":1,"a":"<x> & \"y\"\n","c":[1.5,1e-7,true,null,{"z":2,"y":1}]})");
  EXPECT_EQ(EncodeJson(v, true),
            R"({"a":"\u003cx\u003e \u0026 \"y\"\n","b":1,"c":[1.5,1e-7,true,null,{"y":1,"z":2}]})");
  EXPECT_EQ(EncodeJson(v, false),
            R"({"a":"<x> & \"y\"\n","b":1,"c":[1.5,1e-7,true,null,{"y":1,"z":2}]})");
  // Pins the number forms: 100000000 and 0.000001 stay positional, while 1e21 gains a plus sign in
  // its exponent.
  EXPECT_EQ(EncodeJson(boost::json::parse("[100000000,1e21,0.000001]"), false),
            "[100000000,1e+21,0.000001]");
}

}  // namespace
}  // namespace kv::engine::searchcmd
