// The stream commands through the engine: transactions, notifications, blocking readers and the
// reply layouts of both protocols.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "kv/clients/byte_buffer_client.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/store/memory_check_test.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Takes every update the engine queues, as a reader of the update queue does: the store in
// memory then keeps no value behind, and a stream keeps its entries on the store (as over a
// store on disk), read back by range past its cache of recent entries.
class EveryUpdateRead final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const shared::record::Field&) override {}
};

class StreamCommandsTest : public testing::CommandTest {
 protected:
  StreamCommandsTest() : CommandTest("streams", std::make_shared<EveryUpdateRead>()) {}
  // Every command left the keyspace's memory counter at the sum of what its keys cost.
  void TearDown() override {
    store::testing::ExpectAccounted(engine->Store());
    CommandTest::TearDown();
  }

  std::future<std::string> Start(clients::ByteBufferClient& c, std::vector<std::string> argv,
                                 int32_t waiting) {
    auto f = std::async(std::launch::async, [this, &c, argv] { return Do(c, argv); });
    for (int i = 0; i < 500 && engine->Blocked().clientCount() < waiting; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(engine->Blocked().clientCount(), waiting);
    return f;
  }

  static std::string Entry(std::string_view id, std::initializer_list<std::string_view> fields) {
    return "*2\r\n" + Bulk(id) + Bulks(fields);
  }

  // The stream "long", of 600 stored entries: its first ones are past the recent-entry cache.
  void FillLong() {
    for (int i = 1; i <= 600; ++i) Do({"XADD", "long", std::to_string(i) + "-0", "f", "v"});
    EXPECT_TRUE(engine->SyncPersistence().ok());
  }
  // With the persistence loop held: queues the add of 601-0 to "long" and starts argv on another
  // connection, whose read from the store must wait for that add.
  std::future<std::string> ReadBehindQueuedAdd(std::vector<std::string> argv) {
    EXPECT_EQ(Do({"XADD", "long", "601-0", "g", "w"}), Bulk("601-0"));
    auto c = Authed();
    auto read = std::async(std::launch::async, [this, argv = std::move(argv), c = std::move(c)] {
      return Do(*c, argv);
    });
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout)
        << "a read from the store did not wait for the stream's queued entry";
    return read;
  }
};

TEST_F(StreamCommandsTest, TransactionsQueueWellFormedCommandsOnly) {
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"XADD", "s", "1-0", "f", "v"}), "+QUEUED\r\n");
  // A COUNT that is no integer is refused without failing the transaction.
  EXPECT_EQ(Do({"XREAD", "COUNT", "x", "STREAMS", "s", "0"}),
            Err("ERR value is not an integer or out of range"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Do({"XREAD", "BLOCK", "100", "STREAMS", "s", "$"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}),
            "+QUEUED\r\n");
  EXPECT_EQ(Do({"EXEC"}),
            "*3\r\n" + Bulk("1-0") + kNull + Err("NOGROUP No such consumer group \"g\""));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"XADD", "s", "*", "f"}), Err("ERR wrong number of arguments for 'xadd' command"));
  EXPECT_EQ(Do({"EXEC"}).substr(0, 10), "-EXECABORT");
  EXPECT_EQ(Do({"XLEN", "s"}), Int(1));
}

TEST_F(StreamCommandsTest, NotificationsInOrder) {
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  ASSERT_TRUE(engine->Notifier()
                  .Update(util::notify::kKeyspace | util::notify::kAll | util::notify::kKeyMiss |
                          util::notify::kNew)
                  .first);
  Do({"XADD", "s", "1-0", "f", "v"});
  Do({"XADD", "s", "MAXLEN", "1", "2-0", "f", "v"});
  Do({"XADD", "s", "MAXLEN", "5", "3-0", "f", "v"});
  Do({"XDEL", "s", "3-0"});
  Do({"XDEL", "s", "3-0"});
  Do({"XLEN", "nothere"});
  Do({"XGROUP", "CREATE", "m", "g", "$", "MKSTREAM"});
  Do({"XGROUP", "DESTROY", "m", "nope"});
  EXPECT_EQ(KeyspaceEvents(*sub),
            "s:new s:xadd s:xadd s:xtrim s:xadd s:xdel nothere:keymiss m:new m:xgroup-create ");
}

