/*
 * These tests drive a Publisher against a real embedded key-value server and judge it by what that
 * server holds afterwards. The fixture puts a hook between the pool's connections and the server,
 * so a test can watch commands on their way. A typical test turns headers and a body into a
 * Request with Req, publishes it, takes the message id from the answer and reads back the record,
 * the ready sets, the event streams or the step list. Workflow tests first create a run with
 * StartRun, since later steps, waiters and notifications refer to its id and creation time.
 */
#include "service/publish/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/database/workflow_runs.h"
#include "service/events/event_logger.h"
#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/schedule.h"
#include "service/publish/test_users.h"
#include "service/publish/workflow.h"
#include "service/testing/embedded_kv.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/base64/base64.h"
#include "service/util/context/context.h"
#include "service/util/httpconv/header.h"
#include "service/util/lua/flow_scripts.h"

namespace zolvex::publish {
namespace {

using redis::Client;
using util::context::Background;

// Handed to the pool as the partition count of each database. With the single database db0 the
// partitions are numbered 0 to 3, and the failed-write test relies on that when it blocks each
// ready set by number.
constexpr int64_t kPartitions = 4;

// Fails the ready-set inserts of delivery tasks while switched on, as when the server refuses
// the write between the message and its task. While `on_insert` is set, it is called with each
// task that a pipeline or transaction inserted, as soon as the exchange returns.
class FailTaskInserts : public redis::Hook {
 public:
  std::atomic<bool> on{false};
  // Read without a lock by whichever thread sends a command, so a test sets it before it publishes
  // and clears it after the last publish has returned.
  std::function<void(const proto::Task&)> on_insert;
  // While set, called with the commands of each pipeline or transaction before it is sent.
  std::function<void(std::span<redis::Cmd* const>)> on_pipeline;
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    return [this, next = std::move(next)](const Context& ctx, redis::Cmd& cmd) -> base::Status {
      if (on && cmd.Name() == "ZADD" && cmd.Args().size() > 1 &&
          cmd.Args()[1].rfind("zolvex:partition:", 0) == 0) {
        base::Error e = redis::ServerError("ERR injected write failure");
        cmd.SetErr(e);
        return e;
      }
      // Without an observer the command passes through untouched. With one, the reply is awaited
      // first, because a task counts as inserted only when the server has accepted the command.
      // For single commands just the placing script is looked at here.
      if (!on_insert) return next(ctx, cmd);
      base::Status st = next(ctx, cmd);
      proto::Task t;
      if (!cmd.Err() && PlacedTask(cmd, &t)) on_insert(t);
      return st;
    };
  }
  // In a pipeline or transaction the insert is refused and the other commands go through.
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override {
    return [this, next = std::move(next)](const Context& ctx,
                                          std::span<redis::Cmd* const> cmds) -> base::Status {
      if (on_pipeline) on_pipeline(cmds);
      // While an observer is set this branch returns, so refusing and observing cannot be combined
      // in one exchange. The commands go out first and are examined afterwards, each by its own
      // error, since one command of a transaction can fail while the others succeed.
      if (on_insert) {
        base::Status st = next(ctx, cmds);
        for (const redis::Cmd* c : cmds) {
          proto::Task t;
          // In ZADD key score member the serialized task stands at index 3, hence the test for
          // more than three arguments before it is read.
          if (IsTaskInsert(*c) && c->Args().size() > 3 && !c->Err() &&
              proto::Unmarshal(c->Args()[3], &t).ok()) {
            on_insert(t);
          }
          if (!c->Err() && PlacedTask(*c, &t)) on_insert(t);
          // A queue entry: XADD stream * message <task>.
          if (c->Name() == "XADD" && c->Args().size() > 4 &&
              c->Args()[1].find(":queues:ordered:") != std::string::npos && !c->Err() &&
              proto::Unmarshal(c->Args()[4], &t).ok()) {
            // Events are appended with XADD too, in the same transaction as the entry. The test on
            // the key keeps them from being decoded and reported as tasks.
            on_insert(t);
          }
        }
        return st;
      }
      if (!on) return next(ctx, cmds);
      std::vector<redis::Cmd*> rest;
      std::optional<base::Error> refused;
      for (redis::Cmd* c : cmds) {
        if (IsTaskInsert(*c)) {
          refused = redis::ServerError("ERR injected write failure");
          c->SetErr(*refused);
        } else {
          rest.push_back(c);
        }
      }
      base::Status st = rest.empty() ? base::Ok() : next(ctx, rest);
      if (refused) return *refused;
      return st;
    };
  }

 private:
  // rfind with start position 0 can match at the beginning of the key and nowhere else, which
  // makes it a prefix test. The size check comes first because index 1 is read right after it.
  static bool IsTaskInsert(const redis::Cmd& cmd) {
    return cmd.Name() == "ZADD" && cmd.Args().size() > 1 &&
           cmd.Args()[1].rfind("zolvex:partition:", 0) == 0;
  }
  // A run of the placing script (by digest, or by its text when the server did not know it):
  // key count, keys, then the score and the task.
  static bool PlacedTask(const redis::Cmd& cmd, proto::Task* t) {
    const auto& a = cmd.Args();
    const lua::Script& insert = lua::InsertTaskScript();
    // The digest or the text is compared as well as the command name, so other scripts run by the
    // same client are not mistaken for an insert.
    if (a.size() <= 3 || !((cmd.Name() == "EVALSHA" && a[1] == insert.Hash()) ||
                           (cmd.Name() == "EVAL" && a[1] == insert.Text()))) {
      return false;
    }
    // Index 0 is the command, 1 the script and 2 the key count, so the keys begin at 3. With one
    // key the script's arguments begin at 3 + 1 = 4: the score is a[4] and the task a[5]. With two
    // keys they move to a[5] and a[6].
    size_t first_arg = 3 + std::stoul(a[2]);
    return a.size() > first_arg + 1 && proto::Unmarshal(a[first_arg + 1], t).ok();
  }
};

// A pool over embedded servers, database "db0" on the first, "db<i>" on the others.
std::shared_ptr<pool::Pool> MakePool(std::shared_ptr<Client> consensus,
                                     const std::vector<zolvex::testing::EmbeddedKv*>& kvs,
                                     std::shared_ptr<redis::Hook> hook = nullptr) {
  pool::Pool::Options o;
  o.consensus = std::move(consensus);
  o.partitions_per_db = kPartitions;
  o.client_hook = std::move(hook);
  o.connections_per_db = 64;
  // Both times are an hour, far longer than a test runs, so no timed sync is due in the middle of
  // one.
  o.first_sync = std::chrono::hours(1);
  o.sync_period = std::chrono::hours(1);
  // Credentials are named kv0, kv1 and so on, while the databases are named db0, db1. They have to
  // be filled in before New, which takes the options by move; the databases are added to the
  // finished pool.
  for (size_t i = 0; i < kvs.size(); ++i)
    o.credentials["kv" + std::to_string(i)] = kvs[i]->Password();
  std::shared_ptr<pool::Pool> p = std::move(*pool::Pool::New(std::move(o)));
  for (size_t i = 0; i < kvs.size(); ++i) {
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void and
    // this one returns the pool.
    EXPECT_TRUE(p->AddDatabase("db" + std::to_string(i), kvs[i]->URL()).ok());
  }
  return p;
}

// One embedded server is both the consensus store of the pool and its database db0, and the user
// store works on it as well. Everything the publisher writes for the test user can therefore be
// read back through client_ with plain commands.
class PublisherTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the pool's options take the client and the hook, db_ comes
  // out of the pool, and the publisher needs both the store and the pool.
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    hook_ = std::make_shared<FailTaskInserts>();
    pool_ = MakePool(client_, {&kv_}, hook_);
    db_ = *pool_->GetDatabase("db0");
    store_ = std::move(*users::Store::New(client_, nullptr, "node-1", logging::Logger()));
    // Five attempts with pauses of at most 5 ms keep the pauses of one failing compare-and-set
    // loop below 5 * 5 = 25 ms. With the default policy, 20 attempts and pauses up to 200 ms, a
    // test that uses up its attempts would take far longer.
    RetryPolicy fast{5, std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
    pub_ = std::make_unique<Publisher>(store_, pool_, *validation::URLValidator::New(true, {}, {}),
                                       fast);
    // The id user1 is written out again in the helpers and in many key patterns of the tests. A
    // different id here would make them look at keys nobody writes.
    user_ = testusers::Payg("user1", "db0");
  }
  void TearDown() override { (void)pool_->Shutdown(); }

  redis::Cmd Do(std::vector<std::string> args) {
    return client_->Do(Background(), std::move(args));
  }

