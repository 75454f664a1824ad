/*
 * Sends commands of the JSON and array families through a test client and compares the raw
 * protocol replies with the expected text. The fixture installs both families' handlers once, and
 * each test then builds its keys with ordinary commands and checks replies and the state left
 * behind. Between them the tests cover argument errors, transactions, all-or-nothing writes, the
 * two protocol versions, dump and restore, and concurrent clients. Helper functions write
 * serialized documents by hand, so that RESTORE can be fed documents that JSON.SET would refuse.
 */
#include "kv/engine/cmd_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/cmd_array.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/handlers.h"
#include "kv/rdb/format.h"
#include "kv/rdb/module.h"
#include "kv/rdb/writer.h"
#include "kv/store/array_entry.h"
#include "kv/store/json_entry.h"
#include "kv/util/json/text.h"

namespace kv::engine {
namespace {

using namespace testing;

class JsonCommandsTest : public testing::CommandTest {
 protected:
  JsonCommandsTest() : CommandTest("json") {}

  // GoogleTest runs this once before the first test of the suite. Both value kinds are registered
  // before the handlers that create such values.
  static void SetUpTestSuite() {
    store::RegisterJsonEntryKind();
    store::RegisterArrayEntryKind();
    for (auto handlers : {JsonCommandHandlers(), ArrayCommandHandlers()}) {
      for (const NamedHandler& h : handlers) testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
};

TEST_F(JsonCommandsTest, ArgumentErrors) {
  // The two keys seeded here are what the cases run against. No case may change them, which the
  // last two checks of the test confirm.
  ASSERT_EQ(Do({"JSON.SET", "d", "$", "{\"a\":[1,2]}"}), kOK);
  ASSERT_EQ(Do({"ARSET", "a", "1", "x"}), Int(1));
  struct Case {
    std::vector<std::string> argv;
    // The exact reply expected; an empty string means that any error will do.
    std::string want;
  };
  // Several array cases sit at the top of the index range: 18446744073709551615 is refused as an
  // index, so setting two values from 18446744073709551614 on is refused as well, since the second
  // would land there.
  const Case cases[] = {
      {{"JSON.SET", "d", "$"}, Err("ERR wrong number of arguments for 'json.set' command")},
      {{"JSON.SET", "d", "$", "1", "nx", "xx"},
       Err("ERR XX and NX options at the same time are not compatible")},
      {{"JSON.SET", "d", "$", "1", "NX", "junk", "XX"}, kNull},  // the options end at junk
      {{"JSON.GET", "d", "INDENT"}, Err("ERR syntax error")},
      {{"JSON.GET", "d", "INDENT", "\t", "NEWLINE", "\r\n"},
       Err("ERR Only INDENT \"\\t\" NEWLINE \"\\n\" SPACE \" \" combination is supported")},
      {{"JSON.GET", "d", "INDENT", "", "NEWLINE", "", "SPACE", ""}, Bulk("{\"a\":[1,2]}")},
      // An option word after a path is another path.
      {{"JSON.GET", "d", "$.a", "INDENT"},
       Err("the legacy path syntax is not supported. JSONPath must start with $")},
      {{"JSON.MGET", "d"}, Err("ERR wrong number of arguments for 'json.mget' command")},
      {{"JSON.MSET", "d", "$", "1", "e"},
       Err("ERR wrong number of arguments for 'json.mset' command")},
      {{"JSON.MERGE", "d", "$"}, Err("ERR wrong number of arguments for 'json.merge' command")},
      {{"JSON.DEL", "d", "$", "x"}, Err("ERR wrong number of arguments for 'json.del' command")},
      {{"JSON.OBJKEYS", "d"}, Err("ERR old path is not supported")},
      {{"JSON.ARRINSERT", "d", "$.a", "x", "1"},
       Err("ERR value is not an integer or out of range")},
      {{"JSON.ARRINSERT", "d", "$.a", "9", "1"}, Err("ERR index out of range")},
      {{"JSON.ARRPOP", "d", "$.a", "1.5"}, Err("ERR value is not an integer or out of range")},
      {{"JSON.ARRTRIM", "d", "$.a", "0"},
       Err("ERR wrong number of arguments for 'json.arrtrim' command")},
      {{"JSON.DEBUG", "FOO"}, Err("ERR unknown subcommand - try `JSON.DEBUG HELP`")},
      {{"JSON.DEBUG", "MEMORY"}, Err("ERR wrong number of arguments for 'json.debug' command")},
      {{"JSON.STRLEN", "none"}, Err("ERR no such key")},
      {{"JSON.NUMINCRBY", "d", "$.a[0]", "{"}, Err("ERR value is not an integer or out of range")},
      {{"JSON.SET", "d", "$", "[1,2"}, ""},  // any error: checked below that nothing changed
      {{"JSON.GET", "a"}, kWrongType},
      {{"ARGET", "d", "0"}, kWrongType},
      {{"ARGET", "a", "18446744073709551615"}, Err("ERR invalid array index")},
      {{"ARGET", "a", "-1"}, Err("ERR invalid array index")},
      {{"ARSET", "a", "18446744073709551614", "x", "y"}, Err("ERR invalid array index")},
      {{"ARMSET", "a", "1", "x", "2"}, Err("ERR wrong number of arguments for 'armset' command")},
      {{"ARGETRANGE", "a", "0", "1000000"}, Err("ERR range exceeds maximum of 1000000 items")},
      {{"ARSCAN", "a", "0", "1", "LIMIT"}, Err("ERR syntax error")},
      {{"ARSCAN", "a", "0", "1", "LIMIT", "-1"}, Err("ERR index out of range")},
      {{"ARSCAN", "a", "-", "+"}, Err("ERR invalid array index")},
      {{"ARGREP", "a", "-", "+", "LIMIT", "5"}, Err("ERR syntax error")},
      {{"ARGREP", "a", "-", "+", "RE", "\\\\1x"}, "*0\r\n"},  // an escaped backslash, then 1
      {{"ARGREP", "a", "-", "+", "RE", "(a)\\1"}, Err("ERR backreferences are not supported")},
      {{"ARGREP", "a", "-", "+", "RE", std::string(2049, 'a')},
       Err("ERR regular expression is too long, maximum is 2048 bytes")},
      {{"ARRING", "a", "0", "x"}, Err("ERR index out of range")},
      {{"ARRING", "a", "x", "x"}, Err("ERR value is not an integer or out of range")},
      {{"ARLASTITEMS", "a", "1", "FWD"}, Err("ERR syntax error")},
      {{"ARINFO", "a", "ALL"}, Err("ERR syntax error")},
      {{"ARINFO", "none"}, Err("ERR no such key")},
      {{"ARSEEK", "a", "18446744073709551616"}, Err("ERR invalid array index")},
  };
  for (const Case& c : cases) {
    const std::string got = Do(std::vector<std::string>(c.argv));
    // Only the leading "-" of an error reply is compared for these, so the wording of the parser's
    // message is left open.
    if (c.want.empty()) {
      EXPECT_EQ(got.substr(0, 1), "-") << c.argv[0] << " " << c.argv.back();
    } else {
      EXPECT_EQ(got, c.want) << c.argv[0] << " " << c.argv.back();
    }
  }
  // Every refused command, including the JSON.SET with a broken document, must have left both keys
  // as they were seeded.
  EXPECT_EQ(Do({"JSON.GET", "d"}), Bulk("{\"a\":[1,2]}"));
  EXPECT_EQ(Do({"ARCOUNT", "a"}), Int(1));
}

TEST_F(JsonCommandsTest, ParseRefusalsAndTransactions) {
  // An argument-count error fails the transaction; an integer error does not.
  EXPECT_EQ(Do({"MULTI"}), kOK);
  // Refused while parsing, so it is answered at once instead of being queued, although the key
  // does not exist yet.
  EXPECT_EQ(Do({"JSON.ARRINSERT", "d", "$", "x", "1"}),
            Err("ERR value is not an integer or out of range"));
  EXPECT_EQ(Do({"JSON.SET", "d", "$", "[1]"}), "+QUEUED\r\n");
  // One reply only: the refused insert never entered the queue, and the transaction still ran.
  EXPECT_EQ(Do({"EXEC"}), Arr({kOK}));
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"JSON.SET", "d"}), Err("ERR wrong number of arguments for 'json.set' command"));
  // Compares the first nine characters, enough to recognise the aborted transaction without fixing
  // the message.
  EXPECT_EQ(Do({"EXEC"}).substr(0, 9), "-EXECABOR");
}

TEST_F(JsonCommandsTest, MSetAppliesAllOrNothing) {
  // The first triple is valid and the second is not; the next check shows that the first was not
  // written either.
  EXPECT_EQ(Do({"JSON.MSET", "a", "$", "1", "b", "$", "{bad"}).substr(0, 1), "-");
  EXPECT_EQ(Do({"EXISTS", "a"}), Int(0));
  // The path of the second triple is judged against the keys as they were before the command, when
  // k did not exist.
  EXPECT_EQ(Do({"JSON.MSET", "k", "$", "{}", "k", "$.a", "1"}),
            Err("ERR new objects must be created at the root"));
  EXPECT_EQ(Do({"EXISTS", "k"}), Int(0));
  EXPECT_EQ(Do({"JSON.MSET", "a", "$", "1", "k", "$", "{\"x\":[]}"}), kOK);
  // Accepted because k exists by now, and both triples on it are applied.
  EXPECT_EQ(Do({"JSON.MSET", "k", "$.x", "[1]", "k", "$.y", "2"}), kOK);
  // Shows the three kinds of element: a is the number 1, so the path matches nothing and gives an
  // empty list, k gives its match, and the missing key gives null.
  EXPECT_EQ(Do({"JSON.MGET", "a", "k", "none", "$.x"}), Arr({Bulk("[]"), Bulk("[[1]]"), kNull}));
}

TEST_F(JsonCommandsTest, Resp3Shapes) {
  ASSERT_EQ(Do({"JSON.SET", "d", "$", "{\"n\":1,\"f\":1.5,\"a\":[1,true,null]}"}), kOK);
  // The document changes from step to step: n goes to 2 here, then the next command adds 1 to
  // every number directly under the root, making n 3 and f 2.5. The array there is not a number.
  EXPECT_EQ(Do({"JSON.NUMINCRBY", "d", "$.n", "1"}), Bulk("[2]"));
  EXPECT_EQ(Do({"JSON.NUMINCRBY", "d", "$.*", "1"}).substr(0, 1), "$");
  EXPECT_EQ(Do({"JSON.TYPE", "d"}), Bulk("object"));
  EXPECT_EQ(Do({"JSON.RESP", "d", "$.a"}), Arr({Arr({Bulk("["), Int(1), "+true\r\n", kNull})}));
  ASSERT_EQ(Do({"HELLO", "3"}).substr(0, 1), "%");
  // The same command as before the protocol switch, now answered with an array of integers: n goes
  // from 3 to 4.
  EXPECT_EQ(Do({"JSON.NUMINCRBY", "d", "$.n", "1"}), "*1\r\n:4\r\n");
  // 2.5 times 2 is sent as a double, so it keeps the "," type even though the result is whole.
  EXPECT_EQ(Do({"JSON.NUMMULTBY", "d", "$.f", "2"}), "*1\r\n,5\r\n");
  EXPECT_EQ(Do({"JSON.TYPE", "d"}), "*1\r\n" + Bulk("object"));
  EXPECT_EQ(Do({"JSON.TYPE", "none"}), "*1\r\n_\r\n");
  // This index is 2 to the power 63, so the length is one more and does not fit a signed 64-bit
  // integer; the reply uses the big number type, which starts with "(".
  ASSERT_EQ(Do({"ARSET", "b", "9223372036854775808", "v"}), Int(1));
  EXPECT_EQ(Do({"ARLEN", "b"}), "(9223372036854775809\r\n");
}

TEST_F(JsonCommandsTest, DumpRestoreAndCopyRoundTrips) {
  ASSERT_EQ(Do({"JSON.SET", "d", "$", "{\"a\":[1,\"<x>\",{\"b\":null}],\"f\":2.5}"}), kOK);
  // Three values land at indexes 0 to 2, one of them empty, and the reply is the last index used.
  ASSERT_EQ(Do({"ARINSERT", "a", "x", "", "z"}), Int(2));
  // Leaves a wide gap in the array, so the round trip also covers a sparse one.
  ASSERT_EQ(Do({"ARSET", "a", "10000000", "12", "1.5"}), Int(2));
  // Moves the insert position, which is no element of the array; the ARNEXT check below shows that
  // it is carried over too.
  ASSERT_EQ(Do({"ARSEEK", "a", "7"}), Int(1));
  for (const char* key : {"d", "a"}) {
    const std::string dump = Do({"DUMP", key});
    ASSERT_EQ(dump.substr(0, 1), "$") << dump;
    // Cuts the payload out of the bulk reply: the first line break ends the length header, and the
    // last two bytes are the closing line break. The payload is binary and may hold line breaks of
    // its own, so only the first one is searched for.
    const size_t body = dump.find("\r\n") + 2;
    const std::string payload = dump.substr(body, dump.size() - body - 2);
    const std::string copy = std::string(key) + "-r";
    EXPECT_EQ(Do({"RESTORE", copy, "0", payload}), kOK) << key;
    EXPECT_EQ(Do({"COPY", key, std::string(key) + "-c"}), Int(1));
  }
  for (const char* k : {"d-r", "d-c"}) {
    EXPECT_EQ(Do({"JSON.GET", k}), Do({"JSON.GET", "d"})) << k;
    EXPECT_EQ(Do({"JSON.DEBUG", "MEMORY", k}), Do({"JSON.DEBUG", "MEMORY", "d"})) << k;
  }
  for (const char* k : {"a-r", "a-c"}) {
    EXPECT_EQ(Do({"ARSCAN", k, "0", "18446744073709551614"}),
              Do({"ARSCAN", "a", "0", "18446744073709551614"}))
        << k;
    EXPECT_EQ(Do({"ARNEXT", k}), Int(7)) << k;
  }
  // The copies share nothing with their sources.
  EXPECT_EQ(Do({"JSON.SET", "d-c", "$.f", "1"}), kOK);
  // The write went to the copy, so the source must still hold its old value.
  EXPECT_EQ(Do({"JSON.GET", "d", "$.f"}), Bulk("[2.5]"));
  EXPECT_EQ(Do({"ARSET", "a-c", "0", "changed"}), Int(0));
  EXPECT_EQ(Do({"ARGET", "a", "0"}), Bulk("x"));
}

// A JSON module value of the given version (its document written by `doc`) with its trailer.
std::string JsonPayload(uint64_t version, const std::function<void(rdb::Writer&)>& doc) {
  rdb::Writer w(64, 1 << 20);
  // The order is fixed by the format: type, module id with the version in it, the document, the
  // end marker, then the checksum over what was written. A failed write is reported as a test
  // failure at its own line.
  EXPECT_TRUE(w.WriteType(rdb::kTypeModule2).ok());
  EXPECT_TRUE(w.writeLen(rdb::kJsonModuleId | version).ok());
  doc(w);
  EXPECT_TRUE(w.writeLen(0).ok());  // end of the module value
  EXPECT_TRUE(w.WriteChecksum(rdb::kVersion).ok());
  return w.Take();
}

std::string JsonTextPayload(const std::string& text) {
  return JsonPayload(3, [&](rdb::Writer& w) {
    EXPECT_TRUE(w.writeLen(5).ok());  // a string follows
    EXPECT_TRUE(w.WriteString(text).ok());
  });
}

// The version-0 tree form: `levels` arrays, each holding the next; the innermost holds the
// double `leaf`, or nothing when none is given.
std::string JsonTreePayload(int levels, std::optional<double> leaf) {
  return JsonPayload(0, [&](rdb::Writer& w) {
    // Every number in the tree form is preceded by a marker, so each call makes two writes.
    auto uint = [&](uint64_t n) {
      EXPECT_TRUE(w.writeLen(2).ok());
      EXPECT_TRUE(w.writeLen(n).ok());
    };
    for (int i = 0; i < levels; ++i) {
      uint(64);  // an array
      // The child count: 1 for every array that holds another one or the leaf, 0 only for the
      // innermost without a leaf. Two levels give 1, 0 without a leaf and 1, 1 with one.
      uint(i + 1 < levels || leaf ? 1 : 0);
    }
    if (leaf) {
      uint(4);  // a double
      uint64_t bits;
      // Copies the bit pattern unchanged, so a NaN reaches the reader as it is; JSON text has no
      // way to write one.
      std::memcpy(&bits, &*leaf, sizeof bits);
      EXPECT_TRUE(w.writeLen(4).ok());
      EXPECT_TRUE(w.writeUint64(bits).ok());
    }
  });
}

// A JSON document the store would refuse is refused before RESTORE ... REPLACE removes the key
// it was to replace.
TEST_F(JsonCommandsTest, RestoreOfABadDocumentKeepsTheReplacedKey) {
  const std::string doc = "{\"keep\":[1,\"me\"]}";
  // One level more than is accepted: the same test restores a document of 512 levels further down.
  const std::string deep_text = std::string(513, '[') + std::string(513, ']');
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"incomplete", JsonTextPayload("{\"a\":"), Err("incomplete JSON")},
      {"syntax", JsonTextPayload("{\"a\":[1,2,{\"b\"znull}]}"), Err("syntax error")},
      {"too deep", JsonTextPayload(deep_text), Err(util::json::kErrTooDeep)},
      {"tree too deep", JsonTreePayload(513, std::nullopt), Err(util::json::kErrTooDeep)},
      {"tree NaN", JsonTreePayload(1, std::nan("")), Err("syntax error")},
  };
  for (const Case& c : cases) {
    // Sets the key again for each case, so a case that wrongly replaced it cannot affect the next
    // one.
    ASSERT_EQ(Do({"JSON.SET", "victim", "$", doc}), kOK);
    EXPECT_EQ(Do({"RESTORE", "victim", "0", c.payload, "REPLACE"}), c.want) << c.name;
    // The point of the test: the error alone is not enough, the old document has to be there
    // still.
    EXPECT_EQ(Do({"JSON.GET", "victim"}), Bulk(doc)) << c.name;
  }
  // Good documents in both forms still replace it.
  EXPECT_EQ(Do({"RESTORE", "victim", "0", JsonTreePayload(512, 2.5), "REPLACE"}), kOK);
  // 512 levels with a number inside is the deepest document accepted, and it comes back complete.
  EXPECT_EQ(Do({"JSON.GET", "victim"}),
            Bulk(std::string(512, '[') + "2.5" + std::string(512, ']')));
  EXPECT_EQ(Do({"RESTORE", "victim", "0", JsonTextPayload("{\"a\":[1,2]}"), "REPLACE"}), kOK);
  EXPECT_EQ(Do({"JSON.GET", "victim"}), Bulk("{\"a\":[1,2]}"));
}

