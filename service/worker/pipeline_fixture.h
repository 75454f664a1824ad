// A test fixture for the delivery pipeline: a real embedded key-value server holding the user
// store and one pool database, a publisher, a receiver on 127.0.0.1, and partition workers that
// can be started on every partition. Only test code includes it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/deliver/host_blocker.h"
#include "service/deliver/test_receiver.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/user.pb.h"
#include "service/publish/publisher.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/bounded_executor.h"
#include "service/worker/process_context.h"
#include "service/worker/worker.h"

namespace zolvex::worker::testing {

using deliver::testing::Answer;
using deliver::testing::ReceivedRequest;
using deliver::testing::TestReceiver;
using util::context::Background;

// SetUp stores the user under this id, and Events and MessageExists build their keys from it.
inline constexpr char kUserId[] = "user1";
inline constexpr char kSigningKey[] = "sig_current_key";

// Limits for the one test user. Parallelism is 10 against a global 1000, so the smaller one is
// reached first.
inline proto::Quota TestQuota() {
  proto::Quota q;
  q.set_maxtopics(100);
  q.set_maxendpointspertopic(100);
  q.set_maxmessagesize(10485760);
  q.set_maxretries(5);
  q.set_maxschedules(1000);
  q.set_maxmessagesperday(-1);
  q.set_maxdlqsize(INT64_MAX);
  q.set_maxdlqretentiontimemillis(259200000);
  q.set_httptimeout(3600);
  q.set_maxdelay(31557600);
  q.set_maxrequestspersecond(100000);
  q.set_maxqueues(100);
  q.set_maxparallelism(10);
  q.set_maxworkflowsteps(100);
  q.set_maxworkflowcontextsize(10485760);
  q.set_maxglobalparallelism(1000);
  return q;
}

// The test framework builds a new fixture object for each test, so every test has its own server
// and starts without data from another. SetUp starts no worker: a test either calls StartWorkers
// or passes Pc() to a handler directly.
class PipelineFixture : public ::testing::Test {
 public:
  static constexpr int64_t kPartitions = 2;

  // The order follows the dependencies: the client comes first because the pool and the user store
  // are built on it, then the database, and then the publisher, which needs store, pool and
  // validator.
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    pool::Pool::Options o;
    o.consensus = client_;
    o.partitions_per_db = kPartitions;
    o.connections_per_db = 64;
    o.first_sync = std::chrono::hours(1);
    o.sync_period = std::chrono::hours(1);
    o.credentials["kv0"] = kv_.Password();
    // Read only here, so a hook assigned after SetUp is not picked up. client_ is created above
    // without it.
    o.client_hook = pool_hook_;
    pool_ = std::move(*pool::Pool::New(std::move(o)));
    ASSERT_TRUE(pool_->AddDatabase("db0", kv_.URL()).ok());
    db_ = *pool_->GetDatabase("db0");
    store_ = std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    validator_ =
        std::make_unique<validation::URLValidator>(*validation::URLValidator::New(true, {}, {}));
    // Waits of a few milliseconds keep a test that makes publishing fail from spending long on
    // retries.
    publish::RetryPolicy fast{5, std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
    pub_ = std::make_unique<publish::Publisher>(store_, pool_, *validator_, fast);
    blocker_ = deliver::NewHostBlocker();
    dlq_ = dlq::redis::NewRedis(*pool_, logging::Logger());
    // Shared by the workers of both partitions, and drained by StopWorkers.
    executor_ = std::make_unique<util::sync::BoundedExecutor>(256);
    user_ = std::make_shared<proto::User>();
    user_->set_id(kUserId);
    user_->set_active(true);
    user_->set_databaseid("db0");
    user_->mutable_signingkeys()->set_current(kSigningKey);
    user_->mutable_signingkeys()->set_next("sig_next_key");
    *user_->mutable_quota() = TestQuota();
    ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  }

  // The workers must be gone before the pool is shut down, because they use its databases. If the
  // test has already called StopWorkers, its lists are empty and only the drain is repeated.
  void TearDown() override {
    StopWorkers();
    (void)pool_->Shutdown();
  }

  // The process context of a partition worker on db0, for direct handler calls.
  ProcessContext Pc() {
    // Built on the first call and reused, so all contexts of a test share one Deliverer. Workers
    // are not given this one, but they do share blocker_ with it.
    if (!deliverer_) {
      deliverer_ = std::make_shared<deliver::Deliverer>(*validator_, nullptr, store_.get(),
                                                        logging::Logger(), blocker_, "");
    }
    // now_ and active_ are copied at the time of the call; assigning either of them later does not
    // change a context already returned.
    return ProcessContext{store_.get(), db_,   pool_.get(), deliverer_,  *validator_, *pub_,
                          nullptr,      false, dlq_,        Clock(now_), active_};
  }

  // One worker per partition of db0, each on a thread of its own; short idle pauses unless
  // `keep_idle` asks for those of `options`.
  void StartWorkers(WorkerOptions options = {}, bool keep_idle = false) {
    // Without keep_idle these two values replace whatever the caller put in options: an idle_unit
    // of 100 ms becomes 5 ms. The other options are passed on unchanged.
    if (!keep_idle) {
      options.idle_unit = std::chrono::milliseconds(5);
      options.idle_max = std::chrono::milliseconds(20);
    }
    for (const auto& p : db_->Partitions()) {
      auto [ctx, cancel] = util::context::WithCancel(Background());
      // The worker takes now_ and active_ here, so a test that replaces them must do so before
      // StartWorkers.
      auto w = Worker::New(p, db_, store_.get(), nullptr, pool_.get(), executor_.get(), cancel,
                           nullptr, false, logging::Logger(), *validator_, *pub_, blocker_, "",
                           dlq_, now_, active_, options);
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      // The raw pointer stays valid because workers_ keeps the worker until its thread has been
      // joined.
      threads_.emplace_back([raw, ctx = ctx] { raw->Start(ctx); });
    }
  }

