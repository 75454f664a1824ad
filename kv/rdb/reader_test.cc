/*
 * Checks the payload reader, the compact-encoding walkers, the array and JSON codecs and the two
 * payload checkers against hand-built bytes. Small builders assemble a payload, ReadValue drives
 * it into a Recorder, and the test compares what the Recorder kept with the expected items, ending
 * count or error text. Payloads for ReadValue, VerifyValue and ValidateValue begin with a type
 * byte; the walkers get bare bodies. The last test mutates valid payloads with a repeatable random
 * sequence and puts each result through all three entry points.
 */
#include "kv/rdb/reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kv/errors/errors.h"
#include "kv/rdb/array.h"
#include "kv/rdb/compact.h"
#include "kv/rdb/hash.h"
#include "kv/rdb/list.h"
#include "kv/rdb/module.h"
#include "kv/rdb/set.h"
#include "kv/rdb/stream.h"
#include "kv/rdb/string.h"
#include "kv/rdb/validate.h"
#include "kv/rdb/verify.h"
#include "kv/rdb/writer.h"
#include "kv/rdb/zset.h"

namespace kv::rdb {
namespace {

// Takes ints so that values above 127 need no cast at the call site. Zero bytes survive because
// each one is pushed separately, where a C string literal would end at the first.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Records everything the reader hands on.
class Recorder final : public ValueHandler {
 public:
  std::vector<std::string> items;
  std::vector<std::string> log;
  // Starts at the largest value so that an ending call with 0 entries can be told from no ending
  // call at all.
  uint64_t ending = ~uint64_t{0};
  uint64_t cursor = 0;

