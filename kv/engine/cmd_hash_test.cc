/*
 * Sends hash commands through the shared fixture and compares the raw protocol bytes that come
 * back, plus the keyspace events a second client receives. The suite setup must run first, since
 * it registers the entry kinds and handlers that the tests call. Within a test the commands share
 * one keyspace, so later expectations rest on what earlier commands stored.
 */
#include "kv/engine/cmd_hash.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kv/engine/cmd_list.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/store/hash_entry.h"
#include "kv/store/list_entry.h"
#include "kv/store/string_entry.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {
namespace {

using namespace testing;

class HashCommandsTest : public testing::CommandTest {
 protected:
  HashCommandsTest() : CommandTest("hashes") {}

  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterListEntryKind();
    store::RegisterHashEntryKind();
    // The list handlers are needed next to the hash ones: the transaction test builds a list with
    // RPUSH to provoke a wrong type reply.
    for (auto handlers : {HashCommandHandlers(), StringCommandHandlers(), ListCommandHandlers()}) {
      for (const NamedHandler& h : handlers) testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
};

TEST_F(HashCommandsTest, RepliesInBothProtocols) {
  EXPECT_EQ(Do({"HSET", "h", "f", "v"}), Int(1));
  EXPECT_EQ(Do({"HMSET", "h", "g", "w"}), kOK);
  EXPECT_EQ(Do({"HGET", "h", "nope"}), kNull);
  EXPECT_EQ(Do({"HKEYS", "nokey"}), "*0\r\n");
  EXPECT_EQ(Do({"HRANDFIELD", "h", "0"}), "*0\r\n");
  EXPECT_EQ(Do({"HSTRLEN", "h", "g"}), Int(1));
  // Removing g leaves f as the only field, which makes the HGETALL order and the random pick below
  // predictable.
  EXPECT_EQ(Do({"HDEL", "h", "g"}), Int(1));
  EXPECT_EQ(Do({"HGETALL", "h"}), Bulks({"f", "v"}));
  EXPECT_EQ(Do({"HRANDFIELD", "h", "1", "WITHVALUES"}), Bulks({"f", "v"}));
  EXPECT_EQ(Do({"HSCAN", "h", "0"}), Arr({Bulk("0"), Bulks({"f", "v"})}));
  // HELLO 3 switches this connection to RESP3 and itself answers with a map, hence the leading %.
  // The commands below repeat earlier ones to show the changed reply shapes.
  ASSERT_EQ(Do({"HELLO", "3"}).substr(0, 1), "%");
  // A map header counts pairs, not elements: one field gives %1, where the flat RESP2 array had
  // two elements.
  EXPECT_EQ(Do({"HGETALL", "h"}), "%1\r\n" + Bulk("f") + Bulk("v"));
  EXPECT_EQ(Do({"HGETALL", "nokey"}), "%0\r\n");
  EXPECT_EQ(Do({"HGET", "h", "nope"}), "_\r\n");
  // In RESP3 each picked field is nested with its value, so the outer array holds one pair.
  EXPECT_EQ(Do({"HRANDFIELD", "h", "1", "WITHVALUES"}), "*1\r\n" + Bulks({"f", "v"}));
  // A negative count allows repeats: -2 on a hash with one field returns that field twice.
  EXPECT_EQ(Do({"HRANDFIELD", "h", "-2"}), Bulks({"f", "f"}));
  // HSCAN stays a flat array of names and values.
  EXPECT_EQ(Do({"HSCAN", "h", "0"}), Arr({Bulk("0"), Bulks({"f", "v"})}));
  // The reply keeps one slot per requested field, so the absent x yields a null in second place.
  EXPECT_EQ(Do({"HMGET", "h", "f", "x"}), "*2\r\n" + Bulk("v") + "_\r\n");
}

// The rows also fix which check wins when several could fail. HEXPIRE with NX, GT and LT has no
// FIELDS part and two conflicts, yet the NX conflict is reported. The same bad field count x gets
// different texts from HTTL and HPERSIST.
TEST_F(HashCommandsTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"HSET", "h", "f"}, Err("ERR wrong number of arguments for 'hset' command")},
      {{"HSET", "h", "f", "v", "g"}, Err("ERR wrong number of arguments for 'hset' command")},
      {{"HINCRBY", "h", "f", "x"}, Err("ERR value is not an integer or out of range")},
      {{"HINCRBYFLOAT", "h", "f", "nan"}, Err("ERR value is not a valid float")},
      {{"HRANDFIELD", "h", "x", "WITHVALUES"}, Err("ERR value is not an integer or out of range")},
      {{"HRANDFIELD", "h", "-2000000", "NO"}, Err("ERR syntax error")},
      {{"HSCAN", "h", "0", "COUNT", "x"}, Err("ERR value is not an integer or out of range")},
      {{"HSCAN", "h", "0", "FOO"}, Err("ERR syntax error")},
      {{"HEXPIRE", "h", "x", "FIELDS", "1", "f"},
       Err("ERR value is not an integer or out of range")},
      {{"HEXPIRE", "h", "1", "GT", "LT", "FIELDS", "1", "f"},
       Err("ERR GT and LT options at the same time are not compatible")},
      {{"HEXPIRE", "h", "1", "FIELDS", "0", "f"},
       Err("ERR Number of fields must be a positive integer")},
      {{"HEXPIRE", "h", "1", "FIELDS", "x", "f"},
       Err("ERR Number of fields must be a positive integer")},
      {{"HEXPIRE", "h", "1", "NX", "GT", "LT"},
       Err("ERR NX and XX, GT or LT options at the same time are not compatible")},
      {{"HTTL", "h", "FIELDS", "x", "f"}, Err("ERR value is not an integer or out of range")},
      {{"HPERSIST", "h", "FIELDS", "x", "f"},
       Err("ERR Number of fields must be a positive integer")},
      {{"HGETDEL", "h", "FIELDS", "2", "f"},
       Err("ERR The `numfields` parameter must match the number of arguments")},
      {{"HGETEX", "h", "EX", "1", "EX", "2"}, Err("ERR syntax error")},
      {{"HGETEX", "h", "PERSIST", "FIELDS", "1"}, Err("ERR syntax error")},
      {{"HSETEX", "h", "KEEPTTL", "KEEPTTL", "FIELDS", "1", "a", "b"}, Err("ERR syntax error")},
      {{"HSETEX", "h", "FIELDS", "1", "a"},
       Err("ERR wrong number of arguments for 'hsetex' command")},
      {{"HSETEX", "h", "PX", "0", "FIELDS", "1", "a", "b"}, Err("ERR invalid expire time")},
  };
  for (const Case& c : cases) EXPECT_EQ(Do(c.argv), c.want) << c.argv[0] << " " << c.argv.back();
  // None of the refused writes may have created the key, so h still has no fields.
  EXPECT_EQ(Do({"HLEN", "h"}), Int(0));
}

