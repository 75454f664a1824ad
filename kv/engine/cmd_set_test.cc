/*
 * Runs commands through the test fixture's connections and compares the exact protocol replies and
 * keyspace events. The notification tests subscribe on a second connection, then run a table of
 * commands in which later rows rely on the keys left by earlier ones, so the rows cannot be
 * reordered freely. Other tests check that refused commands leave stored values unchanged. One
 * test needs no server at all and checks the page sorting used by the cursor commands.
 */
#include "kv/engine/cmd_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "kv/engine/cmd_bitmap.h"
#include "kv/engine/cmd_hll.h"
#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/handlers.h"
#include "kv/engine/scan_page.h"
#include "kv/store/set_entry.h"
#include "kv/store/string_entry.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {
namespace {

using namespace testing;

// The set family, and the bitmap and HyperLogLog families that share its string-backed test
// setup.
class SetCommandsTest : public testing::CommandTest {
 protected:
  SetCommandsTest() : CommandTest("sets") {}

  // The entry kinds are registered directly because the suite installs the handler tables itself
  // and does not go through RegisterSetCommands.
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    store::RegisterSetEntryKind();
    for (auto handlers : {SetCommandHandlers(), StringCommandHandlers(), BitmapCommandHandlers(),
                          HyperLogLogCommandHandlers()}) {
      for (const NamedHandler& h : handlers) testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
};

// A page of HSCAN and SSCAN holds the names of its ranks in byte order, whatever order the
// collection gave them in, at every place of the walk.
TEST(ScanPageTest, APageHoldsTheNamesOfItsRanksInOrder) {
  std::vector<std::string> names;
  // 1009 is prime, so the 200 products give 200 different remainders: 0n, 856n, 703n and so on.
  // With no duplicates, the expected page is unambiguous, and the input is well out of order.
  for (int i = 0; i < 200; ++i) names.push_back(std::to_string((i * 7919) % 1009) + "n");
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Covers the start, middle and end of the list, a single last name, the whole list, and empty
  // pages at both ends.
  const std::vector<std::pair<size_t, size_t>> pages = {
      {0, 10}, {10, 20}, {57, 123}, {190, 200}, {199, 200}, {0, 200}, {0, 0}, {200, 200}};
  for (const auto& [begin, end] : pages) {
    // A fresh copy for each page, since SortPage rearranges the vector it is given.
    std::vector<std::string> v = names;
    SortPage(v, begin, end);
    EXPECT_EQ(std::vector<std::string>(v.begin() + begin, v.begin() + end),
              std::vector<std::string>(sorted.begin() + begin, sorted.begin() + end))
        << begin << ".." << end;
  }
}

TEST_F(SetCommandsTest, SetRepliesInBothProtocols) {
  EXPECT_EQ(Do({"SADD", "k", "a"}), Int(1));
  EXPECT_EQ(Do({"SMEMBERS", "k"}), Bulks({"a"}));
  EXPECT_EQ(Do({"SPOP", "nokey", "2"}), kNull);
  EXPECT_EQ(Do({"SRANDMEMBER", "nokey"}), kNull);
  EXPECT_EQ(Do({"SRANDMEMBER", "nokey", "2"}), "*0\r\n");
  EXPECT_EQ(Do({"SRANDMEMBER", "k", "0"}), "*0\r\n");
  EXPECT_EQ(Do({"SSCAN", "nokey", "5"}), Arr({Bulk("0"), "*0\r\n"}));
  // HELLO 3 switches this connection to RESP3, whose reply is a map, hence the "%". From here on
  // sets start with "~" and null is "_".
  ASSERT_EQ(Do({"HELLO", "3"}).substr(0, 1), "%");
  EXPECT_EQ(Do({"SMEMBERS", "k"}), "~1\r\n" + Bulk("a"));
  EXPECT_EQ(Do({"SUNION", "k", "nokey"}), "~1\r\n" + Bulk("a"));
  // Asking for 5 pops the single member and so removes the key, which is why the next two commands
  // see a missing key.
  EXPECT_EQ(Do({"SPOP", "k", "5"}), "~1\r\n" + Bulk("a"));
  EXPECT_EQ(Do({"SPOP", "k"}), "_\r\n");
  EXPECT_EQ(Do({"SMISMEMBER", "k", "a"}), Arr({Int(0)}));
}

TEST_F(SetCommandsTest, SetNotificationsInOrder) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  // Drains what the subscription itself produced, so the first case starts with no pending output.
  events();
  // Key misses and new keys are named beside kAll because, as in Redis, the "all" class does not
  // include them.
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"SADD", "k", "a", "b", "a"}, "k:new k:sadd "},
      {{"SADD", "k", "a"}, ""},
      {{"SISMEMBER", "none", "a"}, "none:keymiss "},
      {{"SMOVE", "k", "d", "a"}, "k:srem d:new d:sadd "},
      {{"SMOVE", "k", "d", "zz"}, ""},
      {{"SREM", "none", "a"}, ""},
      {{"SUNIONSTORE", "u", "k", "none"}, "none:keymiss u:new u:sunionstore "},
      {{"SINTERSTORE", "u", "k", "d"}, "u:del "},
      {{"SINTER", "none", "k"}, "none:keymiss "},
      {{"SPOP", "k", "5"}, "k:spop k:del "},
      {{"SREM", "d", "a"}, "d:srem d:del "},
  };
  // The state runs through the table. After SMOVE, k holds b and d holds a, so SINTERSTORE finds
  // nothing in common and deletes u, and SPOP with count 5 empties k.
  for (const Case& c : cases) {
    Do(c.argv);
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1];
  }
}