TEST_F(StreamCommandsTest, BlockedGroupReadersAreServedInArrivalOrder) {
  EXPECT_EQ(Do({"XGROUP", "CREATE", "q", "g", "$", "MKSTREAM"}), kOK);
  auto c1 = Authed();
  auto c2 = Authed();
  auto r1 = Start(*c1, {"XREADGROUP", "GROUP", "g", "a", "BLOCK", "0", "STREAMS", "q", ">"}, 1);
  auto r2 = Start(*c2, {"XREADGROUP", "GROUP", "g", "b", "BLOCK", "0", "STREAMS", "q", ">"}, 2);
  EXPECT_EQ(Do({"XADD", "q", "1-0", "job", "one"}), Bulk("1-0"));
  EXPECT_EQ(r1.get(), "*1\r\n*2\r\n" + Bulk("q") + "*1\r\n" + Entry("1-0", {"job", "one"}));
  EXPECT_EQ(r2.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(Do({"XADD", "q", "2-0", "job", "two"}), Bulk("2-0"));
  EXPECT_EQ(r2.get(), "*1\r\n*2\r\n" + Bulk("q") + "*1\r\n" + Entry("2-0", {"job", "two"}));

  // A history read of an entry deleted while pending shows it without fields.
  EXPECT_EQ(Do({"XDEL", "q", "1-0"}), Int(1));
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "g", "a", "STREAMS", "q", "0"}),
            "*1\r\n*2\r\n" + Bulk("q") + "*1\r\n*2\r\n" + Bulk("1-0") + kNull);
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "g", "nobody", "STREAMS", "q", "0"}),
            "*1\r\n*2\r\n" + Bulk("q") + "*0\r\n");
  // A history read of COUNT 0 reads no entry and delivers nothing again.
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "g", "b", "COUNT", "0", "STREAMS", "q", "0"}),
            "*1\r\n*2\r\n" + Bulk("q") + "*0\r\n");
  EXPECT_EQ(Do({"XPENDING", "q", "g", "-", "+", "10", "b"}).find(":1\r\n") != std::string::npos,
            true)
      << "2-0 delivered once";
  // NOACK moves the group without recording pending entries.
  Do({"XADD", "q", "3-0", "job", "three"});
  Do({"XREADGROUP", "GROUP", "g", "n", "NOACK", "STREAMS", "q", ">"});
  EXPECT_EQ(Do({"XPENDING", "q", "g", "-", "+", "10", "n"}), "*0\r\n");
  EXPECT_EQ(Do({"XREADGROUP", "GROUP", "g", "n", "STREAMS", "q", ">"}), kNull);
}

TEST_F(StreamCommandsTest, XReadWaitsForNewEntriesAndAnswersMapsInResp3) {
  Do({"XADD", "s", "1-0", "a", "1"});
  auto c = Authed();
  auto r = Start(*c, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, 1);
  Do({"XADD", "s", "2-0", "b", "2"});
  EXPECT_EQ(r.get(), "*1\r\n*2\r\n" + Bulk("s") + "*1\r\n" + Entry("2-0", {"b", "2"}));
  EXPECT_EQ(Do({"XREAD", "STREAMS", "s", "+"}),
            "*1\r\n*2\r\n" + Bulk("s") + "*1\r\n" + Entry("2-0", {"b", "2"}));
  EXPECT_EQ(Do({"XREAD", "STREAMS", "none", "+"}), kNull);
  Do({"XADD", "s", "3-0", "c", "3"});
  Do({"XDEL", "s", "3-0"});
  EXPECT_EQ(Do({"XREAD", "STREAMS", "s", "+"}),
            "*1\r\n*2\r\n" + Bulk("s") + "*1\r\n" + Entry("2-0", {"b", "2"}));
  EXPECT_EQ(Do({"XREAD", "COUNT", "1", "STREAMS", "s", "0"}),
            "*1\r\n*2\r\n" + Bulk("s") + "*1\r\n" + Entry("1-0", {"a", "1"}));
  Do({"HELLO", "3"});
  EXPECT_EQ(Do({"XREAD", "STREAMS", "s", "1"}),
            "%1\r\n" + Bulk("s") + "*1\r\n" + Entry("2-0", {"b", "2"}));
  EXPECT_EQ(Do({"XINFO", "STREAM", "s"}).find("last-entry\r\n_\r\n") != std::string::npos, true);
  EXPECT_EQ(Do({"XREAD", "STREAMS", "s", "$"}), "_\r\n");
}

TEST_F(StreamCommandsTest, DiskRangesWaitOnlyForTheStreamsOwnWrites) {
  // Entries past the recent-entry cache are read from the store.
  for (int i = 1; i <= 1500; ++i) Do({"XADD", "long", std::to_string(i) + "-0", "f", "v"});
  EXPECT_TRUE(engine->SyncPersistence().ok());
  // The persistence loop is held up, with another stream's entry queued behind it.
  PersistenceHold hold(*engine);
  EXPECT_EQ(Do({"XADD", "other", "1-0", "f", "v"}), Bulk("1-0"));
  auto c = Authed();
  auto read = std::async(std::launch::async, [&] { return Do(*c, {"XRANGE", "long", "7", "7"}); });
  const bool served = read.wait_for(3s) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(served) << "a disk range waited for another key's queued write";
  EXPECT_EQ(read.get(), "*1\r\n" + Entry("7-0", {"f", "v"}));
}

// An entry's record carries no dirty mark of its own (its stream key's covers it): a disk range
// over an entry still queued waits until the entry is written, and then holds it.
TEST_F(StreamCommandsTest, DiskRangesWaitForTheStreamsQueuedEntries) {
  FillLong();
  std::future<std::string> read;
  {
    PersistenceHold hold(*engine);
    // From the first entry: past the recent-entry cache, so read from the store.
    read = ReadBehindQueuedAdd({"XRANGE", "long", "-", "+"});
  }
  const std::string all = read.get();
  EXPECT_EQ(all.substr(0, 6), "*601\r\n");
  const std::string last = Entry("601-0", {"g", "w"});
  ASSERT_GE(all.size(), last.size());
  EXPECT_EQ(all.substr(all.size() - last.size()), last);
}

