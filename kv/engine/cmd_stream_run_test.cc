// XADDs a connection pipelines on one stream, run under one hold of the key's lock: the run
// writes the stream's meta head and entries added once, at its end, in the same step of the
// queue as its entries, and the stored form read back is the stream's.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/engine.h"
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

// Records every update the engine queues, in queue order, cut into the queue's steps.
class UpdateLog final : public record::UpdateHandler {
 public:
  void OnUpdate(std::chrono::system_clock::time_point, const shared::record::Field& u) override {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(u);
  }
  // The steps queued since the last call that carry updates of the stream `key`.
  std::vector<Step> StepsOf(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Step> steps;
    Step step;
    bool mine = false, own_field_seen = false;
    for (size_t i = taken_; i < seen_.size(); ++i) {
      const shared::record::Field& u = seen_[i];
      const bool own =
          u.key == key && u.field &&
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
    taken_ = seen_.size();
    return steps;
  }

 private:
  std::mutex mu_;
  std::vector<shared::record::Field> seen_;
  size_t taken_ = 0;
};

class StreamRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = testing::kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.Parallelism = 8;
    o.UpdateHandler = log;
    auto e = RedisEngine::New("stream-run", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    ASSERT_EQ(Do({"AUTH", testing::kPassword}), testing::kOK);
  }
  void TearDown() override { engine->Stop(); }

  std::string Do(std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(client, argv[0], clients::Args(args.data(), args.size()));
    return client.Response();
  }
  // Runs `first` with `behind` read behind it; all of them must join its hold.
  std::string Run(std::vector<std::string> first, std::vector<std::vector<std::string>> behind) {
    const size_t n = behind.size();
    ReadyFollowers f(std::move(behind));
    clients::Followers::Offered offered(&f);
    std::string reply = Do(std::move(first));
    EXPECT_EQ(f.taken(), n);
    return reply;
  }
  std::vector<Step> Steps(const std::string& key) {
    engine->SyncPersistence();
    return log->StepsOf(key);
  }
  // Writes everything queued to the store and drops every key from memory: what is read next
  // comes from the store.
  void FromDisk() {
    engine->Persistence().DrainPendingWrites(false);
    engine->Lifecycle().EvictAll();
    ASSERT_EQ(engine->Store().Size(), 0);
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

  std::shared_ptr<UpdateLog> log = std::make_shared<UpdateLog>();
  std::unique_ptr<RedisEngine> engine;
  clients::ByteBufferClient client;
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

}  // namespace
}  // namespace kv::engine