  // Signals all workers first, then joins, and destroys them last, since a thread uses its worker
  // until Start returns. The lists are empty afterwards, so StartWorkers can be called again.
  void StopWorkers() {
    for (auto& w : workers_) w->Stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    workers_.clear();
    // A handler may still be settling a delivered message on its own context: the databases
    // and the user store it writes to must outlive it.
    auto drained = executor_->Drain(std::chrono::seconds(30));
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(drained.ok()) << drained.error().ToString();
  }

  // Builds a request for user_ without sending it. Passing nullopt as the body means no body,
  // which is not the same as an empty one. A failed expectation is recorded but does not stop the
  // test.
  publish::Request Req(publish::HeaderMap h, std::optional<std::string> body = "hello") {
    auto [r, err] = publish::CreateRequest(std::nullopt, user_, body, util::httpconv::Clone(h),
                                           "10.0.0.1", "", "", "", *validator_);
    EXPECT_FALSE(err) << err->Text();
    return r;
  }

  // Publishes to the receiver's `path`; returns the message id.
  std::string Publish(publish::HeaderMap h, const std::string& path = "/",
                      std::optional<std::string> body = "hello") {
    // No worker has to be running: the message is stored, and a later StartWorkers can deliver it.
    auto [resp, wf, err] =
        pub_->publish(Background(), "", "", rx_.Url(path), logging::Logger(), Req(h, body));
    EXPECT_FALSE(err) << err->Text();
    return resp.MessageId;
  }

  // Sends a raw command to the embedded server, for checks that look past the stores.
  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }

  // The DLQ entries of the user: (DLQ id, message).
  std::vector<std::pair<std::string, proto::Message>> DlqEntries() {
    std::vector<std::pair<std::string, proto::Message>> out;
    // The entries come from this single call; the returned cursor is not followed.
    auto [rows, cursor, err] = dlq_->PaginateMessagesWithResponse(Background(), *user_, "", {},
                                                                  std::nullopt, "", -1, false);
    EXPECT_FALSE(err) << err->Text();
    for (auto& r : rows) out.emplace_back(r.DlqId, r.Message);
    return out;
  }

  struct EventRecord {
    proto::EventState state;
    std::string message_id;
    std::string error;
    std::string dlq_id;
    int64_t next_delivery_time = 0;
  };
  // Reads the whole stream from lowest to highest id, so the records are in the order they were
  // logged. While workers run, a later call may return more.
  std::vector<EventRecord> Events() {
    std::vector<EventRecord> out;
    auto r = Do({"XRANGE", ns::EventsStreamKey(kUserId), "-", "+"});
    for (const auto& e : r.Value().elements) {
      // An entry is an id followed by a flat list of field and value, so fields[1] is the first
      // field's value.
      const auto& fields = e.elements[1].elements;
      proto::Event ev;
      EXPECT_TRUE(proto::Unmarshal(fields[1].str, &ev).ok());
      out.push_back({ev.state(), ev.messageid(), ev.error(), ev.dlqid(), ev.nextdeliverytime()});
    }
    return out;
  }
  // Keeps the order of Events, so a test can compare a message's whole course of states. An id
  // without events gives an empty list.
  std::vector<proto::EventState> States(const std::string& message_id) {
    std::vector<proto::EventState> out;
    for (const auto& e : Events()) {
      if (e.message_id == message_id) out.push_back(e.state);
    }
    return out;
  }

  // EXISTS on one key answers 1 or 0. A failed command also reads as false, so false alone does
  // not prove that the message was removed.
  bool MessageExists(const std::string& id) {
    return Do({"EXISTS", ns::MessageKey(kUserId, id)}).Int().value_or(0) == 1;
  }

  // Declared first and so destroyed last, after the clients, the pool and the stores that connect
  // to it.
  zolvex::testing::EmbeddedKv kv_;
  // Set before SetUp to wrap every command of the pool's clients.
  std::shared_ptr<redis::Hook> pool_hook_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<users::Store> store_;
  std::unique_ptr<validation::URLValidator> validator_;
  std::unique_ptr<publish::Publisher> pub_;
  std::shared_ptr<deliver::HostBlocker> blocker_;
  std::shared_ptr<deliver::Deliverer> deliverer_;
  std::unique_ptr<util::sync::BoundedExecutor> executor_;
  std::shared_ptr<proto::User> user_;
  std::shared_ptr<dlq::Dlq> dlq_;
  ActiveBulkActionsMap* active_ = nullptr;
  // Can be replaced with a clock the test controls, before StartWorkers or Pc takes its copy.
  Clock now_ = [] { return std::chrono::system_clock::now(); };
  TestReceiver rx_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Must be joined before destruction, since destroying a joinable std::thread ends the program;
  // TearDown does this through StopWorkers.
  std::vector<std::thread> threads_;
};

}  // namespace zolvex::worker::testing
