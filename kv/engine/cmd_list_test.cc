/*
 * Sends list commands through the engine on client connections and compares the reply text, the
 * keyspace events and the blocked-client counts they leave. Most checks are tables of argument
 * vectors and wanted replies, run top to bottom on one keyspace, so a row in the later tables
 * often depends on what the rows above it stored. Commands expected to wait go through Start,
 * which runs them on a thread of their own and returns once the engine counts enough blocked
 * clients. Successive Start calls therefore fix the order in which waiters arrive, and a second
 * connection then issues the writes that serve them.
 */
#include "kv/engine/cmd_list.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/eventually.h"
#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/store/list_entry.h"
#include "kv/store/string_entry.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Adds to the common fixture the list and string handlers and the helpers for commands that wait.
class ListCommandsTest : public testing::CommandTest {
 protected:
  ListCommandsTest() : CommandTest("lists") {}

  // Static, so gtest runs it once before the first test of the suite; the overrides are not
  // reinstalled between tests.
  static void SetUpTestSuite() {
    // Other suites of this binary install stand-ins for some of these commands.
    store::RegisterStringEntryKind();
    store::RegisterListEntryKind();
    for (const NamedHandler& h : ListCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
    // The string handlers are needed too: the tests use SET to make a key of another kind for the
    // wrong-type rows, and GET to see that its value survived.
    for (const NamedHandler& h : StringCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }

  // A command run on its own connection and thread, which is expected to block: returns once
  // `waiting` clients are blocked.
  struct Blocked {
    // Must stay declared before reply. Members are destroyed in reverse order, and the destructor
    // of a future from std::async waits for its task, so the client outlives the thread that uses
    // it. It also means that a Blocked leaving scope waits until its command has been answered.
    std::unique_ptr<clients::ByteBufferClient> c;
    std::future<std::string> reply;
  };
  // The waiting argument is the engine's total of blocked clients, counting those started earlier,
  // not just this one. A test starting a second waiter passes 2; passing 1 again would return at
  // once, before the new client had taken its place in the queue.
  Blocked Start(std::vector<std::string> argv, int waiting) {
    Blocked b{Authed(), {}};
    // The thread keeps this raw pointer because b is handed back to the caller. The client itself
    // lives on the heap and keeps its address when the unique_ptr moves.
    clients::ByteBufferClient* cp = b.c.get();
    // std::launch::async is required: a deferred task would run only at reply.get(), so the wait
    // below would never see the client blocked. argv is captured by value because the thread runs
    // on after Start returns.
    b.reply = std::async(std::launch::async, [this, cp, argv] { return Do(*cp, argv); });
    WaitFor([&] { return engine->Blocked().clientCount() >= waiting; });
    return b;
  }
  template <typename F>
  void WaitFor(F cond) {
    // ASSERT_TRUE leaves only the function it stands in and needs that function to return void.
    // After a failed wait the test is marked failed, but Start and the calling test go on.
    ASSERT_TRUE(base::testing::Eventually(cond, 2s, 1ms));
  }
};

// Refusals before the executor: exact texts; the key is never touched and nothing blocks.
TEST_F(ListCommandsTest, ArgumentErrors) {
  const std::string syntax = Err("ERR syntax error");
  const std::string not_int = Err("ERR value is not an integer or out of range");
  const std::string range = Err("ERR index out of range");
  const std::string numkeys = Err("ERR numkeys should be greater than 0");
  const std::string count = Err("ERR count should be greater than 0");
  const std::string bad_timeout = Err("ERR timeout is not a number or out of range");
  const std::string negative = Err("ERR timeout is negative");
  // The error text holds the command name in lower case, although the rows send it in upper case.
  auto wrong = [](const char* name) {
    return Err(std::string("ERR wrong number of arguments for '") + name + "' command");
  };
  // Several rows fix which check speaks first. "LMPOP 2 k LEFT" takes k and LEFT as its two keys,
  // so the side is missing and the reply is a syntax error, while "LMPOP 1 k" is short enough to
  // fail the argument count. A numkeys of "x" gets the numkeys text, not the integer one. "BLMOVE
  // a b LEFT left x" is refused for its timeout, which shows that a lower-case side is accepted.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"LPUSH", "k"}, wrong("lpush")},
      {{"RPUSHX", "k"}, wrong("rpushx")},
      {{"LPOP"}, wrong("lpop")},
      {{"RPOP", "k", "1", "2"}, wrong("rpop")},
      {{"LPOP", "k", "-1"}, range},
      {{"LPOP", "k", "one"}, not_int},
      {{"LLEN"}, wrong("llen")},
      {{"LRANGE", "k", "0"}, wrong("lrange")},
      {{"LRANGE", "k", "a", "1"}, not_int},
      {{"LINDEX", "k", "1.0"}, not_int},
      {{"LSET", "k", "x", "v"}, not_int},
      {{"LINSERT", "k", "UP", "p", "v"}, syntax},
      {{"LINSERT", "k", "before", "p"}, wrong("linsert")},
      {{"LREM", "k", "x", "v"}, not_int},
      {{"LTRIM", "k", "0", "z"}, not_int},
      {{"LPOS", "k"}, wrong("lpos")},
      {{"LPOS", "k", "x", "RANK", "0"}, range},
      {{"LPOS", "k", "x", "COUNT", "-1"}, range},
      {{"LPOS", "k", "x", "MAXLEN", "-1"}, range},
      {{"LPOS", "k", "x", "RANK"}, syntax},
      {{"LPOS", "k", "x", "FIRST", "1"}, syntax},
      {{"LPOS", "k", "x", "RANK", "r"}, not_int},
      {{"BLPOP", "k"}, wrong("blpop")},
      {{"BRPOP", "k", "-1"}, negative},
      {{"BLPOP", "k", "abc"}, bad_timeout},
      {{"BLPOP", "k", "nan"}, bad_timeout},
      {{"LMPOP", "0", "k", "LEFT"}, numkeys},
      {{"LMPOP", "x", "k", "LEFT"}, numkeys},
      {{"LMPOP", "1", "k", "LEFT", "COUNT"}, syntax},
      {{"LMPOP", "1", "k", "LEFT", "COUNT", "0"}, count},
      {{"LMPOP", "1", "k", "LEFT", "COUNT", "1", "x"}, syntax},
      {{"LMPOP", "1", "k", "LEFT", "NUMBER", "1"}, syntax},
      {{"LMPOP", "1", "k", "UP"}, syntax},
      {{"LMPOP", "2", "k", "LEFT"}, syntax},
      {{"LMPOP", "1", "k"}, wrong("lmpop")},
      {{"BLMPOP", "0", "1", "k"}, wrong("blmpop")},
      {{"BLMPOP", "-1", "1", "k", "LEFT"}, negative},
      {{"BLMPOP", "0", "1", "k", "LEFT", "COUNT", "-2"}, count},
      {{"LMOVE", "a", "b", "UP", "LEFT"}, syntax},
      {{"LMOVE", "a", "b", "LEFT"}, wrong("lmove")},
      {{"RPOPLPUSH", "a"}, wrong("rpoplpush")},
      {{"BLMOVE", "a", "b", "LEFT", "left", "x"}, bad_timeout},
      {{"BLMOVE", "a", "b", "LEFT", "DOWN", "0"}, syntax},
      {{"BRPOPLPUSH", "a", "b"}, wrong("brpoplpush")},
      {{"BRPOPLPUSH", "a", "b", "-0.5"}, negative},
  };
  for (const Case& c : cases) EXPECT_EQ(Do(c.argv), c.want) << c.argv[0] << " " << c.argv.size();
  // The refused blocking commands must not have left a waiter behind.
  EXPECT_EQ(engine->Blocked().clientCount(), 0);

  // Inside MULTI a refusal fails the transaction.
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"RPUSH", "k", "a"}), "+QUEUED\r\n");
  // The refusal comes when the command is sent, in place of +QUEUED, and not as one element of the
  // EXEC reply.
  EXPECT_EQ(Do({"BLPOP", "k", "-1"}), negative);
  EXPECT_EQ(Do({"EXEC"}).substr(0, 10), "-EXECABORT");
  // Length 0 shows that the RPUSH queued before the refusal was never run.
  EXPECT_EQ(Do({"LLEN", "k"}), Int(0));
}

