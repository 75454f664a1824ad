/*
 * Runs PublisherPipeline on an embedded key-value server with a real pool, user store and
 * Publisher, and checks both the answers and what ends up stored. The fixture builds one database,
 * "db0", and a user who lives in it. The wait-list tests change lists directly in Redis, behind
 * the pipeline's back, and sleep past the reuse window to tell a kept reading from a new one. The
 * last one also hooks the database's client to hold and count reads.
 */
#include "service/publish/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/util/context/context.h"
#include "service/util/httpconv/header.h"

namespace zolvex::publish::pipeline {
namespace {

using util::context::Background;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    pool::Pool::Options o;
    o.consensus = client_;
    o.partitions_per_db = 2;
    o.connections_per_db = 16;
    // An hour between syncs keeps periodic ones out of a test's short run.
    o.first_sync = o.sync_period = std::chrono::hours(1);
    o.credentials = {{"kv", kv_.Password()}};
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    // The name must match the database id given to the test users, or resolving their database
    // fails.
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    users_ = std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    auto pub =
        std::make_shared<Publisher>(users_, pool_, *validation::URLValidator::New(true, {}, {}));
    pipe_ = std::make_unique<PublisherPipeline>(pub, pool_, users_);
  }
  void TearDown() override { (void)pool_->Shutdown(); }

  // Reads the record straight from Redis, for "user1" only. A failed read marks the test failed
  // and returns an empty message, since the fatal ASSERT macros cannot be used in a function that
  // returns a value.
  proto::Message Stored(const std::string& id) {
    proto::Message m;
    auto raw = client_->Do(Background(), {"GET", ns::MessageKey("user1", id)}).Text();
    EXPECT_TRUE(raw.ok());
    if (raw.ok()) {
      EXPECT_TRUE(proto::Unmarshal(*raw, &m).ok());
    }
    return m;
  }

  // Declared first and so destroyed last, after the clients and the pool that talk to it.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<users::Store> users_;
  std::unique_ptr<PublisherPipeline> pipe_;
  api::UserPtr user_ = testusers::Payg("user1", "db0");
};

TEST_F(PipelineTest, ParsedSettingsReachTheStoredMessage) {
  auto [req, err] =
      pipe_->CreateRequest(std::nullopt, user_, "body",
                           util::httpconv::Clone({{"Nelvora-Retries", {"2"}},
                                                  {"Nelvora-Hide-Headers", {"true"}},
                                                  {"Nelvora-Feature-Set", {"WF_NoDelete"}},
                                                  {"Nelvora-Forward-X-A", {"a"}}}),
                           "9.9.9.9", "", "", "");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(req.Retries, 2);
  // The forwarding prefix is gone from the name by the time the header is in the request.
  EXPECT_EQ(req.Header.at("X-A")[0], "a");
  req.Retries = 1;  // the API's change wins
  auto res = pipe_->Publish(Background(), "", "", "http://d.local", logging::Logger(), req);
  ASSERT_FALSE(res.Err) << res.Err->Text();
  proto::Message m = Stored(res.Resp.MessageId);
  EXPECT_EQ(m.maxretries(), 1);
  EXPECT_TRUE(m.hideheaders());  // kept from the parsed form
  EXPECT_EQ(m.featureset().count("WF_NoDelete"), 1u);
  EXPECT_EQ(m.callerip(), "9.9.9.9");

  // A line break inside the method must be refused while parsing, before anything is published.
  auto bad =
      pipe_->CreateRequest(std::nullopt, user_, "",
                           util::httpconv::Clone({{"Nelvora-Method", {"GET\nX"}}}), "", "", "", "");
  ASSERT_TRUE(bad.second);
  EXPECT_EQ(bad.second->Status(), 400);
}

TEST_F(PipelineTest, QueuesAndWaiters) {
  auto [stream, err] = pipe_->PutQueue(Background(), *user_, "orders");
  ASSERT_FALSE(err) << err->Text();
  // Only the start is compared, because the suffix is not known beforehand.
  EXPECT_EQ(stream.rfind("orders-", 0), 0u);
  auto [req, perr] = pipe_->CreateRequest(std::nullopt, user_, "b", {}, "", "orders", stream, "");
  ASSERT_FALSE(perr);
  auto res = pipe_->Publish(Background(), "", "", "http://d.local", logging::Logger(), req);
  ASSERT_FALSE(res.Err);
  // One entry in the stream shows that the message went to the queue and not to a partition as a
  // task.
  EXPECT_EQ(*client_->Do(Background(), {"XLEN", ns::OrderedQueueKey("user1", stream)}).Int(), 1);
  EXPECT_EQ(pipe_->PutQueue(Background(), *user_, "bad name").second->Status(), 400);

  proto::Waiter w;
  w.set_url("http://d.local/w");
  ASSERT_TRUE(pipe_->AddWaiter(Background(), *user_, "wtr_1", "evt", w).ok());
  auto [list, nerr] = pipe_->Notify(Background(), user_, "evt", "x", logging::Logger(), "");
  ASSERT_FALSE(nerr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].MessageId.empty());
  // Notify has used up the waiter, so a second event would find nobody waiting.
  EXPECT_TRUE(pipe_->FetchWaiters(Background(), *user_, "evt")->empty());
  EXPECT_EQ(*pipe_->WaitListSize(Background(), *user_, "$"), 0);
  EXPECT_FALSE(*pipe_->WorkflowRunExists(Background(), *user_, "wfr_none"));
  // The pool holds no database called "elsewhere", so resolving it must fail.
  EXPECT_FALSE(pipe_->CheckDatabase(*testusers::Payg("u2", "elsewhere")).ok());
}

