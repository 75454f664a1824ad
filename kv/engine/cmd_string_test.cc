#include "kv/engine/cmd_string.h"

#include <gtest/gtest.h>

#include <thread>

#include "absl/strings/ascii.h"
#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/store/string_entry.h"
#include "kv/store/test_kinds.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class StringCommandsTest : public testing::CommandTest {
 protected:
  StringCommandsTest() : CommandTest("strings") {}

  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    for (const NamedHandler& h : StringCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
  std::string Digest(const std::string& key) {
    std::string r = Do({"DIGEST", key});
    return r.size() > 20 ? r.substr(5, 16) : "";
  }
  void PutHash(const std::string& key) {
    auto h = std::make_shared<store::testing::TestCollection>(store::EntryKind::kHash);
    h->fields["f"] = "v";
    engine->Store().setNewEntry(key, h);
  }
  std::chrono::nanoseconds TTL(const std::string& key) { return engine->Store().GetTTL(key).first; }
};

// Refusals before the executor: exact texts, and the key is never touched.
TEST_F(StringCommandsTest, ArgumentErrors) {
  const std::string syntax = Err("ERR syntax error");
  const std::string not_int = Err("ERR value is not an integer or out of range");
  const std::string bad_expire = Err("ERR invalid expire time");
  const std::string bad_digest = Err("ERR must be exactly 16 hexadecimal characters");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"SET", "k", "v", "EX", "0"}, bad_expire},
      {{"SET", "k", "v", "EX", "-1"}, bad_expire},
      {{"SET", "k", "v", "PX", "9223372036854775807"}, bad_expire},
      {{"SET", "k", "v", "EX", "9223372036854775807"}, bad_expire},
      {{"SET", "k", "v", "EX", "ten"}, not_int},
      {{"SET", "k", "v", "EX"}, syntax},
      {{"SET", "k", "v", "KEEPTTL", "EX", "10"}, syntax},
      {{"SET", "k", "v", "EX", "10", "KEEPTTL"}, syntax},
      {{"SET", "k", "v", "EX", "10", "PX", "20"}, syntax},
      {{"SET", "k", "v", "NX", "XX"},
       Err("ERR XX and NX options at the same time are not compatible")},
      {{"SET", "k", "v", "NX", "IFEQ", "v"}, syntax},
      {{"SET", "k", "v", "IFEQ", "a", "IFNE", "b"}, syntax},
      {{"SET", "k", "v", "IFEQ"}, syntax},
      {{"SET", "k", "v", "IFDEQ", "abc"}, bad_digest},
      {{"SET", "k", "v", "FOO"}, syntax},
      {{"SET", "k", "v", "EXTRALONGOPTIONWORD"}, syntax},
      {{"SET", "k"}, Err("ERR wrong number of arguments for 'set' command")},
      {{"SETNX", "k"}, Err("ERR wrong number of arguments for 'setnx' command")},
      {{"SETEX", "k", "0", "v"}, bad_expire},
      {{"SETEX", "k", "x", "v"}, not_int},
      {{"PSETEX", "k", "-5", "v"}, bad_expire},
      {{"GETEX", "k", "PERSIST", "EX", "10"}, syntax},
      {{"GETEX", "k", "EX", "10", "PERSIST"}, syntax},
      {{"GETEX", "k", "EX", "10", "EX", "10"}, syntax},
      {{"GETEX", "k", "PX", "0"}, bad_expire},
      {{"GETEX", "k", "FOO"}, syntax},
      {{"MSET", "a"}, Err("ERR wrong number of arguments for 'mset' command")},
      {{"MSETNX", "a", "b", "c"}, Err("ERR wrong number of arguments for 'msetnx' command")},
      {{"MSETEX", "0", "a", "b"}, Err("ERR invalid numkeys value")},
      {{"MSETEX", "x", "a", "b"}, Err("ERR invalid numkeys value")},
      {{"MSETEX", "2147483648", "a", "b"}, Err("ERR invalid numkeys value")},
      {{"MSETEX", "2", "a", "b"}, Err("ERR wrong number of key-value pairs")},
      {{"MSETEX", "1", "a", "b", "c"}, syntax},
      {{"MSETEX", "1", "a", "b", "NX", "XX"}, syntax},
      {{"MSETEX", "1", "a", "b", "KEEPTTL", "EX", "1"}, syntax},
      {{"MSETEX", "1", "a", "b", "EX", "0"}, bad_expire},
      {{"INCRBY", "k", "1.5"}, not_int},
      {{"DECRBY", "k", " 1"}, not_int},
      {{"INCR", "k", "1"}, Err("ERR wrong number of arguments for 'incr' command")},
      {{"INCRBYFLOAT", "k", "nan"}, Err("ERR value is not a valid float")},
      {{"INCRBYFLOAT", "k", "0x10"}, Err("ERR value is not a valid float")},
      {{"INCRBYFLOAT", "k", "1e400"}, Err("ERR value is not a valid float")},
      {{"SETRANGE", "k", "-1", "v"}, Err("ERR index out of range")},
      {{"SETRANGE", "k", "x", "v"}, not_int},
      {{"GETRANGE", "k", "a", "1"}, not_int},
      {{"SUBSTR", "k", "0"}, Err("ERR wrong number of arguments for 'substr' command")},
      {{"DELEX", "k", "IFXX", "v"}, Err("ERR Invalid condition. Use IFEQ, IFNE, IFDEQ, or IFDNE")},
      {{"DELEX", "k", "IFDNE", "abc"}, bad_digest},
      {{"DELEX", "k", "v"}, Err("ERR wrong number of arguments for 'delex' command")},
      {{"MGET"}, Err("ERR wrong number of arguments for 'mget' command")},
  };
  for (const Case& c : cases) EXPECT_EQ(Do(c.argv), c.want) << c.argv[0] << " " << c.argv.size();
  EXPECT_EQ(Do({"GET", "k"}), kNull);
  EXPECT_EQ(Do({"GET", "a"}), kNull);
  EXPECT_EQ(Do({"set", "k", "v", "ex", "10", "nx"}), kOK);  // any letter case
}

