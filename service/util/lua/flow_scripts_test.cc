#include "service/util/lua/flow_scripts.h"

#include <gtest/gtest.h>

#include "service/testing/embedded_kv.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/pieces.h"

namespace zolvex::lua {
namespace {

using util::context::Background;

class FlowScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = *redisutil::NewRedisClient(kv_.URL(), 0); }
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
};

// Every script compiles in the server's sandbox and is stored under its own digest.
TEST_F(FlowScriptsTest, EveryScriptLoadsUnderItsDigest) {
  const Script* all[] = {
      &ReadyTaskSurveyScript(),
      &ForEachReadyTaskScript(),
      &ForEachReadyScheduleTaskScript(),
      &AckScript(),
      &AckManyScript(),
      &InsertTaskScript(),
      &ReindexOverflowScript(),
      &MovePendingEntryListScript(),
      &MovePendingScheduleEntryListScript(),
      &ResetParallelismCountersScript(),
      &PinFlowControlScript(),
      &UnpinFlowControlScript(),
      &ResetFlowControlRateScript(),
      &PauseFlowControlScript(),
      &ResumeFlowControlScript(),
      &RepairFlowControlWakerScript(),
      &RepairGlobalRoomScript(),
      &PinGlobalParallelismScript(),
      &UnpinGlobalParallelismScript(),
      &OldPendingEntriesScript(),
  };
  for (const Script* s : all) {
    auto sha = client_->Do(Background(), {"SCRIPT", "LOAD", s->Text()}).Text();
    ASSERT_TRUE(sha.ok()) << sha.error().ToString() << "\n" << s->Text().substr(0, 200);
    EXPECT_EQ(*sha, s->Hash());
  }
  // The pieces' order of every joined script: the library after the writer, the body last.
  EXPECT_NE(ForEachReadyTaskScript().Text().find(kGlobalWaiters), std::string::npos);
  EXPECT_EQ(PauseFlowControlScript().Text().rfind("#!lua flags=allow-key-locking\n", 0), 0u);
}

// The acknowledgement runs under its keys' locks alone: a run that names only the five keys of
// the call, without the counters it reaches, is stopped by the server at the first of them.
TEST_F(FlowScriptsTest, AckRunsUnderTheLocksOfTheKeysItNames) {
  ASSERT_FALSE(client_->Do(Background(), {"HSET", "zolvex:pel:0000", "task", "1"}).Err());
  redis::Cmd c = AckScript().Run(
      Background(), *client_,
      {"zolvex:pel:0000", "zolvex:waker:0000", "", "", "zolvex:users:u:globalWaiters"},
      {"task", "u", "", "0", "1"});
  ASSERT_TRUE(c.Err());
  EXPECT_NE(c.Err()->ToString().find("Dynamic keys are not allowed"), std::string::npos)
      << c.Err()->ToString();
}

// An insert places the task in the ready set below its capacity and in the overflow set at it,
// keeps a task held by either set where it is, and answers the sizes of the ready set and of
// the overflow index after it, whichever way it went.
TEST_F(FlowScriptsTest, InsertPlacesTheTaskAndAnswersTheSizesAfterIt) {
  const std::string ready = "zolvex:ready:0000", spill = "zolvex:overflow:0000:1",
                    index = "zolvex:overflowIndex:0000";
  struct Case {
    const char* task;
    const char* score;
    const char* capacity;
    int64_t ready_size, index_size;
    const char* in;  // the set that holds the task afterwards
  };
  const Case cases[] = {
      {"a", "10", "2", 1, 0, "ready"},  // a first task
      {"a", "11", "2", 1, 0, "ready"},  // the same task again: moved, not doubled
      {"b", "12", "2", 2, 0, "ready"},  // the last room
      {"c", "13", "2", 2, 1, "spill"},  // full: to the overflow set, which the index names
      {"c", "14", "9", 2, 1, "spill"},  // held by the overflow set: stays there despite room
      {"a", "15", "1", 2, 1, "ready"},  // held by the ready set: stays there though it is full
      {"d", "16", "9", 3, 1, "ready"},  // room again
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.task) + " at " + k.score);
    redis::Cmd c = InsertTaskScript().Run(Background(), *client_, {ready, spill, index},
                                          {k.score, k.task, k.capacity});
    ASSERT_FALSE(c.Err()) << c.Err()->ToString();
    const redis::Reply& r = c.Value();
    ASSERT_EQ(r.elements.size(), 4u);
    EXPECT_EQ(r.elements[0].str, "");
    EXPECT_EQ(r.elements[1].str, "");
    EXPECT_EQ(r.elements[2].integer, k.ready_size);
    EXPECT_EQ(r.elements[3].integer, k.index_size);
    const std::string& set = std::string(k.in) == "ready" ? ready : spill;
    EXPECT_EQ(*client_->Do(Background(), {"ZSCORE", set, k.task}).Text(), k.score);
    EXPECT_EQ(*client_->Do(Background(), {"ZCARD", ready}).Int(), k.ready_size);
  }
}