// XINFO STREAM's first and last entries: none for the last once the last written is deleted,
// and both right when the stream leaves memory while one is read from the store (the read lets
// the key's lock go; the last entry read after the first found no stream in memory and answered
// the first entry again).
TEST_F(StreamCommandsTest, StreamInfoNamesTheOldestAndNewestEntries) {
  auto names = [](const std::string& info, std::string_view end, std::string_view id) {
    return info.find(Bulk(end) + "*2\r\n" + Bulk(id)) != std::string::npos;
  };
  for (int i = 1; i <= 5; ++i) Do({"XADD", "short", std::to_string(i) + "-0", "f", "v"});
  ASSERT_EQ(Do({"XDEL", "short", "5-0"}), Int(1));
  const std::string short_info = Do({"XINFO", "STREAM", "short"});
  EXPECT_TRUE(names(short_info, "first-entry", "1-0")) << short_info;
  EXPECT_NE(short_info.find(Bulk("last-entry") + kNull), std::string::npos) << short_info;
  FillLong();
  std::future<std::string> info;
  {
    PersistenceHold hold(*engine);
    // The first entry's read, from the store, waits for the queued add.
    info = ReadBehindQueuedAdd({"XINFO", "STREAM", "long"});
    ASSERT_TRUE(engine->Store().DropFromMemory("long"));
  }
  const std::string got = info.get();
  EXPECT_TRUE(names(got, "first-entry", "1-0")) << got;
  EXPECT_TRUE(names(got, "last-entry", "601-0")) << got;
}

// A stream kept at a length above what the recent-entry cache holds: each add's trim removes
// an entry only the store has. One read of the stored ids serves the trims after it, so these
// adds neither wait for the stream's queued writes nor read the store each time; a deletion
// between makes the next trim read the store again, and the stream stays exact throughout.
TEST_F(StreamCommandsTest, TrimsPastTheCacheReadTheStoredIdsAhead) {
  auto id = [](int i) { return std::to_string(i) + "-0"; };
  for (int i = 1; i <= 601; ++i) Do({"XADD", "s", id(i), "f", "v"});
  EXPECT_EQ(Do({"XADD", "s", "MAXLEN", "600", id(602), "f", "v"}), Bulk(id(602)));
  EXPECT_TRUE(engine->SyncPersistence().ok());
  std::future<std::string> adds;
  {
    PersistenceHold hold(*engine);
    // The first add queues a write of the stream that the loop, held, does not take: a trim
    // that read the store would wait for it.
    auto c = Authed();
    adds = std::async(std::launch::async, [&, c = std::move(c)] {
      std::string out;
      for (int i = 603; i <= 612; ++i)
        out += Do(*c, {"XADD", "s", "MAXLEN", "600", id(i), "f", "v"});
      return out;
    });
    EXPECT_EQ(adds.wait_for(3s), std::future_status::ready)
        << "a trim past the cache read the store on every add";
  }
  std::string want;
  for (int i = 603; i <= 612; ++i) want += Bulk(id(i));
  EXPECT_EQ(adds.get(), want);
  EXPECT_EQ(Do({"XLEN", "s"}), Int(600));
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+", "COUNT", "1"}), "*1\r\n" + Entry(id(13), {"f", "v"}));

  // The oldest entry deleted by name, then one from among those read ahead: the trims after
  // each must neither count a deleted entry again nor skip one.
  std::deque<int> model;
  for (int i = 13; i <= 612; ++i) model.push_back(i);
  auto add = [&](int i) {
    EXPECT_EQ(Do({"XADD", "s", "MAXLEN", "600", id(i), "f", "v"}), Bulk(id(i)));
    model.push_back(i);
    while (model.size() > 600) model.pop_front();
  };
  auto del = [&](int i) {
    EXPECT_EQ(Do({"XDEL", "s", id(i)}), Int(1));
    model.erase(std::find(model.begin(), model.end(), i));
  };
  del(13);
  for (int i = 613; i <= 615; ++i) add(i);
  del(30);
  for (int i = 616; i <= 640; ++i) add(i);
  int64_t below = 0;
  while (model.front() < 50) {
    model.pop_front();
    ++below;
  }
  EXPECT_EQ(Do({"XTRIM", "s", "MINID", id(50)}), Int(below));
  for (int i = 641; i <= 650; ++i) add(i);
  std::string want_all = "*" + std::to_string(model.size()) + "\r\n";
  for (int i : model) want_all += Entry(id(i), {"f", "v"});
  const std::string all = Do({"XRANGE", "s", "-", "+"});
  EXPECT_EQ(all, want_all);
  EXPECT_EQ(Do({"XLEN", "s"}), Int(static_cast<int64_t>(model.size())));
  // An approximate trim leaves at most 100 over.
  EXPECT_EQ(Do({"XADD", "s", "MAXLEN", "~", "400", id(651), "f", "v"}), Bulk(id(651)));
  const std::string len = Do({"XLEN", "s"});
  const int64_t n = std::stoll(len.substr(1));
  EXPECT_GE(n, 400);
  EXPECT_LE(n, 500);
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+"}).substr(0, std::to_string(n).size() + 3),
            "*" + std::to_string(n) + "\r\n");
  const std::string trimmed = Do({"XRANGE", "s", "-", "+"});
  EXPECT_TRUE(engine->SyncPersistence().ok());
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+"}), trimmed);
}