TEST_F(SetCommandsTest, IntersectionOrdersBySizeSoAWrongKindFirstIsSeen) {
  EXPECT_EQ(Do({"SET", "str", "v"}), kOK);
  EXPECT_EQ(Do({"SADD", "c", "a", "b"}), Int(2));
  // The string counts as size 0 and is ordered first.
  EXPECT_EQ(Do({"SINTER", "c", "str"}), kWrongType);
  // The missing key also counts as 0 and comes first, and an empty first set gives an empty reply,
  // not an error.
  EXPECT_EQ(Do({"SINTER", "nokey", "c"}), "*0\r\n");
  EXPECT_EQ(Do({"SINTERCARD", "2", "c", "str"}), kWrongType);
  EXPECT_EQ(Do({"SUNION", "nokey", "str"}), kWrongType);
  // A storing form that fails writes nothing.
  EXPECT_EQ(Do({"SADD", "d", "x"}), Int(1));
  // The first source is readable and the second is not, so this would catch a form that wrote a
  // partial union into d.
  EXPECT_EQ(Do({"SUNIONSTORE", "d", "c", "str"}), kWrongType);
  EXPECT_EQ(Do({"SMEMBERS", "d"}), Bulks({"x"}));
}

// Setting a bit to the value it already has sends no "setbit". SETBIT z 100 0 still creates the
// key, so "new" appears alone. Likewise, BITFIELD writes 1 over the 1 that the first SETBIT left
// in b, and sends nothing.
TEST_F(SetCommandsTest, BitmapAndHyperLogLogNotifications) {
  using namespace util::notify;
  auto sub = Authed();
  Do(*sub, {"PSUBSCRIBE", "__keyspace@0__:*"});
  auto events = [&] { return KeyspaceEvents(*sub); };
  events();
  ASSERT_TRUE(engine->Notifier().Update(kKeyspace | kAll | kKeyMiss | kNew).first);
  struct Case {
    std::vector<std::string> argv;
    std::string reply;
    const char* want;
  } cases[] = {
      {{"SETBIT", "b", "7", "1"}, Int(0), "b:new b:setbit "},
      {{"SETBIT", "z", "100", "0"}, Int(0), "z:new "},
      {{"GETBIT", "none", "1"}, Int(0), "none:keymiss "},
      {{"BITFIELD", "none", "GET", "u4", "0"}, Arr({Int(0)}), "none:keymiss "},
      {{"BITFIELD", "b", "SET", "u8", "0", "1"}, Arr({Int(1)}), ""},
      {{"BITFIELD", "f", "INCRBY", "u2", "100", "1"}, Arr({Int(1)}), "f:new f:setbit "},
      {{"BITOP", "OR", "d", "b", "none"}, Int(1), "none:keymiss d:new d:set "},
      {{"BITOP", "OR", "d", "none"}, Int(0), "none:keymiss d:del "},
      {{"PFADD", "p", "a"}, Int(1), "p:new p:pfadd "},
      {{"PFADD", "p", "a"}, Int(0), ""},
      {{"PFCOUNT", "none"}, Int(0), "none:keymiss "},
      {{"PFMERGE", "q", "p"}, kOK, "q:new q:pfadd "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(c.argv), c.reply) << c.argv[0] << " " << c.argv[1];
    EXPECT_EQ(events(), c.want) << c.argv[0] << " " << c.argv[1];
  }
  // Bit 100 lies in byte 12, so the value was extended to 13 zero bytes even though the bit
  // written was 0.
  EXPECT_EQ(Do({"GET", "z"}), Bulk(std::string(13, '\0')));
}

