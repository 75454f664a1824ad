/*
 * Runs workers against an embedded key-value server, with an in-memory store behind a real writer.
 * Entries go in through Append, a worker or a direct insert brings them to the store, and the
 * tests then compare stream length, store content and metrics. A test that starts the tasks must
 * cancel their context before it returns, because the destructors of worker and writer join them.
 */
#include "logserver/worker/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "logserver/db/memory/memory.h"
#include "service/proto/event.pb.h"
#include "service/proto/records.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver::worker {
namespace {

using ::zolvex::util::context::Background;
using ::zolvex::util::context::WithCancel;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    store_ = std::make_shared<db::memory::DB>();
    log_ = logging::Logger::Make(nullptr, logging::Level::kDisabled);
    // The null latency tracker makes the writer skip its histogram. The writer is not started
    // here, so tests that need only its cursor run without a flush task.
    writer_ = std::make_shared<writer::Writer>("u", store_, nullptr, log_);
  }
  // Returns the ids the server chose for "*", in stream order, so that a test can name an exact
  // trim position.
  std::vector<std::string> Append(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      proto::Event e;
      e.set_messageid("m" + std::to_string(i));
      e.set_state(proto::CREATED);
      auto c =
          redis_->Do(Background(), {"XADD", "zolvex:u:events", "*", "event", *proto::Marshal(e)});
      ids.push_back(*c.Text());
    }
    return ids;
  }
  Deps MakeDeps() {
    Deps d;
    d.user_id = "u";
    d.database_id = "db1";
    d.redis = redis_;
    d.writer = writer_;
    d.limiter = std::make_shared<limiter::Limiter>(10);
    d.logger = log_;
    d.config.IdleSleepMs = 50;
    d.config.MaxSmallerBatchSleepMs = 20;
    // Without the random start delay the first read comes at once, which keeps the waits below
    // short.
    d.start_delay = false;
    return d;
  }
  int64_t Len() { return *redis_->Do(Background(), {"XLEN", "zolvex:u:events"}).Int(); }

  ::zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<db::memory::DB> store_;
  std::shared_ptr<writer::Writer> writer_;
  logging::Logger log_;
};

TEST_F(WorkerTest, CleanupTrimsOnlyWhatTheStoreHolds) {
  auto ids = Append(10);
  auto w = NewZolvexWorker(MakeDeps());
  EXPECT_EQ(w->Cleanup(Background()), 0);  // an empty store: nothing is trimmed
  EXPECT_EQ(Len(), 10);
  // The store holds the first six entries; the rest may still wait in the writer's queue.
  std::vector<types::StreamEvent> stored;
  for (int i = 0; i < 6; ++i) stored.push_back({ids[i], proto::Event()});
  ASSERT_TRUE(store_->InsertEventBatch("u", stored).ok());
  // Ten entries are within the default trim limit of 10000, so the exact pass runs and also
  // removes the entry at the store's cursor: 6 go, not 5, and ids[6] becomes the first.
  EXPECT_EQ(w->Cleanup(Background()), 6);
  EXPECT_EQ(Len(), 4);
  auto first = redis_->Do(Background(), {"XRANGE", "zolvex:u:events", "-", "+", "COUNT", "1"});
  EXPECT_EQ(first.Value().elements[0].elements[0].str, ids[6]);
}

TEST_F(WorkerTest, ReadsTheStreamIntoTheStoreAndWakesUp) {
  Append(5);
  auto [ctx, cancel] = WithCancel(Background());
  writer_->Start(ctx);
  auto d = MakeDeps();
  d.config.IdleSleepMs = 60000;  // only a wake-up brings the next read
  auto w = NewZolvexWorker(d);
  w->Start(ctx);
  auto wait_for = [&](size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls because reader and writer run on their own threads; the deadline turns a lost event
    // into a failed check instead of a hang.
    while (store_->SelectEvents({"u", 0, 100, {}})->size() < n &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return store_->SelectEvents({"u", 0, 100, {}})->size();
  };
  EXPECT_EQ(wait_for(5), 5u);
  // The read of 5 entries is followed by a pause of 20 ms +-50 %, so at most 30 ms. The empty read
  // after it begins a pause of at least 30 s, far beyond the 5 s that wait_for allows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // now in the long idle pause
  Append(3);
  w->Wakeup();
  EXPECT_EQ(wait_for(8), 8u);
  EXPECT_EQ(w->Metrics().TotalCount, 8);
  EXPECT_EQ(w->Metrics().IdleSleep, "1m0s");
  cancel();
}

TEST_F(WorkerTest, UpdateLeavesMinusOneSettings) {
  auto w = NewWorkflowWorker(MakeDeps());
  // The values follow the declaration order of Config: 7 is the full-batch pause and 5 the trim
  // limit. The worker is never started, so its destructor has nothing to join.
  w->Update(Config{-1, 7, -1, -1, 5, -1});
  Config c = w->Config();
  EXPECT_EQ(c.IdleSleepMs, 50);
  EXPECT_EQ(c.MaxFullBatchSleepMs, 7);
  EXPECT_EQ(c.MaxTrimSize, 5);
  EXPECT_EQ(c.MaxRepeatCount, 0);
}

}  // namespace
}  // namespace zolvex::logserver::worker