// The replies of the one-key commands, run in sequence on one keyspace.
TEST_F(ListCommandsTest, OneKeyCommands) {
  // Order matters here. LPUSH puts its values at the head one by one, so a b c reads back as c b
  // a. Missing keys answer by form: LPOP without a count gives a null, with a count a null array,
  // even for count 0, whereas count 0 on an existing list gives an empty array.
  struct Case {
    std::vector<std::string> argv;
    // The LPOS rows search x a x b x x, where x stands at 0, 2, 4 and 5. RANK -2 COUNT 2 scans
    // from the tail, skips 5 and returns 4, 2. RANK 2 with MAXLEN 1 looks at the first item only,
    // finds one match where it needs two, and gives a null. LREM with -2 then removes the matches
    // at 5 and 4, leaving x a x b.
    std::string want;
  } cases[] = {
      {{"LPUSH", "k", "a", "b", "c"}, Int(3)},
      {{"LRANGE", "k", "0", "-1"}, Bulks({"c", "b", "a"})},
      {{"RPUSH", "r", "a", "b", "c"}, Int(3)},
      {{"LRANGE", "r", "0", "-1"}, Bulks({"a", "b", "c"})},
      {{"LRANGE", "r", "5", "2"}, "*0\r\n"},
      {{"LRANGE", "r", "-100", "100"}, Bulks({"a", "b", "c"})},
      {{"LRANGE", "r", "1", "9223372036854775807"}, Bulks({"b", "c"})},
      {{"LRANGE", "none", "0", "-1"}, "*0\r\n"},
      {{"LPUSHX", "none", "a"}, Int(0)},
      {{"LLEN", "none"}, Int(0)},
      {{"RPUSHX", "r", "d"}, Int(4)},
      {{"LLEN", "r"}, Int(4)},
      {{"LINDEX", "r", "-1"}, Bulk("d")},
      {{"LINDEX", "r", "4"}, kNull},
      {{"LINDEX", "r", "-5"}, kNull},
      {{"LSET", "r", "0", ""}, kOK},
      {{"LINDEX", "r", "0"}, Bulk("")},
      {{"LSET", "r", "9", "v"}, Err("ERR index out of range")},
      {{"LSET", "none", "0", "v"}, Err("ERR no such key")},
      {{"LINSERT", "r", "BeFoRe", "b", "x"}, Int(5)},
      {{"LINSERT", "r", "after", "d", "y"}, Int(6)},
      {{"LINSERT", "r", "after", "zz", "y"}, Int(-1)},
      {{"LINSERT", "none", "after", "a", "y"}, Int(0)},
      {{"LRANGE", "r", "0", "-1"}, Bulks({"", "x", "b", "c", "d", "y"})},
      {{"LPOP", "r", "0"}, "*0\r\n"},
      {{"LPOP", "none", "0"}, kNullArray},
      {{"LPOP", "none"}, kNull},
      {{"LPOP", "none", "1"}, kNullArray},
      {{"LPOP", "r", "1"}, Bulks({""})},
      {{"LPOP", "r"}, Bulk("x")},
      {{"RPOP", "r", "2"}, Bulks({"y", "d"})},
      {{"LRANGE", "r", "0", "-1"}, Bulks({"b", "c"})},
      {{"RPUSH", "m", "x", "a", "x", "b", "x", "x"}, Int(6)},
      {{"LPOS", "m", "x"}, Int(0)},
      {{"LPOS", "m", "x", "RANK", "-1"}, Int(5)},
      {{"LPOS", "m", "x", "RANK", "2"}, Int(2)},
      {{"LPOS", "m", "x", "COUNT", "0"}, Arr({Int(0), Int(2), Int(4), Int(5)})},
      {{"LPOS", "m", "x", "RANK", "-2", "COUNT", "2"}, Arr({Int(4), Int(2)})},
      {{"LPOS", "m", "x", "RANK", "-1", "RANK", "3"}, Int(2)},
      {{"LPOS", "m", "x", "rank", "2", "maxlen", "1"}, kNull},
      {{"LPOS", "m", "x", "MAXLEN", "2", "COUNT", "5"}, Arr({Int(0)})},
      {{"LPOS", "m", "q", "COUNT", "3"}, "*0\r\n"},
      {{"LPOS", "none", "x"}, kNull},
      {{"LREM", "m", "-2", "x"}, Int(2)},
      {{"LRANGE", "m", "0", "-1"}, Bulks({"x", "a", "x", "b"})},
      {{"LREM", "m", "0", "x"}, Int(2)},
      {{"LREM", "m", "0", "q"}, Int(0)},
      {{"LTRIM", "m", "1", "-1"}, kOK},
      {{"LRANGE", "m", "0", "-1"}, Bulks({"b"})},
      {{"LTRIM", "none", "0", "1"}, kOK},
      {{"LTRIM", "k", "1", "0"}, kOK},
      {{"LLEN", "k"}, Int(0)},
      {{"RPUSH", "one", "v"}, Int(1)},
      {{"LREM", "one", "0", "v"}, Int(1)},
      {{"LLEN", "one"}, Int(0)},
      {{"SET", "s", "v"}, kOK},
      {{"LPUSH", "s", "a"}, kWrongType},
      {{"LRANGE", "s", "0", "-1"}, kWrongType},
      {{"LPOP", "s", "2"}, kWrongType},
      {{"LPOS", "s", "a"}, kWrongType},
      {{"GET", "s"}, Bulk("v")},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.argv) what += a + " ";
    EXPECT_EQ(Do(c.argv), c.want) << what;
  }
}