// A sparse value with one VAL after its 16384 registers is refused by every command that
// walks it whole, and a refused command writes nothing.
TEST_F(SetCommandsTest, HyperLogLogPastItsLastRegisterIsRefusedAndWritesNothing) {
  // The length is passed explicitly because the value contains zero bytes, at which a plain C
  // string would end.
  const std::string bad("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80\x7F\xFF\x80", 19);
  const std::string corrupt = Err("INVALIDOBJ Corrupted HLL object detected");
  EXPECT_EQ(Do({"SET", "bad", bad}), kOK);
  EXPECT_EQ(Do({"PFADD", "o", "a"}), Int(1));
  // Saved so that the final check can show that the failed merge into o changed no byte of it.
  const std::string o = Do({"GET", "o"});
  // The bad value appears as the only source, beside a missing key, after a good source, and as
  // the merge destination.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"PFCOUNT", "bad"},
           {"PFCOUNT", "bad", "nokey"},
           {"PFCOUNT", "o", "bad"},
           {"PFMERGE", "dst", "bad"},
           {"PFMERGE", "bad", "o"},
           {"PFMERGE", "o", "bad"},
       }) {
    EXPECT_EQ(Do(argv), corrupt) << absl::StrJoin(argv, " ");
  }
  EXPECT_EQ(Do({"GET", "dst"}), "$-1\r\n");
  EXPECT_EQ(Do({"GET", "bad"}), Bulk(bad));
  EXPECT_EQ(Do({"GET", "o"}), o);
}

TEST_F(SetCommandsTest, BitmapLimitsAndCounts) {
  // Bit 1048576000 is in byte 131072000, counted from 0, so the value would need 131072001 bytes,
  // one over the limit. The comparison covers the first 85 characters, the length of the expected
  // text.
  EXPECT_EQ(
      Do({"SETBIT", "big", "1048576000", "1"}).substr(0, 85),
      "-ERR max single value size exceeded. Limit: 131072000 bytes, Actual: 131072001 bytes.");
  EXPECT_EQ(Do({"GETBIT", "big", "1048576000"}), Int(0));
  EXPECT_EQ(Do({"SET", "p", std::string("\xFF\xF0\x00", 3)}), kOK);
  // The first byte is all ones and the second starts with four ones, so the first zero is bit 8 +
  // 4 = 12.
  EXPECT_EQ(Do({"BITPOS", "p", "0"}), Int(12));
  EXPECT_EQ(Do({"SET", "q", std::string("\xFF\xFF\xFF", 3)}), kOK);
  // With no range given, an all-ones value is treated as if zeros followed it, so the answer is
  // the bit just past its 24. An explicit end turns that off and gives -1.
  EXPECT_EQ(Do({"BITPOS", "q", "0"}), Int(24));
  EXPECT_EQ(Do({"BITPOS", "q", "0", "0", "-1"}), Int(-1));
  EXPECT_EQ(Do({"BITCOUNT", "q", "2", "1"}), Int(0));
  EXPECT_EQ(Do({"SET", "o1", "\x0F"}), kOK);
  EXPECT_EQ(Do({"SET", "o2", "\x3C"}), kOK);
  EXPECT_EQ(Do({"SET", "o3", std::string("\xF0", 1)}), kOK);
  // ONE keeps the bits set in exactly one source. Of 00001111, 00111100 and 11110000, the middle
  // four columns are each set twice, which leaves 11000011, or C3.
  EXPECT_EQ(Do({"BITOP", "ONE", "one", "o1", "o2", "o3"}), Int(1));
  // The length argument keeps the value at the one byte expected from three one-byte sources.
  EXPECT_EQ(Do({"GET", "one"}), Bulk(std::string("\xC3", 1)));
  // "#3" counts in units of the field width, so for u8 it means bit 3 * 8 = 24, the offset the GET
  // then reads. SET replies with the old value, 0.
  EXPECT_EQ(Do({"BITFIELD", "g", "SET", "u8", "#3", "255", "GET", "u8", "24"}),
            Arr({Int(0), Int(255)}));
}

}  // namespace
}  // namespace kv::engine
