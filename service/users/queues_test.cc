/*
 * Drives the queue methods of Store against an embedded key-value server and checks what they
 * return, what they leave stored and how often they announce a change. Every test gets a fresh
 * server, a recording notifier and a first store; further stores share both but have clients of
 * their own. The tests go from one queue's life, through name checks, the queue limit and
 * unreadable records, to many stores creating queues for one user at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/namespace/keys.h"
#include "service/proto/queue.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::users {
namespace {

using util::context::Background;

// Counts what the store announces.
class CountingNotifier : public Notifier {
 public:
  // Locked because the concurrent test shares one notifier between stores on 16 threads. The kind
  // is copied into a string, since the view may not outlive the call.
  base::Status Notify(const Context&, std::string_view kind) override {
    std::lock_guard l(mu_);
    kinds_.emplace_back(kind);
    return base::Ok();
  }
  size_t Count() {
    std::lock_guard l(mu_);
    for (const auto& k : kinds_) EXPECT_EQ(k, kResyncQueues);
    return kinds_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> kinds_;
};

class QueuesTest : public ::testing::Test {
 protected:
  // Opens a new client for each store, so the stores of one test meet only at the server and the
  // notifier, as separate nodes would.
  std::unique_ptr<Store> MakeStore(const std::string& node) {
    auto client = *redisutil::NewRedisClient(kv_.URL(), 0);
    auto s = Store::New(client, notifier_, node, logging::New());
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return std::move(*s);
  }
  void SetUp() override {
    notifier_ = std::make_shared<CountingNotifier>();
    store_ = MakeStore("node-a");
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Declared first so that it is destroyed last: the store goes before the server it is connected
  // to.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<CountingNotifier> notifier_;
  std::unique_ptr<Store> store_;
};

TEST_F(QueuesTest, CreateChangeAndStoredName) {
  Store& s = *store_;
  auto ctx = Background();
  int64_t before = NowMs();
  auto [name, err] = s.PutQueue(ctx, "u1", "orders", 0, std::nullopt, std::nullopt);
  int64_t after = NowMs();
  ASSERT_FALSE(err.has_value()) << err->Text();
  // With position 0, rfind can match only at the start, so this is a prefix test. The prefix has 7
  // characters, which is why the creation time is read from substr(7).
  ASSERT_EQ(name.rfind("orders-", 0), 0u) << name;
  int64_t t = std::stoll(name.substr(7));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(name, QueueNameWithCreatedAt("orders", t));
  EXPECT_EQ(notifier_->Count(), 1u);

  auto [q, qerr] = s.GetQueue(ctx, "u1", "orders");
  ASSERT_FALSE(qerr.has_value());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->name(), name);
  EXPECT_EQ(q->createdat(), t);
  EXPECT_EQ(q->parallelism(), 1);
  EXPECT_FALSE(q->paused());

  // No options, or the same ones: the stored name, nothing written, nothing sent.
  for (auto [par, pau] : {std::pair<std::optional<int32_t>, std::optional<bool>>{},
                          {1, false},
                          {std::nullopt, false}}) {
    auto [again, e] = s.PutQueue(ctx, "u1", "orders", 0, par, pau);
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(again, name);
  }
  EXPECT_EQ(notifier_->Count(), 1u);
  EXPECT_EQ(s.GetQueue(ctx, "u1", "orders").first->updatedat(), q->updatedat());

  auto [changed, cerr] = s.PutQueue(ctx, "u1", "orders", 0, 5, true);
  ASSERT_FALSE(cerr.has_value());
  EXPECT_EQ(changed, name);
  auto after_change = *s.GetQueue(ctx, "u1", "orders").first;
  EXPECT_EQ(after_change.parallelism(), 5);
  EXPECT_TRUE(after_change.paused());
  EXPECT_EQ(after_change.createdat(), t);
  EXPECT_EQ(notifier_->Count(), 2u);

  // Deleted and created again: a new queue with a new stored name.
  EXPECT_FALSE(s.DeleteQueue(ctx, "u1", "orders"));
  EXPECT_FALSE(s.GetQueue(ctx, "u1", "orders").first.has_value());
  // The stored name carries the creation time in milliseconds, so a second creation within the
  // same millisecond would get the same name again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_NE(s.PutQueue(ctx, "u1", "orders", 0, std::nullopt, std::nullopt).first, name);
  // Deleting a queue that does not exist still succeeds and still announces it.
  EXPECT_FALSE(s.DeleteQueue(ctx, "u1", "never"));
  // Two from before, then a delete, a creation and the delete of an unknown queue: 2 + 3 = 5.
  EXPECT_EQ(notifier_->Count(), 5u);
}

TEST_F(QueuesTest, NamesAndLimits) {
  Store& s = *store_;
  auto ctx = Background();
  auto [bad, berr] = s.PutQueue(ctx, "u1", "has space", 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(berr.has_value() && berr->Is<errors::BadRequestError>());
  EXPECT_NE(berr->Text().find("queueName"), std::string::npos) << berr->Text();
  EXPECT_EQ(*s.LenQueue(ctx, "u1"), 0);

  // The limit passed is 0, yet the refusal below reports 10: zero selects a default limit and does
  // not forbid queues. The names q0 to q9 fill it, and q10 would be the eleventh.
  for (int i = 0; i < 10; ++i) {
    auto [n, e] = s.PutQueue(ctx, "u1", "q" + std::to_string(i), 0, std::nullopt, std::nullopt);
    ASSERT_FALSE(e.has_value()) << e->Text();
  }
  auto [over, oerr] = s.PutQueue(ctx, "u1", "q10", 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(oerr.has_value() && oerr->Is<errors::QuotaExceededError>());
  EXPECT_EQ(oerr->As<errors::QuotaExceededError>()->Quota, "maxQueues");
  EXPECT_EQ(oerr->As<errors::QuotaExceededError>()->Limit, 10);
  // Changing an existing queue is never refused by the limit.
  EXPECT_FALSE(s.PutQueue(ctx, "u1", "q3", 0, 7, std::nullopt).second.has_value());
  EXPECT_EQ(*s.LenQueue(ctx, "u1"), 10);
  auto all = s.ListQueues(ctx, "u1");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 10u);
  EXPECT_EQ(all->at("q3").parallelism(), 7);

  // An existing queue's name is not validated again (one stored by an older version).
  proto::Queue legacy;
  legacy.set_name("old name-1");
  auto client = *redisutil::NewRedisClient(kv_.URL(), 0);
  // Written straight to the hash, since PutQueue refuses a space in the name of a new queue.
  client->Do(ctx, {"HSET", ns::QueuesKey("u2"), "old name", *proto::Marshal(legacy)});
  EXPECT_FALSE(s.PutQueue(ctx, "u2", "old name", 0, 3, std::nullopt).second.has_value());
  // A byte that does not parse as a queue record. ListQueues then fails as a whole, although "old
  // name" beside it is readable.
  client->Do(ctx, {"HSET", ns::QueuesKey("u2"), "broken", "\xff"});
  EXPECT_TRUE(s.GetQueue(ctx, "u2", "broken").second->Is<errors::InternalServerError>());
  EXPECT_FALSE(s.ListQueues(ctx, "u2").ok());
}

// Sixteen stores each create a different queue for one user with a limit of 4, so exactly 4
// succeed and 12 are refused. Counting first and writing separately could let several pass
// together. An error of another kind raises neither counter, so the totals would not match.
TEST_F(QueuesTest, ConcurrentCreationsNeverPassTheLimit) {
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kClients; ++i) stores.push_back(MakeStore("node-" + std::to_string(i)));
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto [n, e] = stores[c]->PutQueue(Background(), "u1", "q" + std::to_string(c), 4,
                                        std::nullopt, std::nullopt);
      if (!e.has_value()) {
        ++created;
      } else if (e->Is<errors::QuotaExceededError>()) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 4);
  EXPECT_EQ(refused.load(), kClients - 4);
  EXPECT_EQ(*store_->LenQueue(Background(), "u1"), 4);
}

}  // namespace
}  // namespace zolvex::users