  // A queue name also yields the id of its stream: "orders" gives the queue "orders" and the
  // ordered queue "orders-1", which the queue test then reads. Without a queue both stay empty and
  // the publish makes a delivery task. A refused request is reported as a failure, yet r is still
  // returned, so the caller goes on with it.
  Request Req(HeaderMap h, std::optional<std::string> body = std::string("hello"),
              const std::string& queue = "") {
    auto [r, err] = CreateRequest(std::nullopt, user_, body, util::httpconv::Clone(h), "10.0.0.1",
                                  queue, queue.empty() ? "" : queue + "-1", "", pub_->Validator());
    EXPECT_FALSE(err) << err->Text();
    return r;
  }

  // A partition's first insert runs the placing script; later ones go grouped, without waiting.
  void WarmPartitions() {
    // Covers all partitions because the one a later publish lands in is not known beforehand. The
    // ASSERT inside ends just this helper, so a caller has to check HasFatalFailure itself before
    // it goes on.
    for (const auto& p : db_->Partitions()) {
      proto::Task t;
      t.set_messageid("warm");
      t.set_userid("user1");
      t.set_notbefore(1);
      ASSERT_TRUE(p->Insert(Background(), t).ok());
      // Removes the "warm" task again, so that tests which count tasks start from empty ready
      // sets. What the partition learned from its first insert is not affected.
      Do({"DEL", p->SortedSetKey()});
    }
  }

  // Goes through the partition's own reader and so sees what is due now. A publish with a delay
  // does not show up here; tests of delayed messages use AllTasks.
  std::vector<proto::Task> ReadyTasks() {
    std::vector<proto::Task> out;
    for (const auto& p : db_->Partitions()) {
      EXPECT_TRUE(
          p->ForEachReadyTask(Background(), 100, [&](const std::string&, const proto::Task& t) {
             out.push_back(t);
           }).ok());
    }
    return out;
  }

  // Every task of the ready sets, due or not.
  std::vector<proto::Task> AllTasks() {
    // ZRANGE from 0 to -1 returns the whole set whatever the scores are, so tasks with a time in
    // the future are included.
    std::vector<proto::Task> out;
    for (const auto& p : db_->Partitions()) {
      auto r = Do({"ZRANGE", p->SortedSetKey(), "0", "-1"}).Texts();
      EXPECT_TRUE(r.ok());
      for (const auto& b : *r) {
        out.emplace_back();
        EXPECT_TRUE(proto::Unmarshal(b, &out.back()).ok());
      }
    }
    return out;
  }

  // A missing or unreadable record fails the check with its id and gives an empty message. The
  // comparisons in the caller then fail too, instead of the test crashing.
  proto::Message StoredMessage(const std::string& id) {
    proto::Message m;
    auto raw = Do({"GET", ns::MessageKey("user1", id)}).Text();
    EXPECT_TRUE(raw.ok()) << id;
    if (raw.ok()) {
      EXPECT_TRUE(proto::Unmarshal(*raw, &m).ok());
    }
    return m;
  }

  // Returns the states in stream order, oldest first. An XRANGE entry is a pair of id and field
  // list, so elements[1] is the list, fields[0] a field name and fields[1] the serialized event.
  // Workflow streams hold another message type than plain ones, and the stream's name decides
  // which of the two is decoded.
  std::vector<proto::EventState> Events(const std::string& stream) {
    std::vector<proto::EventState> out;
    auto r = Do({"XRANGE", stream, "-", "+"});
    for (const auto& e : r.Value().elements) {
      const auto& fields = e.elements[1].elements;
      if (stream.find("workflow") != std::string::npos) {
        proto::WorkflowEvent w;
        EXPECT_TRUE(proto::Unmarshal(fields[1].str, &w).ok());
        out.push_back(w.state());
      } else {
        proto::Event ev;
        EXPECT_TRUE(proto::Unmarshal(fields[1].str, &ev).ok());
        out.push_back(ev.state());
      }
    }
    return out;
  }

  // A failed command gives -1 rather than 0, so an error cannot pass for the "no such keys" that
  // several tests expect.
  int64_t CountKeys(const std::string& pattern) {
    auto r = Do({"KEYS", pattern}).Texts();
    return r.ok() ? static_cast<int64_t>(r->size()) : -1;
  }

  // Starts a run with its initial call; returns (run id, creation time).
  std::pair<std::string, int64_t> StartRun(const std::string& body = "{}") {
    // Leaves behind one message record and a step list with one entry, and the counts in the
    // workflow tests build on that. The forwarded Authorization header, stored without its prefix,
    // is what later steps are expected to inherit from the run.
    std::string run_id = uid::WorkflowRun();
    auto [wf, err] = pub_->PublishToWorkflow(Background(), "http://wf.local/api", logging::Logger(),
                                             Req({{"Nelvora-Workflow-RunId", {run_id}},
                                                  {"Nelvora-Workflow-Url", {"http://wf.local/api"}},
                                                  {"Nelvora-Forward-Authorization", {"Bearer t"}}},
                                                 body));
    EXPECT_FALSE(err) << err->Text();
    return {run_id, wf.WorkflowCreatedAt};
  }

  // Declared first and so destroyed last: the clients, the pool and the publisher below are gone
  // before the server they talk to stops.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<Client> client_;
  // The same object the pool's connections call into, kept here so that a test can change what is
  // watched after the pool has been built.
  std::shared_ptr<FailTaskInserts> hook_;
  std::shared_ptr<pool::Pool> pool_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<users::Store> store_;
  std::unique_ptr<Publisher> pub_;
  UserPtr user_;
  logging::Logger log_;
};

TEST_F(PublisherTest, PublishStoresMessageTaskAndEvents) {
  auto [resp, err] =
      pub_->PublishToUrl(Background(), "http://dest.local/x", log_,
                         Req({{"Nelvora-Retries", {"2"}}, {"Authorization", {"k"}}}));
  ASSERT_FALSE(err) << err->Text();
  // The id itself names the database the message was stored in, and parsing it gives that name
  // back.
  ASSERT_EQ(uid::ParseMessageId(resp.MessageId)->database_id(), "db0");
  proto::Message m = StoredMessage(resp.MessageId);
  EXPECT_EQ(m.url(), "http://dest.local/x");
  EXPECT_EQ(m.method(), "POST");  // empty method stores POST
  EXPECT_EQ(m.body(), "hello");
  EXPECT_EQ(m.maxretries(), 2);
  EXPECT_EQ(m.state(), "ACTIVE");
  // No delay was asked for, so the message is due at the moment of its creation, and ReadyTasks
  // below finds its task at once.
  EXPECT_EQ(m.notbefore(), m.createdat());
  // The request's own Authorization value authenticates the caller and is not kept with the
  // record. A header meant for the destination has to come with the Nelvora-Forward- prefix.
  EXPECT_EQ(m.requestheaders().count("Authorization"), 0u);

  // The ready-task script hands the task out, with the bytes the publisher wrote.
  auto tasks = ReadyTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].messageid(), resp.MessageId);
  EXPECT_EQ(tasks[0].userid(), "user1");
  EXPECT_EQ(tasks[0].notbefore(), m.notbefore());
  EXPECT_EQ(tasks[0].globalparallelism(), 100);
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED}));
}

TEST_F(PublisherTest, CreatedIsWrittenBeforeTheTaskCanBeTaken) {
  // The moment an exchange that inserts a task returns, a worker could take the task: its
  // CREATED must be in the stream by then.
  auto events = *redisutil::NewRedisClient(kv_.URL(), 0);
  std::atomic<int> inserts{0}, created_missing{0};
  // Runs on the sending thread between the server's reply and the return to the publisher, so the
  // stream is seen exactly as it stood when the task became visible.
  hook_->on_insert = [&](const proto::Task& t) {
    ++inserts;
    // Uses a client of its own, made without the hook, so this lookup does not run back into the
    // observer that issued it.
    redis::Cmd r = events->Do(Background(), {"XRANGE", ns::EventsStreamKey("user1"), "-", "+"});
    for (const auto& e : r.Value().elements) {
      proto::Event ev;
      EXPECT_TRUE(proto::Unmarshal(e.elements[1].elements[1].str, &ev).ok());
      // Found: the return skips the counter below, which therefore counts just the tasks without
      // their CREATED.
      if (ev.messageid() == t.messageid() && ev.state() == proto::CREATED) return;
    }
    ++created_missing;
  };
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req({}));
    ASSERT_FALSE(err) << err->Text();
  }
  // A queue's consumer may take its entry as soon: the same holds.
  auto [queued, qerr] = pub_->PublishToUrl(Background(), "http://dest.local/q", log_,
                                           Req({}, std::string("b"), "orders"));
  ASSERT_FALSE(qerr) << qerr->Text();
  hook_->on_insert = nullptr;
  // Three plain publishes and one queue entry make 4. Without this check a hook that saw nothing
  // would leave created_missing at 0 and the test would pass without having tested anything.
  EXPECT_EQ(inserts.load(), 4);
  EXPECT_EQ(created_missing.load(), 0);
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED, proto::REQUESTED,
                                            proto::CREATED, proto::REQUESTED, proto::CREATED,
                                            proto::REQUESTED, proto::CREATED}));
}

