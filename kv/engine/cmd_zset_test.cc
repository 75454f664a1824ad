// Sorted-set and geo commands through the engine: notification order, transactions, the wake-up
// of blocked pops by every writer that may serve them, and the memory accounting of the keyspace
// after a mix of commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kv/engine/command_test_fixture.h"
#include "kv/store/memory_check_test.h"
#include "kv/store/string_entry.h"
#include "kv/store/zset_entry.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using testing::Arr;
using testing::Bulk;
using testing::Bulks;
using testing::Err;
using testing::Int;

// Runs sorted-set and geo commands on a live engine and compares raw RESP2 replies byte for byte.
// Most tests walk a table of commands with expected replies or events, in order on the fixture's
// single client, so a row can depend on keys that earlier rows left behind. Each test gets its own
// engine, so no keys carry over between tests. Blocking pops need a second connection and thread:
// Start launches one and returns once the engine counts it as waiting, and only then does the test
// issue the write that should serve it.
class SortedSetCommandsTest : public testing::CommandTest {
 protected:
  SortedSetCommandsTest() : CommandTest("zsets") {}
  // Runs once, before the first SetUp starts an engine. Strings are registered as well because the
  // transaction test stores one with SET to provoke a wrong-type reply.
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterSortedSetEntryKind();
  }

  // The order of the members matters. They are destroyed in reverse, and a future from std::async
  // waits in its destructor for its task, so `reply` finishes with the client before `c` frees it.
  struct Blocked {
    std::unique_ptr<clients::ByteBufferClient> c;
    std::future<std::string> reply;
  };
  // `waiting` is the total number of blocked clients to expect, earlier ones included: the second
  // of two concurrent waiters passes 2.
  Blocked Start(std::vector<std::string> argv, int waiting) {
    Blocked b{Authed(), {}};
    clients::ByteBufferClient* cp = b.c.get();
    // The task copies `argv`, since it outlives this call's parameter. It uses the raw pointer
    // because returning `b` may move the unique_ptr, while the client itself stays at the same
    // address.
    b.reply = std::async(std::launch::async, [this, cp, argv] { return Do(*cp, argv); });
    // Polls for about two seconds at least, so a command that never blocks shows up as a failed
    // expectation below instead of an endless loop.
    for (int i = 0; i < 2000 && engine->Blocked().clientCount() < waiting; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(engine->Blocked().clientCount(), waiting);
    return b;
  }
};

// Refusals before the executor: exact texts, and nothing is created.
TEST_F(SortedSetCommandsTest, ArgumentErrors) {
  const std::string syntax = Err("ERR syntax error");
  const std::string not_int = Err("ERR value is not an integer or out of range");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"ZRANGESTORE"}, Err("ERR wrong number of arguments for 'zrangestore' command")},
      {{"ZRANGESTORE", "d", "s", "0"},
       Err("ERR wrong number of arguments for 'zrangestore' command")},
      {{"ZRANGE", "s", "0", "-1", "LIMIT", "1"}, syntax},
      {{"ZRANGE", "s", "0", "-1", "LIMIT", "x", "1"}, not_int},
      {{"ZRANGEBYSCORE", "s", "0", "1", "BYLEX"}, syntax},
      {{"ZINTERCARD", "2", "a", "b", "LIMIT"}, syntax},
      {{"ZINTERCARD", "2", "a", "b", "LIMIT", "x"}, not_int},
      {{"ZINTERCARD", "x", "a"}, not_int},
      {{"ZUNIONSTORE"}, Err("ERR wrong number of arguments for 'zunionstore' command")},
      {{"ZUNION", "1", "a", "AGGREGATE"}, syntax},
      {{"ZUNION", "1", "a", "FOO"}, syntax},
      {{"BZMPOP", "0", "0", "a", "MIN"}, Err("ERR numkeys should be greater than 0")},
      {{"BZMPOP", "x", "1", "a", "MIN"}, Err("ERR timeout is not a number or out of range")},
      {{"BZMPOP", "0", "1", "a", "MIN", "COUNT", "1", "x"}, syntax},
      {{"BZPOPMAX", "a"}, Err("ERR wrong number of arguments for 'bzpopmax' command")},
      {{"ZRANK", "s"}, Err("ERR wrong number of arguments for 'zrank' command")},
      {{"ZSCAN", "s", "0", "COUNT"}, syntax},
      {{"ZSCAN", "s", "0", "COUNT", "x"}, not_int},
      {{"ZSCAN", "s", "x"}, Err("ERR invalid cursor")},
      {{"ZRANDMEMBER", "s", "x"}, not_int},
      {{"ZREMRANGEBYRANK", "s", "0", "x"}, not_int},
      {{"ZREMRANGEBYLEX", "s", "(a", "b"}, Err("ERR min or max not valid string range item")},
      {{"ZINCRBY", "s", "nan", "m"}, Err("ERR value is not a valid float")},
      {{"ZADD", "s", "1_0", "m"}, Err("ERR value is not a valid float")},
      {{"GEOADD", "s", "1", "2"}, Err("ERR wrong number of arguments for 'geoadd' command")},
      {{"GEORADIUS", "s", "1", "2", "3", "parsec"},
       Err("ERR unsupported unit provided. please use M, KM, FT, MI")},
      {{"GEORADIUS", "s", "1", "2", "3", "km", "COUNT", "-1"}, Err("ERR COUNT must be > 0")},
      {{"GEORADIUS", "s", "1", "2", "3", "km", "STORE"}, syntax},
      {{"GEOSEARCH", "s", "FROMMEMBER", "m", "FROMLONLAT", "1", "2", "BYRADIUS", "1", "km"},
       Err("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH")},
      {{"GEOSEARCH", "s", "FROMMEMBER", "m", "BYRADIUS", "1", "km", "BYBOX", "1", "1", "km"},
       Err("ERR exactly one of BYRADIUS and BYBOX can be specified for GEOSEARCH")},
  };
  // No row stores anything first, so these refusals must come from the arguments alone, not from
  // what the keys hold.
  for (const Case& c : cases) {
    EXPECT_EQ(Do(c.argv), c.want) << c.argv[0];
  }
  // ZCARD answers 0 for an absent key. The rows aimed ZADD, ZINCRBY and GEOADD at `s` and
  // ZRANGESTORE at `d`, so a refused write that still created its key would show here.
  EXPECT_EQ(Do({"ZCARD", "s"}), Int(0));
  EXPECT_EQ(Do({"ZCARD", "d"}), Int(0));
}

