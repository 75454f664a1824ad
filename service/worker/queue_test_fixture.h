// The shared fixture of the ordered-queue tests: a real key-value server with a pool, the user
// store, a publisher and a user, the process context a coordinator would give a supervisor, and
// a way to run a supervisor as the coordinator does. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/eventually.h"
#include "service/database/database.h"
#include "service/deliver/host_blocker.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/user.pb.h"
#include "service/publish/publisher.h"
#include "service/publish/test_users.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/worker/queue_supervisor.h"

namespace zolvex::worker::queuetest {

using namespace std::chrono_literals;
using util::context::Background;

using base::testing::Eventually;

// A supervisor running Start on a thread of its own, as the coordinator runs it.
struct Running {
  std::shared_ptr<Supervisor> sup;
  util::context::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> returned{false};

  ~Running() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

// A pool over one embedded server (database "db0"), the user store, a publisher and the process
// context a coordinator would hand to the supervisor of one of the user's queues.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    sink_ = std::make_shared<logging::CaptureSink>();
    pool::Pool::Options o;
    o.consensus = client_;
    o.partitions_per_db = 1;
    o.first_sync = std::chrono::hours(1);
    o.sync_period = std::chrono::hours(1);
    o.credentials["kv0"] = kv_.Password();
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    db_ = *pool_->GetDatabase("db0");
    store_ = std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    validator_ = std::make_unique<validation::URLValidator>(
        *validation::URLValidator::New(/*allow_local_endpoints=*/true, {}, {}));
    publisher_ = std::make_unique<publish::Publisher>(*store_, *pool_, *validator_);
    hibernation_ = std::make_shared<std::atomic<std::chrono::nanoseconds>>(1h);
    host_blocker_ = deliver::NewHostBlocker();
    dlq_ = dlq::redis::NewRedis(*pool_, logging::Logger());

    user_ = publish::testusers::Payg("user1", "db0");
    auto u = std::make_shared<proto::User>(*user_);
    u->mutable_signingkeys()->set_current("sig_current_key");
    u->mutable_signingkeys()->set_next("sig_next_key");
    user_ = u;
    ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  }
  void TearDown() override { (void)pool_->Shutdown(); }

  void Enqueue(const std::string& message_id) {
    proto::Task t;
    t.set_messageid(message_id);
    t.set_userid("user1");
    ASSERT_TRUE(db_->Enqueue(Background(), stream_, t).ok());
  }

  int64_t Pending() {
    auto lag = db_->GetQueueLag(Background(), stream_);
    return lag.ok() ? lag->second : -99;
  }

  // Runs `sup` as the coordinator does: Start on a thread of its own, with a context that the
  // supervisor's cancel function ends.
  std::unique_ptr<Running> StartRunning(
      const std::function<std::shared_ptr<Supervisor>(util::context::CancelFunc)>& make,
      bool single_node = true) {
    auto r = std::make_unique<Running>();
    auto [ctx, cancel] = util::context::WithCancel(Background());
    r->cancel = cancel;
    r->sup = make(cancel);
    r->sup->SetTimingsForTesting({50ms, 50ms, 0ms, request_grace_});
    r->sup->RestartSupervisorFn = [this] { ++restarts_; };
    Running* raw = r.get();
    r->thread = std::thread([raw, ctx = ctx, single_node] {
      raw->sup->Start(ctx, single_node);
      raw->returned = true;
    });
    return r;
  }

  ProcessContext MakeProcessContext() {
    return ProcessContext{.UserStore = store_.get(),
                          .Database = db_,
                          .Pool = pool_.get(),
                          .Deliverer = nullptr,
                          .UrlValidator = *validator_,
                          .Publisher = *publisher_,
                          .Metrics = nullptr,
                          .IsConsumer = true,
                          .Dlq = dlq_,
                          .Now = [] { return std::chrono::system_clock::now(); },
                          .ActiveBulkActions = nullptr};
  }

  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<logging::CaptureSink> sink_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<users::Store> store_;
  std::unique_ptr<validation::URLValidator> validator_;
  std::unique_ptr<publish::Publisher> publisher_;
  SharedHibernationTimeout hibernation_;
  std::shared_ptr<deliver::HostBlocker> host_blocker_;
  std::shared_ptr<dlq::Dlq> dlq_;
  std::shared_ptr<const proto::User> user_;
  const std::string stream_ = ns::OrderedQueueKey("user1", "orders-1700000000000");
  std::atomic<int> restarts_{0};
  // How long a stopped supervisor lets a request in flight finish.
  std::chrono::nanoseconds request_grace_ = SupervisorTimings{}.RequestGrace;
};

}  // namespace zolvex::worker::queuetest