// A new message's REQUESTED and CREATED go one right behind the other in its store's
// transaction, ahead of its record, whichever way it is stored: the server appends them as one
// run of adds to the stream.
TEST_F(PublisherTest, ANewMessagesEventsGoTogetherAheadOfItsRecord) {
  // On a cold partition the first insert runs the placing script, and the message would not go out
  // in the grouped transaction whose order is checked here.
  WarmPartitions();
  // A failed ASSERT inside WarmPartitions leaves that function but not this one, so the test has
  // to stop itself.
  if (HasFatalFailure()) return;
  const std::string stream = ns::EventsStreamKey("user1");
  std::mutex mu;
  std::vector<std::string> seen;  // per stored message: the commands around its record
  hook_->on_pipeline = [&](std::span<redis::Cmd* const> cmds) {
    std::string names;
    for (const redis::Cmd* c : cmds) {
      // Notes just the commands on the event stream and on message records. The insert of the task
      // or queue entry is left out, which is why all three kinds of store can be compared with the
      // same text.
      const bool events = c->Args().size() > 1 && c->Args()[1] == stream;
      const bool record =
          c->Args().size() > 1 && c->Args()[1].find(":messages:") != std::string::npos;
      if (events || record) names += std::string(c->Name()) + (events ? "(events) " : "(record) ");
    }
    // The asynchronous publish may be sent from another thread, so the vector is guarded against a
    // push from there.
    std::lock_guard l(mu);
    if (!names.empty()) seen.push_back(names);
  };
  ASSERT_FALSE(pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req({})).second);
  std::promise<void> stored;
  pub_->PublishAsync(Background(), "http://dest.local/x", log_, Req({}),
                     [&](Publisher::PublishOutcome out, Publisher::Held) {
                       EXPECT_FALSE(std::get<2>(out));
                       stored.set_value();
                     });
  // The asynchronous store has to be finished before the next publish and before the hook is
  // cleared; otherwise its line could come out of order or be missed.
  stored.get_future().wait();
  ASSERT_FALSE(
      pub_->PublishToUrl(Background(), "http://dest.local/q", log_, Req({}, "b", "orders")).second);
  hook_->on_pipeline = nullptr;
  // One line for the waiting publish, one for the asynchronous one and one for the queue, all with
  // the same order: both events, then the record.
  EXPECT_EQ(seen, std::vector<std::string>(3, "XADD(events) XADD(events) SET(record) "));
  EXPECT_EQ(Events(stream),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED, proto::REQUESTED,
                                            proto::CREATED, proto::REQUESTED, proto::CREATED}));
}

// An event the server refuses costs a logged line; the message is stored and answered.
TEST_F(PublisherTest, ARefusedEventEntryDoesNotFailThePublish) {
  // A plain string under the stream's key makes the server refuse XADD on it. The other commands
  // of the transaction are still carried out, so the record and the task are stored.
  Do({"SET", ns::EventsStreamKey("user1"), "not a stream"});
  auto sink = std::make_shared<logging::CaptureSink>();
  auto [resp, err] = pub_->PublishToUrl(Background(), "http://dest.local/x",
                                        logging::CaptureLogger(sink), Req({}));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(StoredMessage(resp.MessageId).messageid(), resp.MessageId);
  EXPECT_EQ(AllTasks().size(), 1u);
  // One publish appends two events, REQUESTED and CREATED. Both are refused and both are logged,
  // hence 2.
  EXPECT_EQ(sink->Count(events::kLogEventFailed), 2);
  EXPECT_EQ(sink->Count("failed to append event to stream,"), 2);
}

TEST_F(PublisherTest, DeduplicationIdAnswersTheFirstMessage) {
  HeaderMap h{{"Nelvora-Deduplication-Id", {"order-7"}}};
  auto first = pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req(h));
  auto second = pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req(h));
  ASSERT_FALSE(first.second);
  ASSERT_FALSE(second.second);
  EXPECT_FALSE(first.first.Deduplicated);
  EXPECT_TRUE(second.first.Deduplicated);
  EXPECT_EQ(second.first.MessageId, first.first.MessageId);
  EXPECT_EQ(ReadyTasks().size(), 1u);
  // REQUESTED and CREATED of the first message.
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")).size(), 2u);  // the repeat logs nothing

  auto keys = *Do({"KEYS", "zolvex:users:user1:dedup*"}).Texts();
  ASSERT_EQ(keys.size(), 1u);
  int64_t ttl = *Do({"TTL", keys[0]}).Int();
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that the entry will go away by itself. The upper bound of 600 seconds is ten minutes.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);

  // Another destination is another message.
  auto other = pub_->PublishToUrl(Background(), "http://dest.local/y", log_, Req(h));
  // The destination is part of what makes a duplicate: the same deduplication id sent to /y is
  // published as a new message.
  EXPECT_FALSE(other.first.Deduplicated);
  EXPECT_NE(other.first.MessageId, first.first.MessageId);
}

TEST_F(PublisherTest, FailedTaskWriteAnswersTheErrorAndLeavesNoDeduplicationEntry) {
  HeaderMap h{{"Nelvora-Deduplication-Id", {"d1"}}};
  // Ready sets of the wrong kind: the server refuses the task and stores the record.
  for (int64_t p = 0; p < kPartitions; ++p) Do({"SET", ns::PartitionKey(p), "not a sorted set"});
  auto [resp, err] = pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req(h));
  // Clears the blocking strings right after the publish, so that the repeat further down finds
  // ready sets it can insert into.
  for (int64_t p = 0; p < kPartitions; ++p) Do({"DEL", ns::PartitionKey(p)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Status(), 500);
  EXPECT_EQ(err->Text(), kErrPutTask);
  // If the entry stayed, the repeat within its lifetime would be answered as a duplicate of a
  // message that was never delivered, and the caller's retry would be lost.
  EXPECT_EQ(CountKeys("zolvex:users:user1:dedup*"), 0);
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 0);
  // CREATED went out with the refused task and was taken back: REQUESTED alone stays.
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED}));
  // The repeat is stored as a new message.
  auto again = pub_->PublishToUrl(Background(), "http://dest.local/x", log_, Req(h));
  ASSERT_FALSE(again.second);
  EXPECT_FALSE(again.first.Deduplicated);
  EXPECT_EQ(ReadyTasks().size(), 1u);
}

// The publish that does not wait for its store answers as the one that waits: the message, its
// task and its events stored; a refused task taken back (record, CREATED, deduplication entry)
// and its failure answered.
TEST_F(PublisherTest, PublishAsyncAnswersAsPublishAndTakesARefusedStoreBack) {
  // On a cold partition the publish would take the placing script, which answers before
  // PublishAsync returns. The sender threads looked for below would then have no part in it.
  WarmPartitions();
  if (HasFatalFailure()) return;
  // Turns the asynchronous call into a blocking one. The promise lives in this frame and the
  // callback refers to it, so the frame must not end before get() has returned the outcome.
  auto publish = [&](HeaderMap h) {
    std::promise<Publisher::PublishOutcome> got;
    pub_->PublishAsync(
        Background(), "http://dest.local/x", log_, Req(std::move(h)),
        [&](Publisher::PublishOutcome out, Publisher::Held) { got.set_value(std::move(out)); });
    return got.get_future().get();
  };
  auto [resp, wf, err] = publish({});
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(StoredMessage(resp.MessageId).messageid(), resp.MessageId);
  ASSERT_EQ(ReadyTasks().size(), 1u);
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED}));
  // It went out through the client's sender threads.
  int senders = 0;
  // On Linux each thread of the process has a directory here, and its comm file holds the thread's
  // name. Names are cut at 15 characters, and "zv-tx-send" with its 10 fits whole.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    senders += name == "zv-tx-send";
  }
  EXPECT_GT(senders, 0);

  HeaderMap h{{"Nelvora-Deduplication-Id", {"d1"}}};
  // Blocks all partitions, since the one the message goes to is not known in advance. SET replaces
  // whatever was there, so the task of the first publish disappears as well; its record stays and
  // is counted below.
  for (const auto& p : db_->Partitions()) Do({"SET", p->SortedSetKey(), "not a sorted set"});
  auto [lost, lwf, lerr] = publish(h);
  for (const auto& p : db_->Partitions()) Do({"DEL", p->SortedSetKey()});
  ASSERT_TRUE(lerr);
  EXPECT_EQ(lerr->Status(), 500);
  EXPECT_EQ(lerr->Text(), kErrPutTask);
  EXPECT_EQ(CountKeys("zolvex:users:user1:dedup*"), 0);
  // The one record is that of the first publish, which succeeded. The record of the refused one
  // was taken back.
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 1);
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED, proto::REQUESTED}));
  auto again = publish(h);
  ASSERT_FALSE(std::get<2>(again));
  EXPECT_FALSE(std::get<0>(again).Deduplicated);
}