TEST_F(StringCommandsTest, SetConditionsNxXxAndGet) {
  EXPECT_EQ(Do({"SET", "k", "v", "IFEQ", "v"}), kNull);  // absent: never equal
  EXPECT_EQ(Do({"GET", "k"}), kNull);
  EXPECT_EQ(Do({"SET", "k", "v", "IFNE", "x"}), kOK);  // absent passes
  EXPECT_EQ(Do({"SET", "k", "w", "IFEQ", "x"}), kNull);
  EXPECT_EQ(Do({"SET", "k", "w", "IFEQ", "x", "GET"}), Bulk("v"));
  EXPECT_EQ(Do({"SET", "k", "w", "IFNE", "v", "GET"}), Bulk("v"));
  EXPECT_EQ(Do({"SET", "k", "w", "IFEQ", "v", "GET"}), Bulk("v"));
  EXPECT_EQ(Do({"GET", "k"}), Bulk("w"));

  std::string d = Digest("k");
  ASSERT_EQ(d.size(), 16u);
  std::string upper = absl::AsciiStrToUpper(d);
  EXPECT_EQ(Do({"SET", "k", "z", "IFDNE", upper}), kNull);
  EXPECT_EQ(Do({"SET", "k", "z", "IFDEQ", upper}), kOK);
  EXPECT_EQ(Do({"SET", "k", "y", "IFDEQ", "0123456789abcdez"}), kNull);
  EXPECT_EQ(Do({"SET", "k", "y", "IFDNE", "0123456789abcdez"}), kOK);
  EXPECT_EQ(Do({"SET", "none", "y", "IFDEQ", upper}), kNull);

  EXPECT_EQ(Do({"SET", "k", "n", "NX", "GET"}), Bulk("y"));  // existing: value, no write
  EXPECT_EQ(Do({"GET", "k"}), Bulk("y"));
  EXPECT_EQ(Do({"SET", "k", "n", "NX"}), kNull);
  EXPECT_EQ(Do({"SET", "x", "n", "XX"}), kNull);
  EXPECT_EQ(Do({"GET", "x"}), kNull);
  EXPECT_EQ(Do({"SET", "k", "n", "XX", "GET"}), Bulk("y"));
  EXPECT_EQ(Do({"SET", "x", "n", "GET"}), kNull);
  EXPECT_EQ(Do({"SETNX", "x", "m"}), Int(0));
  EXPECT_EQ(Do({"SETNX", "y", "m"}), Int(1));

  const std::string wrongtype =
      Err("WRONGTYPE Operation against a key holding the wrong kind of value");
  PutHash("h");
  EXPECT_EQ(Do({"SET", "h", "v", "NX", "GET"}), wrongtype);
  EXPECT_EQ(Do({"SET", "h", "v", "IFNE", "x"}), wrongtype);
  EXPECT_EQ(Do({"SET", "h", "v", "NX"}), kNull);
  EXPECT_EQ(Do({"SETNX", "h", "v"}), Int(0));
  for (const char* cmd : {"GET", "STRLEN", "DIGEST", "GETDEL", "INCR", "DECR"}) {
    EXPECT_EQ(Do({cmd, "h"}), wrongtype) << cmd;
  }
  EXPECT_EQ(Do({"GETRANGE", "h", "0", "1"}), wrongtype);
  EXPECT_EQ(Do({"APPEND", "h", "x"}), wrongtype);
  EXPECT_EQ(Do({"SETRANGE", "h", "0", "x"}), wrongtype);
  EXPECT_EQ(Do({"GETSET", "h", "x"}), wrongtype);
  EXPECT_EQ(Do({"GETEX", "h", "PERSIST"}), wrongtype);
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "1"}), wrongtype);
  EXPECT_EQ(Do({"MGET", "k", "nope", "h"}), "*3\r\n" + Bulk("n") + kNull + kNull);
  EXPECT_EQ(Do({"SET", "h", "s"}), kOK);  // replaces any kind
  EXPECT_EQ(Do({"GET", "h"}), Bulk("s"));

  auto resp3 = Authed();
  ASSERT_EQ(Do(*resp3, {"HELLO", "3"}).rfind("%", 0), 0u);
  EXPECT_EQ(Do(*resp3, {"GET", "nope"}), "_\r\n");
  EXPECT_EQ(Do(*resp3, {"MGET", "nope", "k"}), "*2\r\n_\r\n" + Bulk("n"));

  EXPECT_EQ(Do({"GETSET", "e", ""}), kNull);
  EXPECT_EQ(Do({"GETSET", "e", "v"}), Bulk(""));  // an empty old value is no miss
  EXPECT_EQ(Do({"GETDEL", "e"}), Bulk("v"));
  EXPECT_EQ(Do({"GETDEL", "e"}), kNull);
}