// Covers moves and multi-key pops, and blocking forms that can answer without waiting. Keys are
// tried in the order given: a missing one is skipped, but one of another kind ends the scan with
// an error, so "LMPOP 3 none s l LEFT" never reaches l, which keeps its c.
TEST_F(ListCommandsTest, MovesAndMultiPops) {
  struct Case {
    // The blocking rows use timeout 0, which sets no limit, so a row that was not served at once
    // would hang here and not return a null.
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"RPUSH", "b", "1", "2", "3"}, Int(3)},
      {{"LMPOP", "2", "a", "b", "LEFT", "COUNT", "10"}, Arr({Bulk("b"), Bulks({"1", "2", "3"})})},
      {{"LLEN", "b"}, Int(0)},
      {{"LMPOP", "2", "a", "b", "RIGHT"}, kNull},
      {{"RPUSH", "b", "1", "2", "3"}, Int(3)},
      {{"LMPOP", "1", "b", "RIGHT", "COUNT", "2"}, Arr({Bulk("b"), Bulks({"3", "2"})})},
      {{"RPUSH", "l", "a", "b", "c"}, Int(3)},
      {{"LMOVE", "l", "l", "LEFT", "RIGHT"}, Bulk("a")},
      {{"LRANGE", "l", "0", "-1"}, Bulks({"b", "c", "a"})},
      {{"RPOPLPUSH", "l", "d"}, Bulk("a")},
      {{"LMOVE", "l", "d", "LEFT", "RIGHT"}, Bulk("b")},
      {{"LRANGE", "d", "0", "-1"}, Bulks({"a", "b"})},
      {{"LMOVE", "none", "d", "LEFT", "RIGHT"}, kNull},
      {{"SET", "s", "v"}, kOK},
      // A destination of another kind: the source keeps its item.
      {{"LMOVE", "l", "s", "LEFT", "LEFT"}, kWrongType},
      {{"LMPOP", "3", "none", "s", "l", "LEFT"}, kWrongType},
      {{"LRANGE", "l", "0", "-1"}, Bulks({"c"})},
      {{"BLMOVE", "l", "s", "RIGHT", "LEFT", "0"}, kWrongType},
      {{"BLPOP", "none", "s", "0"}, kWrongType},
      {{"LRANGE", "l", "0", "-1"}, Bulks({"c"})},
      // Served at once from the first key that holds items.
      {{"BLPOP", "none", "d", "l", "0"}, Bulks({"d", "a"})},
      {{"BRPOP", "none", "d", "0"}, Bulks({"d", "b"})},
      {{"BLMPOP", "0", "2", "d", "l", "LEFT"}, Arr({Bulk("l"), Bulks({"c"})})},
      {{"RPUSH", "l", "x"}, Int(1)},
      {{"BRPOPLPUSH", "l", "l", "0"}, Bulk("x")},
      {{"BLMOVE", "l", "z", "LEFT", "LEFT", "0"}, Bulk("x")},
      {{"LLEN", "l"}, Int(0)},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.argv) what += a + " ";
    EXPECT_EQ(Do(c.argv), c.want) << what;
  }
}