// One thread's publishes one after another: each stored record and task holds its own request's
// settings alone, whichever way it was stored and whatever the publish before it set.
TEST_F(PublisherTest, EachPublishStoresOnlyItsOwnSettings) {
  auto publish_async = [&](HeaderMap h, std::string body) {
    std::promise<Publisher::PublishOutcome> got;
    pub_->PublishAsync(
        Background(), "http://dest.local/full", log_, Req(std::move(h), std::move(body)),
        [&](Publisher::PublishOutcome out, Publisher::Held) { got.set_value(std::move(out)); });
    return got.get_future().get();
  };
  // A large body next to short ones: bytes left over from a longer publish would show in the
  // record of the shorter one that follows.
  const std::string big(40000, 'b');
  const HeaderMap full{{"Nelvora-Callback", {"http://127.0.0.1:9/ok"}},
                       {"Nelvora-Failure-Callback", {"http://127.0.0.1:9/failed"}},
                       {"Nelvora-Callback-Forward-X-Cb", {"cb-value"}},
                       {"Nelvora-Label", {"label-one"}},
                       {"Nelvora-Redact-Fields", {"body"}},
                       {"Nelvora-Flow-Control-Key", {"fck"}},
                       {"Nelvora-Flow-Control-Value", {"parallelism=3"}},
                       {"Nelvora-Method", {"PUT"}},
                       {"Nelvora-Delay", {"1h"}}};
  struct Case {
    bool full;
    bool async;
    std::string body;
    // Empty means that the header is not sent at all, which is checked as absence from the record
    // and not as an empty value.
    std::vector<std::string> custom;  // values of a forwarded header
  };
  // The order matters. Plain publishes follow full ones, so any callback, label, flow-control or
  // header value that survived from the publish before would appear where nothing is expected.
  // Waiting and asynchronous publishes are mixed, and the sixth case replaces one custom value,
  // "four", by two, "5" and "6".
  const std::vector<Case> cases = {{true, true, big, {"one", "two"}}, {false, true, "small", {}},
                                   {true, false, big, {"three"}},     {false, false, "tiny", {}},
                                   {true, true, "x", {"four"}},       {true, true, "y", {"5", "6"}},
                                   {true, false, "z", {"7"}},         {false, true, big, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.full ? "full" : "plain") + (c.async ? " async" : " sync"));
    // Works on a copy, because the custom header is added to it below and the full set is used
    // again by later cases.
    HeaderMap h = c.full ? util::httpconv::Clone(full) : HeaderMap{};
    if (!c.custom.empty()) h["Nelvora-Forward-X-Custom"] = c.custom;
    std::string id;
    if (c.async) {
      auto [resp, wf, err] = publish_async(std::move(h), c.body);
      ASSERT_FALSE(err) << err->Text();
      id = resp.MessageId;
    } else {
      auto [resp, err] = pub_->PublishToUrl(Background(), "http://dest.local/full", log_,
                                            Req(std::move(h), c.body));
      ASSERT_FALSE(err) << err->Text();
      id = resp.MessageId;
    }
    proto::Message m = StoredMessage(id);
    EXPECT_EQ(m.messageid(), id);
    EXPECT_EQ(m.body(), c.body);
    EXPECT_EQ(m.callback(), c.full ? "http://127.0.0.1:9/ok" : "");
    EXPECT_EQ(m.failurecallback(), c.full ? "http://127.0.0.1:9/failed" : "");
    EXPECT_EQ(m.callbackheader().size(), c.full ? 1u : 0u);
    EXPECT_EQ(m.label_size(), c.full ? 1 : 0);
    EXPECT_EQ(m.redactfields_size(), c.full ? 1 : 0);
    EXPECT_EQ(m.flowcontrolkey(), c.full ? "fck" : "");
    EXPECT_EQ(m.parallelism(), c.full ? 3 : 0);
    EXPECT_EQ(m.method(), c.full ? "PUT" : "POST");
    // The prefix is dropped on the way: Nelvora-Forward-X-Custom goes to the destination as
    // X-Custom, while requestheaders keeps the name as it was sent.
    const auto custom = m.header().find("X-Custom");
    EXPECT_EQ(custom == m.header().end() ? std::vector<std::string>{}
                                         : std::vector<std::string>(custom->second.values().begin(),
                                                                    custom->second.values().end()),
              c.custom);
    EXPECT_EQ(m.header().size(), c.custom.empty() ? 0u : 1u);
    EXPECT_EQ(m.requestheaders().count("Nelvora-Callback"), c.full ? 1u : 0u);
    EXPECT_EQ(m.requestheaders().count("Nelvora-Forward-X-Custom"), c.custom.empty() ? 0u : 1u);
    // The full set asks for a delay of one hour, so its due time lies after its creation. Without
    // the header both times are equal and the comparison is false.
    EXPECT_EQ(m.notbefore() > m.createdat(), c.full);
    int found = 0;
    // AllTasks is needed because the full cases are not due for an hour. The sets still hold the
    // tasks of the earlier cases, hence the filter by id.
    for (const proto::Task& t : AllTasks()) {
      if (t.messageid() != id) continue;
      ++found;
      EXPECT_EQ(t.userid(), "user1");
      EXPECT_EQ(t.notbefore(), m.notbefore());
      EXPECT_EQ(t.flowcontrolkey(), c.full ? "fck" : "");
      EXPECT_EQ(t.parallelism(), c.full ? 3 : 0);
    }
    // Exactly one task per message: none would mean a lost delivery, two a double one.
    EXPECT_EQ(found, 1);
  }
}

TEST_F(PublisherTest, QueueGetsAStreamEntryInsteadOfATask) {
  auto [resp, err] = pub_->PublishToUrl(Background(), "http://dest.local/q", log_,
                                        Req({}, std::string("b"), "orders"));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(ReadyTasks().empty());
  // The stream belongs to the queue id that Req derives, "orders-1", not to the plain name
  // "orders" that is kept in the message.
  auto stream = ns::OrderedQueueKey("user1", "orders-1");
  auto entries = Do({"XRANGE", stream, "-", "+"});
  ASSERT_EQ(entries.Value().elements.size(), 1u);
  // First entry of the reply, then its second element, the flat field list: a name followed by its
  // value.
  const auto& fields = entries.Value().elements[0].elements[1].elements;
  EXPECT_EQ(fields[0].str, "message");
  proto::Task t;
  ASSERT_TRUE(proto::Unmarshal(fields[1].str, &t).ok());
  EXPECT_EQ(t.messageid(), resp.MessageId);
  EXPECT_EQ(StoredMessage(resp.MessageId).queuename(), "orders");

  // A queue whose stream cannot take the entry: the publish fails, and neither the record nor
  // the CREATED that went with it stays.
  Do({"SET", ns::OrderedQueueKey("user1", "broken-1"), "not a stream"});
  auto [lost, lerr] = pub_->PublishToUrl(Background(), "http://dest.local/q", log_,
                                         Req({}, std::string("b"), "broken"));
  ASSERT_TRUE(lerr);
  EXPECT_EQ(lerr->Status(), 500);
  EXPECT_EQ(lerr->Text(), kErrEnqueue);
  // Only the record of the first publish is left; the second one's was removed after its entry had
  // been refused.
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 1);
  // The last REQUESTED belongs to the refused publish. It stays as a trace of the attempt, without
  // a CREATED behind it.
  EXPECT_EQ(Events(ns::EventsStreamKey("user1")),
            (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED, proto::REQUESTED}));
}

