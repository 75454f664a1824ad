// XADDs a connection pipelines on one stream, run under one hold of the key's lock: the run
// writes the stream's meta head and entries added once, at its end, in the same step of the
// queue as its entries, and the stored form read back is the stream's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
#include "kv/engine/hold_test_fixture.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_store.h"

namespace kv::engine {
namespace {

using testing::Bulk;
using testing::Err;
using testing::ReadyFollowers;

// What one step of the queue wrote to a stream key's own fields (the meta head "AH" and the
// entries added "AI"), and how many updates it carried in all.
struct Step {
  size_t updates = 0;
  int heads = 0;
  int added = 0;
  // Whether the step's head and entries added came after all of its other updates.
  bool head_last = true;
};

// The steps of the queue among `updates` that carry updates of the stream `key`.
std::vector<Step> StepsOf(const std::vector<shared::record::Field>& updates,
                          const std::string& key) {
  std::vector<Step> steps;
  Step step;
  bool mine = false, own_field_seen = false;
  for (const shared::record::Field& u : updates) {
    const bool own = u.key == key && u.field &&
                     (*u.field == store::kStreamMetaHead || *u.field == store::kStreamEntriesAdded);
    if (u.key == key || u.key.ends_with(key)) mine = true;
    ++step.updates;
    if (own) {
      own_field_seen = true;
      (*u.field == store::kStreamMetaHead ? step.heads : step.added)++;
    } else if (own_field_seen) {
      step.head_last = false;
    }
    if (!u.grouped_with_next) {
      if (mine) steps.push_back(step);
      step = Step{};
      mine = own_field_seen = false;
    }
  }
  return steps;
}

class StreamRunTest : public testing::HoldTest {
 protected:
  std::vector<Step> Steps(const std::string& key) {
    EXPECT_TRUE(engine->SyncPersistence().ok());
    return StepsOf(log->TakeNew(), key);
  }
  // XINFO STREAM's length, last generated id, max deleted id and entries added, as one text.
  std::string Info(const std::string& key) {
    const std::string r = Do({"XINFO", "STREAM", key});
    std::string out;
    for (const char* name :
         {"length", "last-generated-id", "max-deleted-entry-id", "entries-added"}) {
      const size_t at = r.find(Bulk(name));
      if (at == std::string::npos) return r;
      const size_t from = at + Bulk(name).size();
      size_t end = r.find("\r\n", from) + 2;
      if (r[from] == '$') end = r.find("\r\n", end) + 2;
      out += r.substr(from, end - from);
    }
    return out;
  }
  static std::vector<std::string> Add(const std::string& key, std::string id) {
    return {"XADD", key, std::move(id), "f", "v"};
  }
};

// A run that creates the stream and one that appends to it: each is one step with the head and
// entries added written once, after the entries, and the store reads back the stream as memory
// has it (a head left owed would read back the first add's length and top id).
TEST_F(StreamRunTest, ARunWritesTheHeadOnceAndTheStoreReadsBackTheStream) {
  EXPECT_EQ(Run(Add("s", "1-1"), {Add("s", "1-2"), Add("s", "1-*"), Add("s", "5-*")}),
            Bulk("1-1") + Bulk("1-2") + Bulk("1-3") + Bulk("5-0"));
  std::vector<Step> steps = Steps("s");
  ASSERT_EQ(steps.size(), 1u);
  // The stream's main value, its entries key's, four entries, one head and one entries added.
  EXPECT_EQ(steps[0].updates, 8u);
  EXPECT_EQ(steps[0].heads, 1);
  EXPECT_EQ(steps[0].added, 1);
  EXPECT_TRUE(steps[0].head_last);
  const std::string info = Info("s");
  EXPECT_EQ(info, ":4\r\n" + Bulk("5-0") + Bulk("0-0") + ":4\r\n");
  FromDisk();
  EXPECT_EQ(Info("s"), info);

  Steps("s");  // what the eviction queued
  EXPECT_EQ(Run(Add("s", "6-0"), {Add("s", "7-0"), Add("s", "8-0")}),
            Bulk("6-0") + Bulk("7-0") + Bulk("8-0"));
  steps = Steps("s");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].heads, 1);
  EXPECT_EQ(steps[0].added, 1);
  FromDisk();
  EXPECT_EQ(Info("s"), ":7\r\n" + Bulk("8-0") + Bulk("0-0") + ":7\r\n");
  // The stored top id refuses what lies below it, and the next add follows it.
  EXPECT_EQ(Do(Add("s", "8-0")), Err(store::kStreamTopItemError));
  Steps("s");
  EXPECT_EQ(Do(Add("s", "8-*")), Bulk("8-1"));
  steps = Steps("s");  // an add on its own writes its head itself
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].heads, 1);
  EXPECT_EQ(steps[0].added, 1);
}

