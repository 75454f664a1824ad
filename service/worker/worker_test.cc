#include "service/worker/worker.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/testing/eventually.h"
#include "service/deliver/signature.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/schedule.h"
#include "service/util/base64/base64.h"
#include "service/util/lua/flow_scripts.h"
#include "service/worker/pipeline_fixture.h"
#include "service/worker/schedule.h"
#include "service/worker/task_handler.h"

namespace zolvex::worker {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::Answer;
using testing::kSigningKey;
using testing::kUserId;
using testing::ReceivedRequest;
using util::context::Background;

std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return *util::base64::Decode(s);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WorkerTest : public testing::PipelineFixture {};

// Makes `rx` hold its first request unanswered until this ends, and answer every later one at
// once; `seen` counts the requests. The counters are shared with the receiver's handler, which
// outlives the test's body, and the held request ends before the receiver does, whatever fails
// first.
struct HeldFirstRequest {
  explicit HeldFirstRequest(testing::TestReceiver& rx) {
    rx.SetHandler([seen = seen, release = release](const ReceivedRequest&) {
      if (seen->fetch_add(1) == 0) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
      }
      return Answer{};
    });
  }
  ~HeldFirstRequest() { *release = true; }
  HeldFirstRequest(const HeldFirstRequest&) = delete;
  HeldFirstRequest& operator=(const HeldFirstRequest&) = delete;

  std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(WorkerTest, PublishedMessageIsDeliveredSignedAndFinished) {
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"3"}}}, "/hook", "hello");
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 1; }));
  ReceivedRequest r = rx_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Nelvora-Retried"), "0");
  EXPECT_EQ(r.Header("Nelvora-Retries"), "3");
  EXPECT_EQ(r.Header("User-Agent"), "Nelvora-Zolvex");
  EXPECT_EQ(r.Header("Nelvora-Message-Id"), id);

  std::string token = r.Header("Nelvora-Signature");
  size_t a = token.find('.'), b = token.rfind('.');
  ASSERT_NE(a, b);
  EXPECT_EQ(FromBase64Url(token.substr(0, a)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(FromBase64Url(token.substr(b + 1)), Hmac(kSigningKey, token.substr(0, b)));
  EXPECT_NE(FromBase64Url(token.substr(b + 1)), Hmac("other", token.substr(0, b)));
  auto claims = boost::json::parse(FromBase64Url(token.substr(a + 1, b - a - 1))).as_object();
  EXPECT_EQ(claims.at("iss").as_string(), "Nelvora");
  EXPECT_EQ(claims.at("sub").as_string(), rx_.Url("/hook"));
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 300);
  EXPECT_EQ(claims.at("body").as_string(), "LPJNul-wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");

  ASSERT_TRUE(Eventually([&] { return !MessageExists(id); }));
  ASSERT_TRUE(Eventually([&] { return States(id).size() == 4; }));
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED,
                                                        proto::ACTIVE, proto::DELIVERED}));
  // The task left the PEL with the message.
  for (const auto& p : db_->Partitions()) {
    EXPECT_EQ(Do({"HLEN", p->PELKey()}).Int().value_or(-1), 0);
  }
}

TEST_F(WorkerTest, RetryAfterHeaderSetsTheGap) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  rx_.SetHandler([&](const ReceivedRequest&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    if (at.size() == 1) return Answer{503, {{"Retry-After", "2"}}, "busy"};
    return Answer{200, {}, "ok"};
  });
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"2"}}});
  ASSERT_TRUE(Eventually([&] { return States(id).size() == 7; }, 15s));
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED,
                                                        proto::ACTIVE, proto::ERROR, proto::RETRY,
                                                        proto::ACTIVE, proto::DELIVERED}));
  std::vector<EventRecord> mine;
  for (auto& e : Events())
    if (e.message_id == id) mine.push_back(e);
  EXPECT_EQ(mine[3].error, "HTTP status 503");
  std::lock_guard lock(mu);
  ASSERT_EQ(at.size(), 2u);
  auto gap = at[1] - at[0];
  EXPECT_GE(gap, 1900ms);
  EXPECT_LE(gap, 3500ms);
  EXPECT_EQ(rx_.Requests()[1].Header("Nelvora-Retried"), "1");
  EXPECT_TRUE(Eventually([&] { return !MessageExists(id); }));
}