TEST_F(PublisherTest, UrlGroupFansOutAndMergesGroupHeaders) {
  proto::Topic topic;
  topic.set_name("grp");
  auto* e1 = topic.add_endpoints();
  e1->set_url("http://a.local/1");
  e1->set_name("a");
  auto* e2 = topic.add_endpoints();
  e2->set_url("http://b.local/2");
  e2->set_name("b");
  (*topic.mutable_headers())["Nelvora-Retries"].add_values("1");
  (*topic.mutable_headers())["Nelvora-Forward-X-Group"].add_values("g");
  // Written straight into the user's hash of groups under the group's name, which is where the
  // publisher looks it up.
  ASSERT_TRUE(Do({"HSET", ns::TopicsKey("user1"), "grp", *proto::Marshal(topic)}).Err() ==
              std::nullopt);

  auto [entries, err] =
      pub_->PublishToTopic(Background(), "grp", log_, Req({{"Nelvora-Retries", {"4"}}}));
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(entries.size(), 2u);
  // The answers come in the order of the group's endpoints, so the caller can match them by
  // position.
  EXPECT_EQ(entries[0].Response->Url, "http://a.local/1");
  EXPECT_EQ(entries[1].Response->Url, "http://b.local/2");
  proto::Message m = StoredMessage(entries[1].Response->MessageId);
  EXPECT_EQ(m.topicname(), "grp");
  EXPECT_EQ(m.endpointname(), "b");
  EXPECT_EQ(m.maxretries(), 4);                        // the request's header wins
  EXPECT_EQ(m.header().at("X-Group").values(0), "g");  // the group's own applies
  EXPECT_EQ(ReadyTasks().size(), 2u);

  auto missing = pub_->PublishToTopic(Background(), "nope", log_, Req({}));
  ASSERT_TRUE(missing.second);
  EXPECT_EQ(missing.second->Text(), "topic nope not found");
}

TEST_F(PublisherTest, FlowControlKeyPicksTheSameDatabase) {
  testing::EmbeddedKv kv2;
  // A pool of its own, recorded in the second server (the first one's record holds db0 only).
  auto two = MakePool(*redisutil::NewRedisClient(kv2.URL(), 0), {&kv_, &kv2});
  Publisher pub(store_, two, pub_->Validator());
  std::set<std::string> dbs;
  // Two databases are on offer. If each publish picked one evenly at random, six would agree by
  // chance in 2 of 64 cases, so the repetition makes a coincidence unlikely. The database is read
  // from the message id.
  for (int i = 0; i < 6; ++i) {
    auto [resp, err] =
        pub.PublishToUrl(Background(), "http://d.local", log_,
                         Req({{"Nelvora-Flow-Control-Key", {"fk"}},
                              {"Nelvora-Flow-Control-Value", {"rate=5,parallelism=2"}}}));
    ASSERT_FALSE(err);
    dbs.insert(uid::ParseMessageId(resp.MessageId)->database_id());
  }
  EXPECT_EQ(dbs.size(), 1u);
  (void)two->Shutdown();
}

TEST_F(PublisherTest, ScheduleStoresItsRecordAndFirstTask) {
  auto [schedule, err] =
      CreateSchedule(std::string("tick"),
                     util::httpconv::Clone({{"Nelvora-Cron", {"CRON_TZ=UTC */5 * * * 1-7"}},
                                            {"Nelvora-Delay", {"1500ms"}},
                                            {"Nelvora-Timeout", {"2m"}},
                                            {"Nelvora-Header-Forward", {"true"}},
                                            {"X-Not-Forwarded", {"1"}},
                                            {"Nelvora-Forward-X-Yes", {"1"}}}),
                     "1.1.1.1", user_, "http://d.local/s", pub_->Validator());
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(schedule->id().rfind("scd_", 0), 0u);
  EXPECT_EQ(schedule->cron(), "CRON_TZ=UTC */5 * * * 1-7");
  // The delay is kept in whole seconds and the rest is cut off: 1500 ms becomes 1. The timeout on
  // the next line is kept in milliseconds, so 2m becomes 120000.
  EXPECT_EQ(schedule->delay(), 1);
  EXPECT_EQ(schedule->timeout(), 120000);
  EXPECT_EQ(schedule->retries(), 3);
  // No method was given and the schedule keeps it empty, unlike a published message, whose record
  // holds POST in that case.
  EXPECT_EQ(schedule->method(), "");
  // Just the header with the Nelvora-Forward- prefix is taken over, under its name without the
  // prefix. X-Not-Forwarded is dropped.
  EXPECT_EQ(schedule->header().size(), 1u);
  EXPECT_EQ(schedule->header().count("X-Yes"), 1u);

  auto stored_err = db_->PutSchedule(Background(), "user1", 1000, *schedule);
  ASSERT_FALSE(stored_err) << stored_err->Text();
  proto::Schedule stored;
  ASSERT_TRUE(
      proto::Unmarshal(*Do({"GET", ns::ScheduleKey("user1", schedule->id())}).Text(), &stored)
          .ok());
  EXPECT_EQ(stored.destination(), "http://d.local/s");
  std::vector<proto::Task> due;
  int64_t score = 0;
  // The task may be in any partition, so all schedule sets are read. WITHSCORES gives member and
  // score in turn, which is why the index moves by 2 and i + 1 has to exist.
  for (const auto& p : db_->Partitions()) {
    auto r = Do({"ZRANGE", p->ScheduleSortedSetKey(), "0", "-1", "WITHSCORES"}).Texts();
    for (size_t i = 0; r.ok() && i + 1 < r->size(); i += 2) {
      proto::Task t;
      ASSERT_TRUE(proto::Unmarshal((*r)[i], &t).ok());
      due.push_back(t);
      score = std::stoll((*r)[i + 1]);
    }
  }
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].scheduleid(), schedule->id());
  int64_t now_ms = types::NowMillis();
  // The cron runs every five minutes, so the next run is at most 5 * 60 * 1000 ms ahead. The lower
  // bound allows one second for a run time that passes between storing and checking.
  EXPECT_GT(score, now_ms - 1000);
  EXPECT_LE(score, now_ms + 5 * 60 * 1000);
  // The score falls on a full minute, the cron's own time; the schedule's delay of one second is
  // not part of it.
  EXPECT_EQ(score % 60000, 0);
}