  base::Status HandleString(std::string_view, std::string_view v) override {
    // Copies the view: the reader's string may be gone once the callback returns.
    items.emplace_back(v);
    return base::Ok();
  }
  ElementFn ListEntryHandler(std::string_view) override {
    // Logged when the handler is asked for, not per entry, so an empty list still leaves a trace.
    log.push_back("list");
    return [this](std::string_view v) {
      items.emplace_back(v);
      return base::Ok();
    };
  }
  void HandleListEnding(std::string_view, uint64_t n) override { ending = n; }
  ArrayFn ArrayEntryHandler(std::string_view) override {
    return [this](uint64_t i, std::string_view v) {
      // Index and value share one string, so a single vector comparison covers both and their
      // order.
      items.push_back(std::to_string(i) + "=" + std::string(v));
      return base::Ok();
    };
  }
  void HandleArrayEnding(std::string_view, uint64_t n, uint64_t c) override {
    ending = n;
    cursor = c;
  }
  bool partial = false;
  // JsonModule switches this on to reach the path that skips a foreign module instead of refusing
  // it.
  bool AllowPartialRead() override { return partial; }
  base::Status HandleModule(std::string_view, std::string_view v, std::string_view m) override {
    // A skipped module arrives with both parts empty and is recorded as a lone ":".
    items.push_back(std::string(m) + ":" + std::string(v));
    return base::Ok();
  }
};

// A ziplist of string entries (small lengths), with an explicit count.
std::string ziplist(const std::vector<std::string>& entries, uint16_t count) {
  // The first eight bytes, total size and tail offset, stay zero, so readers of these ziplists
  // must get by without them. The count follows in little-endian order.
  std::string z(8, '\0');
  z.push_back(static_cast<char>(count & 0xFF));
  z.push_back(static_cast<char>(count >> 8));
  for (const std::string& e : entries) {
    z.push_back(0);                            // previous length
    // The two top bits 00 leave six bits for the length, so an entry here can have at most 63
    // bytes.
    z.push_back(static_cast<char>(e.size()));  // 00 form
    z += e;
  }
  z.push_back(static_cast<char>(0xFF));
  return z;
}

// Returns the length-prefixed string with no type byte, ready to embed in a larger payload. It
// uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
// result. The copy is needed as the writer dies on return.
std::string plainString(const std::string& s) {
  Writer w(8, 1 << 20);
  EXPECT_TRUE(w.WriteString(s).ok());
  return std::string(w.GetBuffer());
}

TEST(ReadValue, StringAndDispatch) {
  Recorder r;
  // Type 0, then length 5, then the five characters.
  ASSERT_TRUE(ReadValue("k", bytes({0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}), r, 0).ok());
  EXPECT_EQ(r.items, std::vector<std::string>{"hello"});
  // An empty payload lacks even the type byte.
  EXPECT_EQ(ReadValue("k", "", r, 0).error().ToString(), "EOF");
  // The payload is the type byte alone, so the type must be refused before any body is read;
  // otherwise the error would be EOF.
  for (int t : {6, 8, 22, 23, 26, 27, 29, 255}) {
    EXPECT_EQ(ReadValue("k", bytes({t}), r, 0).error().ToString(),
              "unknown RDB object type " + std::to_string(t));
  }
}

TEST(ReadValue, ListForms) {
  {
    Recorder r;
    ASSERT_TRUE(ReadValue("k", bytes({0x01, 0x00}), r, 0).ok());
    // A count of zero still asks for the entry handler and still reports an ending.
    EXPECT_EQ(r.log, std::vector<std::string>{"list"});
    EXPECT_EQ(r.ending, 0u);
  }
  {
    // Ziplist: count not given, three entries, one an immediate integer (0xF1 gives 0), one a
    // 16-bit integer.
    std::string z(8, '\0');
    // The count 0xFFFF means "not known", so the walk runs to the 0xFF end byte. The last entry's
    // 0x39 0x30 is little-endian 0x3039, which is 12345.
    z += bytes({0xFF, 0xFF, 0x00, 0x01, 'a', 0x00, 0xF1, 0x00, 0xC0, 0x39, 0x30, 0xFF});
    Recorder r;
    // std::string(1, 10) is one byte of value 10, the type, and not the text "10".
    ASSERT_TRUE(ReadValue("k", std::string(1, 10) + plainString(z), r, 0).ok());
    EXPECT_EQ(r.items, (std::vector<std::string>{"a", "0", "12345"}));
    EXPECT_EQ(r.ending, 3u);
    // The same entries with a given count of 4.
    z[8] = 4;
    // Now the count is binding: after three entries the reader wants a fourth and meets the end
    // byte.
    z[9] = 0;
    Recorder r2;
    EXPECT_EQ(ReadValue("k", std::string(1, 10) + plainString(z), r2, 0).error().ToString(),
              "unexpected end of ziplist");
  }
  {
    // Quicklist of two ziplists.
    std::string body = std::string(1, 14) + bytes({0x02}) + plainString(ziplist({"a", "b"}, 2)) +
                       plainString(ziplist({"c"}, 1));
    Recorder r;
    ASSERT_TRUE(ReadValue("k", body, r, 0).ok());
    EXPECT_EQ(r.items, (std::vector<std::string>{"a", "b", "c"}));
    // The ending counts elements over all nodes, 2 + 1, not the two nodes.
    EXPECT_EQ(r.ending, 3u);
  }
  {
    // Quicklist 2: a plain node "a" and a packed node of two elements.
    std::string lp = bytes({0, 0, 0, 0, 0x02, 0x00, 0x81, 'x', 0x02, 0x05, 0x01, 0xFF});
    // Each node is led by its container: 1 for a plain node, whose string is the element itself,
    // and 2 for a packed one, whose string is a listpack.
    std::string body = std::string(1, 18) + bytes({0x02, 0x01}) + plainString("a") + bytes({0x02}) +
                       plainString(lp);
    Recorder r;
    ASSERT_TRUE(ReadValue("k", body, r, 0).ok()) << ReadValue("k", body, r, 0).error();
    EXPECT_EQ(r.items, (std::vector<std::string>{"a", "x", "5"}));
    EXPECT_EQ(r.ending, 3u);
    Recorder bad;
    // Container 3 is neither form, and the error comes even though a readable string follows it.
    EXPECT_EQ(ReadValue("k", std::string(1, 18) + bytes({0x01, 0x03}) + plainString("a"), bad, 0)
                  .error()
                  .ToString(),
              "unexpected quicklist2 container");
  }
}

// Covers the immediate, 16-bit, 8-bit and 24-bit integer forms and a string, each preceded by the
// previous entry's length. Example: 0xD4 0x00 is 0x00D4, or 212, and 0xFF 0xFF 0x7F is 0x7FFFFF,
// or 8388607.
TEST(Compact, ZiplistEntries) {
  // In the last case 0xFE stands in the previous-length place and announces four more length
  // bytes, so the entry's own header is the sixth byte. In the "-1" case the same 0xFE is the
  // entry's header and means an 8-bit integer.
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {bytes({0x00, 0xF1}), "0"},
      {bytes({0x00, 0xFD}), "12"},
      {bytes({0x00, 0xC0, 0xD4, 0x00}), "212"},
      {bytes({0x00, 0xFE, 0xFF}), "-1"},
      {bytes({0x00, 0xF0, 0xFF, 0xFF, 0x7F}), "8388607"},
      {bytes({0xFE, 1, 2, 3, 4, 0x02, 'h', 'i'}), "hi"},
  };
  for (const Case& c : cases) {
    MemoryBuffer b(c.entry);
    bool end = false;
    auto s = ReadZiplistEntry(b, &end);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->view(), c.want);
  }
}