TEST_F(StringCommandsTest, Expiry) {
  // 75 ms rounds to two 50 ms units, never down to one: the expiry is no earlier than asked for
  // (checked as a time, so that a stalled thread between the SET and the check cannot fail it).
  const int64_t asked_ms = store::NowNanos() / 1000000 + 75;
  EXPECT_EQ(Do({"SET", "k", "v", "PX", "75"}), kOK);
  const std::string expiry = Do({"PEXPIRETIME", "k"});
  ASSERT_EQ(expiry.substr(0, 1), ":") << expiry;
  EXPECT_GE(std::stoll(expiry.substr(1)), asked_ms);
  EXPECT_LE(TTL("k"), 100ms);
  EXPECT_EQ(Do({"SET", "p", "v", "PX", "50"}), kOK);
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(Do({"GET", "p"}), kNull);  // past its expiry, even before any purge
  EXPECT_EQ(Do({"SET", "p", "w", "NX"}), kOK);
  EXPECT_EQ(Do({"SET", "k", "v", "EX", "100"}), kOK);
  EXPECT_EQ(Do({"SET", "k", "w", "KEEPTTL"}), kOK);
  EXPECT_GT(TTL("k"), 99s);
  EXPECT_EQ(Do({"APPEND", "k", "x"}), Int(2));
  EXPECT_EQ(Do({"SETRANGE", "k", "0", "y"}), Int(2));
  EXPECT_GT(TTL("k"), 99s);  // in-place edits keep the expiry
  EXPECT_EQ(Do({"SET", "k", "v"}), kOK);
  EXPECT_EQ(TTL("k"), store::kMaxDuration);
  EXPECT_EQ(Do({"SET", "k", "v", "EXAT", "1"}), kOK);  // in the past: set and gone
  EXPECT_FALSE(engine->Store().Exists("k"));
  EXPECT_EQ(Do({"SET", "k", "v", "PXAT", std::to_string(store::NowNanos() / 1000000 + 60000)}),
            kOK);
  EXPECT_GT(TTL("k"), 59s);
  EXPECT_EQ(Do({"SET", "k", "v", "EXAT", "9223372036854775807"}), kOK);  // too far: none
  EXPECT_EQ(TTL("k"), store::kMaxDuration);
  // Past 2262 a time's nanoseconds leave the 64-bit range, the duration from now does not: the
  // key keeps an expiry (as far ahead as the store keeps one), as just before that year.
  for (const char* at : {"9000000000", "9300000000"}) {
    EXPECT_EQ(Do({"SET", "k", "v", "EXAT", at}), kOK);
    EXPECT_NE(TTL("k"), store::kMaxDuration) << at;
    EXPECT_GT(TTL("k"), 24h * 365 * 6) << at;
  }
  EXPECT_EQ(Do({"SET", "k", "v", "PXAT", "9300000000000"}), kOK);
  EXPECT_NE(TTL("k"), store::kMaxDuration);
  EXPECT_EQ(Do({"GETEX", "k", "EXAT", "9300000000"}), Bulk("v"));
  EXPECT_NE(TTL("k"), store::kMaxDuration);

  EXPECT_EQ(Do({"SETEX", "s", "100", "v"}), kOK);
  EXPECT_GT(TTL("s"), 99s);
  EXPECT_EQ(Do({"GETSET", "s", "w"}), Bulk("v"));
  EXPECT_EQ(TTL("s"), store::kMaxDuration);
  EXPECT_EQ(Do({"PSETEX", "s", "100000", "v"}), kOK);
  EXPECT_GT(TTL("s"), 99s);
  EXPECT_EQ(Do({"GETEX", "s", "PERSIST"}), Bulk("v"));
  EXPECT_EQ(TTL("s"), store::kMaxDuration);
  EXPECT_EQ(Do({"GETEX", "s", "EX", "100"}), Bulk("v"));
  EXPECT_GT(TTL("s"), 99s);
  EXPECT_EQ(Do({"GETEX", "s"}), Bulk("v"));
  EXPECT_EQ(Do({"GETEX", "s", "PXAT", "1"}), Bulk("v"));
  EXPECT_FALSE(engine->Store().Exists("s"));
  EXPECT_EQ(Do({"GETEX", "s", "PERSIST"}), kNull);

  EXPECT_EQ(Do({"MSETEX", "2", "a", "1", "b", "2", "PX", "100000"}), Int(1));
  EXPECT_GT(TTL("a"), 99s);
  EXPECT_GT(TTL("b"), 99s);
  EXPECT_EQ(Do({"MSETEX", "2", "a", "3", "c", "4", "NX"}), Int(0));  // a exists
  EXPECT_EQ(Do({"GET", "c"}), kNull);
  EXPECT_EQ(Do({"MSETEX", "2", "a", "5", "c", "6", "XX"}), Int(0));  // c absent
  EXPECT_EQ(Do({"GET", "a"}), Bulk("1"));
  EXPECT_EQ(Do({"MSETEX", "2", "a", "7", "c", "8", "KEEPTTL"}), Int(1));
  EXPECT_GT(TTL("a"), 99s);
  EXPECT_EQ(TTL("c"), store::kMaxDuration);
  EXPECT_EQ(Do({"MSET", "a", "9", "c", "10", "a", "11"}), kOK);  // the last value wins
  EXPECT_EQ(TTL("a"), store::kMaxDuration);
  EXPECT_EQ(Do({"MGET", "a", "c"}), "*2\r\n" + Bulk("11") + Bulk("10"));
  // Keys of one size ending alike are still different keys: only a key given again is left
  // to its last value.
  EXPECT_EQ(Do({"MSET", "user:1:profile", "a", "user:2:profile", "b", "ser:1:profile", "c",
                "user:1:profile", "d"}),
            kOK);
  EXPECT_EQ(Do({"MGET", "user:1:profile", "user:2:profile", "ser:1:profile"}),
            "*3\r\n" + Bulk("d") + Bulk("b") + Bulk("c"));
  EXPECT_EQ(Do({"MSETNX", "c", "1", "d", "2"}), Int(0));
  EXPECT_EQ(Do({"MSETNX", "d", "1", "e", "2"}), Int(1));
  EXPECT_EQ(Do({"MGET", "d", "e"}), "*2\r\n" + Bulk("1") + Bulk("2"));
}