// An item stored under a larger value-size limit must not be lost by a move whose push the
// current limit would refuse: the move is refused before the pop.
TEST_F(ListCommandsTest, MoveRefusedByTheSizeLimitKeepsTheItem) {
  const std::string big(200, 'b');
  // The 200-byte item has to be stored before the limit drops to 100; afterwards the same push
  // would be refused.
  ASSERT_EQ(Do({"RPUSH", "src", big}), Int(1));
  // Works on a copy of the running configuration, so the size limit is the one setting that
  // changes.
  engine::Config cfg = *engine->ConfigRef();
  cfg.StoreCfg.MaxValueSize = 100;
  ASSERT_TRUE(engine->Reconfigure(cfg).ok());
  // Covers a plain move, a blocking one whose source has an item ready, and a rotation where
  // source and destination are the same key.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"LMOVE", "src", "dst", "LEFT", "RIGHT"},
        {"BLMOVE", "src", "dst", "RIGHT", "LEFT", "0"},
        {"RPOPLPUSH", "src", "src"}}) {
    // Only the start of the reply is compared, so whatever follows the two sizes is not pinned
    // down.
    const std::string want = "-ERR max single value size exceeded. Limit: 100 bytes, Actual: 200";
    EXPECT_EQ(Do(argv).substr(0, want.size()), want) << argv[0];
    EXPECT_EQ(Do({"LLEN", "src"}), Int(1)) << argv[0];
    EXPECT_EQ(Do({"LLEN", "dst"}), Int(0)) << argv[0];
  }
  // The limit does not stop reads: the oversized item can still be popped, whole.
  EXPECT_EQ(Do({"LPOP", "src"}), Bulk(big));
}