// A stream added to, deleted and added to again while the persistence loop is held: all of it
// reaches the store in one batch, where the delete still removes the old entries, so that what
// is read back from there is the new stream alone.
TEST_F(StreamCommandsTest, StreamCreatedAgainWithinOneDiskBatchHoldsOnlyItsOwnEntries) {
  {
    PersistenceHold hold(*engine);
    EXPECT_EQ(Do({"XADD", "s", "1-1", "f", "old"}), Bulk("1-1"));
    EXPECT_EQ(Do({"XADD", "s", "1-2", "f", "old"}), Bulk("1-2"));
    EXPECT_EQ(Do({"DEL", "s"}), Int(1));
    EXPECT_EQ(Do({"XADD", "s", "2-1", "f", "new"}), Bulk("2-1"));
  }
  engine->Persistence().DrainPendingWrites(false);
  EXPECT_EQ(Do({"XLEN", "s"}), Int(1));
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+"}), "*1\r\n" + Entry("2-1", {"f", "new"}));
}

// The add reuses the command's lookup of the stream: a missing key under NOMKSTREAM stays
// missing, an existing stream takes the entry, and a stream whose time ran out is replaced by a
// new one holding the entry alone.
TEST_F(StreamCommandsTest, AddFindsTheStreamOnce) {
  EXPECT_EQ(Do({"XADD", "s", "NOMKSTREAM", "1-0", "f", "v"}), kNull);
  EXPECT_EQ(Do({"EXISTS", "s"}), Int(0));
  EXPECT_EQ(Do({"XADD", "s", "1-0", "a", "1"}), Bulk("1-0"));
  EXPECT_EQ(Do({"XADD", "s", "NOMKSTREAM", "2-0", "b", "2", "c", ""}), Bulk("2-0"));
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+"}), "*2\r\n*2\r\n" + Bulk("1-0") + "*2\r\n" + Bulk("a") +
                                               Bulk("1") + "*2\r\n" + Bulk("2-0") + "*4\r\n" +
                                               Bulk("b") + Bulk("2") + Bulk("c") + Bulk(""));
  EXPECT_EQ(Do({"PEXPIRE", "s", "1"}), Int(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Do({"XADD", "s", "1-0", "d", "4"}), Bulk("1-0"));
  EXPECT_EQ(Do({"XLEN", "s"}), Int(1));
  EXPECT_EQ(Do({"TTL", "s"}), Int(-1));
}

// Each add answers with its own id, long or short, however many adds one script or transaction
// makes before its replies are read.
TEST_F(StreamCommandsTest, EveryAddAnswersItsOwnId) {
  const std::string big = "18446744073709551614-18446744073709551614";
  EXPECT_EQ(Do({"EVAL",
                "return {redis.call('XADD', KEYS[1], ARGV[1], 'f', 'v'), "
                "redis.call('XADD', KEYS[1], ARGV[2], 'f', 'v'), "
                "redis.call('XADD', KEYS[2], '7-*', 'f', 'v')}",
                "2", "s", "t", "1234567890123-45", big}),
            "*3\r\n" + Bulk("1234567890123-45") + Bulk(big) + Bulk("7-0"));
  EXPECT_EQ(Do({"MULTI"}), kOK);
  EXPECT_EQ(Do({"XADD", "u", "1234567890123456-7", "f", "v"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"XADD", "u", "1234567890123456-*", "f", "v"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"XADD", "t", "8", "f", "v"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"EXEC"}),
            "*3\r\n" + Bulk("1234567890123456-7") + Bulk("1234567890123456-8") + Bulk("8-0"));
}