TEST(ScheduleTest, HeaderRules) {
  auto validator = *validation::URLValidator::New(true, {}, {});
  auto user = testusers::Payg();
  // Gives back just the error, so each rule can be tried with one set of headers. No fixture or
  // server is needed, as creating a schedule does not store it.
  auto run = [&](HeaderMap h) {
    return CreateSchedule(std::nullopt, util::httpconv::Clone(h), "", user, "http://d", validator)
        .second;
  };
  // A time zone with no cron fields behind it has an error of its own, apart from the general one
  // for an expression that cannot be read, such as the missing header below.
  auto e = run({{"Nelvora-Cron", {"CRON_TZ=Europe/Berlin"}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), kErrMissingTimezoneFields);
  e = run({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text().rfind("Invalid cron expression ", 0), 0u);
  e = run({{"Nelvora-Cron", {"* * * * *"}}, {"Nelvora-Schedule-Id", {"a b"}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "scheduleId must be alphanumeric, hyphen, underscore, or period");
  e = run({{"Nelvora-Cron", {"* * * * *"}}, {"Nelvora-Queue-Name", {"q/1"}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "queueName must be alphanumeric, hyphen, underscore, or period");
  // A bad callback retry count is reported before a bad cron.
  e = run({{"Nelvora-Cron", {"bad"}}, {"Nelvora-Callback-Retries", {"x"}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "invalid Nelvora-Retries header: invalid value for x: invalid syntax");
  auto [s, err] = CreateSchedule(std::nullopt,
                                 util::httpconv::Clone({{"Nelvora-Cron", {"* * * * *"}},
                                                        {"Nelvora-Schedule-Id", {"a.b-1"}},
                                                        {"Nelvora-Delay", {"90s"}}}),
                                 "", user, "http://d", validator);
  ASSERT_FALSE(err);
  // An id given by the caller is used as it is, where the schedule in the test above received a
  // generated one beginning with "scd_".
  EXPECT_EQ(s->id(), "a.b-1");
  EXPECT_EQ(s->delay(), 90);
}

TEST_F(PublisherTest, WorkflowInitWithSameRunIdAndDifferentBody) {
  auto [run_id, created_at] = StartRun("{\"a\":1}");
  ASSERT_GT(created_at, 0);
  HeaderMap h{{"Nelvora-Workflow-RunId", {run_id}},
              {"Nelvora-Workflow-Url", {"http://wf.local/api"}},
              {"Nelvora-Forward-Authorization", {"Bearer t"}}};
  auto [wf, err] = pub_->PublishToWorkflow(Background(), "http://wf.local/api", log_,
                                           Req(h, std::string("{\"a\":2}")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kErrWorkflowExists);
  // The refused request left no deduplication entry: the same request is refused again, not
  // answered as a duplicate of a message that does not exist.
  auto again = pub_->PublishToWorkflow(Background(), "http://wf.local/api", log_,
                                       Req(h, std::string("{\"a\":2}")));
  ASSERT_TRUE(again.second);
  EXPECT_EQ(again.second->Text(), kErrWorkflowExists);

  // The same run id with the same body counts as a repeat of the call that started the run: it is
  // answered as a duplicate, without an error. Only a different body is a conflict.
  auto same = pub_->PublishToWorkflow(Background(), "http://wf.local/api", log_,
                                      Req(h, std::string("{\"a\":1}")));
  ASSERT_FALSE(same.second) << same.second->Text();
  EXPECT_TRUE(same.first.Deduplicated);

  // A later step inherits the forwarded user header and empties its body into the step list.
  auto step = pub_->PublishToUrl(
      Background(), "http://wf.local/api", log_,
      Req({{"Nelvora-Workflow-RunId", {run_id}},
           {"Nelvora-Workflow-Url", {"http://wf.local/api"}},
           {"Nelvora-Workflow-Init", {"false"}},
           {"Nelvora-Forward-X-Forwarded-For", {"1.1.1.1"}}},
          std::string("{\"stepId\":1,\"stepName\":\"s1\",\"stepType\":\"Run\",\"concurrent\":1}")));
  ASSERT_FALSE(step.second) << step.second->Text();
  proto::Message m = StoredMessage(step.first.MessageId);
  EXPECT_EQ(m.body(), "");
  // The initial call and this step make 2, and the length of the stored list below agrees with
  // what the message recorded.
  EXPECT_EQ(m.steplistlength(), 2);
  EXPECT_EQ(m.workflowcreatedat(), created_at);
  EXPECT_EQ(m.header().at("Authorization").values(0), "Bearer t");
  // The request forwards this header too, yet it is not passed on to the call of the run.
  EXPECT_EQ(m.header().count("X-Forwarded-For"), 0u);
  EXPECT_EQ(*Do({"LLEN", ns::StepListKey("user1", run_id)}).Int(), 2);
  auto wf_events = Events(ns::WorkflowEventsStreamKey("user1"));
  EXPECT_EQ(wf_events.front(), proto::REQUESTED);
  // Exactly one start, although several calls used this run id: neither the refused ones nor the
  // duplicate announced the run again.
  EXPECT_EQ(std::count(wf_events.begin(), wf_events.end(), proto::RUN_STARTED), 1);

  auto gone = pub_->PublishToUrl(Background(), "http://wf.local/api", log_,
                                 Req({{"Nelvora-Workflow-RunId", {"wfr_missing"}},
                                      {"Nelvora-Workflow-Url", {"http://x"}},
                                      {"Nelvora-Workflow-Init", {"false"}}}));
  // A later step for a run that is not stored is answered as if the run had been cancelled; it
  // does not create the run.
  ASSERT_TRUE(gone.second);
  EXPECT_EQ(gone.second->Text(), kErrCancelledWorkflow);
}

TEST_F(PublisherTest, SdkTriggeredStepTakesTheRunItWasCheckedAgainst) {
  auto [run_id, created_at] = StartRun();
  HeaderMap h{{"Nelvora-Workflow-RunId", {run_id}},
              {"Nelvora-Workflow-Url", {"http://wf.local/api"}},
              {"Nelvora-Workflow-Init", {"false"}},
              {"Nelvora-Workflow-Trigger-By-Sdk", {"true"}}};
  // Not appended to the step list (the SDK has it already), and shaped by the run's headers.
  auto step = pub_->PublishToUrl(Background(), "http://wf.local/api", log_, Req(h));
  ASSERT_FALSE(step.second) << step.second->Text();
  proto::Message m = StoredMessage(step.first.MessageId);
  EXPECT_EQ(m.workflowcreatedat(), created_at);
  // The list holds the initial call alone, so the recorded length is 1, where an appended step in
  // the test above gives 2.
  EXPECT_EQ(m.steplistlength(), 1);
  EXPECT_EQ(m.header().at("Authorization").values(0), "Bearer t");
  EXPECT_EQ(*Do({"LLEN", ns::StepListKey("user1", run_id)}).Int(), 1);

  // A creation time other than the run's is another run of the same id.
  h["Nelvora-Workflow-CreatedAt"] = {std::to_string(created_at + 1)};
  auto other = pub_->PublishToUrl(Background(), "http://wf.local/api", log_, Req(h));
  ASSERT_TRUE(other.second);
  EXPECT_EQ(other.second->Text(), kErrWorkflowExists);
}

TEST_F(PublisherTest, ConcurrentInitialCallsCreateOneRun) {
  std::string run_id = uid::WorkflowRun();
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  // The bodies differ, "body-0" to "body-7". With equal bodies the losers would be answered as
  // duplicates without an error and would count as created. This way one call wins and the other
  // seven must see the conflict.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto [wf, err] = pub_->PublishToWorkflow(
          Background(), "http://wf.local/api", log_,
          Req({{"Nelvora-Workflow-RunId", {run_id}}, {"Nelvora-Workflow-Url", {"http://wf"}}},
              "body-" + std::to_string(i)));
      if (!err) ++created;
      if (err && err->Text() == kErrWorkflowExists) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(PublisherTest, CallbackIsPublishedAsAMessageWithItsOwnSettings) {
  proto::Message source;
  source.set_messageid("msg_src");
  source.set_url("http://dest.local");
  types::CallbackMessage cb =
      types::CreateCallbackMessage(200, {{"X-R", {"1"}}}, "<ok>", 0, "", source);
  proto::HeaderMap settings;
  settings["Nelvora-Retries"].add_values("2");
  settings["Nelvora-Forward-Authorization"].add_values("cb-secret");
  auto [resp, err] = pub_->PublishToCallback(Background(), "http://127.0.0.1:1/hook", cb, user_,
                                             settings, nullptr, log_);
  ASSERT_FALSE(err) << err->ToString();
  proto::Message m = StoredMessage(resp.MessageId);
  EXPECT_EQ(m.maxretries(), 2);
  EXPECT_EQ(m.header().at("Content-Type").values(0), "application/json");
  EXPECT_EQ(m.header().at("Authorization").values(0), "cb-secret");
  EXPECT_NE(m.body().find("\"sourceMessageId\":\"msg_src\""), std::string::npos);

  // Replaces the value in place; adding one would leave the valid "2" in front of it. The limit of
  // 5 in the message is the user's, so callbacks are held to the same quota as other publishes.
  settings["Nelvora-Retries"].set_values(0, "9");
  auto over = pub_->PublishToCallback(Background(), "http://127.0.0.1:1/hook", cb, user_, settings,
                                      nullptr, log_);
  ASSERT_TRUE(over.second);
  EXPECT_EQ(over.second->ToString(), "quota maxRetries exceeded, current limit: 5");

  // Shares the store and the pool and differs in the validator alone, so the refusal can come only
  // from the URL check.
  Publisher strict(store_, pool_, *validation::URLValidator::New(false, {}, {}));
  auto refused =
      strict.PublishToCallback(Background(), "http://127.0.0.1:9/x", cb, user_, {}, nullptr, log_);
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->ToString().rfind("failed to validate URL (http://127.0.0.1:9/x)", 0),
            0u);
}

TEST_F(PublisherTest, InvokeContinuesTheInvokerWithTheResultStep) {
  auto [run_id, created_at] = StartRun();
  proto::InvokerContext inv;
  inv.set_workflowurl("http://wf.local/api");
  inv.set_workflowrunid(run_id);
  // Together with the id this picks out the run: a request with another creation time is taken for
  // a different run of the same id.
  inv.set_workflowcreatedat(created_at);
  (*inv.mutable_headers())["Nelvora-Workflow-Runid"].add_values(run_id);
  (*inv.mutable_headers())["Nelvora-Workflow-Url"].add_values("http://wf.local/api");
  (*inv.mutable_headers())["Nelvora-Workflow-Init"].add_values("false");
  inv.mutable_step()->set_stepid(4);
  inv.mutable_step()->set_stepname("call-other");
  inv.mutable_step()->set_steptype("Invoke");
  inv.mutable_step()->set_concurrent(1);
  ASSERT_FALSE(pub_->Invoke(Background(), &inv, user_, "done", false, false, log_));
  auto last = *database::GetLastWorkflowStep(Background(), *client_, "user1", run_id);
  ASSERT_TRUE(last);
  // The result is a JSON object that is itself stored as a string in "out", which is why its
  // quotes are escaped. The target step is written even though it is 0.
  EXPECT_EQ(last->body(),
            "{\"stepId\":4,\"stepName\":\"call-other\",\"stepType\":\"Invoke\",\"out\":"
            "\"{\\\"body\\\":\\\"done\\\",\\\"isCanceled\\\":false,\\\"isFailed\\\":false}\","
            "\"concurrent\":1,\"targetStep\":0}");
  // A run that nobody invoked has no invoker context. Null is accepted and answered without an
  // error.
  EXPECT_FALSE(pub_->Invoke(Background(), nullptr, user_, "", false, false, log_));
}

// ---- waiters and notifications ----

proto::Waiter WorkflowWaiter(const std::string& run_id, int64_t created_at) {
  // Builds a waiter whose headers make its continuation a later step of the given run: the run id,
  // the creation time, and "false" for the initial call. The waiter id is left unset, so tests
  // that look a waiter up by id have to set it.
  proto::Waiter w;
  w.set_url("http://wf.local/api");
  (*w.mutable_headers())["Nelvora-Workflow-Runid"].add_values(run_id);
  (*w.mutable_headers())["Nelvora-Workflow-Url"].add_values("http://wf.local/api");
  (*w.mutable_headers())["Nelvora-Workflow-Init"].add_values("false");
  (*w.mutable_headers())["Nelvora-Workflow-Createdat"].add_values(std::to_string(created_at));
  w.set_deadline(types::NowMillis() + 60000);
  w.set_createdat(types::NowMillis());
  w.set_workflowrunid(run_id);
  w.mutable_step()->set_stepid(2);
  w.mutable_step()->set_stepname("wait-for-it");
  w.mutable_step()->set_steptype("Wait");
  w.mutable_step()->set_waiteventid("evt");
  return w;
}

TEST_F(PublisherTest, WaiterAndNotificationMeetOnceUnderConcurrency) {
  // Which thread comes first is left to the scheduler. Twelve rounds, each with a run of its own,
  // give both orders a chance to occur.
  for (int round = 0; round < 12; ++round) {
    auto [run_id_v, created_at_v] = StartRun();
    auto& run_id = run_id_v;          // a plain name: lambdas below capture it
    auto& created_at = created_at_v;  // a plain name: lambdas below capture it
    proto::Notification n;
    n.set_notificationid(uid::New());
    n.set_body("payload-" + std::to_string(round));
    n.set_createdat(types::NowMillis());
    ErrOpt wait_err, notify_err;
    NotifyResponse resp;
    std::thread waiter([&] {
      wait_err = pub_->ConsumeNotificationOrSaveWaiter(
          Background(), user_, run_id, created_at, "evt", log_, WorkflowWaiter(run_id, created_at),
          types::NowMillis() + 60000, "");
    });
    std::thread notifier([&] {
      notify_err = pub_->NotifyWaiterOrSaveNotification(Background(), user_, run_id, "evt", n, log_,
                                                        "", resp);
    });
    waiter.join();
    notifier.join();
    ASSERT_FALSE(wait_err) << wait_err->Text();
    ASSERT_FALSE(notify_err) << notify_err->Text();
    // Whichever came first, the other met it: no waiter and no notification is left. A stored
    // waiter added its wait step before the continued call; a consumed notification adds the
    // continued call alone.
    EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "evt")}).Int(), 0) << round;
    EXPECT_EQ(*Do({"LLEN", ns::NotificationsKey("user1", run_id, "evt")}).Int(), 0) << round;
    auto steps = *Do({"LRANGE", ns::StepListKey("user1", run_id), "0", "-1"}).Texts();
    // If the notification came first there are 2 entries, the initial call and the continued one.
    // If the waiter was stored first, its wait step lies between them and there are 3.
    ASSERT_TRUE(steps.size() == 2u || steps.size() == 3u) << round << ": " << steps.size();
    proto::WorkflowStep cont;
    ASSERT_TRUE(proto::Unmarshal(steps.back(), &cont).ok());
    EXPECT_EQ(cont.calltype(), "step");
    // The body travels Base64 encoded inside the step: in round 0 "payload-0" appears as
    // "cGF5bG9hZC0w".
    EXPECT_NE(cont.body().find("\"out\":\"" + util::base64::Encode(n.body()) + "\""),
              std::string::npos)
        << cont.body();
    auto run = *database::GetWorkflowRun(Background(), *client_, "user1", run_id, false, 0);
    // The counter in the run's record has to move together with the list. A lost update between
    // the two threads would leave them different.
    EXPECT_EQ(run->stepcount(), static_cast<int64_t>(steps.size()));
    // Each round adds two records, the initial call and one continued call: 2 after round 0, 24
    // after round 11. A waiter continued twice would make it more.
    EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 2 + round * 2);
  }
}

TEST_F(PublisherTest, PlainWaiterIsContinuedOnceBySixteenNotifiers) {
  proto::Waiter w;
  w.set_url("http://dest.local/continue");
  (*w.mutable_headers())["Nelvora-Delay"].add_values("10s");
  w.set_deadline(types::NowMillis() + 60000);
  // Stored directly and without a run id, which makes it a plain waiter that is continued by a
  // message of its own and belongs to no workflow.
  ASSERT_FALSE(Do({"HSET", ns::WaitersKey("user1", "e1"), "wtr_1", *proto::Marshal(w)}).Err());
  std::atomic<int> notified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto [list, err] = pub_->Notify(Background(), user_, "e1", "body", log_, "");
      EXPECT_FALSE(err);
      for (const auto& r : list) {
        // Fifteen of the sixteen come too late. That is no error for them; they just have no
        // message id to show.
        EXPECT_TRUE(r.Error.empty()) << r.Error;
        if (!r.MessageId.empty()) ++notified;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(notified.load(), 1);
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 1);
  // The continued message is due in 10 seconds, so ReadyTasks would not find it yet.
  auto tasks = AllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The waiter asks for 10 s. The check accepts 8 s, which leaves 2 s for the time that has passed
  // since the publish.
  EXPECT_GE(tasks[0].notbefore(), types::NowMillis() + 8000);  // the waiter's delay applies
  auto none = pub_->Notify(Background(), user_, "e1", "body", log_, "");
  EXPECT_TRUE(none.first.empty());
}

TEST_F(PublisherTest, EarliestWaiterOfARunIsContinuedAndNotifyServesEveryKind) {
  auto [run_id, created_at] = StartRun();
  proto::Waiter first = WorkflowWaiter(run_id, created_at);
  first.set_waiterid("wtr_first");
  first.set_createdat(1000);
  proto::Waiter second = WorkflowWaiter(run_id, created_at);
  second.set_waiterid("wtr_second");
  second.set_createdat(2000);
  // The later waiter is saved first. If the order of saving decided, wtr_second would be
  // continued; the creation times, 1000 against 2000, have to decide instead.
  for (const auto& w : {second, first}) {
    ASSERT_FALSE(pub_->ConsumeNotificationOrSaveWaiter(
        Background(), user_, run_id, created_at, "evt", log_, w, types::NowMillis() + 60000, ""));
  }
  proto::Notification n;
  n.set_notificationid(uid::New());
  n.set_body("one");
  NotifyResponse resp;
  ASSERT_FALSE(
      pub_->NotifyWaiterOrSaveNotification(Background(), user_, run_id, "evt", n, log_, "", resp));
  EXPECT_FALSE(resp.MessageId.empty());
  auto left = *Do({"HKEYS", ns::WaitersKey("user1", "evt")}).Texts();
  // One notification to a run continues one waiter. The other stays stored until the next one
  // comes.
  EXPECT_EQ(left, (std::vector<std::string>{"wtr_second"}));

  // A plain waiter of the same event: Notify continues both, only the workflow one with its run.
  proto::Waiter plain;
  plain.set_url("http://dest.local/plain");
  ASSERT_FALSE(
      Do({"HSET", ns::WaitersKey("user1", "evt"), "wtr_plain", *proto::Marshal(plain)}).Err());
  // Notify addresses the event and not a run, so it reaches all waiters stored under it, here
  // wtr_second and wtr_plain.
  auto [list, err] = pub_->Notify(Background(), user_, "evt", "two", log_, "");
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  int with_run = 0;
  for (const auto& r : list) {
    EXPECT_FALSE(r.MessageId.empty());
    if (!r.WorkflowRunId.empty()) {
      ++with_run;
      EXPECT_EQ(r.WorkflowCreatedAt, created_at);
    }
  }
  EXPECT_EQ(with_run, 1);
  EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "evt")}).Int(), 0);

  // A workflow waiter whose run is gone gives no entry and stays stored.
  proto::Waiter orphan = WorkflowWaiter("wfr_gone", 0);
  ASSERT_FALSE(
      Do({"HSET", ns::WaitersKey("user1", "evt"), "wtr_orphan", *proto::Marshal(orphan)}).Err());
  EXPECT_TRUE(pub_->Notify(Background(), user_, "evt", "three", log_, "").first.empty());
  EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "evt")}).Int(), 1);
}