// Each good entry ends with a back-length, the size of header and data, which the reader must
// consume as well. In the 13-bit form, 0xDF 0xFF holds 0x1FFF, 8191, and reads as 8191 - 8192 =
// -1.
TEST(Compact, ListpackEntries) {
  struct Case {
    std::string entry;
    std::string want;
    // Empty for an entry that must parse. 0x8A promises ten bytes where five follow, and 0xF5
    // matches no encoding.
    std::string err;
  } cases[] = {
      {bytes({0x7F, 0x01}), "127", ""},
      {bytes({0xDF, 0xFF, 0x02}), "-1", ""},
      {bytes({0xF2, 0xFF, 0xFF, 0x7F, 0x04}), "8388607", ""},
      {bytes({0xF1, 0x00, 0x80, 0x03}), "-32768", ""},
      {bytes({0x8A, 'a', 'b', 'c', 'd', 'e'}), "", "unexpected EOF"},
      {bytes({0xF5}), "", "unexpected listpack encoding"},
  };
  for (const Case& c : cases) {
    MemoryBuffer b(c.entry);
    bool end = false;
    auto s = ReadListpackEntry(b, &end);
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->view(), c.want);
      // Nothing may remain: a back-length left unread would be taken for the start of the next
      // entry.
      EXPECT_EQ(b.Remaining(), 0u);
    } else {
      EXPECT_EQ(s.error().ToString(), c.err);
    }
  }
  // The 12-bit string form: 125 bytes have size 127 and one back-length byte, 126 bytes two.
  for (size_t len : {125u, 126u}) {
    std::string e = bytes({0xE0, static_cast<int>(len)}) + std::string(len, 'z');
    // Only the number of back-length bytes matters to this check; the filler 0x01 is not the true
    // size.
    e += std::string(len == 125 ? 1 : 2, '\x01');
    MemoryBuffer b(e);
    bool end = false;
    ASSERT_TRUE(ReadListpackEntry(b, &end).ok());
    EXPECT_EQ(b.Remaining(), 0u) << len;
  }
}

TEST(Compact, GroupsIntsetZipmap) {
  std::vector<std::string> got;
  // Joins one group of two. The views are copied into the result, as the span belongs to the
  // walker.
  GroupFn pairs = [&](std::span<const Str> g) {
    got.push_back(std::string(g[0].view()) + ":" + std::string(g[1].view()));
    return base::Ok();
  };
  uint64_t n = 0;
  ASSERT_TRUE(WalkZiplist(ziplist({"f", "v", "g", "w"}, 4), 2, pairs, &n).ok());
  // Counts groups, not entries: four entries in groups of two make 2.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(got, (std::vector<std::string>{"f:v", "g:w"}));
  // An odd given count reads one entry too many.
  EXPECT_EQ(WalkZiplist(ziplist({"f", "v", "g"}, 3), 2, pairs, &n).error().ToString(),
            "unexpected end of ziplist");

  std::vector<std::string> members;
  ValueHandler::ElementFn add = [&](std::string_view m) {
    members.emplace_back(m);
    return base::Ok();
  };
  // Width 2 and count 1 are four-byte little-endian numbers; the element 0xFF 0xFF is then a
  // signed 16-bit -1.
  ASSERT_TRUE(WalkIntset(bytes({2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF}), add).ok());
  EXPECT_EQ(members, std::vector<std::string>{"-1"});
  EXPECT_EQ(WalkIntset(bytes({3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF}), add).error().ToString(),
            "unexpected intset encoding");
  // The same width 3 passes when the count is zero, so an empty intset is accepted whatever its
  // width.
  EXPECT_TRUE(WalkIntset(bytes({3, 0, 0, 0, 0, 0, 0, 0}), add).ok());

  std::vector<std::string> fields;
  ValueHandler::PairFn put = [&](std::string_view f, std::string_view v) {
    fields.push_back(std::string(f) + "=" + std::string(v));
    return base::Ok();
  };
  // Key length 1, 'a', value length 1, no free bytes, 'b'.
  std::string entry = bytes({0x01, 'a', 0x01, 0x00, 'b'});
  // A leading count of 2 is binding, and the end byte after one pair is an error.
  EXPECT_EQ(WalkZipmap(bytes({2}) + entry + bytes({0xFF}), put).error().ToString(),
            "unexpected end of zipmap");
  // The failed walk may have handed on its first pair, which must not leak into the next
  // comparison.
  fields.clear();
  // 254 marks the count as not given, so the walk stops at the end byte and one pair is enough.
  ASSERT_TRUE(WalkZipmap(bytes({254}) + entry + bytes({0xFF}), put).ok());
  EXPECT_EQ(fields, std::vector<std::string>{"a=b"});
}