TEST_F(StreamCommandsTest, ArgumentErrors) {
  Do({"SET", "str", "x"});
  struct Case {
    std::vector<std::string> argv;
    std::string reply;
  };
  const std::string syntax = Err("ERR syntax error");
  for (const Case& c : std::vector<Case>{
           {{"XADD", "s", "KEEPREF", "DELREF", "*", "f", "v"}, syntax},
           {{"XADD", "s", "ACKED", "ACKED", "*", "f", "v"}, syntax},
           {{"XADD", "s", "MAXLEN", "10", "LIMIT", "5", "*", "f", "v"},
            Err("ERR syntax error, LIMIT cannot be used without the special ~ option")},
           {{"XADD", "str", "*", "f", "v"}, kWrongType},
           {{"XTRIM", "s", "EXTRA", "MAXLEN", "5"}, syntax},
           {{"XDELEX", "s", "IDS", "1", "1-0", "2-0"}, syntax},
           {{"XRANGE", "s", "-"}, Err("ERR wrong number of arguments for 'xrange' command")},
           {{"XRANGE", "s", "x", "+"},
            Err("ERR invalid time part of stream id : parsing \"x\": invalid syntax")},
           {{"XREADGROUP", "STREAMS", "s", ">"}, syntax},
           {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s"},
            Err("ERR wrong number of arguments for 'xreadgroup' command")},
           {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "a", "b", ">"},
            Err("ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                "specified")},
           {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "a", "a", ">", ">"},
            Err("ERR Repeating same keys in XREADGROUP is not allowed")},
           {{"XREAD", "FOO", "STREAMS", "s", "0"}, syntax},
           {{"XREAD", "BLOCK", "-1", "STREAMS", "s", "0"}, Err("ERR timeout is negative")},
           {{"XGROUP", "HELP"}, Err("ERR wrong number of arguments for 'xgroup' command")},
           {{"XGROUP", "HELP", "s", "g"}, syntax},
           {{"XGROUP", "CREATE", "s", "g", "0", "ENTRIESREAD", "3"}, syntax},
           {{"XGROUP", "CREATE", "nokey", "g", "$"},
            Err("ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you "
                "may want to use the MKSTREAM option to create an empty stream automatically")},
           {{"XGROUP", "CREATECONSUMER", "nokey", "g", "c"}, Int(1)},
           {{"XACK", "nokey", "g", "1-0"}, Int(0)},
           {{"XACK", "s", "g", "1"}, Err("ERR invalid stream id")},
           {{"XACKDEL", "s", "g", "KEEPREF"}, Int(0)},
           {{"XACKDEL", "s", "g", "IDS", "0", "1-0"},
            Err("ERR Number of fields must be a positive integer")},
           {{"XACKDEL", "s", "g", "KEEPREF", "DELREF", "IDS", "1", "1-0"}, syntax},
           {{"XACKDEL", "nokey", "g", "IDS", "2", "1-0", "2-0"}, "*2\r\n:-1\r\n:-1\r\n"},
           {{"XCLAIM", "s", "g", "c", "x", "1-0"},
            Err("ERR value is not an integer or out of range")},
           {{"XAUTOCLAIM", "s", "g", "c", "0", "-", "COUNT"}, syntax},
           {{"XPENDING", "s"}, Err("ERR wrong number of arguments for 'xpending' command")},
           {{"XPENDING", "s", "g", "-", "+"},
            Err("ERR wrong number of arguments for 'xpending' command")},
           {{"XINFO", "STREAM", "s", "FULL", "COUNT", "5", "EXTRA"}, syntax},
           {{"XINFO", "HELP"}, syntax},
           {{"XINFO", "GROUPS", "nokey"},
            Err("ERR The XINFO GROUPS subcommand requires the key to exist")},
           {{"XINFO", "CONSUMERS", "nokey", "g"},
            Err("ERR The XGROUP subcommand requires the key to exist")},
       }) {
    std::vector<std::string> argv = c.argv;
    EXPECT_EQ(Do(argv), c.reply) << argv[0] << " " << argv[1];
  }
}

TEST_F(StreamCommandsTest, ApproximateTrimToTheLargestLengthKeepsEverything) {
  for (const char* id : {"1-0", "2-0", "3-0"}) ASSERT_EQ(Do({"XADD", "s", id, "f", "v"}), Bulk(id));
  // A threshold near the largest count once wrapped around and emptied the stream.
  EXPECT_EQ(Do({"XTRIM", "s", "MAXLEN", "~", "9223372036854775807", "LIMIT", "100000"}), Int(0));
  EXPECT_EQ(Do({"XTRIM", "s", "MAXLEN", "~", "9223372036854775806"}), Int(0));
  EXPECT_EQ(Do({"XADD", "s", "MAXLEN", "~", "9223372036854775807", "4-0", "f", "v"}), Bulk("4-0"));
  EXPECT_EQ(Do({"XLEN", "s"}), Int(4));
}

// An add with trim options is one step that writes the stream's meta head once: the trim's
// deletion writes it when entries go, the add itself when none do. Each update counted here is
// one record the persistence loop writes.
TEST_F(StreamCommandsTest, AddWithTrimWritesTheMetaHeadOnce) {
  store::PersistentStorage& p = engine->Persistence();
  for (const char* id : {"1-0", "2-0"}) ASSERT_EQ(Do({"XADD", "s", id, "f", "v"}), Bulk(id));
  struct Case {
    std::vector<std::string> add;
    uint64_t updates;  // entry, entries added, meta head (+ one deletion per trimmed entry)
  };
  const std::vector<Case> cases = {
      {{"XADD", "s", "3-0", "f", "v"}, 3},
      {{"XADD", "s", "MAXLEN", "2", "4-0", "f", "v"}, 5},
      {{"XADD", "s", "MAXLEN", "5", "5-0", "f", "v"}, 3},
      {{"XADD", "s", "MINID", "4", "6-0", "f", "v"}, 4},
      {{"XADD", "s", "MAXLEN", "~", "1", "7-0", "f", "v"}, 3},
  };
  for (const Case& c : cases) {
    const uint64_t before = p.EnqueueSequence();
    ASSERT_EQ(Do(c.add), Bulk(c.add[c.add.size() - 3]));
    EXPECT_EQ(p.EnqueueSequence() - before, c.updates) << c.add[2];
  }
  engine->Persistence().DrainPendingWrites(false);
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+", "COUNT", "1"}), "*1\r\n" + Entry("4-0", {"f", "v"}));
  EXPECT_EQ(Do({"XLEN", "s"}), Int(4));
}