// Rows build on each other. After ZREM takes `a`, `k` holds only `b` while `i` holds only `a`:
// their union creates `u`, their empty intersection then deletes it, and popping `b` empties `k`,
// which adds a del event after zpopmin.
TEST_F(SortedSetCommandsTest, NotificationsInOrder) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  // Discards whatever the subscription left pending, so the first row sees only its own events.
  events();
  // The table expects keymiss and new events, so their classes are named next to kAll. A failed
  // update ends the test, since the rows would have no events to compare.
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"ZADD", "k", "XX", "1", "a"}, ""},
      {{"ZADD", "k", "1", "a", "2", "b"}, "k:new k:zadd "},
      {{"ZADD", "k", "1", "a"}, ""},
      {{"ZINCRBY", "i", "1", "a"}, "i:new i:zincr "},
      {{"ZADD", "i", "INCR", "1", "a"}, "i:zincr "},
      {{"ZCARD", "none"}, "none:keymiss "},
      {{"ZSCORE", "none", "a"}, "none:keymiss "},
      {{"ZSCORE", "k", "none"}, ""},
      {{"ZRANGE", "none", "0", "-1"}, "none:keymiss "},
      {{"ZRANK", "none", "a"}, "none:keymiss "},
      {{"ZREM", "k", "nope"}, ""},
      {{"ZREM", "k", "a"}, "k:zrem "},
      {{"ZRANGESTORE", "d", "k", "0", "-1"}, "d:new d:zrangestore "},
      {{"ZRANGESTORE", "d", "none", "0", "-1"}, "none:keymiss d:del "},
      {{"ZUNIONSTORE", "u", "2", "k", "i"}, "u:new u:zunionstore "},
      {{"ZINTERSTORE", "u", "2", "k", "i"}, "u:del "},
      {{"ZPOPMIN", "k", "0"}, ""},
      {{"ZPOPMIN", "k"}, "k:zpopmin k:del "},
      {{"ZREMRANGEBYSCORE", "i", "-inf", "+inf"}, "i:zremrangebyscore i:del "},
      {{"GEOADD", "g", "1", "2", "m"}, "g:new g:zadd "},
      {{"GEOADD", "g", "1", "2", "m"}, ""},
      {{"GEOSEARCHSTORE", "gs", "g", "FROMMEMBER", "m", "BYRADIUS", "1", "km"},
       "gs:new gs:geosearchstore "},
      {{"GEORADIUS", "g", "1", "2", "1", "km", "STORE", "gs"}, "gs:georadiusstore "},
  };
  // Commands go through the fixture's client while events are read from `sub`, so replies never
  // mix with notifications. An empty `want` asserts that the command announced nothing.
  for (const Case& c : cases) {
    Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1];
  }
}