// A wait list read serves for a moment only: a grown list shows once that moment is past, and
// each user and key has its own reading.
TEST_F(PipelineTest, WaitListSizesAreFreshAfterTheReuseWindow) {
  auto other = testusers::Payg("user2", "db0");
  // These two calls leave readings of 0 behind, which the pushes below make out of date.
  ASSERT_EQ(*pipe_->WaitListSize(Background(), *user_, "$"), 0);
  ASSERT_EQ(*pipe_->WaitListSize(Background(), *user_, "k"), 0);
  client_->Do(Background(), {"RPUSH", ns::UnboundWaitList("user1"), "a", "b", "c"});
  client_->Do(Background(), {"RPUSH", ns::UnboundWaitList("user2"), "a"});
  // No reading exists yet for this user, so the pushed entry shows at once, with no wait.
  EXPECT_EQ(*pipe_->WaitListSize(Background(), *other, "$"), 1);
  // Another pipeline has readings of its own, even on a thread that was just served this one's.
  PublisherPipeline second(
      std::make_shared<Publisher>(users_, pool_, *validation::URLValidator::New(true, {}, {})),
      pool_, users_);
  (void)pipe_->WaitListSize(Background(), *user_, "$");
  // The call just before leaves this thread holding the first pipeline's reading, which may be 0
  // or 3 depending on timing. Getting 3 here shows that the second pipeline did not take it over.
  EXPECT_EQ(*second.WaitListSize(Background(), *user_, "$"), 3);
  std::this_thread::sleep_for(PublisherPipeline::kWaitListReuse + std::chrono::milliseconds(5));
  EXPECT_EQ(*pipe_->WaitListSize(Background(), *user_, "$"), 3);
  // The unbound list's growth must not show under another key of the same user.
  EXPECT_EQ(*pipe_->WaitListSize(Background(), *user_, "k"), 0);
}

// When a reading has aged out, one caller reads the list again; the callers meanwhile go on
// with the last reading instead of each sending a read of its own.
TEST_F(PipelineTest, AnAgedWaitListReadingIsReadAgainByOneCaller) {
  constexpr int kCallers = 8;
  // A read is held until the other callers have answered (up to 20 s), so that every caller
  // asks while it is under way, however late a busy machine starts one.
  struct HoldingReads : redis::Hook {
    std::atomic<int> reads{0};
    std::atomic<int> answered{0};
    void hold() {
      ++reads;
      // Waits for seven answers, not eight: the caller doing the read is itself held here and
      // cannot answer.
      for (int i = 0; i < 2000 && answered.load() < kCallers - 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Covers commands sent singly, so that a read counts whichever way it is sent.
    redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
      return [this, next](const Context& ctx, redis::Cmd& c) {
        hold();
        return next(ctx, c);
      };
    }
    // A wait list's length and its spill's count are read together in one pipeline.
    redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override {
      return [this, next](const Context& ctx, std::span<redis::Cmd* const> cmds) {
        hold();
        return next(ctx, cmds);
      };
    }
  };
  // Leaves a reading of 0 to age, before the hook is in place, so this read is not counted.
  ASSERT_EQ(*pipe_->WaitListSize(Background(), *user_, "$"), 0);
  auto hook = std::make_shared<HoldingReads>();
  (*pool_->GetDatabase("db0"))->RedisClient().AddHook(hook);
  // Sent through the test's own client, which the hook is not on, so the push is neither held nor
  // counted.
  client_->Do(Background(), {"RPUSH", ns::UnboundWaitList("user1"), "a", "b"});
  std::this_thread::sleep_for(PublisherPipeline::kWaitListReuse + std::chrono::milliseconds(5));
  std::latch start(kCallers);
  // A failed call leaves -1, which the check for 0 or 2 below catches. Each thread writes only its
  // own slot, so no lock is needed.
  std::vector<int64_t> seen(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto n = pipe_->WaitListSize(Background(), *user_, "$");
      if (n.ok()) seen[i] = *n;
      // Counted only once the answer is in; the seventh count releases the held read.
      ++hook->answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(hook->reads.load(), 1);
  for (int64_t n : seen) EXPECT_TRUE(n == 0 || n == 2) << n;
  // The caller that read the list gets 2, and the seven served meanwhile get the old 0.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1);
  EXPECT_EQ(*pipe_->WaitListSize(Background(), *user_, "$"), 2);
}

}  // namespace
}  // namespace zolvex::publish::pipeline