// Keys on a disk store read back after a restart as they were. A stream: its entries, counters
// and groups after appends with trims, deletions and deliveries; a claim after the restart; and
// a stream deleted and made again shows none of the old entries. A hash: its fields, their own
// expiries and the key's expiry after writes that leave or change them.
class DiskRestartTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  void Open() {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.PersistenceCfg.Dir = dir;
    o.Config.PersistenceCfg.DBType = GetParam();
    o.Config.Parallelism = 4;
    auto e = RedisEngine::New("stream-restart", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = std::make_unique<clients::ByteBufferClient>();
    ASSERT_EQ(Do({"AUTH", kPassword}), kOK);
  }
  void Restart() {
    engine->Stop();
    engine.reset();
    Open();
  }
  std::string Do(std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(*client, argv[0], clients::Args(args.data(), args.size()));
    return client->Response();
  }

  std::string dir =
      (std::filesystem::temp_directory_path() / ("zv_stream_restart_" + std::to_string(::getpid())))
          .string();
  static std::string Entry(std::string_view id, std::initializer_list<std::string_view> fields) {
    return "*2\r\n" + Bulk(id) + Bulks(fields);
  }

  std::unique_ptr<RedisEngine> engine;
  std::unique_ptr<clients::ByteBufferClient> client;
};

TEST_P(DiskRestartTest, StreamEntriesCountersAndGroupsSurvive) {
  std::filesystem::remove_all(dir);
  Open();
  for (const char* id : {"1-0", "2-0", "3-0", "4-0", "5-0"}) {
    ASSERT_EQ(Do({"XADD", "s", id, "f", id}), Bulk(id));
  }
  ASSERT_EQ(Do({"XADD", "s", "MAXLEN", "4", "6-0", "f", "6"}), Bulk("6-0"));
  ASSERT_EQ(Do({"XGROUP", "CREATE", "s", "g", "0"}), kOK);
  ASSERT_NE(Do({"XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"}), kNull);
  ASSERT_EQ(Do({"XDEL", "s", "5-0"}), Int(1));
  ASSERT_EQ(Do({"XTRIM", "s", "MINID", "4-0"}), Int(1));
  ASSERT_EQ(Do({"XADD", "s", "MINID", "4", "7-0", "f", "7"}), Bulk("7-0"));
  ASSERT_EQ(Do({"XGROUP", "CREATE", "s", "later", "6-0"}), kOK);
  // The group's position set back hands 4-0 out again with ">", to another consumer: it moves,
  // and one consumer holds it.
  ASSERT_EQ(Do({"XGROUP", "CREATE", "s", "again", "0"}), kOK);
  ASSERT_NE(Do({"XREADGROUP", "GROUP", "again", "c1", "COUNT", "2", "STREAMS", "s", ">"}), kNull);
  ASSERT_EQ(Do({"XGROUP", "SETID", "s", "again", "0"}), kOK);
  ASSERT_NE(Do({"XREADGROUP", "GROUP", "again", "c2", "COUNT", "1", "STREAMS", "s", ">"}), kNull);
  const std::string moved = "*4\r\n" + Int(2) + Bulk("4-0") + Bulk("6-0") + "*2\r\n*2\r\n" +
                            Bulk("c1") + Bulk("1") + "*2\r\n" + Bulk("c2") + Bulk("1");
  EXPECT_EQ(Do({"XPENDING", "s", "again"}), moved);
  ASSERT_EQ(Do({"XGROUP", "CREATE", "made", "g", "$", "MKSTREAM"}), kOK);
  for (const char* id : {"1-0", "2-0"}) ASSERT_EQ(Do({"XADD", "gone", id, "f", "v"}), Bulk(id));
  const std::vector<std::vector<std::string>> reads = {
      {"XRANGE", "s", "-", "+"},    {"XLEN", "s"},
      {"XINFO", "STREAM", "s"},     {"XINFO", "GROUPS", "s"},
      {"XPENDING", "s", "g"},       {"XINFO", "STREAM", "made"},
      {"XRANGE", "gone", "-", "+"}, {"XPENDING", "s", "again"},
  };
  std::vector<std::string> before;
  for (const auto& r : reads) before.push_back(Do(r));
  EXPECT_EQ(before[0], "*3\r\n" + Entry("4-0", {"f", "4-0"}) + Entry("6-0", {"f", "6"}) +
                           Entry("7-0", {"f", "7"}));

  Restart();
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(Do(reads[i]), before[i]) << reads[i][0];
  // 3-0 is pending for c and deleted; 4-0 is pending and there: a claim moves 4-0 and reports 3-0.
  EXPECT_EQ(Do({"XAUTOCLAIM", "s", "g", "c2", "0", "0-0", "COUNT", "10", "JUSTID"}),
            "*3\r\n" + Bulk("0-0") + Bulks({"4-0"}) + Bulks({"3-0"}));
  EXPECT_EQ(Do({"XADD", "s", "7-*", "f", "v"}), Bulk("7-1"));
  // A trim past what the cache holds reads the stored ids (the key's lock let go between).
  EXPECT_EQ(Do({"XADD", "s", "MAXLEN", "4", "8-0", "f", "8"}), Bulk("8-0"));
  EXPECT_EQ(Do({"XADD", "made", "1-0", "f", "v"}), Bulk("1-0"));
  EXPECT_EQ(Do({"XADD", "gone", "3-0", "f", "v"}), Bulk("3-0"));
  ASSERT_EQ(Do({"DEL", "gone", "made"}), Int(2));
  ASSERT_EQ(Do({"XADD", "gone", "1-5", "f", "new"}), Bulk("1-5"));
  const std::string claimed = Do({"XPENDING", "s", "g"});

  Restart();
  EXPECT_EQ(Do({"XRANGE", "gone", "-", "+"}), "*1\r\n" + Entry("1-5", {"f", "new"}));
  EXPECT_EQ(Do({"EXISTS", "made"}), Int(0));
  EXPECT_EQ(Do({"XLEN", "s"}), Int(4));
  EXPECT_EQ(Do({"XRANGE", "s", "-", "+", "COUNT", "1"}), "*1\r\n" + Entry("6-0", {"f", "6"}));
  EXPECT_EQ(Do({"XADD", "s", "8-*", "f", "v"}), Bulk("8-1"));
  EXPECT_EQ(Do({"XPENDING", "s", "g"}), claimed);
  ASSERT_EQ(Do({"DEL", "gone"}), Int(1));
  Restart();
  EXPECT_EQ(Do({"XRANGE", "gone", "-", "+"}), "*0\r\n");
}