TEST_F(SortedSetCommandsTest, TransactionsQueueBodiesAndFailOnArgumentErrors) {
  // `s` holds a string, so the ZADD queued on it fails only when EXEC runs it. The commands queued
  // after it still take effect, which the EXEC reply shows by listing `a` in `z`.
  Do({"SET", "s", "v"});
  EXPECT_EQ(Do({"MULTI"}), testing::kOK);
  EXPECT_EQ(Do({"ZADD", "s", "1", "a"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"ZADD", "z", "1", "a"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"ZRANGE", "z", "0", "-1", "WITHSCORES"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"EXEC"}), Arr({testing::kWrongType, Int(1), Bulks({"a", "1"})}));

  // A queued ZADD owns its parsed members and key until EXEC runs it: several pairs (a member
  // named twice keeps its last score), INCR, and a new key.
  Do({"ZADD", "w", "1", "a"});
  EXPECT_EQ(Do({"MULTI"}), testing::kOK);
  EXPECT_EQ(Do({"ZADD", "w", "5", "b", "3", "c", "4", "b"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"ZADD", "w", "INCR", "2", "a"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"ZADD", "y", "CH", "7", "m"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"ZRANGE", "w", "0", "-1", "WITHSCORES"}), "+QUEUED\r\n");
  // `w` starts with a=1. The first ZADD adds two members, b (5, then 4) and c=3, so it answers 2;
  // INCR lifts a to 3; the new key `y` answers 1. In the range, a precedes c because equal scores
  // sort by member.
  EXPECT_EQ(Do({"EXEC"}), Arr({Int(2), Bulk("3"), Int(1), Bulks({"a", "3", "c", "3", "b", "4"})}));
  EXPECT_EQ(Do({"ZSCORE", "y", "m"}), Bulk("7"));

  EXPECT_EQ(Do({"MULTI"}), testing::kOK);
  // The bad option mix is refused while queuing, not at EXEC, and that refusal dooms the whole
  // transaction even though the next command is queued normally.
  EXPECT_EQ(Do({"ZADD", "z", "NX", "GT", "1", "a"}),
            Err("ERROR GT, LT, and/or NX options at the same time are not compatible"));
  EXPECT_EQ(Do({"ZADD", "z", "2", "b"}), "+QUEUED\r\n");
  // Compares only the ten characters of the error code, leaving the rest of the message free.
  EXPECT_EQ(Do({"EXEC"}).substr(0, 10), "-EXECABORT");
  // `z` still has just `a` from the first transaction, which proves that the queued `b` was
  // dropped.
  EXPECT_EQ(Do({"ZCARD", "z"}), Int(1));
}