// Writes in quick succession (within one tick of the coarse clock that stamps changes) each
// fail a transaction watching the key, and so does a key deleted and created again.
TEST_F(StringCommandsTest, WatchSeesEveryChangeWithinOneClockTick) {
  auto a = Authed();
  auto b = Authed();
  Do(*b, {"SET", "k", "0"});
  for (int i = 0; i < 50; ++i) {
    Do(*a, {"WATCH", "k"});
    Do(*b, i % 2 == 0 ? std::vector<std::string>{"INCR", "k"}
                      : std::vector<std::string>{"SET", "k", std::to_string(i)});
    Do(*a, {"MULTI"});
    Do(*a, {"SET", "k", "mine"});
    ASSERT_EQ(Do(*a, {"EXEC"}), "*-1\r\n") << i;
  }
  for (int i = 0; i < 20; ++i) {
    Do(*a, {"WATCH", "k"});
    Do(*b, {"DEL", "k"});
    Do(*b, {"SET", "k", "again"});
    Do(*a, {"MULTI"});
    Do(*a, {"SET", "k", "mine"});
    ASSERT_EQ(Do(*a, {"EXEC"}), "*-1\r\n") << i;
  }
  EXPECT_EQ(Do(*a, {"GET", "k"}), "$5\r\nagain\r\n");
}