TEST_P(DiskRestartTest, HashFieldsAndExpiriesSurvive) {
  std::filesystem::remove_all(dir);
  Open();
  ASSERT_EQ(Do({"HSET", "h", "a", "1", "b", "2", "c", "3"}), Int(3));
  ASSERT_EQ(Do({"HEXPIRE", "h", "1000", "FIELDS", "2", "a", "c"}), "*2\r\n:1\r\n:1\r\n");
  ASSERT_EQ(Do({"EXPIRE", "h", "5000"}), Int(1));
  ASSERT_EQ(Do({"HSET", "h", "b", "4", "d", "5"}), Int(1));
  ASSERT_EQ(Do({"HSET", "h", "a", "6"}), Int(0));  // a loses its expiry
  ASSERT_EQ(Do({"HMSET", "h", "d", "7", "e", "8"}), kOK);
  Restart();
  EXPECT_EQ(Do({"HGET", "h", "a"}), Bulk("6"));
  EXPECT_EQ(Do({"HMGET", "h", "b", "c", "d", "e"}), Bulks({"4", "3", "7", "8"}));
  // The restart takes its time (seconds on a loaded machine): the expiries count down meanwhile.
  auto counted_down = [](const std::string& reply, std::string_view prefix, int64_t from) {
    if (reply.size() < prefix.size() + 3 || reply.compare(0, prefix.size(), prefix) != 0 ||
        !reply.ends_with("\r\n")) {
      return false;
    }
    const int64_t left = std::stoll(reply.substr(prefix.size(), reply.size() - prefix.size() - 2));
    return left <= from && left >= from - 30;
  };
  const std::string field_ttls = Do({"HTTL", "h", "FIELDS", "3", "a", "b", "c"});
  EXPECT_TRUE(counted_down(field_ttls, "*3\r\n:-1\r\n:-1\r\n:", 1000)) << field_ttls;
  const std::string ttl = Do({"TTL", "h"});
  EXPECT_TRUE(counted_down(ttl, ":", 5000)) << ttl;
  ASSERT_EQ(Do({"HSET", "h", "c", "9"}), Int(0));  // the last expiring field
  Restart();
  EXPECT_EQ(Do({"HTTL", "h", "FIELDS", "1", "c"}), "*1\r\n:-1\r\n");
  EXPECT_EQ(Do({"HLEN", "h"}), Int(5));
}

// After a restart no key need be in memory: RANDOMKEY still answers the keys on disk.
TEST_P(DiskRestartTest, RandomKeyAnswersKeysReadFromDisk) {
  std::filesystem::remove_all(dir);
  Open();
  const std::set<std::string> keys = {"k1", "k2", "k3", "k4", "k5"};
  for (const std::string& k : keys) ASSERT_EQ(Do({"SET", k, "v"}), kOK);
  Restart();
  for (int i = 0; i < 20; ++i) {
    const std::string got = Do({"RANDOMKEY"});
    ASSERT_TRUE(got.size() == 8 && keys.count(got.substr(4, 2)) == 1) << got;
  }
  for (const std::string& k : keys) ASSERT_EQ(Do({"DEL", k}), Int(1));
  EXPECT_EQ(Do({"RANDOMKEY"}), "$-1\r\n");
}