// Adds in a run that are refused or that trim: a refused add changes nothing, a trimming one
// writes the head and entries added for the adds before it and trims as on its own, and the
// adds after it are owed again.
TEST_F(StreamRunTest, RefusedAndTrimmingAddsInARun) {
  EXPECT_EQ(Run(Add("t", "3-0"), {Add("t", "2-0"),
                                  Add("t", "4-0"),
                                  {"XADD", "t", "MAXLEN", "2", "5-0", "f", "v"},
                                  Add("t", "6-0"),
                                  Add("t", "0-1")}),
            Bulk("3-0") + Err(store::kStreamTopItemError) + Bulk("4-0") + Bulk("5-0") +
                Bulk("6-0") + Err(store::kStreamTopItemError));
  const std::vector<Step> steps = Steps("t");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].added, 2);  // by the trimming add, and at the end
  EXPECT_EQ(steps[0].heads, 2);  // by the trim, and at the end
  const std::string info = Info("t");
  EXPECT_EQ(info, ":3\r\n" + Bulk("6-0") + Bulk("0-0") + ":4\r\n");
  FromDisk();
  EXPECT_EQ(Info("t"), info);
  EXPECT_EQ(Do({"XRANGE", "t", "-", "+", "COUNT", "1"}),
            "*1\r\n*2\r\n" + Bulk("4-0") + "*2\r\n" + Bulk("f") + Bulk("v"));
}

// A transaction's consecutive adds run as one run: the head and entries added are written once
// for each stretch of them, in the transaction's one step, and an add alone writes its own.
TEST_F(StreamRunTest, ATransactionRunsConsecutiveAddsOnce) {
  EXPECT_EQ(Do({"MULTI"}), "+OK\r\n");
  Do({"SET", "k", "v"});
  for (const char* id : {"1-1", "1-2", "1-*"}) Do(Add("s", id));
  Do({"SET", "k", "w"});
  Do(Add("s", "5-0"));
  EXPECT_EQ(Do({"EXEC"}),
            "*6\r\n+OK\r\n" + Bulk("1-1") + Bulk("1-2") + Bulk("1-3") + "+OK\r\n" + Bulk("5-0"));
  const std::vector<Step> steps = Steps("s");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].heads, 2);  // the run's, and the last add's
  EXPECT_EQ(steps[0].added, 2);
  const std::string info = Info("s");
  EXPECT_EQ(info, ":4\r\n" + Bulk("5-0") + Bulk("0-0") + ":4\r\n");
  FromDisk();
  EXPECT_EQ(Info("s"), info);
}