TEST_F(WorkerTest, DefaultBackOffIsExponentialWithJitter) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{500, {}, "no"}; });
  StartWorkers();
  int64_t before = NowMs();
  std::string id = Publish({{"Nelvora-Retries", {"3"}}});
  ASSERT_TRUE(Eventually([&] { return States(id).size() == 5; }));
  auto mine = Events();
  int64_t next = 0;
  for (auto& e : mine)
    if (e.message_id == id && e.state == proto::RETRY) next = e.next_delivery_time;
  // e^(2.5) s = 12.18 s, within +-10 %, truncated to whole seconds.
  EXPECT_GE(next - before, 10000);
  EXPECT_LE(next - NowMs(), 13500);
  // The next task waits in the ready set with one more retry; the message stays. The RETRY
  // event is written before the task is stored, so the task may show a moment later.
  std::optional<std::pair<proto::Task, std::string>> stored;
  auto find_task = [&] {
    for (const auto& p : db_->Partitions()) {
      auto members = Do({"ZRANGE", p->SortedSetKey(), "0", "-1", "WITHSCORES"}).Texts();
      if (!members.ok()) continue;
      for (size_t i = 0; i + 1 < members->size(); i += 2) {
        proto::Task t;
        if (proto::Unmarshal((*members)[i], &t).ok() && t.messageid() == id) {
          stored.emplace(t, (*members)[i + 1]);
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually(find_task));
  EXPECT_EQ(stored->first.retries(), 1);
  EXPECT_EQ(std::to_string(next), stored->second);
  EXPECT_TRUE(MessageExists(id));
}

TEST_F(WorkerTest, SlowReceiverTimesOutWithTheMessagesTimeout) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {}, "late", 3000ms}; });
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"1"}}, {"Nelvora-Timeout", {"1s"}}});
  ASSERT_TRUE(Eventually([&] { return States(id).size() >= 5; }));
  auto ev = Events();
  std::string error;
  for (auto& e : ev)
    if (e.message_id == id && e.state == proto::ERROR) error = e.error;
  EXPECT_EQ(error, "HTTP request to user endpoint timed out after 1000 ms");
  EXPECT_EQ(States(id).back(), proto::RETRY);
}

TEST_F(WorkerTest, ParallelismOneNeverOverlapsDeliveries) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {}, "ok", 100ms}; });
  StartWorkers();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Publish(
        {{"Nelvora-Flow-Control-Key", {"k1"}}, {"Nelvora-Flow-Control-Value", {"parallelism=1"}}}));
  }
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 5; }, 20s));
  EXPECT_EQ(rx_.MaxInFlight(), 1);
  for (const auto& id : ids) EXPECT_TRUE(Eventually([&] { return !MessageExists(id); }));
}

TEST_F(WorkerTest, EmptySigningKeyIsNeverUsed) {
  user_->mutable_signingkeys()->set_current("");
  ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"2"}}});
  ASSERT_TRUE(Eventually([&] { return States(id).size() == 5; }));
  std::string error;
  for (auto& e : Events())
    if (e.message_id == id && e.state == proto::ERROR) error = e.error;
  EXPECT_EQ(error, "falied to sign message: signing key is empty");
  EXPECT_EQ(rx_.Connections(), 0);
}

TEST_F(WorkerTest, LastFailureGoesToTheDlqWithTheEventsOfEachAttempt) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  rx_.SetHandler([&](const ReceivedRequest&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    return Answer{500, {}, "broken"};
  });
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"1"}}, {"Nelvora-Retry-Delay", {"1000"}}});
  ASSERT_TRUE(Eventually([&] { return States(id).size() == 8; }, 15s));
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{
                            proto::REQUESTED, proto::CREATED, proto::ACTIVE, proto::ERROR,
                            proto::RETRY, proto::ACTIVE, proto::ERROR, proto::FAILED}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], 950ms);
    EXPECT_LE(at[1] - at[0], 2500ms);
  }
  auto entries = DlqEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.messageid(), id);
  EXPECT_EQ(entries[0].second.responsestatus(), 500);
  EXPECT_EQ(entries[0].second.responsebody(), "broken");
  std::string failed_dlq_id;
  for (auto& e : Events())
    if (e.message_id == id && e.state == proto::FAILED) failed_dlq_id = e.dlq_id;
  EXPECT_EQ(failed_dlq_id, entries[0].first);
  EXPECT_TRUE(Eventually([&] { return !MessageExists(id); }));
}

TEST_F(WorkerTest, NonRetryableAnswerFailsAtOnce) {
  rx_.SetHandler([](const ReceivedRequest& r) {
    if (r.target == "/plain") return Answer{489, {}, "retry me"};
    if (r.target == "/upper") return Answer{489, {{"Nelvora-NonRetryable-Error", "TRUE"}}, "x"};
    return Answer{489, {{"Nelvora-NonRetryable-Error", "true"}}, "stop"};
  });
  StartWorkers();
  std::string stop = Publish({{"Nelvora-Retries", {"3"}}}, "/stop");
  std::string plain = Publish({{"Nelvora-Retries", {"3"}}}, "/plain");
  std::string upper = Publish({{"Nelvora-Retries", {"3"}}}, "/upper");
  ASSERT_TRUE(Eventually([&] { return States(stop).size() == 5; }));
  EXPECT_EQ(States(stop).back(), proto::FAILED);
  ASSERT_TRUE(Eventually([&] { return DlqEntries().size() == 1; }));
  EXPECT_EQ(DlqEntries()[0].second.messageid(), stop);
  ASSERT_TRUE(Eventually([&] { return States(plain).size() == 5 && States(upper).size() == 5; }));
  EXPECT_EQ(States(plain).back(), proto::RETRY);
  EXPECT_EQ(States(upper).back(), proto::RETRY);
}