// Every writer that may serve a blocked pop names its key: ZINCRBY and ZADD INCR too.
TEST_F(SortedSetCommandsTest, BlockedPopsAreServedByEveryWriter) {
  struct Case {
    std::vector<std::string> wait;
    std::vector<std::string> write;
    std::string want;
  } cases[] = {
      {{"BZPOPMIN", "a", "0"}, {"ZINCRBY", "a", "1", "m"}, Bulks({"a", "m", "1"})},
      {{"BZPOPMAX", "b", "0"}, {"ZADD", "b", "INCR", "2", "m"}, Bulks({"b", "m", "2"})},
      {{"BZMPOP", "0", "1", "c", "MIN"},
       {"ZADD", "c", "3", "m"},
       Arr({Bulk("c"), Arr({Bulks({"m", "3"})})})},
      {{"BZPOPMIN", "d", "0"},
       {"GEOADD", "d", "0", "0", "m"},
       Bulks({"d", "m", "3377699720527872"})},
  };
  int n = 0;
  for (const Case& c : cases) {
    Blocked b = Start(c.wait, 1);
    // A reply within 50 ms would mean the pop did not really wait, and the write below would prove
    // nothing.
    EXPECT_EQ(b.reply.wait_for(50ms), std::future_status::timeout) << c.wait[0];
    Do(c.write);
    ASSERT_EQ(b.reply.wait_for(5s), std::future_status::ready) << c.write[0];
    EXPECT_EQ(b.reply.get(), c.want) << c.write[0];
    // The count must return to zero before the next row. Otherwise Start could take the client
    // just served for the new one and let the write run before the new pop blocks.
    for (int i = 0; i < 2000 && engine->Blocked().clientCount() > 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ++n;
  }
  EXPECT_EQ(n, 4);
  // Waiters are served in arrival order, one member each.
  Blocked first = Start({"BZPOPMIN", "q", "0"}, 1);
  // Waiting for a count of 2 while `first` is still blocked fixes the arrival order: `first` was
  // already counted when this one started.
  Blocked second = Start({"BZPOPMIN", "q", "0"}, 2);
  // One ZADD has to serve both waiters: the lowest member, x, goes to the first and y to the
  // second.
  Do({"ZADD", "q", "1", "x", "2", "y"});
  EXPECT_EQ(first.reply.get(), Bulks({"q", "x", "1"}));
  EXPECT_EQ(second.reply.get(), Bulks({"q", "y", "2"}));
}

// A reverse score range comes greatest first also when its bounds are equal: the members of one
// score in descending member order, and LIMIT takes them from that end.
TEST_F(SortedSetCommandsTest, ReverseScoreRangesWithEqualBoundsDescend) {
  // Three members tie at score 1; `d` at 2 shows that a bound leaves out what lies beyond it. With
  // REV and the range "(2" to 1, `d` is excluded, so LIMIT 0 1 yields c.
  Do({"ZADD", "q", "1", "a", "1", "b", "1", "c", "2", "d"});
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"ZREVRANGEBYSCORE", "q", "1", "1"}, Bulks({"c", "b", "a"})},
      {{"ZREVRANGEBYSCORE", "q", "1", "1", "LIMIT", "1", "1"}, Bulks({"b"})},
      {{"ZRANGE", "q", "1", "1", "BYSCORE", "REV"}, Bulks({"c", "b", "a"})},
      {{"ZRANGE", "q", "1", "1", "BYSCORE", "REV", "LIMIT", "0", "1"}, Bulks({"c"})},
      {{"ZRANGE", "q", "(2", "1", "BYSCORE", "REV", "LIMIT", "0", "1"}, Bulks({"c"})},
      {{"ZRANGEBYSCORE", "q", "1", "1"}, Bulks({"a", "b", "c"})},
      {{"ZREVRANGEBYSCORE", "q", "(1", "1"}, Arr({})},
  };
  for (const Case& c : cases) EXPECT_EQ(Do(c.argv), c.want) << c.argv[0] << " " << c.argv[2];
  // The count alone would not reveal which member was stored, so the next line reads it back: c,
  // the first from the greatest end.
  EXPECT_EQ(Do({"ZRANGESTORE", "dq", "q", "1", "1", "BYSCORE", "REV", "LIMIT", "0", "1"}), Int(1));
  EXPECT_EQ(Do({"ZRANGE", "dq", "0", "-1"}), Bulks({"c"}));
}

TEST_F(SortedSetCommandsTest, MemoryIsAccountedAfterAMixOfCommands) {
  for (int i = 0; i < 50; ++i) {
    Do({"ZADD", "m", std::to_string(i), "member" + std::to_string(i)});
    // Rescores the first seven members again and again, moving them within the order. member0, for
    // example, is raised at i = 0, 7, ... 49, eight times, and ends at 8.
    Do({"ZINCRBY", "m", "1", "member" + std::to_string(i % 7)});
  }
  Do({"ZREM", "m", "member1", "member2"});
  Do({"ZPOPMAX", "m", "3"});
  Do({"ZREMRANGEBYRANK", "m", "0", "4"});
  Do({"ZREMRANGEBYLEX", "m", "[member3", "(member4"});
  Do({"ZUNIONSTORE", "u", "1", "m", "WEIGHTS", "2"});
  // Overwrites the `u` that ZUNIONSTORE has just filled, so the accounting must also drop the
  // replaced value.
  Do({"ZRANGESTORE", "u", "m", "0", "9"});
  Do({"GEOADD", "g", "10", "20", "a", "11", "21", "b"});
  Do({"GEOSEARCHSTORE", "gs", "g", "FROMMEMBER", "a", "BYRADIUS", "500", "km", "STOREDIST"});
  // Confirms that both points fell within 500 km, so the memory check below covers a filled geo
  // result and not an absent key.
  EXPECT_EQ(Do({"ZCARD", "gs"}), Int(2));
  store::testing::ExpectAccounted(engine->Store());
}

}  // namespace
}  // namespace kv::engine