// Keyspace events of each command, in order, as "key:event" on the keyspace channel.
TEST_F(ListCommandsTest, NotificationsInOrder) {
  using namespace util::notify;
  // The subscriber has its own connection, so its messages stay apart from the replies to the
  // commands under test.
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  // Discards what the subscription itself produced, so that the next call shows only events of the
  // commands that follow.
  events();
  // Run before notifications are switched on: the push must publish nothing.
  Do({"RPUSH", "off", "a"});
  EXPECT_EQ(events(), "");
  // The key-miss and new-key classes are named beside kAll because the table expects both keymiss
  // and new events.
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  // Each event is followed by a space, and an empty string means none. A command that changes
  // nothing is silent, such as LPOP with count 0 or LREM without a match, yet LTRIM reports even
  // when it keeps the whole list. A move reports the push before the pop, and del comes last, once
  // the list is empty. For "LPOP k 5" k holds two items, so one lpop and one del appear, not one
  // event per item.
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"RPUSH", "k", "a", "b"}, "k:new k:rpush "},
      {{"LPUSH", "k", "c"}, "k:lpush "},
      {{"LPUSHX", "none", "c"}, ""},
      {{"LLEN", "none"}, "none:keymiss "},
      {{"LRANGE", "none", "0", "1"}, "none:keymiss "},
      {{"LINDEX", "none", "0"}, "none:keymiss "},
      {{"LINDEX", "k", "9"}, ""},
      {{"LPOS", "none", "a"}, "none:keymiss "},
      {{"LSET", "k", "0", "z"}, "k:lset "},
      {{"LINSERT", "k", "after", "z", "y"}, "k:linsert "},
      {{"LINSERT", "k", "after", "nope", "y"}, ""},
      {{"LTRIM", "k", "0", "-1"}, "k:ltrim "},
      {{"LREM", "k", "0", "nope"}, ""},
      {{"LREM", "k", "1", "y"}, "k:lrem "},
      {{"LPOP", "k", "0"}, ""},
      {{"RPOP", "k"}, "k:rpop "},
      {{"LMOVE", "k", "k", "LEFT", "RIGHT"}, "k:rpush k:lpop "},
      {{"LPOP", "k", "5"}, "k:lpop k:del "},
      {{"RPUSH", "one", "v"}, "one:new one:rpush "},
      // Popped from and pushed back onto the same one-item list: all four events.
      {{"LMOVE", "one", "one", "LEFT", "RIGHT"}, "one:new one:rpush one:lpop one:del "},
      {{"RPOPLPUSH", "one", "two"}, "two:new two:lpush one:rpop one:del "},
      {{"LMPOP", "1", "two", "RIGHT"}, "two:rpop two:del "},
      {{"RPUSH", "b", "v", "w"}, "b:new b:rpush "},
      {{"BLPOP", "none", "b", "0"}, "b:lpop "},
      {{"LTRIM", "b", "1", "0"}, "b:ltrim b:del "},
  };
  for (const Case& c : cases) {
    Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0];
  }
}

