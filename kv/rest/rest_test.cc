/*
 * Tests the REST layer from the outside in: reply writers, the client that wraps a writer, the
 * JSON body parser and the HTTP reader. Most tests are tables of input and exact expected text, so
 * a changed byte in a reply or an error message fails them. The two fuzz tests use fixed generator
 * seeds and check bounds rather than exact results. HTTP requests come from BytesTransport, which
 * hands out a fixed string in small pieces, so no socket or clock is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "kv/errors/errors.h"
#include "kv/rest/body.h"
#include "kv/rest/client.h"
#include "kv/rest/http.h"
#include "kv/rest/server.h"
#include "kv/rest/writer.h"

namespace kv::rest {
namespace {

// ---- Writers: one handler reply in the three formats ----

struct FormatCase {
  // Used only to name the case in a failure message.
  const char* name;
  std::function<void(ReplyWriter&)> write;
  // Expected output of JsonWriter(2), JsonWriter(3) and Resp2Writer, in this order.
  std::string json, json_v2, resp2;
};

// Replays the same handler lambda on three writers through the ReplyWriter interface, so a handler
// need not know which format the client asked for.
TEST(WritersTest, OneReplyInThreeFormats) {
  const double inf = std::numeric_limits<double>::infinity();
  // The formats differ on purpose in a few rows. JsonWriter(2) gives a bool as 1 and a double as a
  // string, where JsonWriter(3) gives true and a bare number; infinity is a string in both, since
  // JSON has no number for it. A newline in an error is escaped in JSON but becomes a space in
  // RESP, where a line break ends the reply.
  const std::vector<FormatCase> cases = {
      {"ok", [](ReplyWriter& w) { w.WriteOK(); }, R"({"result":"OK"})", R"({"result":"OK"})",
       "+OK\r\n"},
      {"error", [](ReplyWriter& w) { w.WriteError("ERR a\nb"); }, R"({"error":"ERR a\nb"})",
       R"({"error":"ERR a\nb"})", "-ERR a b\r\n"},
      {"inline", [](ReplyWriter& w) { w.WriteInline("s"); }, R"({"result":"s"})",
       R"({"result":"s"})", "+s\r\n"},
      {"blob", [](ReplyWriter& w) { w.WriteBlob("s"); }, R"({"result":"s"})", R"({"result":"s"})",
       "$1\r\ns\r\n"},
      {"null", [](ReplyWriter& w) { w.WriteNull(); }, R"({"result":null})", R"({"result":null})",
       "$-1\r\n"},
      {"null array", [](ReplyWriter& w) { w.WriteNullArray(); }, R"({"result":null})",
       R"({"result":null})", "*-1\r\n"},
      {"int", [](ReplyWriter& w) { w.WriteInt(-7); }, R"({"result":-7})", R"({"result":-7})",
       ":-7\r\n"},
      {"bool", [](ReplyWriter& w) { w.WriteBool(true); }, R"({"result":1})", R"({"result":true})",
       ":1\r\n"},
      {"double", [](ReplyWriter& w) { w.WriteDouble(1.5); }, R"({"result":"1.5"})",
       R"({"result":1.5})", "$3\r\n1.5\r\n"},
      {"double 0.1", [](ReplyWriter& w) { w.WriteDouble(0.1); },
       R"({"result":"0.10000000000000001"})", R"({"result":0.10000000000000001})",
       "$19\r\n0.10000000000000001\r\n"},
      {"inf", [=](ReplyWriter& w) { w.WriteDouble(inf); }, R"({"result":"inf"})",
       R"({"result":"inf"})", "$3\r\ninf\r\n"},
      {"big number", [](ReplyWriter& w) { w.WriteBigNumber("123"); }, R"({"result":"123"})",
       R"({"result":"123"})", "$3\r\n123\r\n"},
      {"verbatim", [](ReplyWriter& w) { w.WriteVerbatimString("txt", "v"); }, R"({"result":"v"})",
       R"({"result":"v"})", "$1\r\nv\r\n"},
      {"array",
       [](ReplyWriter& w) {
         w.BeginArray(2);
         w.WriteBlob("a");
         w.WriteBlob("b");
       },
       R"({"result":["a","b"]})", R"({"result":["a","b"]})", "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
      {"set",
       [](ReplyWriter& w) {
         w.BeginSet(1);
         w.WriteInt(1);
       },
       R"({"result":[1]})", R"({"result":[1]})", "*1\r\n:1\r\n"},
      {"map",
       [](ReplyWriter& w) {
         // The count is in pairs, so one pair is announced as two elements where the map is
         // flattened, and as an object only by JsonWriter(3).
         w.BeginMap(1);
         w.WriteBlob("k");
         w.WriteBlob("v");
       },
       R"({"result":["k","v"]})", R"({"result":{"k":"v"}})", "*2\r\n$1\r\nk\r\n$1\r\nv\r\n"},
      {"nested",
       [](ReplyWriter& w) {
         // The inner array counts as one element of the outer, so the outer 2 is made up of [null]
         // and 3.
         w.BeginArray(2);
         w.BeginArray(1);
         w.WriteNull();
         w.WriteInt(3);
       },
       R"({"result":[[null],3]})", R"({"result":[[null],3]})", "*2\r\n*1\r\n$-1\r\n:3\r\n"},
      {"two replies",
       [](ReplyWriter& w) {
         // Two top-level replies repeat the "result" key in a single object; a parser that keeps
         // one value per key would lose one of them.
         w.WriteOK();
         w.WriteInt(1);
       },
       R"({"result":"OK","result":1})", R"({"result":"OK","result":1})", "+OK\r\n:1\r\n"},
      {"nothing", [](ReplyWriter&) {}, "{}", "{}", ""},
  };
  for (const auto& c : cases) {
    // Fresh writers for each case, so no reply carries over from the one before.
    JsonWriter j2(2), j3(3);
    Resp2Writer r2;
    c.write(j2);
    c.write(j3);
    c.write(r2);
    std::string a, b, r;
    // A failed ASSERT ends the whole test, since the text would be meaningless; the EXPECTs below
    // let the remaining cases run.
    ASSERT_TRUE(j2.WriteTo(a, false).ok()) << c.name;
    ASSERT_TRUE(j3.WriteTo(b, false).ok()) << c.name;
    ASSERT_TRUE(r2.WriteTo(r, false).ok()) << c.name;
    EXPECT_EQ(a, c.json) << c.name;
    EXPECT_EQ(b, c.json_v2) << c.name;
    EXPECT_EQ(r, c.resp2) << c.name;
  }
}

TEST(WritersTest, Base64AppliesToStringsOnly) {
  JsonWriter j2(2), j3(3);
  for (JsonWriter* w : {&j2, &j3}) {
    // The six elements are the two blobs, OK, the integer, the double and the map. The error comes
    // after the array is full and so becomes a top-level "error" key.
    w->BeginArray(6);
    w->WriteBlob("bar");
    w->WriteOK();
    w->WriteInt(5);
    w->WriteDouble(1.5);
    w->WriteBlob("");
    // JsonWriter(2) flattens this map, so its key is an ordinary string and is encoded as "a2V5".
    // JsonWriter(3) writes an object and keeps the key plain; the value is encoded in both.
    w->BeginMap(1);
    w->WriteBlob("key");
    w->WriteInline("v");
    w->WriteError("ERR plain");
  }
  std::string a, b;
  ASSERT_TRUE(j2.WriteTo(a, true).ok());
  ASSERT_TRUE(j3.WriteTo(b, true).ok());
  // Map keys, OK, numbers and errors stay plain; under "json" a double is a string.
  EXPECT_EQ(a, R"({"result":["YmFy","OK",5,"MS41","",["a2V5","dg=="]],"error":"ERR plain"})");
  // Here the double stays the number 1.5, while above its string form "1.5" was encoded as "MS41".
  EXPECT_EQ(b, R"({"result":["YmFy","OK",5,1.5,"",{"key":"dg=="}],"error":"ERR plain"})");
  std::string r;
  Resp2Writer r2;
  r2.WriteOK();
  // RESP output refuses base64 as a whole, even for a reply that holds nothing to encode.
  auto st = r2.WriteTo(r, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), kResp2NoBase64);
}

TEST(WritersTest, EscapesAndBase64Padding) {
  JsonWriter w(2);
  // The 11 bytes are eight single ones and the three UTF-8 bytes of U+2028. The lone 0xff is not
  // valid UTF-8 and comes out as the replacement character, while "/" is left unescaped.
  w.WriteError(std::string("a\x01\n\xff\"\\/\x7f\u2028", 11));
  std::string out;
  ASSERT_TRUE(w.WriteTo(out, false).ok());
  EXPECT_EQ(out, R"({"error":"a\u0001\n\ufffd\"\\/\u007f\u2028"})");
  // Input lengths cover each remainder modulo 3: one spare byte gives "==", two give "=", none
  // gives no padding. The last row has bytes above 0x7f, which would break an encoder that shifts
  // signed chars.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                          {"f", "Zg=="},
                                                                          {"fo", "Zm8="},
                                                                          {"foo", "Zm9v"},
                                                                          {"foob", "Zm9vYg=="},
                                                                          {"\xff\xfe", "//4="}}) {
    std::string got;
    AppendBase64(got, in);
    EXPECT_EQ(got, want) << in;
  }
}

TEST(WritersTest, MalformedListsFailWithoutReadingPastTheEnd) {
  {
    JsonWriter w(3);
    // An integer cannot be an object key, so JsonWriter(3) has to fail here.
    w.BeginMap(1);
    w.WriteInt(1);
    w.WriteInt(2);
    std::string out;
    auto st = w.WriteTo(out, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString(), "unexpected response type in map key: 6");
  }
  {
    JsonWriter w(2);
    w.BeginMap(1);  // a flat array under "json": the same reply succeeds
    w.WriteInt(1);
    w.WriteInt(2);
    std::string out;
    EXPECT_TRUE(w.WriteTo(out, false).ok());
    EXPECT_EQ(out, R"({"result":[1,2]})");
  }
  // Covers both ways of falling short: one element announced and none written, and three announced
  // with one written.
  for (int announced : {1, 3}) {
    JsonWriter w(2);
    w.BeginArray(announced);
    if (announced == 3) {
      w.WriteInt(1);
    }
    std::string out;
    auto st = w.WriteTo(out, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString(), "wrong bulk response length");
  }
  {
    JsonWriter w(2);
    // The inner list uses up both integers, which leaves the outer one with a single element of
    // its two.
    w.BeginArray(2);
    w.BeginArray(2);  // the inner header fits the list but its elements do not
    w.WriteInt(1);
    w.WriteInt(2);
    std::string out;
    EXPECT_FALSE(w.WriteTo(out, false).ok());
  }
}

TEST(WritersTest, EventStream) {
  SseWriter w;
  // A push becomes one event with its elements joined by commas. The comma inside "a,b" is not
  // escaped, so three elements read like four.
  w.BeginPush(3);
  w.WriteBlob("subscribe");
  w.WriteBlob("a,b");
  w.WriteInt(1);
  // Each later reply is an event of its own, closed by a blank line. OK appears in quotes, while
  // the inline string and the error are bare.
  w.WriteOK();
  w.WriteInline("line");
  w.WriteError("ERR x");
  w.WriteNull();
  std::string out;
  ASSERT_TRUE(w.WriteTo(out, false).ok());
  EXPECT_EQ(out,
            "data: subscribe,a,b,1\n\ndata: \"OK\"\n\ndata: line\n\ndata: ERR x\n\ndata: null\n\n");
  SseWriter bad;
  // A push may not hold a nested list, not even an empty one.
  bad.BeginPush(1);
  bad.BeginArray(0);
  out.clear();
  auto st = bad.WriteTo(out, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "unexpected response type: 5");
  SseWriter m;
  // A map has no event form at the top level, and being empty does not change that.
  m.BeginMap(0);
  EXPECT_EQ(m.WriteTo(out, false).error().ToString(), "unknown resp type: {Type:9 Value:0}");
}

// ---- Client ----

TEST(RestClientTest, OversizeReplacementAndReset) {
  std::atomic<uint64_t> oversize{0};
  // The limit is 12 bytes of reply, and the counter is shared with the client through the pointer.
  RestClient c(12, &oversize);
  c.SetWriter(std::make_unique<JsonWriter>(2));
  c.WriteBlob(std::string(12, 'x'));  // exactly the limit passes
  std::string out;
  auto [n, st] = c.Flush(out, false);
  ASSERT_TRUE(st.ok());
  // The count is the payload's 12 bytes, not the longer JSON text around it.
  EXPECT_EQ(n, 12);
  EXPECT_EQ(out, R"({"result":"xxxxxxxxxxxx"})");
  EXPECT_EQ(oversize.load(), 0u);

  // One byte over the limit. Oversize() already reports it before the flush.
  c.WriteBlob(std::string(13, 'x'));
  EXPECT_TRUE(c.Oversize());
  out.clear();
  auto [n2, st2] = c.Flush(out, false);
  ASSERT_TRUE(st2.ok());
  const std::string err = errors::MaxRequestSize(12, 13).ToString();
  // The replacement error is what gets counted now, not the 13 bytes that were dropped.
  EXPECT_EQ(n2, static_cast<int64_t>(err.size()));
  EXPECT_EQ(out, R"({"error":")" + err + R"("})");
  EXPECT_EQ(oversize.load(), 1u);
  // The replacement is made while flushing and is not recorded as an error of the command itself.
  EXPECT_FALSE(c.LastErr.has_value());

  // After an error reply a large reply is written unchanged.
  c.WriteError(base::Error("ERR first"));
  // These 20 bytes exceed the limit of 12, but the error written before them turns the size check
  // off for this reply.
  c.WriteBlob(std::string(20, 'y'));
  EXPECT_FALSE(c.Oversize());
  out.clear();
  (void)c.Flush(out, false);
  EXPECT_NE(out.find(std::string(20, 'y')), std::string::npos);

  // Protocol version follows the writer only.
  c.SetWriter(std::make_unique<JsonWriter>(3));
  // Has no effect: the version stays 3 because of the writer, and falls back to 2 once Reset has
  // removed it.
  c.SetProtoVersion(2);
  EXPECT_EQ(c.ProtoVersion(), 3u);
  c.Reset();
  EXPECT_EQ(c.Writer(), nullptr);
  EXPECT_EQ(c.ProtoVersion(), 2u);

  EXPECT_TRUE(c.CheckAlive());
  // The callback captures this flag by reference. CheckAlive is true without a callback, follows
  // the callback once set, is true again after Reset drops it, and is false after Close.
  bool alive = false;
  c.SetRequestAlive([&] { return alive; });
  EXPECT_FALSE(c.CheckAlive());
  c.Reset();
  EXPECT_TRUE(c.CheckAlive());
  c.Close();
  EXPECT_FALSE(c.CheckAlive());
  EXPECT_EQ(c.Addr(), "0.0.0.0:0");
}

TEST(RestClientTest, EncodingHeader) {
  // An empty value means no encoding. The match is by exact case, so "BASE64" is an error rather
  // than a synonym.
  EXPECT_FALSE(*ShouldBase64Encode(""));
  EXPECT_TRUE(*ShouldBase64Encode("base64"));
  auto bad = ShouldBase64Encode("BASE64");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "ERR invalid Nelvora-Encoding header: \"BASE64\"");
}

// ---- Body parser ----

TEST(BodyTest, CommandsAndErrors) {
  struct Case {
    std::string body;
    std::string want;  // "CMD|arg|arg" or "!error"
    // A negative value means the size is not checked for this case.
    int64_t size = -1;
  };
  // Only the first element is upper-cased, as "x" to "X". The size 5 of the first row is the sum
  // of "set", "k" and "v". Numbers pass through a double and are printed without an exponent, so
  // 9007199254740993, which a double cannot hold, ends in 2. White space may follow the array,
  // other text may not.
  const std::vector<Case> cases = {
      {R"(["set","k","v"])", "SET|k|v", 5},
      {R"([1, true, false, 1.5e3])", "1|true|false|1500"},
      {R"(["x",1e21,1e-7,-0,9007199254740993])",
       "X|1000000000000000000000|0.0000001|-0|9007199254740992"},
      {R"(["x",0.1,123456789.125,-2.5])", "X|0.1|123456789.125|-2.5"},
      {R"(["stra\u00dfe","\ud83d\ude00","a\"b\\c\n"])",
       "STRA\xc3\x9f"
       "E|\xf0\x9f\x98\x80|a\"b\\c\n"},
      {"  [\"get\" , \"k\" ]  \n", "GET|k"},
      {"[]", "!ERR empty command"},
      {R"(["get",null])", "!ERR null args are not supported"},
      {R"(["get",["a"]])", "!ERR unsupported arg type: \"[\": json.Delim"},
      {R"(["get",{"a":1}])", "!ERR unsupported arg type: \"{\": json.Delim"},
      {R"({"a":1})", "!expected JSON array"},
      {R"("get")", "!expected JSON array"},
      {R"(["get","a"]["get","b"])", "!ERR failed to parse command"},
      {R"(["get","a"] x)", "!ERR failed to parse command"},
      {"", "!EOF"},
      {"[\"get\"", "!unexpected EOF"},
      {"[\"get\" \"a\"]", "!invalid character '\"' after array element"},
      {"[nul]", "!invalid character ']' in literal null (expecting 'l')"},
      {"[1e999]", "!json: cannot unmarshal number 1e999 into Go value of type float64"},
      {"[01]", "!invalid character '1' after array element"},
  };
  for (const auto& c : cases) {
    int64_t size = 0;
    // The flag says whether the body was cut at a limit. It is false here, so an unfinished array
    // reports its own syntax error.
    auto r = ParseBodyAsCmdAndArgs(c.body, false, &size);
    std::string got;
    if (r.ok()) {
      got = r->cmd;
      for (auto& a : r->args) got += "|" + a;
    } else {
      got = "!" + r.error().ToString();
    }
    EXPECT_EQ(got, c.want) << c.body;
    if (c.size >= 0) {
      EXPECT_EQ(size, c.size) << c.body;
    }
  }
  // Names upper-case by the simple mapping (so the sharp s above stays).
  int64_t size = 0;
  // The two-byte letter 0xc3 0xa9 must become 0xc3 0x89, so upper-casing is not limited to ASCII.
  auto r = ParseBodyAsCmdAndArgs(R"(["é"])", false, &size);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cmd, "\xc3\x89");
  // A cut body fails with the body limit wherever the cut falls.
  auto big = ParseBodyAsCmdAndArgs(R"(["set","k","vv)", true, &size);
  // The same kind of unfinished array gave "unexpected EOF" above; with the cut flag set, the
  // limit is reported as the real cause.
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge()));
  // The error is rebuilt from its text, so the check recognises it by message and not by object.
  // An empty command is not counted as an argument error.
  EXPECT_TRUE(IsArgParseError(base::Error(std::string(kNullArgs))));
  EXPECT_FALSE(IsArgParseError(ErrEmptyCommand()));
}

// Bounded random mutations of valid bodies: the parser must end with a result or an error and
// never read past its input (run under the sanitizers in their builds).
TEST(BodyTest, BoundedFuzz) {
  const std::vector<std::string> seeds = {
      R"([["SET","a","1"],["GET","a"]])", R"(["set","k",1.5e3,true,null])",
      R"(["\u00e9\ud800x","\\\"",[],{}])", "[[],[[]],{\"a\":[1,2]}]"};
  static const std::vector<std::string> tokens = {"[",  "]",   "{",  "}", ",",    ":",    "\"",
                                                  "\\", "\\u", "1e", "-", "null", "\xff", " "};
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 rng(48);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < steps; ++k) {
      // The position may equal the size, which lets an insert land at the very end and is still
      // valid for erase and resize.
      const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, tokens[rng() % tokens.size()]);
          break;
        case 2:
          s.erase(at, rng() % 4);
          break;
        case 3:
          s.resize(at);
          break;
      }
    }
    int64_t size = 0;
    (void)ParseBodyAsCmdAndArgs(s, (iter & 1) != 0, &size);
    // The size can exceed the body's length, since numbers are written out: 1e21 is 4 characters
    // but becomes 22 digits. For the 6-byte body [1e21] the bound is 6 * 6 + 8 = 44.
    EXPECT_LE(size, static_cast<int64_t>(s.size()) * 6 + 8);
    // Runs the same bytes through the nested form, an array of commands, by reading the outer
    // bracket and then one command at a time.
    JsonReader r(s);
    if (ReadJsonArrayStart(r).ok()) {
      // The cap keeps the test from hanging if a command were ever accepted without consuming
      // input.
      for (int n = 0; n < 100; ++n) {
        auto p = r.Peek();
        if (!p.ok() || *p == ']' || *p == '}') break;
        int64_t sz = 0;
        if (!ParseCmdAndArgsArray(r, &sz).ok()) break;
      }
    }
    EXPECT_LE(r.Offset(), static_cast<int64_t>(s.size()));
  }
}

// ---- HTTP helpers ----

TEST(HttpTest, PathsQueriesAndSequences) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"/", "/"},
                                                                          {"/a//b", "/a/b"},
                                                                          {"/a/./b/", "/a/b/"},
                                                                          {"/a/../b", "/b"},
                                                                          {"/../a", "/a"},
                                                                          {"/get/foo", "/get/foo"},
                                                                          {"/a/.", "/a/"}}) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
  // Seven parts give six pairs: "bad=%zz" has an invalid escape and is skipped, which puts "b c"
  // at index 4 and "f" at 5. The two "a" keys both stay.
  auto q = ParseQuery("EX=10&_token=t&a=&a=5&b+c=d%20e&bad=%zz&f");
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"EX", "10"}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"b c", "d e"}));
  EXPECT_EQ(q[5], (std::pair<std::string, std::string>{"f", ""}));
  std::string out;
  EXPECT_TRUE(PercentDecode("a%2Fb+c", &out, false));
  EXPECT_EQ(out, "a/b+c");
  EXPECT_FALSE(PercentDecode("a%2", &out, false));
  // Round trips at the edges: 31 is the largest single digit, 32 the first value with two, and
  // UINT64_MAX fills all bits.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{32}, UINT64_MAX}) {
    EXPECT_EQ(ParseBase32(FormatBase32(v)), v);
  }
  EXPECT_EQ(FormatBase32(32), "10");
  EXPECT_EQ(ParseBase32("V"), 31u);
  EXPECT_EQ(ParseBase32("w"), std::nullopt);
  EXPECT_EQ(ParseBase32("10000000000000"), std::nullopt);  // over 64 bits
  // No error maps to 200, and an error that has no status of its own falls back to 400.
  EXPECT_EQ(RestResponseStatusCode(std::nullopt), 200);
  EXPECT_EQ(RestResponseStatusCode(base::Error("NOPERM x")), 403);
  EXPECT_EQ(RestResponseStatusCode(errors::MaxRequestSize(1, 2)), 413);
  EXPECT_EQ(RestResponseStatusCode(base::Error("WRONGTYPE x")), 400);
}

// A transport over fixed input bytes.
class BytesTransport final : public Transport {
 public:
  // The small default chunk splits request lines and chunk sizes across reads, so the reader has
  // to resume in the middle of a line.
  explicit BytesTransport(std::string in, size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<size_t> Read(char* dst, size_t n) override {
    // The end of input is an error and not a count of zero, so a cut request ends the read instead
    // of blocking.
    if (pos_ >= in_.size()) return base::Error("EOF");
    n = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    out += d;
    return d.size();
  }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  bool PeerGone() override { return false; }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Sends three requests back to back. The first body must be consumed to its exact end, or the
// second request line would not be found where it starts.
TEST(HttpTest, RequestsOnOneConnection) {
  BytesTransport t(
      "POST /set/a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2;ext\r\n12\r\n0\r\n\r\n"
      "GET / HTTP/1.0\r\n\r\n");
  HttpConn c(t);
  Request r;
  ASSERT_EQ(c.ReadRequest(&r, std::chrono::seconds(1), std::chrono::seconds(1)),
            HttpConn::ReadResult::kOk);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/set/a/b");
  EXPECT_EQ(r.raw_path, "/set/a%2Fb");
  EXPECT_EQ(r.raw_query, "x=1");
  bool big = false;
  EXPECT_EQ(*c.ReadBody(r, 10, &big), "abc");
  ASSERT_EQ(c.ReadRequest(&r, std::chrono::seconds(1), std::chrono::seconds(1)),
            HttpConn::ReadResult::kOk);
  // The chunks are "xyz" and "12", so a limit of 4 keeps "xyz1" and leaves the "2" unread. That is
  // why the connection must close, and why the last request is never read.
  EXPECT_EQ(*c.ReadBody(r, 4, &big), "xyz1");
  EXPECT_TRUE(big);
  EXPECT_TRUE(c.must_close());
}

// Bounded random request bytes: the reader answers every input with a request or a refusal.
TEST(HttpTest, BoundedFuzzOfRequestBytes) {
  const std::string seed =
      "POST /pipeline?a=b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n[[1]]\r\n0\r\n\r\nGET /get/k HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
  static const std::vector<std::string> tokens = {"\r\n",
                                                  "\n",
                                                  ":",
                                                  " ",
                                                  "%",
                                                  "%2",
                                                  "Content-Length: 99999999999999999999\r\n",
                                                  "Transfer-Encoding: chunked\r\n",
                                                  "fffffff"};
  std::mt19937_64 rng(4848);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = seed;
    // The bound is drawn again on each pass, so the number of changes varies between one and four.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
      const size_t at = rng() % (s.size() + 1);
      if (rng() % 2) {
        s.insert(at, tokens[rng() % tokens.size()]);
      } else if (!s.empty()) {
        s[rng() % s.size()] = static_cast<char>(rng());
      }
    }
    // Read sizes from 1 to 16 bytes move the places where lines are split between two reads.
    BytesTransport t(s, 1 + rng() % 16);
    HttpConn c(t);
    Request r;
    // Four rounds are more than the seed's two requests, so requests created by the changes are
    // read too.
    for (int n = 0; n < 4; ++n) {
      if (c.ReadRequest(&r, std::chrono::seconds(1), std::chrono::seconds(1)) !=
          HttpConn::ReadResult::kOk) {
        break;
      }
      bool big = false;
      auto b = c.ReadBody(r, 1024, &big);
      // After a failed or cut body the position in the stream no longer marks the start of a
      // request, so this connection is given up. A request without a body passes with an empty
      // string.
      if (!b.ok() || big) break;
      EXPECT_LE(b->size(), 1024u);
    }
  }
}

}  // namespace
}  // namespace kv::rest