// The rows form one sequence and can't be reordered. HGETDEL removes b, HSETEX with PXAT 1 writes
// c with a time long past and so deletes it again, and the last HEXPIRE then hits a, the only
// field left, which adds the del event for the key itself.
TEST_F(HashCommandsTest, NotificationsInOrder) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  // The result is dropped so that anything the subscriber has received so far is not counted in
  // the first row.
  events();
  // The rows expecting keymiss and new events depend on these two flags being switched on along
  // with kAll.
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  struct Case {
    std::vector<std::string> argv;
    // Each event reads key:event followed by a space, so the trailing space matters; an empty
    // string demands that no event was sent.
    const char* want;
  } cases[] = {
      {{"HSET", "k", "a", "1", "b", "2"}, "k:new k:hset "},
      {{"HSETNX", "k", "a", "9"}, ""},
      {{"HGET", "none", "a"}, "none:keymiss "},
      {{"HGET", "k", "zz"}, ""},
      {{"HINCRBY", "n", "f", "1"}, "n:new n:hincrby "},
      {{"HINCRBYFLOAT", "n", "f", "1"}, "n:hincrbyfloat "},
      {{"HDEL", "n", "f"}, "n:hdel n:del "},
      {{"HDEL", "k", "zz"}, ""},
      {{"HEXPIRE", "none", "10", "FIELDS", "1", "a"}, "none:keymiss "},
      {{"HEXPIRE", "k", "10", "FIELDS", "1", "zz"}, "k:hexpire "},
      {{"HPERSIST", "k", "FIELDS", "1", "b"}, ""},
      {{"HEXPIRE", "k", "10", "FIELDS", "1", "b"}, "k:hexpire "},
      {{"HPERSIST", "k", "FIELDS", "1", "b"}, "k:hpersist "},
      {{"HGETDEL", "k", "FIELDS", "1", "b"}, "k:hdel "},
      {{"HSETEX", "k", "EX", "100", "FIELDS", "1", "c", "3"}, "k:hset k:hexpire "},
      {{"HGETEX", "k", "PERSIST", "FIELDS", "1", "c"}, "k:hpersist "},
      {{"HGETEX", "k", "EX", "0", "FIELDS", "1", "c"}, ""},
      {{"HSETEX", "k", "PXAT", "1", "FIELDS", "1", "c", "4"}, "k:hset k:hdel "},
      {{"HEXPIRE", "k", "0", "FIELDS", "1", "a"}, "k:hexpire k:hdel k:del "},
  };
  for (const Case& c : cases) {
    Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1];
  }
}