// Field names are binary, and a user's may read as the stored form of a field with an expiry
// (marker, length, name): each reads back as itself, with no expiry, through every write.
TEST_P(DiskRestartTest, HashFieldsNamedLikeExpiringRecordsReadBackAsThemselves) {
  std::filesystem::remove_all(dir);
  Open();
  const std::string marked_ab(
      "\x80"
      "EXP\xff\0\0\0\x02"
      "ab",
      11);
  const std::string marked_x(
      "\x80"
      "EXP\xff\0\0\0\x01x",
      10);
  const std::string low_expiry("\0\0\0\0\0\0\0\x01v", 9);
  ASSERT_EQ(Do({"HSET", "h1", marked_ab, "12345678value"}), Int(1));
  ASSERT_EQ(Do({"HMSET", "h2", marked_x, low_expiry}), kOK);
  ASSERT_EQ(Do({"HSET", "h3", marked_ab, "v", "keep", "k"}), Int(2));
  ASSERT_EQ(Do({"HEXPIRE", "h3", "1000", "FIELDS", "1", marked_ab}), "*1\r\n:1\r\n");
  ASSERT_EQ(Do({"HPERSIST", "h3", "FIELDS", "1", marked_ab}), "*1\r\n:1\r\n");
  ASSERT_EQ(Do({"HSET", "h4", marked_ab, "gone", "other", "o"}), Int(2));
  ASSERT_EQ(Do({"HDEL", "h4", marked_ab}), Int(1));
  Restart();
  EXPECT_EQ(Do({"HGETALL", "h1"}), Bulks({marked_ab, "12345678value"}));
  EXPECT_EQ(Do({"HTTL", "h1", "FIELDS", "1", marked_ab}), "*1\r\n:-1\r\n");
  EXPECT_EQ(Do({"HGETALL", "h2"}), Bulks({marked_x, low_expiry}));
  EXPECT_EQ(Do({"HGET", "h3", marked_ab}), Bulk("v"));
  EXPECT_EQ(Do({"HTTL", "h3", "FIELDS", "1", marked_ab}), "*1\r\n:-1\r\n");
  EXPECT_EQ(Do({"HLEN", "h3"}), Int(2));
  EXPECT_EQ(Do({"HGETALL", "h4"}), Bulks({"other", "o"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, DiskRestartTest, ::testing::Values(kDBTypeLSM, kDBTypeBTree),
                         [](const auto& info) {
                           return std::string(info.param == std::string(kDBTypeLSM) ? "Lsm"
                                                                                    : "BTree");
                         });

// A server with no store behind its keyspace (the benchmarks' baseline) keeps every stream
// entry in memory: the entries older than the cache of recent ones read back too. The entries
// stand in for records of their own there, as on a stored server: a stream whose entries
// together pass the single-record size limit still takes more.
TEST(StreamWithoutStoreTest, KeepsEveryEntry) {
  EngineOptions o;
  o.Config.Password = kPassword;
  o.Config.PersistenceCfg.ResourceSize = "L";
  o.Config.WithoutPersistenceQueue = true;
  o.Config.StoreCfg.MaxEntrySize = 64 * 1024;
  auto made = RedisEngine::New("streams-without-store", std::move(o));
  ASSERT_TRUE(made.ok()) << made.error();
  RedisEngine& engine = **made;
  engine.Start();
  clients::ByteBufferClient c;
  auto run = [&](std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine.LocalDispatch(c, argv[0], clients::Args(args.data(), args.size()));
    return c.Response();
  };
  EXPECT_EQ(run({"AUTH", kPassword}), kOK);
  constexpr int kEntries = 3000;
  for (int i = 1; i <= kEntries; ++i) {
    const std::string id = std::to_string(i) + "-1";
    ASSERT_EQ(run({"XADD", "s", id, "f", std::to_string(i)}), Bulk(id));
  }
  EXPECT_GT(std::stoll(run({"MEMORY", "USAGE", "s"}).substr(1)), 64 * 1024);
  EXPECT_EQ(run({"XLEN", "s"}), ":3000\r\n");
  EXPECT_EQ(run({"XRANGE", "s", "-", "+", "COUNT", "1"}),
            "*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\n1\r\n");
  EXPECT_EQ(run({"XRANGE", "s", "1200", "1200"}),
            "*1\r\n*2\r\n$6\r\n1200-1\r\n*2\r\n$1\r\nf\r\n$4\r\n1200\r\n");
  EXPECT_EQ(run({"XRANGE", "s", "-", "+", "COUNT", "5000"}).substr(0, 7), "*3000\r\n");
  engine.Stop();
}

}  // namespace
}  // namespace kv::engine
