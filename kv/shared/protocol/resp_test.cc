/*
 * Pins the exact bytes of the encoder calls in both protocol versions, then the text form of
 * doubles. Each table row pairs one call with its two expected outputs, and a single loop plays
 * the same callback against Resp2() and Resp3(), so a row shows directly whether the versions
 * agree. Version numbers and the choice made by EncoderFor are checked after the loop. The second
 * test calls FormatFloat without an encoder, so a failure there points at the number formatting
 * rather than at the framing.
 */
#include "kv/shared/protocol/resp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kv/shared/strutil/format_float.h"

namespace kv::shared::protocol {
namespace {

// One table row: write makes a single encoder call, and resp2 and resp3 hold just the bytes that
// call should add. The callback takes the encoder by its base class, so one lambda serves both
// versions; what names the row in a failure message.
struct Case {
  const char* what;
  std::function<void(const RESP&, std::string&)> write;
  std::string resp2;
  std::string resp3;
};

TEST(RespTest, EveryKindInBothVersions) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"array", [](auto& e, auto& o) { e.BeginArray(o, 3); }, "*3\r\n", "*3\r\n"},
      {"array -1", [](auto& e, auto& o) { e.BeginArray(o, -1); }, "*-1\r\n", "*?\r\n"},
      {"map", [](auto& e, auto& o) { e.BeginMap(o, 2); }, "*4\r\n", "%2\r\n"},
      {"map -1", [](auto& e, auto& o) { e.BeginMap(o, -1); }, "*-2\r\n", "%?\r\n"},
      {"push", [](auto& e, auto& o) { e.BeginPush(o, 3); }, "*3\r\n", ">3\r\n"},
      {"push -1", [](auto& e, auto& o) { e.BeginPush(o, -1); }, "*-1\r\n", ">?\r\n"},
      {"set", [](auto& e, auto& o) { e.BeginSet(o, 0); }, "*0\r\n", "~0\r\n"},
      {"set -1", [](auto& e, auto& o) { e.BeginSet(o, -1); }, "*-1\r\n", "~?\r\n"},
      {"string stream", [](auto& e, auto& o) { e.BeginStringStream(o); },
       "-ERR streamed strings are not available in RESP2\r\n", "$?\r\n"},
      {"end collection", [](auto& e, auto& o) { e.EndCollectionStream(o); },
       "-ERR streamed collections are not available in RESP2\r\n", ".\r\n"},
      {"end string", [](auto& e, auto& o) { e.EndStringStream(o); },
       "-ERR streamed strings are not available in RESP2\r\n", ";0\r\n"},
      {"chunk", [](auto& e, auto& o) { e.WriteStringStream(o, "ab"); },
       "-ERR streamed strings are not available in RESP2\r\n", ";2\r\nab\r\n"},
      {"empty chunk", [](auto& e, auto& o) { e.WriteStringStream(o, ""); },
       "-ERR streamed strings are not available in RESP2\r\n", ";0\r\n"},
      {"big number", [](auto& e, auto& o) { e.WriteBigNumber(o, "12345678901234567890"); },
       "$20\r\n12345678901234567890\r\n", "(12345678901234567890\r\n"},
      {"blob", [](auto& e, auto& o) { e.WriteBlob(o, "a\r\nb"); }, "$4\r\na\r\nb\r\n",
       "$4\r\na\r\nb\r\n"},
      {"empty blob", [](auto& e, auto& o) { e.WriteBlob(o, ""); }, "$0\r\n\r\n", "$0\r\n\r\n"},
      {"blob error", [](auto& e, auto& o) { e.WriteBlobError(o, "ERR a\nb"); }, "-ERR a b\r\n",
       "!7\r\nERR a\nb\r\n"},
      {"true", [](auto& e, auto& o) { e.WriteBool(o, true); }, ":1\r\n", "#t\r\n"},
      {"false", [](auto& e, auto& o) { e.WriteBool(o, false); }, ":0\r\n", "#f\r\n"},
      {"double 3", [](auto& e, auto& o) { e.WriteDouble(o, 3.0); }, "$1\r\n3\r\n", ",3\r\n"},
      {"double 1.5", [](auto& e, auto& o) { e.WriteDouble(o, 1.5); }, "$3\r\n1.5\r\n", ",1.5\r\n"},
      {"double inf", [inf](auto& e, auto& o) { e.WriteDouble(o, inf); }, "$3\r\ninf\r\n",
       ",inf\r\n"},
      {"double -inf", [inf](auto& e, auto& o) { e.WriteDouble(o, -inf); }, "$4\r\n-inf\r\n",
       ",-inf\r\n"},
      {"error", [](auto& e, auto& o) { e.WriteError(o, base::Error("ERR bad\r\nthing")); },
       "-ERR bad  thing\r\n", "-ERR bad  thing\r\n"},
      {"int", [](auto& e, auto& o) { e.WriteInt(o, -42); }, ":-42\r\n", ":-42\r\n"},
      {"int min", [](auto& e, auto& o) { e.WriteInt(o, INT64_MIN); }, ":-9223372036854775808\r\n",
       ":-9223372036854775808\r\n"},
      {"null", [](auto& e, auto& o) { e.WriteNull(o); }, "$-1\r\n", "_\r\n"},
      {"null array", [](auto& e, auto& o) { e.WriteNullArray(o); }, "*-1\r\n", "_\r\n"},
      {"ok", [](auto& e, auto& o) { e.WriteOK(o); }, "+OK\r\n", "+OK\r\n"},
      {"string", [](auto& e, auto& o) { e.WriteString(o, "a\rb\nc"); }, "+a b c\r\n", "+a b c\r\n"},
      {"verbatim", [](auto& e, auto& o) { e.WriteVerbatimString(o, "markdown", "x"); },
       "$1\r\nx\r\n", "=5\r\nmar:x\r\n"},
      {"verbatim txt", [](auto& e, auto& o) { e.WriteVerbatimString(o, "txt", "hi"); },
       "$2\r\nhi\r\n", "=6\r\ntxt:hi\r\n"},
      {"verbatim short", [](auto& e, auto& o) { e.WriteVerbatimString(o, "", "x"); }, "$1\r\nx\r\n",
       "=5\r\n   :x\r\n"},
  };
  for (const auto& c : cases) {
    // The buffers start out non-empty so that an encoder which cleared or overwrote the string,
    // instead of appending, would fail.
    std::string two = "prefix", three = "prefix";
    c.write(Resp2(), two);
    c.write(Resp3(), three);
    // EXPECT_EQ does not stop the test, so one wrong row still lets the remaining rows run; c.what
    // tells which one failed.
    EXPECT_EQ(two, "prefix" + c.resp2) << c.what;
    EXPECT_EQ(three, "prefix" + c.resp3) << c.what;
  }
  EXPECT_EQ(Resp2().Version(), 2u);
  EXPECT_EQ(Resp3().Version(), 3u);
  // Addresses are compared, which proves that the lookup returns the shared object itself and not
  // merely an encoder that behaves alike.
  EXPECT_EQ(&EncoderFor(3), &Resp3());
  EXPECT_EQ(&EncoderFor(2), &Resp2());
  // An unknown version such as 7 must fall back to RESP2 instead of failing.
  EXPECT_EQ(&EncoderFor(7), &Resp2());
}

// Seventeen significant digits are enough to read any double back exactly. The price is that
// values without an exact binary form show their rounding error.
TEST(FormatFloatTest, PercentSeventeenG) {
  using strutil::FormatFloat;
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  // The double nearest to 0.1 lies slightly above it, and the seventeenth digit reveals that.
  EXPECT_EQ(FormatFloat(0.1), "0.10000000000000001");
  // Exponent notation begins once the decimal exponent reaches the precision of 17; 1e16 has 17
  // digits and is still written out in full.
  EXPECT_EQ(FormatFloat(1e17), "1e+17");
  EXPECT_EQ(FormatFloat(1e16), "10000000000000000");
  // At the small end the switch comes below exponent -4, so 0.0001 stays plain while 0.00001 gets
  // an exponent.
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1.0000000000000001e-05");
  // Negative zero compares equal to zero but keeps its sign in the text.
  EXPECT_EQ(FormatFloat(-0.0), "-0");
  // Trailing zeros and the point are dropped, so a whole double reads like an integer; the "double
  // 3" row above depends on this.
  EXPECT_EQ(FormatFloat(3.0), "3");
  EXPECT_EQ(FormatFloat(std::nan("")), "nan");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-inf");
}

}  // namespace
}  // namespace kv::shared::protocol