// The survey reads as many heads of a wait list as a claim may name for its user: the user's
// global room (as the caller reads the limit and counter) plus the spare, at most n; all n where
// the list's user, the spare or a readable figure is missing.
TEST_F(FlowScriptsTest, SurveyReadsTheHeadsAClaimMayName) {
  const std::string list = "zolvex:partition:waitlist:0051:u:$";
  std::vector<std::string> push = {"RPUSH", list};
  for (int i = 0; i < 40; ++i) push.push_back("t" + std::to_string(i));
  ASSERT_FALSE(client_->Do(Background(), push).Err());
  const std::string max = "zolvex:users:u:parallelismMax:$";
  const std::string count = "zolvex:users:u:parallelismCount:$";
  struct Case {
    const char* limit;  // nullptr: absent
    const char* counter;
    std::vector<std::string> extra;  // ARGV after n, overflow sets, lists
    size_t heads;
  } cases[] = {
      {"100", "100", {"4", "1"}, 4},    // no room: the spare alone
      {"-100", "97", {"4", "1"}, 7},    // a pinned limit counts by its size
      {"100", "90", {"4", "1"}, 14},    // room 10 + 4
      {nullptr, "995", {"4", "1"}, 9},  // the default limit, 1000
      {"100", "0", {"4", "1"}, 20},     // at most n
      {"100", "150", {"4", "1"}, 4},    // past the limit: no room
      {"1e2", "100", {"4", "1"}, 20},   // not an integer: n
      {"100", "100", {"4", "0"}, 20},   // the list's user not given
      {"100", "100", {}, 20},           // no spare: n
      {"100", "100", {"0", "1"}, 0},    // no room and no spare: none, not the whole list
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(client_->Do(Background(), {"DEL", max, count}).Err());
    if (c.limit) {
      ASSERT_FALSE(client_->Do(Background(), {"SET", max, c.limit}).Err());
    }
    ASSERT_FALSE(client_->Do(Background(), {"SET", count, c.counter}).Err());
    std::vector<std::string> args = {"20", "0", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    redis::Cmd r = ReadyTaskSurveyScript().Run(
        Background(), *client_,
        {"zolvex:ready:0000", "zolvex:waker:0000", "zolvex:ready:0000:overflow",
         "zolvex:waker:global", list, "zolvex:partition:waitspill:0051:u:$", max, count},
        args);
    ASSERT_FALSE(r.Err()) << r.Err()->ToString();
    ASSERT_EQ(r.Value().elements.size(), 7u);
    const redis::Reply& heads = r.Value().elements[3].elements.at(0);
    ASSERT_EQ(heads.elements.size(), c.heads) << (c.limit ? c.limit : "absent") << " " << c.counter;
    for (size_t i = 0; i < c.heads; ++i) EXPECT_EQ(heads.elements[i].str, "t" + std::to_string(i));
  }
}

// The script-side key hash is KeyHash for every text: empty, ASCII, non-ASCII, long, and for
// moduli from 1 to just below 2^26.
TEST_F(FlowScriptsTest, LuaKeyHashEqualsKeyHash) {
  std::vector<std::string> texts = {"",
                                    "$",
                                    "a",
                                    "k1",
                                    "k2",
                                    "abc",
                                    "hello world",
                                    "user:123:queue",
                                    "zolvex",
                                    "0",
                                    "00",
                                    "\x01",
                                    "\x7f",
                                    std::string(1, '\0'),
                                    std::string("a\0b", 3),
                                    "\xff",
                                    "\xff\xfe\xfd",
                                    "é",
                                    "日本語",
                                    "😀",
                                    "Grüße",
                                    "кириллица",
                                    "ключ-1",
                                    "עברית",
                                    "عربي",
                                    " ",
                                    "\t\n",
                                    "!@#$%^&*()",
                                    "[*?]\\",
                                    "flow-control-key",
                                    "FLOW-CONTROL-KEY",
                                    "my.key.with.dots",
                                    "key_with_underscores",
                                    "12345678901234567890"};
  for (int i = 0; static_cast<int>(texts.size()) < 46; ++i)
    texts.push_back("key-" + std::to_string(i * 7919));
  texts.push_back(std::string(1000, 'x'));
  texts.push_back(std::string(4096, '\xab'));
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed.push_back(static_cast<char>(i % 256));
  texts.push_back(mixed);
  texts.push_back("ünïcødé-" + std::string(500, 'z'));
  ASSERT_EQ(texts.size(), 50u);
  const std::vector<int64_t> moduli = {1, 2, 7, 10, 64, 1000, 4096, 65521, 1 << 20, (1 << 26) - 1};
  Script s = Script::Join({kBitOps, kKeyHash, R"lua(local out = {}
for i = 2, #ARGV do table.insert(out, fnv1a_64_mod(ARGV[1], tonumber(ARGV[i]))) end
return out)lua"});
  for (const std::string& t : texts) {
    std::vector<std::string> args = {t};
    for (int64_t m : moduli) args.push_back(std::to_string(m));
    redis::Cmd c = s.Run(Background(), *client_, {}, args);
    ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
    ASSERT_EQ(c.Value().elements.size(), moduli.size());
    for (size_t i = 0; i < moduli.size(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>(c.Value().elements[i].integer),
                util::KeyHash(t) % static_cast<uint64_t>(moduli[i]))
          << "text of size " << t.size() << " mod " << moduli[i];
    }
  }
}

// The number formats the scripts build keys and arguments with.
TEST_F(FlowScriptsTest, NumberFormatsInsideTheServer) {
  redis::Cmd c =
      client_->Do(Background(), {"EVAL",
                                 "return {string.format('%04d', 7), string.format('%04d', 123), "
                                 "string.format('%.0f', 1765964321123), string.format('%.0f', -3)}",
                                 "0"});
  ASSERT_FALSE(c.Err().has_value()) << c.Err()->ToString();
  ASSERT_EQ(c.Value().elements.size(), 4u);
  EXPECT_EQ(c.Value().elements[0].str, "0007");
  EXPECT_EQ(c.Value().elements[1].str, "0123");
  EXPECT_EQ(c.Value().elements[2].str, "1765964321123");
  EXPECT_EQ(c.Value().elements[3].str, "-3");
}

}  // namespace
}  // namespace zolvex::lua