// A time to live that reaches past the last instant a field's expiry can hold keeps that
// instant, in HSETEX as in HEXPIRE and HGETEX. (HSETEX answered 1 and stored no expiry.)
TEST_F(HashCommandsTest, TimesPastTheLastInstantKeepAnExpiry) {
  // Expiries are bounded by an int64 count of nanoseconds, about 9223372036.85 seconds. 7500000000
  // seconds fits by itself and passes the bound only once the current time, above 1.7234 billion
  // seconds, is added. The EXAT value already overflows when converted from seconds.
  const std::vector<std::vector<std::string>> times = {
      {"EX", "7500000000"}, {"EX", "9223372036"}, {"PX", "9223372036854"},
      {"EXAT", "9223372036854775807"}, {"PXAT", "9223372036854775807"}};
  // The expiry time in milliseconds of field f of `key`: the last instant, within a millisecond
  // (each command reads the clock once).
  auto expires_at = [&](const std::string& key) {
    // The reply is a one-element array. Its first 5 characters are the array header and the colon,
    // and the last 2 are the line end, so size minus 7 digits remain. A shorter reply yields 0,
    // which fails the bound instead of making stoll throw.
    const std::string r = Do({"HPEXPIRETIME", key, "FIELDS", "1", "f"});
    EXPECT_EQ(r.substr(0, 5), "*1\r\n:") << r;
    return r.size() > 7 ? std::stoll(r.substr(5, r.size() - 7)) : 0;
  };
  // Nanoseconds to milliseconds, rounded down: 9223372036854775807 becomes 9223372036854.
  const int64_t last_ms = std::numeric_limits<int64_t>::max() / 1000000;
  for (const auto& t : times) {
    // Option and time together make the key unique, for example hEX7500000000, so no row can see
    // an expiry left by another.
    const std::string key = "h" + t[0] + t[1];
    ASSERT_EQ(Do({"HSETEX", key, t[0], t[1], "FIELDS", "1", "f", "v"}), Int(1)) << t[1];
    EXPECT_GE(expires_at(key), last_ms - 1) << t[0] << " " << t[1];
    // HGETEX only changes fields that exist, so a plain field without expiry is created first
    // under a separate key.
    ASSERT_EQ(Do({"HSET", "g" + key, "f", "v"}), Int(1));
    ASSERT_EQ(Do({"HGETEX", "g" + key, t[0], t[1], "FIELDS", "1", "f"}), Bulks({"v"}));
    EXPECT_GE(expires_at("g" + key), last_ms - 1) << t[0] << " " << t[1];
  }
}

// Two kinds of failure are told apart. A wrong type shows up only when the command runs, so it is
// queued and fails alone inside EXEC. A wrong argument count is refused at queueing time and dooms
// the whole transaction.
TEST_F(HashCommandsTest, TransactionsQueueStoreErrorsAndRefuseArgumentErrors) {
  EXPECT_EQ(Do({"RPUSH", "l", "x"}), Int(1));
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"HSET", "h", "a", "1"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"HGET", "l", "a"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"HGETALL", "h"}), "+QUEUED\r\n");
  // The failed HGET does not stop the queue: HGETALL after it still runs and sees the field
  // written by the first command.
  EXPECT_EQ(Do({"EXEC"}), Arr({Int(1), kWrongType, Bulks({"a", "1"})}));
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"HSET", "h", "a"}), Err("ERR wrong number of arguments for 'hset' command"));
  EXPECT_EQ(Do({"EXEC"}), Err("EXECABORT Transaction discarded because of previous errors"));
}

}  // namespace
}  // namespace kv::engine