TEST_F(StringCommandsTest, Counters) {
  EXPECT_EQ(Do({"INCR", "n"}), Int(1));
  EXPECT_EQ(Do({"DECR", "n"}), Int(0));
  EXPECT_EQ(Do({"SET", "c", "007"}), kOK);
  EXPECT_EQ(Do({"INCR", "c"}), Int(8));
  EXPECT_EQ(Do({"SET", "c", "10"}), kOK);
  EXPECT_EQ(Do({"INCRBY", "c", "-20"}), Int(-10));
  EXPECT_EQ(Do({"DECRBY", "c", "5"}), Int(-15));
  const std::string overflow = Err("ERR increment or decrement would overflow");
  EXPECT_EQ(Do({"DECRBY", "c", "-9223372036854775808"}), overflow);
  EXPECT_EQ(Do({"GET", "c"}), Bulk("-15"));
  EXPECT_EQ(Do({"SET", "c", "9223372036854775807"}), kOK);
  EXPECT_EQ(Do({"INCR", "c"}), overflow);
  EXPECT_EQ(Do({"GET", "c"}), Bulk("9223372036854775807"));
  EXPECT_EQ(Do({"SET", "c", " 1"}), kOK);
  EXPECT_EQ(Do({"INCR", "c"}), Err("ERR value is not an integer or out of range"));

  EXPECT_EQ(Do({"INCRBYFLOAT", "f", "0.1"}), Bulk("0.10000000000000001"));
  EXPECT_EQ(Do({"SET", "g", "0x1p4"}), kOK);
  EXPECT_EQ(Do({"INCRBYFLOAT", "g", "1"}), Bulk("17"));
  EXPECT_EQ(Do({"SET", "g", "10.5"}), kOK);
  EXPECT_EQ(Do({"INCRBYFLOAT", "g", "0.1"}), Bulk("10.6"));
  EXPECT_EQ(Do({"GET", "g"}), Bulk("10.6"));
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "5.0e3"}), Bulk("5000"));
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "1_0"}), Bulk("5010"));
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "-inf"}), Bulk("-inf"));
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "+inf"}), Bulk("nan"));
  EXPECT_EQ(Do({"INCRBYFLOAT", "h", "1"}), Err("ERR value is not a valid float"));
  EXPECT_EQ(Do({"INCR", "g"}), Err("ERR value is not an integer or out of range"));
}

// A write runs the requests behind it that repeat its command on its key, in order and each
// with its own reply (an error too), ending each reply but the last; it stops at another key
// or command, after a bounded run, and takes none while keyspace events are on.
TEST_F(StringCommandsTest, AWriteRunsTheSameWritesOnItsKeyBehindIt) {
  auto run = [&](std::vector<std::string> first, std::vector<std::vector<std::string>> behind,
                 size_t* taken = nullptr, int* ended = nullptr) {
    ReadyFollowers f(std::move(behind));
    clients::Followers::Offered offered(&f);
    std::string reply = Do(first);
    if (taken != nullptr) *taken = f.taken();
    if (ended != nullptr) *ended = f.ended();
    return reply;
  };
  size_t taken = 0;
  int ended = 0;
  EXPECT_EQ(run({"INCR", "c"}, {{"INCR", "c"}, {"INCR", "c"}, {"INCR", "d"}, {"INCR", "c"}}, &taken,
                &ended),
            Int(1) + Int(2) + Int(3));
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(Do({"MGET", "c", "d"}), std::string("*2\r\n") + Bulk("3") + kNull);
  // A follower's refusal is its own reply; the run goes on behind it.
  EXPECT_EQ(run({"SET", "s", "a"}, {{"SET", "s", "b", "NOPE"}, {"SET", "s", "z"}}, &taken),
            kOK + Err("ERR syntax error") + kOK);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(Do({"GET", "s"}), Bulk("z"));
  // Another command on the key ends the run.
  EXPECT_EQ(run({"INCR", "c"}, {{"INCRBY", "c", "5"}}, &taken), Int(4));
  EXPECT_EQ(taken, 0u);
  // The run is bounded: the rest is left to the batch.
  std::vector<std::vector<std::string>> many(20, {"INCR", "n"});
  std::string reply = run({"INCR", "n"}, many, &taken, &ended);
  ASSERT_GT(taken, 0u);
  EXPECT_LT(taken, many.size());
  EXPECT_EQ(ended, static_cast<int>(taken));
  std::string want;
  for (size_t i = 1; i <= taken + 1; ++i) want += Int(static_cast<int64_t>(i));
  EXPECT_EQ(reply, want);
  // Keyspace events are sent without the key's lock: nothing joins the hold.
  ASSERT_TRUE(engine->Notifier().Update(util::notify::kKeyspace | util::notify::kAll).first);
  EXPECT_EQ(run({"INCR", "c"}, {{"INCR", "c"}}, &taken), Int(5));
  EXPECT_EQ(taken, 0u);
}