TEST_F(ListCommandsTest, WaitersAreServedInArrivalOrder) {
  // The rising counts make each client block before the next one starts, which settles the order
  // a, b, c.
  Blocked a = Start({"BLPOP", "q", "0"}, 1);
  Blocked b = Start({"BLPOP", "q", "0"}, 2);
  Blocked c = Start({"BLPOP", "q", "0"}, 3);
  auto w = Authed();
  // The reply is the length just after the push, 2, although both items go to waiters straight
  // away.
  EXPECT_EQ(Do(*w, {"RPUSH", "q", "a", "b"}), Int(2));
  EXPECT_EQ(a.reply.get(), Bulks({"q", "a"}));
  EXPECT_EQ(b.reply.get(), Bulks({"q", "b"}));
  // Two items serve two waiters; the third must get no reply at all, not an empty one.
  EXPECT_EQ(c.reply.wait_for(50ms), std::future_status::timeout);
  // Polled, so the test does not rely on a served client having left the count by the time its
  // reply is seen.
  WaitFor([&] { return engine->Blocked().clientCount() == 1; });
  EXPECT_EQ(Do(*w, {"LLEN", "q"}), Int(0));
  EXPECT_EQ(Do(*w, {"LPUSH", "q", "c"}), Int(1));
  EXPECT_EQ(c.reply.get(), Bulks({"q", "c"}));
  // Once the last waiter is served, no key may stay registered as waited for.
  EXPECT_EQ(engine->Blocked().keyCount(), 0);
}

// A transaction or script that pushes onto a key several times wakes its first waiter only,
// which hands the wake-up on once served: the waiters get the items in the order they came,
// as from one push of all of them. The first waiter names the key twice and still hands on once.
TEST_F(ListCommandsTest, SeveralPushesInOneTransactionOrScriptServeWaitersInArrivalOrder) {
  // Pushes m1 to m4 in separate calls inside one script and returns 4, the value eval checks.
  const std::string script = "for i = 1, 4 do redis.call('RPUSH', KEYS[1], 'm' .. i) end return 4";
  auto w = Authed();
  auto multi = [&] {
    EXPECT_EQ(Do(*w, {"MULTI"}), kOK);
    for (const char* m : {"m1", "m2", "m3", "m4"}) {
      EXPECT_EQ(Do(*w, {"RPUSH", "q", m}), "+QUEUED\r\n");
    }
    // Lengths 1 to 4 show that no waiter pops between the pushes of the transaction; they are
    // served after it.
    EXPECT_EQ(Do(*w, {"EXEC"}), Arr({Int(1), Int(2), Int(3), Int(4)}));
  };
  auto eval = [&] { EXPECT_EQ(Do(*w, {"EVAL", script, "1", "q"}), Int(4)); };
  // The waiters woken together used to race for the key, so a few rounds show a wrong order.
  for (int round = 0; round < 5; ++round) {
    for (bool in_script : {false, true}) {
      std::vector<Blocked> waiters;
      // Names q twice, so this one client could be woken twice for the same key; it must still
      // take one item and pass the wake-up on once.
      waiters.push_back(Start({"BRPOP", "q", "q", "0"}, 1));
      for (int i = 2; i <= 4; ++i) waiters.push_back(Start({"BRPOP", "q", "0"}, i));
      in_script ? eval() : multi();
      std::vector<std::string> got;
      for (Blocked& b : waiters) {
        // Bounds the wait, since get() alone would block without limit if a wake-up were lost.
        ASSERT_EQ(b.reply.wait_for(5s), std::future_status::ready);
        got.push_back(b.reply.get());
      }
      // BRPOP takes from the tail of m1 m2 m3 m4, so the first client to arrive gets m4 and the
      // last gets m1.
      EXPECT_EQ(got, (std::vector<std::string>{Bulks({"q", "m4"}), Bulks({"q", "m3"}),
                                               Bulks({"q", "m2"}), Bulks({"q", "m1"})}))
          << (in_script ? "script" : "transaction") << ", round " << round;
      // The next round needs this to be zero: its Start calls count from 1 again, and a leftover
      // client would satisfy them too early.
      EXPECT_EQ(engine->Blocked().clientCount(), 0);
      EXPECT_EQ(engine->Blocked().keyCount(), 0);
    }
  }
}