TEST_F(WorkerTest, CallbackAfterEveryAttemptAndFailureCallbackNamesTheDlqEntry) {
  std::mutex mu;
  std::vector<std::string> callbacks, failure_callbacks;
  rx_.SetHandler([&](const ReceivedRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/cb") callbacks.push_back(r.body);
    if (r.target == "/fcb") failure_callbacks.push_back(r.body);
    if (r.target == "/cb" || r.target == "/fcb") return Answer{200, {}, "ok"};
    return Answer{502, {{"X-Why", "down"}}, "bad gateway"};
  });
  StartWorkers();
  std::string id = Publish({{"Nelvora-Retries", {"1"}},
                            {"Nelvora-Retry-Delay", {"200"}},
                            {"Nelvora-Callback", {rx_.Url("/cb")}},
                            {"Nelvora-Failure-Callback", {rx_.Url("/fcb")}}},
                           "/target");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return callbacks.size() == 2 && failure_callbacks.size() == 1;
  }));
  auto entries = DlqEntries();
  ASSERT_EQ(entries.size(), 1u);
  std::lock_guard lock(mu);
  auto first = boost::json::parse(callbacks[0]).as_object();
  auto second = boost::json::parse(callbacks[1]).as_object();
  EXPECT_FALSE(first.contains("retried"));
  EXPECT_EQ(second.at("retried").as_int64(), 1);
  EXPECT_EQ(first.at("status").as_int64(), 502);
  EXPECT_EQ(first.at("sourceMessageId").as_string(), id);
  EXPECT_EQ(*util::base64::Decode(std::string(first.at("body").as_string())), "bad gateway");
  auto failure = boost::json::parse(failure_callbacks[0]).as_object();
  EXPECT_EQ(failure.at("dlqId").as_string(), entries[0].first);
  EXPECT_EQ(failure.at("status").as_int64(), 502);
  EXPECT_EQ(failure.at("sourceMessageId").as_string(), id);
}

// The callback body carries the source's body and headers unhashed: a source that redacts
// either has its callback messages logged with their body redacted, on top of any redact fields
// the callback was given, while the callback itself arrives as it was.
TEST_F(WorkerTest, CallbackOfRedactedSourceIsLoggedWithItsBodyRedacted) {
  struct Case {
    const char* name;
    const char* source_redact;    // Nelvora-Redact-Fields of the source, "" for none
    const char* callback_redact;  // Nelvora-(Failure-)Callback-Redact-Fields, "" for none
    bool failure;                 // a failure callback after a failed delivery
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"body and a header", "body,header[X-Secret]", "", false, {"body"}},
      {"all headers", "header", "", false, {"body"}},
      {"nothing redacted", "", "", false, {}},
      {"own fields kept", "body", "header[X-Cb]", false, {"header[X-Cb]", "body"}},
      {"own body", "header", "body", false, {"body"}},
      {"failure callback", "header[X-Secret]", "", true, {"body"}},
      {"failure callback, own fields", "body", "header[X-Cb]", true, {"header[X-Cb]", "body"}},
  };
  std::mutex mu;
  std::map<std::string, std::string> delivered;  // source message id -> callback body
  rx_.SetHandler([&](const ReceivedRequest& r) {
    if (r.target == "/fail") return Answer{502, {}, "down"};
    if (r.target == "/cb") {
      auto o = boost::json::parse(r.body).as_object();
      std::lock_guard lock(mu);
      delivered[std::string(o.at("sourceMessageId").as_string())] = r.body;
    }
    return Answer{200, {}, "ok"};
  });
  StartWorkers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish::HeaderMap h = {{"Nelvora-Forward-X-Secret", {"s3cret"}}};
    const std::string prefix = c.failure ? "Nelvora-Failure-Callback" : "Nelvora-Callback";
    h[prefix] = {rx_.Url("/cb")};
    if (*c.source_redact) h["Nelvora-Redact-Fields"] = {c.source_redact};
    if (*c.callback_redact) h[prefix + "-Redact-Fields"] = {c.callback_redact};
    if (c.failure) h["Nelvora-Retries"] = {"0"};
    std::string id = Publish(h, c.failure ? "/fail" : "/ok", "the secret body");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return delivered.count(id) == 1;
    }));
    std::string callback_id;
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually([&] {
      auto r = Do({"XRANGE", ns::EventsStreamKey(kUserId), "-", "+"});
      for (const auto& e : r.Value().elements) {
        proto::Event ev;
        EXPECT_TRUE(proto::Unmarshal(e.elements[1].elements[1].str, &ev).ok());
        if (ev.state() != proto::REQUESTED || ev.url() != rx_.Url("/cb")) continue;
        auto body = boost::json::parse(ev.body()).as_object();
        if (body.at("sourceMessageId").as_string() != id) continue;
        callback_id = ev.messageid();
        got.assign(ev.redactfields().begin(), ev.redactfields().end());
      }
      return !callback_id.empty();
    }));
    EXPECT_EQ(got, c.want);
    std::lock_guard lock(mu);
    auto sent = boost::json::parse(delivered[id]).as_object();
    EXPECT_EQ(*util::base64::Decode(std::string(sent.at("sourceBody").as_string())),
              "the secret body");
    EXPECT_EQ(sent.at("sourceHeader").at("X-Secret").at(0).as_string(), "s3cret");
  }
}