// What runs between and inside the stretches sees the streams as they are, and the stored form
// read back is memory's: a read and a deletion right behind a stretch, a stretch over two
// streams, a trimming and a refused add inside one, and a stream deleted right behind its
// stretch, after which the queue carries nothing more of it (a head the stretch still owed,
// written at the end, would leave the deleted stream's records on the disk).
TEST_F(StreamRunTest, ATransactionsStretchesLeaveTheStreamsAsMemoryHasThem) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cmds = {
      {Add("sa", "1-0"), Bulk("1-0")},
      {Add("sa", "2-0"), Bulk("2-0")},
      {{"XLEN", "sa"}, ":2\r\n"},
      {{"XDEL", "sa", "1-0"}, ":1\r\n"},
      {Add("sa", "3-0"), Bulk("3-0")},
      {Add("sb", "1-0"), Bulk("1-0")},
      {Add("sa", "4-0"), Bulk("4-0")},
      {{"XADD", "sa", "MAXLEN", "2", "5-0", "f", "v"}, Bulk("5-0")},
      {Add("sa", "0-1"), Err(store::kStreamTopItemError)},
      {Add("sb", "2-0"), Bulk("2-0")},
      {Add("sb", "3-0"), Bulk("3-0")},
      {{"DEL", "sb"}, ":1\r\n"},
  };
  EXPECT_EQ(Do({"MULTI"}), "+OK\r\n");
  std::string want = "*" + std::to_string(cmds.size()) + "\r\n";
  for (const auto& [argv, reply] : cmds) {
    EXPECT_EQ(Do(argv), "+QUEUED\r\n");
    want += reply;
  }
  EXPECT_EQ(Do({"EXEC"}), want);
  EXPECT_TRUE(engine->SyncPersistence().ok());
  const std::vector<shared::record::Field> updates = log->TakeNew();
  auto deleted = std::find_if(updates.begin(), updates.end(), [](const shared::record::Field& u) {
    return u.key == "sb" && u.IsKeyDelete();
  });
  ASSERT_NE(deleted, updates.end());
  EXPECT_TRUE(std::none_of(deleted + 1, updates.end(),
                           [](const shared::record::Field& u) { return u.key == "sb"; }));
  const std::string a = Info("sa");
  EXPECT_EQ(a, ":2\r\n" + Bulk("5-0") + Bulk("1-0") + ":5\r\n");
  FromDisk();
  EXPECT_EQ(Info("sa"), a);
  EXPECT_EQ(Do({"XRANGE", "sa", "-", "+"}), "*2\r\n*2\r\n" + Bulk("4-0") + "*2\r\n" + Bulk("f") +
                                                Bulk("v") + "*2\r\n" + Bulk("5-0") + "*2\r\n" +
                                                Bulk("f") + Bulk("v"));
  EXPECT_EQ(Do({"EXISTS", "sb"}), ":0\r\n");
}

// The places of a transaction's adds are its own: a transaction another client of the same
// thread opened meanwhile, or one discarded before, lends it none of its own.
TEST_F(StreamRunTest, ATransactionsAddsAreKnownOnlyToIt) {
  auto other = Authed();
  EXPECT_EQ(Do({"MULTI"}), "+OK\r\n");
  Do(Add("s1", "1-0"));
  Do(Add("s1", "2-0"));
  EXPECT_EQ(Do({"DISCARD"}), "+OK\r\n");
  EXPECT_EQ(Do({"MULTI"}), "+OK\r\n");
  Do({"XADD", "s1", "NOMKSTREAM", "*", "f", "v"});  // no stream: nothing added
  Do(Add("s1", "3-0"));
  EXPECT_EQ(Do(*other, {"MULTI"}), "+OK\r\n");
  Do(*other, Add("s2", "1-0"));
  Do(*other, {"SET", "x", "y"});
  Do(Add("s1", "4-0"));
  Do(*other, Add("s2", "2-0"));
  Do(*other, Add("s2", "3-0"));
  EXPECT_EQ(Do(*other, {"EXEC"}), "*4\r\n" + Bulk("1-0") + "+OK\r\n" + Bulk("2-0") + Bulk("3-0"));
  EXPECT_EQ(Do({"EXEC"}), "*3\r\n$-1\r\n" + Bulk("3-0") + Bulk("4-0"));
  std::vector<Step> steps = Steps("s2");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].heads, 2);
  const std::string info = Info("s2");
  EXPECT_EQ(info, ":3\r\n" + Bulk("3-0") + Bulk("0-0") + ":3\r\n");
  const std::string mine = Info("s1");
  EXPECT_EQ(mine, ":2\r\n" + Bulk("4-0") + Bulk("0-0") + ":2\r\n");
  FromDisk();
  EXPECT_EQ(Info("s2"), info);
  EXPECT_EQ(Info("s1"), mine);
}

}  // namespace
}  // namespace kv::engine