TEST_F(PublisherTest, WaiterHeadersThatWouldRewriteTheCallAreRefused) {
  proto::Waiter w;
  w.set_url("http://dest.local/continue");
  (*w.mutable_headers())["Nelvora-Forward-X-A"].add_values("1\r\nX-Injected: 2");
  w.set_deadline(types::NowMillis() + 60000);
  ASSERT_FALSE(Do({"HSET", ns::WaitersKey("user1", "e3"), "wtr_bad", *proto::Marshal(w)}).Err());
  auto [list, err] = pub_->Notify(Background(), user_, "e3", "body", log_, "");
  // The call as a whole succeeds and the refusal stands in the entry of the waiter concerned, so
  // one bad waiter does not hide the results of the others.
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Error, "invalid value of header X-A: CR, LF and NUL are not allowed");
  EXPECT_TRUE(list[0].MessageId.empty());
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 0);
  EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "e3")}).Int(), 1);  // left for its time-out

  // A workflow waiter with such a header ends the notify with the refusal, not a retry loop.
  auto [run_id, created_at] = StartRun();
  proto::Waiter ww = WorkflowWaiter(run_id, created_at);
  (*ww.mutable_headers())["Nelvora-Method"].add_values("GET\r\nX: y");
  // Saving succeeds: the waiter's headers are turned into a request only when it is continued, and
  // that is where the line break in the method is found.
  ASSERT_FALSE(pub_->ConsumeNotificationOrSaveWaiter(Background(), user_, run_id, created_at, "evt",
                                                     log_, ww, types::NowMillis() + 60000, ""));
  proto::Notification n;
  n.set_notificationid(uid::New());
  NotifyResponse resp;
  auto refused =
      pub_->NotifyWaiterOrSaveNotification(Background(), user_, run_id, "evt", n, log_, "", resp);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text(), kErrInvalidMethod);
}