// Fails the next `n` runs of the ready-task script as a dropped connection would: the script
// may or may not have run.
// `only`, when set (before `n`), names the one ready set whose polls are dropped.
class DropPolls : public redis::Hook {
 public:
  std::atomic<int> n{0};
  std::atomic<int> dropped{0};
  std::string only;
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    return [this, next = std::move(next)](const Context& ctx, redis::Cmd& cmd) -> base::Status {
      const auto& a = cmd.Args();
      const bool ready_poll = (cmd.Name() == "EVALSHA" || cmd.Name() == "EVAL") && a.size() > 4 &&
                              a[3].rfind("zolvex:partition:0", 0) == 0 &&
                              a[4].rfind("zolvex:pel:", 0) == 0;
      if (ready_poll && n > 0 && (only.empty() || a[3] == only)) {
        // Let the script run, then lose its reply.
        base::Status st = next(ctx, cmd);
        if (n.fetch_sub(1) > 0) {
          ++dropped;
          base::Error e("read tcp: connection reset by peer");
          cmd.SetErr(e);
          return e;
        }
        return st;
      }
      return next(ctx, cmd);
    };
  }
};

class UnknownOutcomeTest : public testing::PipelineFixture {
 public:
  UnknownOutcomeTest() { pool_hook_ = drop_ = std::make_shared<DropPolls>(); }

  // With one task in the PELs (its delivery in flight): loses the reply of the next claim of its
  // partition, publishing messages until one lands there and is claimed; the messages published.
  std::vector<std::string> LoseTheNextClaimOfThePartitionInFlight() {
    std::vector<std::string> more;
    for (const auto& p : db_->Partitions()) {
      if (Do({"HLEN", p->PELKey()}).Int().value_or(0) == 1) drop_->only = p->SortedSetKey();
    }
    if (drop_->only.empty()) return more;
    drop_->n = 1;
    for (int i = 0; i < 12 && drop_->dropped.load() == 0; ++i) {
      more.push_back(Publish({}));
      Eventually([&] { return drop_->dropped.load() == 1; }, 200ms);
    }
    return more;
  }

  std::shared_ptr<DropPolls> drop_;
};

TEST_F(UnknownOutcomeTest, PollWithUnknownOutcomeRestartsTheWorkerAndLosesNothing) {
  std::string id = Publish({});
  drop_->n = 2;  // the first polls take the task into the PEL, and their replies are lost
  WorkerOptions options;
  options.unknown_outcome_pause = 50ms;
  StartWorkers(options);
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 1; }));
  EXPECT_GE(drop_->dropped.load(), 1);
  EXPECT_EQ(rx_.Requests()[0].Header("Nelvora-Message-Id"), id);
  ASSERT_TRUE(Eventually([&] { return !MessageExists(id); }));
  // Stop is idempotent.
  for (auto& w : workers_) w->Stop();
}

