// The test bed of this package's tests: two real embedded key-value servers (the first holds
// the consensus and user-store data and pool database "db0", the second pool database "db1"),
// the user store, the pool, the publisher, the replicated map of active bulk actions, and on
// request a real log server reading the pool. Only test code includes it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "logserver/eventserver/eventserver.h"
#include "service/backgroundworker/active_bulk_action.h"
#include "service/backgroundworker/background_worker.h"
#include "service/database/database.h"
#include "service/elasticsearch/event_server_client.h"
#include "service/events/event_logger.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/pool/pool.h"
#include "service/proto/bulk_action.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/publish/publisher.h"
#include "service/testing/embedded_kv.h"
#include "service/uid/uid.h"
#include "service/users/store.h"
#include "service/util/base64/base64.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/stream/traverse.h"
#include "service/validation/url_validator.h"

namespace zolvex::backgroundworker::testbed {

using util::context::Background;
using namespace std::chrono_literals;

inline constexpr char kUser[] = "user1";
inline constexpr char kLogUser[] = "logs";
inline constexpr char kLogPassword[] = "per-test-secret";

// Wall-clock milliseconds since the Unix epoch, the unit PutMessage and FileBulkAction store as
// creation times.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls `cond` every 10 ms until it holds or `within` has passed.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds within = 20s) {
  return base::testing::Eventually(cond, within, 10ms);
}