TEST_F(StringCommandsTest, RangesAndEdits) {
  EXPECT_EQ(Do({"SET", "s", "Hello"}), kOK);
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  } cases[] = {
      {"0", "-1", "Hello"}, {"-3", "-1", "llo"}, {"10", "20", ""},
      {"3", "1", ""},       {"-100", "1", "He"}, {"0", "9223372036854775807", "Hello"},
      {"4", "4", "o"},      {"-1", "-100", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do({"GETRANGE", "s", c.start, c.end}), Bulk(c.want)) << c.start << " " << c.end;
  }
  EXPECT_EQ(Do({"SUBSTR", "s", "1", "2"}), Bulk("el"));
  EXPECT_EQ(Do({"GETRANGE", "none", "0", "-1"}), Bulk(""));

  EXPECT_EQ(Do({"SETRANGE", "s", "10", "ab"}), Int(12));
  EXPECT_EQ(Do({"GET", "s"}), Bulk(std::string("Hello\0\0\0\0\0ab", 12)));
  EXPECT_EQ(Do({"SETRANGE", "s", "1", "EL"}), Int(12));
  EXPECT_EQ(Do({"GETRANGE", "s", "0", "4"}), Bulk("HELlo"));
  EXPECT_EQ(Do({"STRLEN", "s"}), Int(12));
  EXPECT_EQ(Do({"STRLEN", "none"}), Int(0));
  EXPECT_EQ(Do({"APPEND", "s", "xyz"}), Int(15));
  EXPECT_EQ(Do({"APPEND", "t", "xyz"}), Int(3));
  EXPECT_EQ(Do({"SETRANGE", "e", "0", ""}), Int(0));  // the key is created, empty
  EXPECT_EQ(Do({"GET", "e"}), Bulk(""));
  std::string limit = Do({"SETRANGE", "s", "9223372036854775807", "x"});
  EXPECT_EQ(limit.rfind("-ERR max single value size exceeded. Limit: 131072000 bytes, Actual: "
                        "9223372036854775807 bytes. See ",
                        0),
            0u)
      << limit;
  EXPECT_EQ(Do({"STRLEN", "s"}), Int(15));
}

TEST_F(StringCommandsTest, DigestAndDelEx) {
  EXPECT_EQ(Do({"SET", "z", ""}), kOK);
  EXPECT_EQ(Do({"DIGEST", "z"}), Bulk("2d06800538d394c2"));  // XXH3 of no bytes
  EXPECT_EQ(Do({"DIGEST", "none"}), kNull);
  EXPECT_EQ(Do({"SET", "k", "v"}), kOK);
  std::string d = Digest("k");
  EXPECT_EQ(Do({"DELEX", "k", "IFDNE", d}), Int(0));
  EXPECT_EQ(Do({"DELEX", "k", "IFEQ", "w"}), Int(0));
  EXPECT_EQ(Do({"DELEX", "k", "ifdeq", absl::AsciiStrToUpper(d)}), Int(1));
  EXPECT_EQ(Do({"GET", "k"}), kNull);
  EXPECT_EQ(Do({"DELEX", "k", "IFNE", "x"}), Int(0));  // absent
  EXPECT_EQ(Do({"SET", "k", "v"}), kOK);
  EXPECT_EQ(Do({"DELEX", "k", "IFNE", "x"}), Int(1));
  PutHash("h");
  EXPECT_EQ(Do({"DELEX", "h", "IFEQ", "x"}),
            Err("ERR Key should be of string type if conditions are specified"));
  EXPECT_EQ(Do({"DELEX", "h"}), Int(1));  // alone it deletes any kind
  EXPECT_EQ(Do({"DELEX", "h"}), Int(0));
  EXPECT_EQ(Do({"DELEX", "z"}), Int(1));
  EXPECT_EQ(engine->Store().Size(), 0);
  EXPECT_EQ(engine->Store().MemoryUsage(), 0u);  // every charge was released
}