// The poll's outcome is lost while a delivery of the same worker waits for its answer: the
// delivery ends as it would have, and the next cycle, which returns the PEL to the sets, does not
// hand its task out again.
TEST_F(UnknownOutcomeTest, DeliveryInFlightAtARestartIsDeliveredOnce) {
  // Shared with the receiver's handler, which outlives this body.
  struct Seen {
    std::mutex mu;
    std::map<std::string, int> by_id;
    std::atomic<bool> release{false};
  };
  auto seen = std::make_shared<Seen>();
  struct Release {
    std::shared_ptr<Seen> s;
    ~Release() { s->release = true; }
  } release_at_end{seen};
  rx_.SetHandler([seen](const ReceivedRequest& r) {
    // The very first request waits to be answered until the test lets it go.
    bool first = false;
    {
      std::lock_guard lock(seen->mu);
      first = ++seen->by_id[r.Header("Nelvora-Message-Id")] == 1 && seen->by_id.size() == 1;
    }
    if (first) {
      while (!seen->release.load()) std::this_thread::sleep_for(5ms);
    }
    return Answer{};
  });
  auto count = [seen](const std::string& id) {
    std::lock_guard lock(seen->mu);
    auto it = seen->by_id.find(id);
    return it == seen->by_id.end() ? 0 : it->second;
  };
  WorkerOptions options;
  options.unknown_outcome_pause = 10ms;
  StartWorkers(options);
  std::string first = Publish({});
  ASSERT_TRUE(Eventually([&] { return count(first) == 1; }));
  // The next claim of the partition that holds it (of a message published there) loses its reply.
  std::vector<std::string> more = LoseTheNextClaimOfThePartitionInFlight();
  ASSERT_EQ(drop_->dropped.load(), 1);
  // Time enough for a restart that did not wait to return the task and deliver it again.
  std::this_thread::sleep_for(300ms);
  seen->release = true;
  for (const std::string& id : more) ASSERT_TRUE(Eventually([&] { return !MessageExists(id); }));
  ASSERT_TRUE(Eventually([&] { return !MessageExists(first); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(first), 1);
  for (const std::string& id : more) EXPECT_EQ(count(id), 1);
  for (const auto& p : db_->Partitions()) {
    EXPECT_EQ(Do({"HLEN", p->PELKey()}).Int().value_or(-1), 0);
  }
}

// A delivery that outlasts the restart's wait is cancelled, and the next cycle delivers its task
// again: nothing is lost.
TEST_F(UnknownOutcomeTest, DeliveryOutlastingTheRestartWaitIsDeliveredByTheNextCycle) {
  HeldFirstRequest held(rx_);
  const std::shared_ptr<std::atomic<int>>& seen = held.seen;
  WorkerOptions options;
  options.unknown_outcome_pause = 10ms;
  options.restart_wait = 200ms;
  StartWorkers(options);
  std::string first = Publish({});
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  // The next claim of the partition that holds it (of a message published there) loses its reply.
  std::vector<std::string> more = LoseTheNextClaimOfThePartitionInFlight();
  ASSERT_EQ(drop_->dropped.load(), 1);
  // The held request is never answered in time: its task goes out again.
  ASSERT_TRUE(Eventually([&] { return !MessageExists(first); }));
  for (const std::string& id : more) ASSERT_TRUE(Eventually([&] { return !MessageExists(id); }));
  EXPECT_EQ(seen->load(), 2 + static_cast<int>(more.size()));
  for (const auto& p : db_->Partitions()) {
    EXPECT_EQ(Do({"HLEN", p->PELKey()}).Int().value_or(-1), 0);
  }
}

TEST_F(WorkerTest, IdleWorkerIsWokenByATaskDueNow) {
  WorkerOptions options;
  options.idle_unit = 10s;
  options.idle_max = 10s;
  StartWorkers(options, true);
  std::this_thread::sleep_for(300ms);  // every worker has polled once and now idles for 10 s
  const auto t0 = std::chrono::steady_clock::now();
  std::string id = Publish({});
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(rx_.Requests()[0].Header("Nelvora-Message-Id"), id);
}

TEST_F(WorkerTest, AcknowledgementWakesWorkersOfTasksWaitingForParallelism) {
  // One delivery at a time for the user: each message waits for the previous one's ack.
  user_->mutable_quota()->set_maxglobalparallelism(1);
  ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  WorkerOptions options;
  options.idle_unit = 10s;
  options.idle_max = 10s;
  StartWorkers(options, true);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) Publish({});
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 4; }, 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Shows every command a client sends, alone or in a pipeline, to See before it goes out.
class SeesEveryCommand : public redis::Hook {
 public:
  virtual void See(const redis::Cmd& c) = 0;
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    return [this, next = std::move(next)](const Context& ctx, redis::Cmd& c) {
      See(c);
      return next(ctx, c);
    };
  }
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override {
    return [this, next = std::move(next)](const Context& ctx, std::span<redis::Cmd* const> cmds) {
      for (const redis::Cmd* c : cmds) See(*c);
      return next(ctx, cmds);
    };
  }
};

// Whether the command runs the ready-task claim script.
bool IsClaim(const redis::Cmd& c) {
  const auto& a = c.Args();
  return a.size() > 1 && a[0] == "EVALSHA" && a[1] == lua::ForEachReadyTaskScript().Hash();
}

// Counts the claims (runs of the ready-task claim script) of every worker.
class CountClaims : public SeesEveryCommand {
 public:
  std::atomic<int> claims{0};
  void See(const redis::Cmd& c) override {
    if (IsClaim(c)) ++claims;
  }
};

class GatherTest : public testing::PipelineFixture {
 public:
  GatherTest() { pool_hook_ = hook_ = std::make_shared<CountClaims>(); }
  static WorkerOptions Options(std::chrono::milliseconds gather) {
    WorkerOptions o;
    o.idle_unit = 10s;
    o.idle_max = 10s;
    o.gather_max = gather;
    return o;
  }
  std::shared_ptr<CountClaims> hook_;
};

// A message stored on its own, long after the last poll that took one, is polled for at once;
// messages stored in a stream soon after a poll took one are gathered into a few claims.
TEST_F(GatherTest, LoneMessageIsPolledAtOnceAndAStreamIsGathered) {
  StartWorkers(Options(400ms), true);
  std::this_thread::sleep_for(300ms);  // every worker has polled once and now idles
  for (int lone = 1; lone <= 2; ++lone) {
    const auto t0 = std::chrono::steady_clock::now();
    Publish({});
    ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == static_cast<size_t>(lone); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms) << "lone message " << lone;
    std::this_thread::sleep_for(500ms);  // past the window of the poll that took it
  }
  // Right after a poll that took one: eight stores, 10 ms apart, well inside its window.
  Publish({});
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 3; }, 5s));
  const int before = hook_->claims.load();
  for (int i = 0; i < 8; ++i) {
    Publish({});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 11; }, 5s));
  // Polled one by one they would take eight claims; gathered, each partition's worker takes the
  // stream in one or two.
  EXPECT_LE(hook_->claims.load() - before, 2 * static_cast<int>(kPartitions));
  std::set<std::string> ids;
  for (const auto& r : rx_.Requests()) ids.insert(r.Header("Nelvora-Message-Id"));
  EXPECT_EQ(ids.size(), 11u);
}