// A client blocked on a key is served between pipelined pushes as without their run: the first
// push's item is what it pops, and the pushes behind it run one by one.
TEST_F(ListCommandsTest, AWaiterIsServedBeforeThePushesPipelinedBehindThePush) {
  // The pushes read behind the first one, offered as the network layer offers them.
  class Ready final : public clients::Followers {
   public:
    // The requests are already in memory, so there is nothing to wait for and both peeks give the
    // same answer.
    bool Peek(std::string_view* name, clients::Args* args) override {
      return PeekReady(name, args);
    }
    // Shows the next request without consuming it; only Take moves on. The name is passed
    // separately, so args begins at the second word. With no request left it returns false and
    // leaves both outputs untouched.
    bool PeekReady(std::string_view* name, clients::Args* args) override {
      if (taken == reqs.size()) return false;
      *name = reqs[taken][0];
      *args = clients::Args(reqs[taken].data() + 1, reqs[taken].size() - 1);
      return true;
    }
    void Take() override { ++taken; }
    void EndReply() override {}
    std::vector<std::vector<std::string>> reqs{{"LPUSH", "q", "b"}, {"LPUSH", "q", "c"}};
    size_t taken = 0;
  } ready;
  Blocked pop = Start({"BLPOP", "q", "0"}, 1);
  auto w = Authed();
  {
    // The followers are offered for this one push only; the inner block ends the offer before the
    // checks below.
    clients::Followers::Offered offered(&ready);
    EXPECT_EQ(Do(*w, {"LPUSH", "q", "a"}), Int(1));
  }
  // Neither follower was taken into the first push's run, because a client was waiting on q. Had
  // they been joined to it, the list would have been c b a and BLPOP would have received c.
  EXPECT_EQ(ready.taken, 0u);
  EXPECT_EQ(pop.reply.get(), Bulks({"q", "a"}));
}

// Every write that may serve a waiter wakes it: pushes, LSET and LINSERT cannot serve an empty
// key, but the moves and the blocking moves push onto their destination.
TEST_F(ListCommandsTest, MovesWakeWaitersOfTheirDestination) {
  auto w = Authed();
  Blocked pop = Start({"BRPOP", "dst", "0"}, 1);
  // The push goes to src, which nobody waits on, so the client blocked on dst can only be served
  // by the move that follows.
  Do(*w, {"RPUSH", "src", "a", "b"});
  EXPECT_EQ(Do(*w, {"LMOVE", "src", "dst", "LEFT", "LEFT"}), Bulk("a"));
  EXPECT_EQ(pop.reply.get(), Bulks({"dst", "a"}));

  // COUNT 3 is an upper bound: the single item moved to dst is enough to answer.
  Blocked mpop = Start({"BLMPOP", "0", "2", "x", "dst", "RIGHT", "COUNT", "3"}, 1);
  // Waits for its source src2; the move into dst below cannot complete it.
  Blocked mover = Start({"BLMOVE", "src2", "dst", "LEFT", "RIGHT", "0"}, 2);
  EXPECT_EQ(Do(*w, {"RPOPLPUSH", "src", "dst"}), Bulk("b"));
  EXPECT_EQ(mpop.reply.get(), Arr({Bulk("dst"), Bulks({"b"})}));
  EXPECT_EQ(Do(*w, {"RPUSH", "src2", "m"}), Int(1));
  EXPECT_EQ(mover.reply.get(), Bulk("m"));
  // Only m is left: the b moved earlier went to the BLMPOP client, and nobody was waiting when m
  // arrived.
  EXPECT_EQ(Do(*w, {"LRANGE", "dst", "0", "-1"}), Bulks({"m"}));
}