TEST_F(StringCommandsTest, Transactions) {
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"SET", "k"}), Err("ERR wrong number of arguments for 'set' command"));
  EXPECT_EQ(Do({"SET", "k", "v", "EX", "0"}), Err("ERR invalid expire time"));
  EXPECT_EQ(Do({"EXEC"}).rfind("-EXECABORT", 0), 0u);
  EXPECT_EQ(Do({"GET", "k"}), kNull);

  PutHash("h");
  const std::string queued = "+QUEUED\r\n";
  EXPECT_EQ(Do({"MULTI"}), kOK);
  {
    // Queued closures own their arguments: the request buffers are gone by EXEC.
    std::vector<std::vector<std::string>> cmds = {{"SET", "k", std::string(100, 'v')},
                                                  {"GET", "k"},
                                                  {"INCR", "h"},
                                                  {"MSET", "a", "1", "b", "2"},
                                                  {"MGET", "a", "b"},
                                                  {"GETRANGE", "k", "0", "1"},
                                                  {"APPEND", "k", "w"},
                                                  {"DELEX", "a", "IFEQ", "1"}};
    for (auto& c : cmds) EXPECT_EQ(Do(c), queued) << c[0];
  }
  EXPECT_EQ(Do({"EXEC"}), "*8\r\n" + std::string(kOK) + Bulk(std::string(100, 'v')) +
                              Err("WRONGTYPE Operation against a key holding the wrong kind of "
                                  "value") +
                              kOK + "*2\r\n" + Bulk("1") + Bulk("2") + Bulk("vv") + Int(101) +
                              Int(1));
}