// Tasks waiting for flow-control room are taken as soon as an acknowledgement frees it, however
// long the gathering window: a backlog is never kept waiting.
TEST_F(GatherTest, TasksWaitingForRoomAreNotKeptWaitingByGathering) {
  rx_.SetHandler([](const ReceivedRequest&) { return Answer{200, {}, "ok", 20ms}; });
  StartWorkers(Options(1s), true);
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Publish(
        {{"Nelvora-Flow-Control-Key", {"k1"}}, {"Nelvora-Flow-Control-Value", {"parallelism=1"}}});
  }
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 5; }, 20s));
  // The stores after the first are gathered once (about 1 s); gathered again after each
  // acknowledgement, the waiting ones would take some 4 s more.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(rx_.MaxInFlight(), 1);
}

// An acknowledgement hands the freed room straight on to the next waiting message; one whose
// record is gone is dropped as a poll would drop it, at once, and the room goes on to the one
// behind it.
TEST_F(WorkerTest, AcknowledgementHandsTheRoomOnAndDropsAWaitingTaskWhoseMessageIsGone) {
  user_->mutable_quota()->set_maxglobalparallelism(1);
  ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  auto release = std::make_shared<std::atomic<bool>>(false);
  struct Release {
    std::shared_ptr<std::atomic<bool>> r;
    ~Release() { *r = true; }
  } release_at_end{release};
  auto first = std::make_shared<std::atomic<bool>>(true);
  rx_.SetHandler([release, first](const ReceivedRequest&) {
    if (first->exchange(false)) {
      while (!release->load()) std::this_thread::sleep_for(5ms);
    }
    return Answer{};
  });
  StartWorkers();
  std::string held = Publish({});
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 1; }));
  std::string gone = Publish({});
  std::string last = Publish({});
  ASSERT_TRUE(Eventually([&] {
    return Do({"LLEN", ns::UnboundWaitList(kUserId)}).Int().value_or(0) == 2;
  }));
  ASSERT_FALSE(Do({"DEL", ns::MessageKey(kUserId, gone)}).Err());
  const auto t0 = std::chrono::steady_clock::now();
  *release = true;
  ASSERT_TRUE(Eventually([&] { return !MessageExists(last); }, 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(rx_.Requests().size(), 2u);
  EXPECT_EQ(rx_.Requests()[0].Header("Nelvora-Message-Id"), held);
  EXPECT_EQ(rx_.Requests()[1].Header("Nelvora-Message-Id"), last);
  for (const auto& p : db_->Partitions()) {
    EXPECT_TRUE(Eventually([&] { return Do({"HLEN", p->PELKey()}).Int().value_or(-1) == 0; }));
  }
  EXPECT_EQ(Do({"GET", ns::ParallelismCountKey(kUserId, "$")}).Int().value_or(-1), 0);
}

// Frees the user's global room just before the first claim runs, after its survey saw none: the
// claim then takes more tasks than it named the message keys of, and those come without their
// records. Counts the message records read one by one.
class FreeRoomBeforeClaim : public SeesEveryCommand {
 public:
  std::function<void()> free_room;
  std::atomic<bool> fired{false};
  std::atomic<int> single_reads{0};
  void Count(const redis::Cmd& c) {
    const auto& a = c.Args();
    if (a.size() == 2 && a[0] == "GET" && a[1].rfind(ns::MessageKey(kUserId, ""), 0) == 0) {
      ++single_reads;
    }
  }
  void See(const redis::Cmd& c) override {
    Count(c);
    if (IsClaim(c) && !fired.exchange(true)) free_room();
  }
};

class UnreadClaimTest : public testing::PipelineFixture {
 public:
  UnreadClaimTest() { pool_hook_ = hook_ = std::make_shared<FreeRoomBeforeClaim>(); }
  std::shared_ptr<FreeRoomBeforeClaim> hook_;
};

// Deliveries a claim takes without their records have them read together, not one attempt at a
// time, and each is delivered and finished once.
TEST_F(UnreadClaimTest, TasksTakenWithoutRecordsAreReadTogetherAndDeliveredOnce) {
  user_->mutable_quota()->set_maxglobalparallelism(200);
  ASSERT_TRUE(store_->PutUser(Background(), *user_).ok());
  constexpr int kMessages = 80;
  std::set<std::string> ids;
  for (int i = 0; i < kMessages; ++i) ids.insert(Publish({}));
  // The room looks used up to the survey; the claim finds it free.
  const std::string count_key = ns::ParallelismCountKey(kUserId, "$");
  ASSERT_FALSE(Do({"SET", ns::ParallelismMaxKey(kUserId, "$"), "200"}).Err());
  ASSERT_FALSE(Do({"SET", count_key, "200"}).Err());
  hook_->free_room = [&] { (void)Do({"SET", count_key, "0"}); };
  StartWorkers();
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() >= ids.size(); }, 10s));
  ASSERT_TRUE(Eventually([&] {
    return std::none_of(ids.begin(), ids.end(),
                        [&](const std::string& id) { return MessageExists(id); });
  }));
  std::this_thread::sleep_for(200ms);  // a doubled delivery would arrive meanwhile
  std::set<std::string> got;
  for (const auto& r : rx_.Requests()) got.insert(r.Header("Nelvora-Message-Id"));
  EXPECT_EQ(rx_.Requests().size(), ids.size());
  EXPECT_EQ(got, ids);
  EXPECT_TRUE(hook_->fired);
  EXPECT_EQ(hook_->single_reads, 0);
  for (const auto& p : db_->Partitions()) {
    EXPECT_TRUE(Eventually([&] { return Do({"HLEN", p->PELKey()}).Int().value_or(-1) == 0; }));
  }
  EXPECT_EQ(Do({"GET", count_key}).Int().value_or(-1), 0);
}