// A move woken through its destination while its source is still empty cannot use the wake-up:
// the waiter behind it on that key gets it, and the move keeps waiting.
TEST_F(ListCommandsTest, UnservableMoveHandsTheWakeUpOn) {
  // Must start before the popper, so that it stands first in line on dst and receives the wake-up
  // it cannot use.
  Blocked mover = Start({"BLMOVE", "src", "dst", "LEFT", "RIGHT", "0"}, 1);
  Blocked popper = Start({"BLPOP", "dst", "0"}, 2);
  auto w = Authed();
  EXPECT_EQ(Do(*w, {"LPUSH", "dst", "item"}), Int(1));
  ASSERT_EQ(popper.reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(popper.reply.get(), Bulks({"dst", "item"}));
  // Being woken in vain must not end the move with a null reply; it is still pending and is
  // completed by the push onto src below.
  EXPECT_EQ(mover.reply.wait_for(20ms), std::future_status::timeout);
  WaitFor([&] { return engine->Blocked().clientCount() == 1; });
  EXPECT_EQ(Do(*w, {"RPUSH", "src", "m"}), Int(1));
  EXPECT_EQ(mover.reply.get(), Bulk("m"));
  EXPECT_EQ(Do(*w, {"LRANGE", "dst", "0", "-1"}), Bulks({"m"}));
}

TEST_F(ListCommandsTest, TimeoutsAndTransactions) {
  // The time-out reply depends on the command: BLPOP and BRPOP give a null array, the others a
  // plain null. The row naming q twice checks that a repeated key still times out normally.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"BLPOP", "q", "0.1"}, kNullArray},
      {{"BRPOP", "q", "p", "0.1"}, kNullArray},
      {{"BLPOP", "q", "q", "0.1"}, kNullArray},
      {{"BLMPOP", "0.1", "1", "q", "LEFT"}, kNull},
      {{"BLMOVE", "q", "d", "LEFT", "LEFT", "0.1"}, kNull},
      {{"BRPOPLPUSH", "q", "d", "0.1"}, kNull},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Do(c.argv), c.want) << c.argv[0];
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 10 ms under the 0.1 s timeout to allow for clock granularity; the upper
    // one is loose and only catches a wait that overruns badly.
    EXPECT_GE(took, 90ms) << c.argv[0];
    EXPECT_LT(took, 5s) << c.argv[0];
  }
  // RESP3 has a single null, so the two kinds of time-out reply become the same text.
  client->SetProtoVersion(3);
  EXPECT_EQ(Do({"BLPOP", "q", "0.01"}), "_\r\n");
  EXPECT_EQ(Do({"BLMOVE", "q", "d", "LEFT", "LEFT", "0.01"}), "_\r\n");
  // Back to RESP2, whose two separate nulls the EXEC check below expects.
  client->SetProtoVersion(2);

  // Inside MULTI nothing waits: an empty list gives the time-out reply at EXEC.
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"BLPOP", "q", "0"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"BLMOVE", "q", "d", "LEFT", "LEFT", "0"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"RPUSH", "q", "v"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"BLMPOP", "0", "1", "q", "RIGHT"}), "+QUEUED\r\n");
  // The commands run in queue order: the first two find q empty and give up at once despite
  // timeout 0, then the RPUSH adds v and the BLMPOP after it pops it.
  EXPECT_EQ(Do({"EXEC"}), Arr({kNullArray, kNull, Int(1), Arr({Bulk("q"), Bulks({"v"})})}));
  EXPECT_EQ(engine->Blocked().clientCount(), 0);
}

}  // namespace
}  // namespace kv::engine