// Text gets a numeric kind where the number prints back as the same text. "-0", "1.50", "+5" and
// "5." look numeric but would come back changed, so they remain strings.
TEST(ArrayText, EncodeAndFormat) {
  // Two edges are pinned here: 2305843009213693951 is 2^61 - 1 and the next integer falls back to
  // a string, and seven characters still make a small string while eight do not.
  struct Case {
    std::string text;
    ArrayValueKind kind;
  } cases[] = {
      {"12", kArrayInt},
      {"2305843009213693951", kArrayInt},
      {"2305843009213693952", kArrayString},
      {"-0", kArraySmallString},
      {"1.5", kArrayFloat},
      {"3.0", kArrayFloat},
      {"-0.0", kArrayFloat},
      {"0.1", kArraySmallString},
      {"1.1", kArraySmallString},
      {"0.5", kArrayFloat},
      {"0.25", kArrayFloat},
      {"100.0", kArrayFloat},
      {"1e5", kArraySmallString},
      {"abcdefg", kArraySmallString},
      {"abcdefgh", kArrayString},
      {"", kArraySmallString},
      {".5", kArraySmallString},
      {"5.", kArraySmallString},
      {"1.50", kArraySmallString},
      {"-", kArraySmallString},
      {"+5", kArraySmallString},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeArrayValue(c.text).kind, c.kind) << c.text;

  // The ".0" keeps a whole float distinct from an integer, which is the difference from d2string
  // just below. The exponent form and "inf" get no such suffix.
  EXPECT_EQ(formatArrayFloat(3.0), "3.0");
  EXPECT_EQ(formatArrayFloat(-0.0), "-0.0");
  EXPECT_EQ(formatArrayFloat(1e20), "1e+20");
  EXPECT_EQ(formatArrayFloat(2.5), "2.5");
  EXPECT_EQ(formatArrayFloat(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(d2string(3.0), "3");
  // 2^62 has to print with all 19 digits and no exponent.
  EXPECT_EQ(d2string(4611686018427387904.0), "4611686018427387904");
  EXPECT_EQ(d2string(100000000.0), "100000000");
  // The sign of a NaN is dropped, so it does not print as "-nan".
  EXPECT_EQ(d2string(-std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(ArrayPayload, WriteAndRead) {
  Writer w(8, 1 << 20);
  std::vector<uint64_t> idx{0};
  std::vector<std::string> vals{"12"};
  ASSERT_TRUE(WriteArrayValue(w, idx, vals, kNoArrayCursor).ok());
  // Type 28, one element, cursor marker 0 for none, index 0, kind 1, then 12 as an eight-byte
  // little-endian integer.
  EXPECT_EQ(w.GetBuffer(), bytes({28, 0x01, 0x00, 0x00, 0x01, 0x0C, 0, 0, 0, 0, 0, 0, 0}));

  Writer w2(8, 1 << 20);
  // Indexes out of order are written and read back in the order given; neither side sorts them.
  std::vector<uint64_t> idx2{5, 1, 9};
  std::vector<std::string> vals2{"1.5", "0.1", "a long string value"};
  ASSERT_TRUE(WriteArrayValue(w2, idx2, vals2, 10).ok());
  Recorder r;
  ASSERT_TRUE(ReadValue("k", w2.GetBuffer(), r, 0).ok());
  EXPECT_EQ(r.items, (std::vector<std::string>{"5=1.5", "1=0.1", "9=a long string value"}));
  EXPECT_EQ(r.ending, 3u);
  EXPECT_EQ(r.cursor, 10u);

  // Each body breaks one rule, in reading order: element count, cursor marker, cursor value,
  // element kind, small-string length, index. The last one's 0x81 introduces an eight-byte length,
  // here all ones.
  struct Bad {
    std::string body;
    std::string err;
  } bad[] = {
      {bytes({28, 0x00}), "array must have at least one element"},
      {bytes({28, 0x01, 0x02}), "unexpected array insert cursor marker 2"},
      {bytes({28, 0x01, 0x01, 0xC0}), "invalid array insert cursor 0"},
      {bytes({28, 0x01, 0x00, 0x00, 0x07}), "unknown array element type 7"},
      {bytes({28, 0x01, 0x00, 0x00, 0x03, 0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
       "too long small string of length 8 in array"},
      {bytes({28, 0x01, 0x00, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "invalid array index 18446744073709551615"},
  };
  for (const Bad& b : bad) {
    Recorder rr;
    EXPECT_EQ(ReadValue("k", b.body, rr, 0).error().ToString(), b.err);
  }
  Recorder none;
  ASSERT_TRUE(ReadValue("k", bytes({28, 0x01, 0x00, 0x00, 0x03, 0x01, 'x'}), none, 0).ok());
  // Without a cursor the handler gets kNoArrayCursor, so that no real cursor value has to double
  // as "none".
  EXPECT_EQ(none.cursor, kNoArrayCursor);
}

// A version-0 JSON module value: the id at version 0, the node, the end opcode.
std::string jsonV0(const std::string& node) {
  Writer w(8, 1 << 20);
  EXPECT_TRUE(w.WriteType(kTypeModule2).ok());
  // Always the nine-byte length form, 0x81 and eight big-endian bytes, whatever the size of the
  // number.
  EXPECT_TRUE(w.writeLenUint64(kJsonModuleId).ok());
  EXPECT_TRUE(w.write(node).ok());
  EXPECT_TRUE(w.writeLen(0).ok());
  return std::string(w.GetBuffer());
}

// Opcode 2, then the number. Node types, element counts and integer values all take this form in
// the JSON cases.
std::string num(uint64_t n) {
  Writer w(8, 64);
  EXPECT_TRUE(w.writeLen(2).ok());
  EXPECT_TRUE(w.writeLen(n).ok());
  return std::string(w.GetBuffer());
}

// Opcode 5, then a length-prefixed string.
std::string opStr(const std::string& s) { return std::string(1, 5) + plainString(s); }

std::string opDouble(double d) {
  Writer w(8, 64);
  uint64_t bits;
  // Copies the bits because reading a double through an integer pointer breaks the aliasing rules.
  std::memcpy(&bits, &d, 8);
  EXPECT_TRUE(w.writeLen(4).ok());
  EXPECT_TRUE(w.writeUint64(bits).ok());
  return std::string(w.GetBuffer());
}

TEST(ReadValue, JsonModule) {
  {
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteJSONValue(w, "{\"a\":1}").ok());
    // The type, 0x81, and the eight-byte module id, whose low bits hold the encoding version: 3
    // here, where jsonV0 leaves them 0.
    EXPECT_EQ(std::string(w.GetBuffer()).substr(0, 10),
              bytes({7, 0x81, 0x45, 0xE2, 0x52, 0x38, 0xDF, 0x91, 0x2C, 0x03}));
    Recorder r;
    // Kept in a variable so that the assertion can print the error.
    auto st = ReadValue("k", w.GetBuffer(), r, 0);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(r.items, std::vector<std::string>{"json:{\"a\":1}"});
    // The size check has no value limit for a document; the invariant check holds it to the
    // store's, as a JSON.SET of the same text would be.
    const std::string body(w.GetBuffer());
    // The text {"a":1} has 7 bytes. VerifyValue passes it under a value limit of 6, while
    // ValidateValue takes it at 7 and refuses it at 6, so the limit itself is still allowed.
    EXPECT_TRUE(VerifyValue(body, 0, 6, 0).ok());
    EXPECT_TRUE(ValidateValue(body, 0, 7).ok());
    EXPECT_EQ(ValidateValue(body, 0, 6).error().ToString(), errors::MaxValueSize(6, 7).ToString());
  }
  // A boolean is true only for the string "1", so even "true" reads as false. For a repeated key
  // the later value wins: "a" is null first and 3 afterwards, and one member remains.
  struct Case {
    std::string node;
    std::string want;
  } cases[] = {
      {num(2) + opStr("abc"), "json:\"abc\""},
      {num(4) + opDouble(1000000), "json:1e+06"},
      {num(4) + opDouble(0.5), "json:0.5"},
      {num(16) + opStr("true"), "json:false"},
      {num(16) + opStr("1"), "json:true"},
      {num(8) + num(5), "json:5"},
      {num(64) + num(2) + num(1) + num(8) + num(7), "json:[null,7]"},
      {num(32) + num(2) + num(128) + opStr("a") + num(1) + num(128) + opStr("a") + num(8) + num(3),
       "json:{\"a\":3}"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto st = ReadValue("k", jsonV0(c.node), r, 0);
    ASSERT_TRUE(st.ok()) << st.error() << " " << c.want;
    EXPECT_EQ(r.items, std::vector<std::string>{c.want});
  }
  Recorder r;
  EXPECT_EQ(ReadValue("k", jsonV0(num(3)), r, 0).error().ToString(), "unexpected node type");
  // An object's member must open with a key node, 128; here a null node, 1, stands in its place.
  EXPECT_EQ(ReadValue("k", jsonV0(num(32) + num(1) + num(1)), r, 0).error().ToString(),
            "unexpected inner node type");
  // The node starts with opcode 1 where the number opcode 2 is due.
  EXPECT_EQ(ReadValue("k", jsonV0(std::string(1, 1) + num(1)), r, 0).error().ToString(),
            "unexpected opcode");
  // Deep nesting is refused, not recursed into without bound.
  std::string deep;
  // Each round opens an array with one element, so the final null would lie 2000 levels down.
  for (int i = 0; i < 2000; ++i) deep += num(64) + num(1);
  EXPECT_EQ(ReadValue("k", jsonV0(deep + num(1)), r, 0).error().ToString(),
            "JSON module value nested too deep");

  // Another module: refused by name, or skipped when partial reads are allowed.
  std::string other = bytes({7, 0x81, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x00}) + num(7) +
                      opStr("x") + opDouble(1) + bytes({0});
  // The eight id bytes after 0x81, read big-endian, give this number, and the name is decoded from
  // it.
  std::string name = ModuleTypeName(0x123456789ABCDE00ULL);
  EXPECT_EQ(ReadValue("k", other, r, 0).error().ToString(), "unsupported module " + name);
  Recorder p;
  p.partial = true;
  ASSERT_TRUE(ReadValue("k", other, p, 0).ok());
  // The opcodes are skipped up to the end opcode, and the handler is still called once, with empty
  // name and value.
  EXPECT_EQ(p.items, std::vector<std::string>{":"});
  EXPECT_EQ(ModuleTypeName(kJsonModuleId), "ReJSON-RL");
}

// The arguments after the payload are the entry limit and the value limit. In the last case the
// string's claimed length 0x06400001 is 104857601, one byte over 100 MiB, with a single compressed
// byte behind it.
TEST(Verify, Limits) {
  auto listOf = [](const std::vector<std::string>& items) {
    Writer w(8, 1 << 20);
    EXPECT_TRUE(WriteListValue(w, items.size(), [&](size_t i) -> std::string_view {
                  return items[i];
                }).ok());
    return std::string(w.GetBuffer());
  };
  EXPECT_EQ(VerifyValue(listOf({std::string(11, 'x')}), 0, 10, 0).error().ToString(),
            "max value size is exceeded. current: 11, limit: 10");
  // No item exceeds the value limit of 10, but their sum does exceed the entry limit: nine items
  // make 90, the tenth makes 100, over 95.
  EXPECT_EQ(VerifyValue(listOf(std::vector<std::string>(10, std::string(10, 'y'))), 95, 10, 0)
                .error()
                .ToString(),
            "max entry size is exceeded. current: 100, limit: 95");
  // Zero selects a default limit; it does not mean that nothing may pass.
  EXPECT_TRUE(VerifyValue(listOf({"a", "b"}), 0, 0, 0).ok());
  auto str = [](size_t n) {
    Writer w(8, 1 << 22);
    EXPECT_TRUE(WriteStringValue(w, std::string(n, 's')).ok());
    return std::string(w.GetBuffer());
  };
  // A string of exactly the limit passes, and one byte more fails.
  EXPECT_TRUE(VerifyValue(str(100), 1000, 100, 0).ok());
  EXPECT_EQ(VerifyValue(str(101), 1000, 100, 0).error().ToString(),
            "max value size is exceeded. current: 101, limit: 100");
  // Defaults: a 100 MiB + 1 string fails against the default value limit only when it is
  // built; an LZF string claiming more than the entry limit is refused unread.
  EXPECT_EQ(VerifyValue(bytes({0, 0xC3, 0x01, 0x80, 0x06, 0x40, 0x00, 0x01, 0x00}), 0, 0, 0)
                .error()
                .ToString(),
            "uncompressed length of the string is too big");
}

// Random mutations of valid payloads: every outcome is a value or an error text, never a crash,
// a hang or an allocation beyond the payload's own bound (the sanitizer builds run this too).
TEST(Fuzz, MutatedPayloadsFailCleanly) {
  // Starting from well-formed payloads of many kinds lets mutations reach the inner decoders
  // instead of stopping at the type byte.
  std::vector<std::string> seeds;
  {
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteStringValue(w, "hello world").ok());
    seeds.emplace_back(w.GetBuffer());
  }
  {
    // 70 characters exceed the 63 that a one-byte length can hold, so a longer length form is
    // mutated too.
    std::vector<std::string> items{"a", "bb", "ccc", std::string(70, 'd')};
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteListValue(w, items.size(), [&](size_t i) -> std::string_view {
                  return items[i];
                }).ok());
    seeds.emplace_back(w.GetBuffer());
  }
  seeds.push_back(std::string(1, 14) + bytes({0x02}) + plainString(ziplist({"a", "b"}, 2)) +
                  plainString(ziplist({"c"}, 1)));
  seeds.push_back(std::string(1, 18) + bytes({0x02, 0x01}) + plainString("a") + bytes({0x02}) +
                  plainString(bytes({0, 0, 0, 0, 0x02, 0x00, 0x81, 'x', 0x02, 0x05, 0x01, 0xFF})));
  // An LZF string, 4 bytes compressed and 4 expanded: 0x00 'a' is one literal, and 0x20 0x00
  // copies 1 + 2 = 3 bytes from distance 1, giving "aaaa".
  seeds.push_back(bytes({0, 0xC3, 0x04, 0x04, 0x00, 'a', 0x20, 0x00}));
  {
    Writer w(8, 1 << 20);
    std::vector<uint64_t> idx{5, 1};
    std::vector<std::string> vals{"1.5", "text"};
    ASSERT_TRUE(WriteArrayValue(w, idx, vals, 10).ok());
    seeds.emplace_back(w.GetBuffer());
  }
  seeds.push_back(jsonV0(num(32) + num(2) + num(128) + opStr("a") + num(4) + opDouble(1.5) +
                         num(128) + opStr("b") + num(64) + num(1) + num(2) + opStr("s")));
  {
    std::vector<std::string> members{"a", "bb", "12"};
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteSetValue(w, members.size(), [&](size_t i) -> std::string_view {
                  return members[i];
                }).ok());
    seeds.emplace_back(w.GetBuffer());
  }
  {
    std::vector<std::string_view> m{"a", "b"};
    std::vector<double> sc{1.5, -3};
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteZsetValue(w, m, sc).ok());
    seeds.emplace_back(w.GetBuffer());
  }
  {
    // One field has a non-zero third member and one has zero, so the metadata form is seeded with
    // both. The same fields go through both writers.
    HashField f[] = {{"f", "v", 5000}, {"g", "w", 0}};
    Writer w(8, 1 << 20), w4(8, 1 << 20);
    ASSERT_TRUE(WriteHashWithMetadata(w, f).ok());
    ASSERT_TRUE(WriteHashValue(w4, f).ok());
    seeds.emplace_back(w.GetBuffer());
    seeds.emplace_back(w4.GetBuffer());
  }
  {
    Stream st;
    st.Entries.push_back({{1, 0}, {"a", "1"}});
    // A different number of fields from the first entry, so the nodes differ in shape.
    st.Entries.push_back({{2, 5}, {"b", "2", "c", "3"}});
    st.Length = 2;
    st.LastID = {2, 5};
    StreamConsumerGroup g;
    g.Name = "g";
    StreamPendingEntry p;
    // Names the second entry, so the reader has to fetch this pending record's fields from the
    // entries.
    p.Entry.ID = {2, 5};
    g.Consumers.push_back({"c", 1, 0, {p}});
    st.Groups.push_back(g);
    Writer w(8, 1 << 20);
    ASSERT_TRUE(WriteStreamValue(w, st).ok());
    seeds.emplace_back(w.GetBuffer());
  }
  // The regression corpus of RESTORE: a type-5 score patched to NaN and the 19-byte type-3
  // payload (here its 9-byte body) whose score byte 253 is NaN. Both pass the size check, and
  // the invariant check refuses both.
  const std::string nan5 =
      bytes({5, 2, 1, 'a', 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 'b', 0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
  // Above, 0x3F 0xF8 at the top of the eight little-endian bytes makes 1.5, and 0x7F 0xF8 makes
  // NaN. Here the score is a single length byte, and 253 is the code for NaN.
  const std::string nan3 = bytes({3, 1, 5, 'm', '0', '0', '0', '5', 253});
  for (const std::string& p : {nan5, nan3}) {
    EXPECT_TRUE(VerifyValue(p, 0, 0, 0).ok());
    EXPECT_EQ(ValidateValue(p, 0).error().ToString(), kErrBadDataFormat);
    // Both also join the seeds, so that mutations start right beside the NaN encodings.
    seeds.push_back(p);
  }
  // A constant seed and plain remainders, not library distributions, give the same sequence on
  // every platform, so a failing iteration can be repeated.
  std::mt19937_64 rng(20261217);
  // Values on the borders of the length and entry forms, such as 0x3F and 0x40 or 0xFE and 0xFF,
  // which a random byte would seldom hit.
  const std::string special =
      bytes({0x00, 0x3F, 0x40, 0x7F, 0x80, 0x81, 0xC0, 0xC3, 0xC4, 0xF0, 0xF4, 0xF5, 0xFE, 0xFF});
  size_t ok = 0, failed = 0;
  for (int iter = 0; iter < 60000; ++iter) {
    std::string p = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An edit can empty the payload, and the remainder by size zero below would be undefined. The
    // empty payload itself is still read.
    for (int e = 0; e < edits && !p.empty(); ++e) {
      size_t at = rng() % p.size();
      switch (rng() % 5) {
        case 0:
          p[at] = static_cast<char>(rng());
          break;
        case 1:
          p[at] = special[rng() % special.size()];
          break;
        case 2:
          // One to three bytes; std::string clips the count at the end of the payload.
          p.erase(at, 1 + rng() % 3);
          break;
        case 3:
          p.insert(at, 1, special[rng() % special.size()]);
          break;
        default:
          // Truncates, since at is below the size, and may leave nothing.
          p.resize(at);
          break;
      }
    }
    Recorder r;
    auto st = ReadValue("k", p, r, 1 << 20);
    auto vt = VerifyValue(p, 1 << 20, 1 << 20, 0);
    // The invariant check reads the same mutations: a refusal or a pass, never a crash.
    auto at = ValidateValue(p, 1 << 20);
    if (!at.ok()) {
      EXPECT_FALSE(at.error().ToString().empty());
    }
    (st.ok() ? ok : failed)++;
    if (!st.ok()) {
      EXPECT_FALSE(st.error().ToString().empty());
    }
    if (!vt.ok()) {
      EXPECT_FALSE(vt.error().ToString().empty());
    }
    // Nothing handed on is larger than the payload could describe (no runaway expansion).
    size_t total = 0;
    for (const std::string& s : r.items) total += s.size();
    // An LZF back-reference turns 3 bytes into at most 264, a factor of 88. The constant leaves
    // room for short payloads and for the index text the Recorder adds.
    EXPECT_LE(total, p.size() * 88 + 64);
  }
  // Both outcomes must occur; a loop in which every mutation failed, or none did, would test
  // little.
  EXPECT_GT(failed, 0u);
  EXPECT_GT(ok, 0u);
}

}  // namespace
}  // namespace kv::rdb