// Stops every worker once the receiver has answered, before the delivery is recorded (the
// first pipeline after the answer is the DELIVERED event).
class StopAfterAnswer : public redis::Hook {
 public:
  std::atomic<bool> answered{false};
  std::atomic<bool> fired{false};
  // Set once stop has returned: the workers may be destroyed from then on.
  std::atomic<bool> stopped{false};
  std::function<void()> stop;
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override {
    return [this, next = std::move(next)](const Context& ctx, std::span<redis::Cmd* const> cmds) {
      if (answered && !fired.exchange(true)) {
        stop();
        stopped = true;
      }
      return next(ctx, cmds);
    };
  }
};

class StopMidDeliveryTest : public testing::PipelineFixture {
 public:
  StopMidDeliveryTest() { pool_hook_ = hook_ = std::make_shared<StopAfterAnswer>(); }
  std::shared_ptr<StopAfterAnswer> hook_;
};

TEST_F(StopMidDeliveryTest, MessageDeliveredAsTheWorkerStopsIsFinishedAndNotDeliveredAgain) {
  hook_->stop = [this] {
    for (auto& w : workers_) w->Stop();
  };
  rx_.SetHandler([this](const ReceivedRequest&) {
    hook_->answered = true;
    return Answer{};
  });
  StartWorkers();
  std::string id = Publish({});
  ASSERT_TRUE(Eventually([&] { return hook_->stopped.load(); }));
  StopWorkers();
  ASSERT_TRUE(Eventually([&] { return !MessageExists(id); }));
  EXPECT_EQ(States(id), (std::vector<proto::EventState>{proto::REQUESTED, proto::CREATED,
                                                        proto::ACTIVE, proto::DELIVERED}));
  for (const auto& p : db_->Partitions()) {
    EXPECT_EQ(Do({"HLEN", p->PELKey()}).Int().value_or(-1), 0);
    EXPECT_EQ(Do({"ZCARD", p->SortedSetKey()}).Int().value_or(-1), 0);
  }
  // The next owner finds nothing to deliver.
  StartWorkers();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rx_.Requests().size(), 1u);
}

// A stop while a request waits for its answer ends the attempt at once (it holds a permit but no
// thread to notice with), leaves its task for the next owner, and that owner delivers it.
TEST_F(WorkerTest, StopWhileARequestIsInFlightLeavesTheTaskForTheNextOwner) {
  HeldFirstRequest held(rx_);
  const std::shared_ptr<std::atomic<int>>& seen = held.seen;
  StartWorkers();
  std::string id = Publish({});
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  StopWorkers();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(MessageExists(id));
  int64_t pending = 0;
  for (const auto& p : db_->Partitions()) pending += Do({"HLEN", p->PELKey()}).Int().value_or(0);
  EXPECT_EQ(pending, 1);
  // The stopped attempt's ACTIVE entry still goes out, on a context of its own; the next owner
  // starts once it is there, so that it cannot land after the delivery's own entries.
  ASSERT_TRUE(Eventually([&] {
    auto states = States(id);
    return std::count(states.begin(), states.end(), proto::ACTIVE) == 1;
  }));

  StartWorkers();
  EXPECT_TRUE(Eventually([&] { return !MessageExists(id); }));
  EXPECT_EQ(seen->load(), 2);
  // The delivery's DELIVERED entry goes out beside the message's removal, not before it.
  std::vector<proto::EventState> states;
  EXPECT_TRUE(Eventually([&] {
    states = States(id);
    return !states.empty() && states.back() == proto::DELIVERED;
  })) << (states.empty() ? -1 : static_cast<int>(states.back()));
}

// ---- schedules ----