TEST_F(PublisherTest, TimeoutWaiter) {
  proto::Waiter w;
  w.set_url("http://dest.local/continue");
  w.set_deadline(types::NowMillis());
  ASSERT_FALSE(Do({"HSET", ns::WaitersKey("user1", "e2"), "wtr_a", *proto::Marshal(w)}).Err());
  // Without a time-out URL the waiter is only removed.
  ASSERT_FALSE(pub_->TimeoutWaiter(Background(), user_, "wtr_a", "e2", *db_, log_));
  // The time-out has removed the waiter, and as there was no URL to call, no message was made.
  EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "e2")}).Int(), 0);
  EXPECT_EQ(CountKeys("zolvex:users:user1:messages:*"), 0);
  // A waiter that is already gone: nothing happens.
  ASSERT_FALSE(pub_->TimeoutWaiter(Background(), user_, "wtr_a", "e2", *db_, log_));
  // With one, the time-out call is made with the time-out body.
  w.set_timeouturl("http://dest.local/timeout");
  w.set_timeoutbody("late");
  ASSERT_FALSE(Do({"HSET", ns::WaitersKey("user1", "e2"), "wtr_b", *proto::Marshal(w)}).Err());
  ASSERT_FALSE(pub_->TimeoutWaiter(Background(), user_, "wtr_b", "e2", *db_, log_));
  // The time-out call is an ordinary message with a task that is due at once. Its URL and body are
  // the waiter's time-out values, not those of the normal continuation.
  auto tasks = ReadyTasks();
  ASSERT_EQ(tasks.size(), 1u);
  proto::Message m = StoredMessage(tasks[0].messageid());
  EXPECT_EQ(m.url(), "http://dest.local/timeout");
  EXPECT_EQ(m.body(), "late");
}

// Time-out headers come from JSON as the caller spelled them; the continuation must still be
// a call of the run, else the run waits forever for a step that is never delivered.
TEST_F(PublisherTest, WorkflowWaiterTimesOutWithTimeoutHeadersInAnySpelling) {
  auto [run_id, created_at] = StartRun();
  proto::Waiter w = WorkflowWaiter(run_id, created_at);
  // TimeoutWaiter finds the waiter by this id, so it must be known to the test here.
  w.set_waiterid("wtr_t");
  w.set_timeouturl("http://wf.local/api");
  auto& th = *w.mutable_timeoutheaders();
  th["Nelvora-Workflow-RunId"].add_values(run_id);
  th["nelvora-workflow-url"].add_values("http://wf.local/api");
  th["NELVORA-WORKFLOW-INIT"].add_values("false");
  ASSERT_FALSE(pub_->ConsumeNotificationOrSaveWaiter(Background(), user_, run_id, created_at, "evt",
                                                     log_, w, types::NowMillis() + 60000, ""));
  ASSERT_FALSE(pub_->TimeoutWaiter(Background(), user_, "wtr_t", "evt", *db_, log_));
  EXPECT_EQ(*Do({"HLEN", ns::WaitersKey("user1", "evt")}).Int(), 0);
  auto last = *database::GetLastWorkflowStep(Background(), *client_, "user1", run_id);
  ASSERT_TRUE(last);
  // Tells the workflow that the wait ended by its deadline and not by a notification.
  EXPECT_NE(last->body().find("\"waitTimeout\":true"), std::string::npos) << last->body();
  proto::Message m = StoredMessage(last->messageid());
  EXPECT_EQ(m.workflowrunid(), run_id);
  EXPECT_EQ(m.workflowurl(), "http://wf.local/api");
  // The time-out headers set above contain no creation time, so this value cannot have come from
  // them; the message still has to carry that of the run it continues.
  EXPECT_EQ(m.workflowcreatedat(), created_at);
}

TEST_F(PublisherTest, WaitOnARunWithoutStepListEndsWithACause) {
  // The record claims one step, but no step list is stored beside it. An attempt to append the
  // wait step is therefore refused however often it is repeated, and the loop has to end by its
  // own bound.
  proto::WorkflowRun run;
  run.set_url("http://wf");
  run.set_createdat(5);
  run.set_stepcount(1);
  ASSERT_FALSE(Do({"SET", ns::WorkflowRunKey("user1", "wfr_x"), *proto::Marshal(run)}).Err());
  auto start = std::chrono::steady_clock::now();
  auto err = pub_->ConsumeNotificationOrSaveWaiter(Background(), user_, "wfr_x", 0, "evt", log_,
                                                   WorkflowWaiter("wfr_x", 5), 0, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Status(), 500);
  // Searched for within the text, because the error also carries the cause of the last attempt.
  EXPECT_NE(err->Text().find(kErrNotifyRetriesExhausted), std::string::npos);
  // Five seconds is a wide margin over the five short attempts of the fixture's policy; a loop
  // without an end would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto missing = pub_->ConsumeNotificationOrSaveWaiter(Background(), user_, "wfr_none", 0, "evt",
                                                       log_, WorkflowWaiter("wfr_none", 0), 0, "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text(), "workflow run not found wfr_none");
}

TEST_F(PublisherTest, NotificationsQueueUpAndAreConsumedInOrder) {
  auto [run_id, created_at] = StartRun();
  // No waiter is stored for the event, so both notifications are kept. The answer names the run
  // but has no message id, since nothing was continued yet.
  for (const char* body : {"first", "second"}) {
    proto::Notification n;
    n.set_notificationid(uid::New());
    n.set_body(body);
    NotifyResponse resp;
    ASSERT_FALSE(pub_->NotifyWaiterOrSaveNotification(Background(), user_, run_id, "evt", n, log_,
                                                      "", resp));
    EXPECT_EQ(resp.WorkflowRunId, run_id);
    EXPECT_EQ(resp.WorkflowCreatedAt, created_at);
    EXPECT_TRUE(resp.MessageId.empty());
  }
  for (const char* body : {"first", "second"}) {
    // The creation time is given as 0 although the run has a real one, and the wait is accepted: 0
    // does not tie the call to a particular run of that id.
    ASSERT_FALSE(pub_->ConsumeNotificationOrSaveWaiter(Background(), user_, run_id, 0, "evt", log_,
                                                       WorkflowWaiter(run_id, created_at),
                                                       types::NowMillis() + 1000, ""));
    auto last = *database::GetLastWorkflowStep(Background(), *client_, "user1", run_id);
    // The first wait must receive "first" and the second "second", so the stored notifications are
    // handed out oldest first.
    EXPECT_NE(last->body().find(util::base64::Encode(body)), std::string::npos) << body;
  }
  EXPECT_EQ(*Do({"LLEN", ns::NotificationsKey("user1", run_id, "evt")}).Int(), 0);
  NotifyResponse resp;
  // A notification for a run that does not exist is refused instead of being kept for a run that
  // might come later.
  auto err = pub_->NotifyWaiterOrSaveNotification(Background(), user_, "wfr_nope", "evt",
                                                  proto::Notification(), log_, "", resp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "workflow run not found wfr_nope");
}

}  // namespace
}  // namespace zolvex::publish