// Keyspace events of each command, in order, as (key, event) pairs seen on the keyspace channel.
TEST_F(StringCommandsTest, NotificationsInOrder) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  events();
  Do({"SET", "k", "v"});
  EXPECT_EQ(events(), "");  // notifications off
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kString).first);
  Do({"SET", "j", "v"});
  EXPECT_EQ(events(), "j:set ");  // no "new" without its class
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"INCR", "n"}, "n:new n:incrby "},
      {{"DECRBY", "n", "2"}, "n:incrby "},
      {{"INCRBYFLOAT", "n", "1.5"}, "n:incrbyfloat "},
      {{"SET", "k", "v", "EX", "10"}, "k:set k:expire "},
      {{"SET", "x", "v", "EX", "10"}, "x:new x:set x:expire "},
      {{"SET", "k", "v", "KEEPTTL"}, "k:set "},
      {{"SET", "k", "v", "EXAT", "1"}, "k:set k:del "},
      {{"SET", "k", "v", "NX"}, "k:new k:set "},
      {{"SET", "k", "v", "NX"}, ""},
      {{"GET", "none"}, "none:keymiss "},
      {{"MGET", "k", "m1", "m2"}, "m1:keymiss m2:keymiss "},
      {{"STRLEN", "none"}, "none:keymiss "},
      {{"GETSET", "g", "1"}, "g:keymiss g:new g:set "},
      {{"GETSET", "g", "2"}, "g:set "},
      {{"GETEX", "g", "PERSIST"}, "g:persist "},
      {{"GETEX", "g", "EX", "5"}, "g:expire "},
      {{"GETEX", "g", "EXAT", "1"}, "g:del "},
      {{"GETDEL", "k"}, "k:del "},
      {{"GETDEL", "k"}, "k:keymiss "},
      {{"APPEND", "a", "x"}, "a:new a:append "},
      {{"SETRANGE", "a", "3", "y"}, "a:setrange "},
      {{"SETEX", "a", "5", "v"}, "a:set a:expire "},
      {{"MSET", "p", "1", "a", "2"}, "p:new p:set a:set "},
      // A key given again takes its last value; every pair still announces its events.
      {{"MSET", "r", "1", "s", "2", "r", "3", "r", "4"}, "r:new r:set s:new s:set r:set r:set "},
      {{"MSET", "r", "5", "r", "6"}, "r:set r:set "},
      {{"MSETNX", "u", "1", "u", "2"}, "u:new u:set u:set "},
      {{"MSETEX", "1", "q", "1", "EXAT", "1"}, "q:new q:set q:del "},
      // A key given twice with an expiry: the second pair finds what the first left (here
      // nothing), not the entry the key had when the command began.
      {{"SET", "d", "v"}, "d:new d:set "},
      {{"MSETEX", "2", "d", "1", "d", "2", "EXAT", "1"}, "d:set d:del d:new d:set d:del "},
      {{"RPUSH", "dl", "x"}, "dl:new dl:rpush "},
      {{"MSETEX", "2", "dl", "1", "dl", "2", "EX", "100"}, "dl:set dl:expire dl:set dl:expire "},
      {{"DELEX", "a", "IFEQ", "2"}, "a:del "},
      {{"DELEX", "a", "IFEQ", "2"}, "a:keymiss "},
      {{"DELEX", "p"}, "p:del "},
      {{"DIGEST", "none"}, "none:keymiss "},
  };
  for (const Case& c : cases) {
    Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1];
  }
  EXPECT_EQ(Do({"MGET", "r", "s", "u", "dl"}), Bulks({"6", "2", "2", "2"}));
  EXPECT_EQ(Do({"EXISTS", "d"}), Int(0));
  // A key of another kind given twice is replaced by the last value.
  Do({"RPUSH", "l", "x"});
  events();
  EXPECT_EQ(Do({"MSET", "l", "1", "l", "2"}), kOK);
  EXPECT_EQ(events(), "l:set l:set ");
  EXPECT_EQ(Do({"GET", "l"}), Bulk("2"));
  // A long call: the key given first and last ends with the last value.
  std::vector<std::string> argv = {"MSET", "w", "first"};
  for (int i = 0; i < 40; ++i) argv.insert(argv.end(), {"w" + std::to_string(i), "v"});
  argv.insert(argv.end(), {"w", "last"});
  EXPECT_EQ(Do(argv), kOK);
  EXPECT_EQ(Do({"MGET", "w", "w39"}), Bulks({"last", "v"}));
  // Past 64 pairs, with the repeats among the last ones; and a call queued in a transaction,
  // whose repeats are found when it is queued and written at EXEC.
  argv = {"MSET"};
  for (int i = 0; i < 70; ++i) argv.insert(argv.end(), {"x" + std::to_string(i), "v"});
  argv.insert(argv.end(), {"x66", "a", "x69", "b", "x66", "c"});
  EXPECT_EQ(Do(argv), kOK);
  EXPECT_EQ(Do({"MGET", "x0", "x66", "x69"}), Bulks({"v", "c", "b"}));
  auto c = Authed();
  EXPECT_EQ(Do(*c, {"MULTI"}), "+OK\r\n");
  EXPECT_EQ(Do(*c, {"MSET", "t", "1", "u", "2", "t", "3"}), "+QUEUED\r\n");
  EXPECT_EQ(Do(*c, {"MSETEX", "2", "v", "1", "v", "2", "EX", "100"}), "+QUEUED\r\n");
  EXPECT_EQ(Do(*c, {"EXEC"}), "*2\r\n+OK\r\n:1\r\n");
  EXPECT_EQ(Do({"MGET", "t", "u", "v"}), Bulks({"3", "2", "2"}));
  EXPECT_GT(TTL("v"), std::chrono::seconds(99));
}

// Writers of different keys and of one key run side by side; counters never lose an increment.
TEST_F(StringCommandsTest, ConcurrentIncrements) {
  constexpr int kThreads = 4, kEach = 2000;
  // With an expiry every write of these strings is queued (one without may stay behind its
  // entry in a store kept in memory).
  ASSERT_EQ(Do({"SET", "shared", "0", "EX", "100000"}), kOK);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(Do({"SET", "own" + std::to_string(t), "", "EX", "100000"}), kOK);
  }
  const uint64_t updates_before = engine->Persistence().EnqueueSequence();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto c = Authed();
      for (int i = 0; i < kEach; ++i) {
        Do(*c, {"INCR", "shared"});
        Do(*c, {"APPEND", "own" + std::to_string(t), "x"});
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Do({"GET", "shared"}), Bulk(std::to_string(kThreads * kEach)));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Do({"STRLEN", "own" + std::to_string(t)}), Int(kEach));
  }
  // Each change is one update record, numbered exactly however many threads count at once, and
  // all of them are written once the persistence has drained.
  EXPECT_EQ(engine->Persistence().EnqueueSequence(), updates_before + 2u * kThreads * kEach);
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(engine->Persistence().WriteSequence(), engine->Persistence().EnqueueSequence());
}

}  // namespace
}  // namespace kv::engine