// Makes every schedule task due now, as if its minute had come.
void MakeSchedulesDue(testing::PipelineFixture& f) {
  for (const auto& p : f.db_->Partitions()) {
    auto members = f.Do({"ZRANGE", p->ScheduleSortedSetKey(), "0", "-1"}).Texts();
    ASSERT_TRUE(members.ok());
    for (const auto& m : *members) {
      ASSERT_TRUE(
          f.Do({"ZADD", p->ScheduleSortedSetKey(), std::to_string(NowMs() - 1), m}).Int().ok());
    }
  }
}

int64_t ScheduleScore(testing::PipelineFixture& f) {
  for (const auto& p : f.db_->Partitions()) {
    auto members = f.Do({"ZRANGE", p->ScheduleSortedSetKey(), "0", "-1", "WITHSCORES"}).Texts();
    if (members.ok() && members->size() == 2) return std::stoll((*members)[1]);
  }
  return -1;
}

class ScheduleTest : public testing::PipelineFixture {
 protected:
  std::string CreateSchedule(const std::string& cron, const std::string& destination) {
    auto [s, err] = publish::CreateSchedule(std::string("tick"),
                                            {{"Nelvora-Cron", {cron}}, {"Nelvora-Retries", {"0"}}},
                                            "10.0.0.1", user_, destination, *validator_);
    EXPECT_FALSE(err) << err->Text();
    auto perr = db_->PutSchedule(Background(), kUserId, 100, *s);
    EXPECT_FALSE(perr) << perr->Text();
    return s->id();
  }
};

TEST_F(ScheduleTest, EveryMinuteScheduleFiresAndIsPutBackAtTheNextMinute) {
  std::string sid = CreateSchedule("* * * * *", rx_.Url("/cron"));
  MakeSchedulesDue(*this);
  StartWorkers();
  ASSERT_TRUE(Eventually([&] { return rx_.Requests().size() == 1; }));
  ReceivedRequest r = rx_.Requests()[0];
  EXPECT_EQ(r.Header("Nelvora-Schedule-Id"), sid);
  EXPECT_EQ(r.body, "tick");
  ASSERT_TRUE(Eventually([&] { return ScheduleScore(*this) > NowMs(); }));
  int64_t next = ScheduleScore(*this);
  EXPECT_EQ(next % 60000, 0);
  EXPECT_LE(next - NowMs(), 60000);
  auto states = db_->GetLastScheduleStates(Background(), kUserId, sid);
  ASSERT_TRUE(states.state.has_value());
  EXPECT_EQ(states.state->NextScheduleTime, next);
  ASSERT_EQ(states.state->LastMessageIDs.size(), 1u);
  EXPECT_TRUE(states.state->Error.empty());
  // The delivered message moves its schedule state to SUCCESS.
  std::string mid = states.state->LastMessageIDs[0];
  ASSERT_TRUE(Eventually([&] {
    auto s = db_->GetLastScheduleStates(Background(), kUserId, sid);
    return s.state && s.state->LastScheduleStates[mid] == "SUCCESS";
  }));
}

TEST_F(ScheduleTest, PausedScheduleDoesNotFireButMovesOn) {
  std::string sid = CreateSchedule("* * * * *", rx_.Url("/cron"));
  ASSERT_TRUE(db_->SetSchedulePaused(Background(), kUserId, sid, true).ok());
  MakeSchedulesDue(*this);
  StartWorkers();
  ASSERT_TRUE(Eventually([&] { return ScheduleScore(*this) > NowMs(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rx_.Requests().size(), 0u);
}

TEST_F(ScheduleTest, DeletedScheduleStopsFiring) {
  std::string sid = CreateSchedule("* * * * *", rx_.Url("/cron"));
  ASSERT_TRUE(db_->DeleteSchedule(Background(), kUserId, sid).ok());
  MakeSchedulesDue(*this);
  StartWorkers();
  auto pel_size = [&] {
    int64_t n = 0;
    for (const auto& p : db_->Partitions())
      n += Do({"HLEN", p->SchedulePelKey()}).Int().value_or(0);
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return ScheduleScore(*this) == -1 && pel_size() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ScheduleScore(*this), -1);  // no next task was put
  EXPECT_EQ(rx_.Requests().size(), 0u);
}

TEST_F(ScheduleTest, FromScheduleToRequestCarriesDelayAndTimeout) {
  proto::Schedule s;
  s.set_id("scd_1");
  s.set_delay(30);
  s.set_timeout(5000);
  s.set_retries(2);
  s.set_body("b");
  s.set_method("PUT");
  publish::Request r = FromScheduleToRequest(user_, {{"X-A", {"1"}}}, s, "q-1");
  EXPECT_EQ(r.Delay, 30s);
  EXPECT_EQ(r.Timeout, 5s);
  EXPECT_EQ(r.Retries, 2);
  EXPECT_EQ(r.ScheduleId, "scd_1");
  EXPECT_EQ(r.Method, "PUT");
  EXPECT_EQ(*r.Body, "b");
  EXPECT_EQ(r.QueueNameWithCreatedAt, "q-1");
  EXPECT_EQ(r.Header.at("X-A"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace zolvex::worker