// Many clients appending to one document and one array at once lose nothing.
TEST_F(JsonCommandsTest, ConcurrentAppendsLoseNothing) {
  ASSERT_EQ(Do({"JSON.SET", "d", "$", "{\"a\":[]}"}), kOK);
  constexpr int kClients = 50;
  constexpr int kEach = 20;
  std::vector<std::unique_ptr<clients::ByteBufferClient>> cs;
  // Each thread gets its own connection, all opened here before any thread starts, so cs is not
  // resized while threads use it.
  for (int i = 0; i < kClients; ++i) cs.push_back(Authed());
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Replies are not checked inside the threads; the totals after the join show whether an
        // append was lost. The values are all different: client 2 in round 3 writes 43.
        Do(*cs[i], {"JSON.ARRAPPEND", "d", "$.a", std::to_string(i * kEach + j)});
        Do(*cs[i], {"ARINSERT", "r", std::to_string(i)});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Do({"JSON.ARRLEN", "d", "$.a"}), Arr({Int(kClients * kEach)}));
  // Count and length must both be 1000. A lower count would mean that two inserts took the same
  // index, and a greater length that an index was skipped.
  EXPECT_EQ(Do({"ARCOUNT", "r"}), Int(kClients * kEach));
  EXPECT_EQ(Do({"ARLEN", "r"}), Int(kClients * kEach));
}

}  // namespace
}  // namespace kv::engine