// SetUp prepares the stores but starts neither a log server nor a worker. A test that needs a log
// client calls StartLogServer or UseUnreachableLogServer before MakeWorker or StartWorker, because
// the worker is handed events_ as it stands at that moment, and it is a null pointer until then.
class Bed : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<logging::CaptureSink>();
    log_ = logging::CaptureLogger(sink_, logging::Level::kDebug);
    consensus_ = *redisutil::NewRedisClient(kv0_.URL(), 0);
    pool::Pool::Options o;
    o.consensus = consensus_;
    o.partitions_per_db = 2;
    o.connections_per_db = 64;
    // An hour for both the first sync and the period is far longer than a test runs, so the pool's
    // databases are the two added by hand below.
    o.first_sync = std::chrono::hours(1);
    o.sync_period = std::chrono::hours(1);
    // Keyed by "kv0" and "kv1", not by the database ids "db0" and "db1". StartLogServer passes the
    // same map, so both pools get the same passwords.
    o.credentials = {{"kv0", kv0_.Password()}, {"kv1", kv1_.Password()}};
    pool_ = std::move(*pool::Pool::New(o));
    // A failed ASSERT returns from SetUp; gtest then skips the test body but still runs TearDown,
    // which uses pool_ without a check. So pool_ has to be set before the first assertion.
    ASSERT_TRUE(pool_->AddDatabase("db0", kv0_.URL()).ok());
    ASSERT_TRUE(pool_->AddDatabase("db1", kv1_.URL()).ok());
    db0_ = *pool_->GetDatabase("db0");
    db1_ = *pool_->GetDatabase("db1");
    store_ = std::move(*users::Store::New(consensus_, nullptr, "node-1", log_));
    store_->StartInvalidation(ctx_);
    publisher_ = std::make_unique<publish::Publisher>(*store_, *pool_,
                                                      *validation::URLValidator::New(true, {}, {}));
    active_ = std::shared_ptr<ActiveBulkActionMap>(
        std::move(*NewActiveBulkActionMap(ctx_, consensus_, "node-1")));
    // Runs on ctx_, like the store's invalidation above, so cancel_ ends both along with the
    // worker.
    active_->StartInvalidation(ctx_, log_);
    auto u = std::make_shared<proto::User>();
    u->set_id(kUser);
    u->set_active(true);
    // The user's home is db0. That is why PutMessage logs events there, and CountEvents reads them
    // there, even for a message stored in db1.
    u->set_databaseid("db0");
    user_ = u;
    ASSERT_TRUE(store_->PutUser(Background(), *u).ok());
  }

  // The worker goes first because it uses the log client and the pool, then the log server, which
  // reads the pool's databases, and the pool last. It also runs after a test that called
  // StopWorker itself.
  void TearDown() override {
    StopWorker();
    cancel_();
    if (log_server_) log_server_->Shutdown();
    (void)pool_->Shutdown();  // the test is over: a pool that closes badly changes no result
  }

  // A real log server over the pool; the client the worker is given talks to it.
  void StartLogServer() {
    logserver::eventserver::Config lc;
    // Consensus and user data share the first server, so the log server sees the user that SetUp
    // stored.
    lc.ConsensusRedisUrl = kv0_.URL();
    lc.UserStoreRedisUrl = kv0_.URL();
    lc.Username = kLogUser;
    lc.Password = kLogPassword;
    // Disabled and without a sink, so what the log server logs does not mix with the records in
    // sink_.
    lc.Logger = logging::Logger::Make(nullptr, logging::Level::kDisabled);
    lc.IdleSleepMs = 50;
    lc.MaxSmallerBatchSleepMs = 20;
    lc.MaxFullBatchSleepMs = 1;
    lc.UsersSyncFrequency = 200ms;
    lc.PoolCredentials = {{"kv0", kv0_.Password()}, {"kv1", kv1_.Password()}};
    auto ls = logserver::eventserver::NewEventServer(lc);
    // A failed ASSERT leaves only this helper: the test goes on, with log_server_ and events_
    // unset.
    ASSERT_TRUE(ls.ok()) << ls.error().ToString();
    log_server_ = std::move(*ls);
    // Built after the server because only the running server knows its address. The second
    // argument is the base64 of "user:password", as HTTP basic authentication has it.
    events_ = std::make_shared<elasticsearch::EventServerRestClient>(
        "http://" + log_server_->Address(),
        util::base64::Encode(std::string(kLogUser) + ":" + kLogPassword));
  }

  // A log-server client whose server is not there: every call fails quickly.
  void UseUnreachableLogServer() {
    elasticsearch::EventServerOptions o;
    // Retries stop after about 200 ms with pauses of 50 ms, so a test of the failure path does not
    // sit through a long retry window.
    o.retry_for = 200ms;
    o.retry_pause = 50ms;
    o.attempt_timeout = 1s;
    events_ =
        std::make_shared<elasticsearch::EventServerRestClient>("http://127.0.0.1:1", "eDp5", o);
  }

  // Waits a test sits through are cut to 1 s or less, while event_sync_timeout and stop_timeout
  // remain long upper limits. event_sync_timeout equals Eventually's default of 20 s, so a test
  // that waits for that timeout to pass has to give a longer `within` or a shorter option.
  BackgroundWorkerOptions FastOptions() {
    BackgroundWorkerOptions o;
    o.read_block = 200ms;
    o.record_wait = 1s;
    o.event_sync_timeout = 20s;
    o.message_wait = 200ms;
    o.stop_timeout = 10s;
    o.retry_first = 100ms;
    o.retry_max = 400ms;
    o.permit_wait = 1s;
    return o;
  }

  // Given options replace FastOptions() as a whole; to change one value, start from FastOptions()
  // and pass the result. Do not call it while loop_ runs, since it destroys the worker that thread
  // is using.
  void MakeWorker(int limit = 0, std::optional<BackgroundWorkerOptions> options = std::nullopt) {
    worker_ = NewBackgroundWorker(consensus_, *store_, *pool_, *publisher_, events_, active_, limit,
                                  log_, options ? *options : FastOptions());
  }

  // Makes a default worker if the test made none, and returns once the worker reports Running.
  // Call StopWorker before starting again: assigning to a joinable loop_ terminates the program.
  void StartWorker() {
    if (!worker_) MakeWorker();
    loop_ = std::thread([this] { worker_->Start(ctx_); });
    ASSERT_TRUE(Eventually([&] { return worker_->CurrentStatus().Running; }));
  }

  // Cancel comes before join, or Start would have no reason to return; reset comes last because
  // the thread uses worker_. A second call finds nothing left to do. It ends ctx_ for the whole
  // bed, and nothing here makes a new one.
  void StopWorker() {
    cancel_();
    if (loop_.joinable()) loop_.join();
    worker_.reset();
  }

  // Uses Background() rather than ctx_, so a test can still inspect the servers after StopWorker.
  redis::Cmd Do(redis::Client& c, std::vector<std::string> args) {
    return c.Do(Background(), std::move(args));
  }
  redis::Cmd Do(std::vector<std::string> args) { return Do(*consensus_, std::move(args)); }

  // A stored message of the user in `db`, with its REQUESTED and CREATED events in the user's
  // database, as the publisher leaves it.
  proto::Message PutMessage(database::Database& db, const std::string& url,
                            const std::string& queue = "", const std::string& run_id = "",
                            int64_t created_at = 0, const std::string& label = "") {
    proto::Message m;
    // The id is made from the id of the database that holds the message, so one stored in db1 gets
    // a db1 id.
    m.set_messageid(*uid::NewMessageId(db.DatabaseId()));
    m.set_url(url);
    m.set_method("POST");
    m.set_body("hello");
    m.set_queuename(queue);
    m.set_workflowrunid(run_id);
    // 0 means one second ago, so the message is older than a bulk action filed next, whose time is
    // the current one.
    m.set_createdat(created_at == 0 ? NowMs() - 1000 : created_at);
    m.set_callerip("10.0.0.1");
    if (!label.empty()) m.add_label(label);
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(db.PutMessage(Background(), kUser, m).ok());
    db0_->EventLogger().LogRequested(Background(), kUser, m, nullptr, log_);
    db0_->EventLogger().LogCreated(Background(), kUser, m, log_);
    return m;
  }

  // A failed lookup also returns false, but the EXPECT has then already failed the test, so it
  // cannot pass for an absent message.
  bool MessageExists(database::Database& db, const std::string& id) {
    auto m = db.GetMessage(Background(), kUser, id);
    EXPECT_TRUE(m.ok());
    return m.ok() && m->has_value();
  }
  bool CancelledRecordExists(database::Database& db, const std::string& id) {
    auto m = db.CheckCanceledRegistry(Background(), kUser, id);
    EXPECT_TRUE(m.ok());
    return m.ok() && m->has_value();
  }

  // The number of events of `state` in the user's event stream (of one message, when given).
  int CountEvents(proto::EventState state, const std::string& message_id = "") {
    int n = 0;
    std::string from = "-";
    while (true) {
      auto r = Do(db0_->RedisClient(),
                  {"XRANGE", ns::EventsStreamKey(kUser), from, "+", "COUNT", "1000"});
      // gtest evaluates the streamed text only when the expectation fails, so an empty Err() is
      // not dereferenced.
      EXPECT_FALSE(r.Err()) << r.Err()->ToString();
      auto entries = stream::ParseEntries(r.Value());
      EXPECT_TRUE(entries.ok());
      if (!entries.ok() || entries->empty()) break;
      for (const auto& e : *entries) {
        for (const auto& [f, v] : e.Values) {
          proto::Event ev;
          // Other fields and values that do not decode are skipped, not counted.
          if (f != "event" || !proto::Unmarshal(v, &ev).ok()) continue;
          if (ev.state() == state && (message_id.empty() || ev.messageid() == message_id)) ++n;
        }
      }
      // "(" makes the next range start after the last id read, so no event counts twice. With 2500
      // entries the pages hold 1000, 1000 and 500, and a fourth, empty one ends the loop.
      from = "(" + entries->back().ID;
    }
    return n;
  }

  // Registers a bulk action as the public API does, and files its task.
  std::string FileBulkAction(const std::string& mode, types::CancelFilter filter,
                             bool enqueue = true) {
    // One timestamp serves the ids, the active map and the stored record, so the three agree.
    int64_t now = NowMs();
    auto [dedup, action_id] = types::NewActionIds(mode, types::kBulkActionCancel, filter, now);
    auto added = AddActiveBulkAction(Background(), *active_, kUser, mode, types::kBulkActionCancel,
                                     dedup, now, filter);
    EXPECT_TRUE(added.ok());
    proto::BulkAction a;
    a.set_actionid(action_id);
    a.set_mode(mode);
    a.set_kind(types::kBulkActionCancel);
    a.set_filter(types::EncodeFilter(filter));
    a.set_createdat(now);
    EXPECT_TRUE(db0_->PutBulkAction(Background(), kUser, a).ok());
    // The task comes last: a running worker may take it at once and must find the action
    // registered and stored. With enqueue false the test files the task itself through Enqueue.
    if (enqueue) {
      EXPECT_TRUE(Enqueue(mode, action_id).ok());
    }
    return action_id;
  }

  // Without a worker, before MakeWorker or after StopWorker, the task is written straight to the
  // stream, so a test can have tasks waiting when a worker starts. The field names must match
  // those the worker reads.
  base::Status Enqueue(const std::string& mode, const std::string& action_id) {
    if (worker_) return worker_->EnqueueCancelMessages(Background(), kUser, mode, action_id);
    return Do({"XADD", std::string(ns::kBackgroundTasksKey), "*", "type", types::kTaskCancelMessage,
               "mode", mode, "user_id", kUser, "action_id", action_id})
        .Status();
  }

  // Returns a default BulkActionInfo when the lookup fails or finds nothing, with the test already
  // marked failed.
  database::BulkActionInfo Info(const std::string& mode, const std::string& action_id) {
    auto i = db0_->GetBulkActionInfo(Background(), kUser, mode, action_id);
    EXPECT_TRUE(i.ok() && i->has_value());
    return i.ok() && i->has_value() ? **i : database::BulkActionInfo{};
  }

  // XLEN counts entries whether acknowledged or not; XACK alone does not lower it, deleting the
  // entry does.
  int64_t StreamLen() { return *Do({"XLEN", std::string(ns::kBackgroundTasksKey)}).Int(); }

  // Members are destroyed in reverse order, so the servers declared first outlive the clients,
  // pool, store and worker that use them.
  zolvex::testing::EmbeddedKv kv0_, kv1_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
  // Must stay above ctx_ and cancel_, whose initialisers read it, because members are initialised
  // in the order of declaration.
  std::pair<util::context::Context, util::context::CancelFunc> ctx_pair_ =
      util::context::WithCancel(Background());
  util::context::Context ctx_ = ctx_pair_.first;
  util::context::CancelFunc cancel_ = ctx_pair_.second;
  std::shared_ptr<redis::Client> consensus_;
  std::unique_ptr<pool::Pool> pool_;
  std::shared_ptr<database::Database> db0_, db1_;
  std::unique_ptr<users::Store> store_;
  std::unique_ptr<publish::Publisher> publisher_;
  std::shared_ptr<ActiveBulkActionMap> active_;
  publish::UserPtr user_;
  std::unique_ptr<logserver::eventserver::EventServer> log_server_;
  std::shared_ptr<const elasticsearch::EventServerRestClient> events_;
  std::unique_ptr<BackgroundWorker> worker_;
  std::thread loop_;
};

}  // namespace zolvex::backgroundworker::testbed
