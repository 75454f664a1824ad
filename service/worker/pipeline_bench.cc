// Publish-to-delivery throughput and latency on real embedded key-value servers: messages are
// published through the Publisher, taken by one partition worker per partition, delivered by the
// task handler to a local receiver that answers at once, acknowledged and deleted.
//
//   service_worker_pipeline_bench [messages=10000] [publishers=8] [partitions=8]
//
// Prints the idle latency (one message at a time), then the throughput of a burst of
// `messages` published by `publishers` threads, with the publish-to-receive latencies.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/deliver/host_blocker.h"
#include "service/deliver/test_receiver.h"
#include "service/dlq/redis/redis_dlq.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/publisher.h"
#include "service/testing/embedded_kv.h"
#include "service/users/store.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/sync/bounded_executor.h"
#include "service/worker/worker.h"

namespace zolvex::worker {
namespace {

using Clock = std::chrono::steady_clock;
using util::context::Background;

// Collects arrivals from the receiver's callback while Run reads them. The map is touched only
// under mu; count is atomic so that wait_for can poll it without taking the lock.
struct Receipts {
  std::mutex mu;
  std::map<std::string, Clock::time_point> at;
  std::atomic<int64_t> count{0};
  // The time is taken before the lock, so waiting for mu does not add to a latency. emplace keeps
  // the first arrival of an id, while count goes up for each request, so a repeated delivery
  // raises count but leaves the recorded time alone.
  void Record(const std::string& id) {
    auto now = Clock::now();
    std::lock_guard lock(mu);
    at.emplace(id, now);
    ++count;
  }
};

// Sorts its own copy and picks index floor(p * n), held to the last element: 50 values give index
// 25 for p = 0.5 and index 49 for p = 0.99. An empty set gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Returns 0 when both the burst and the drain were delivered in full, 4 when either one ran out of
// time, and 1 when the database or the user cannot be set up. Locals are destroyed in reverse
// order, so what the workers point to is declared before them.
int Run(int messages, int publishers, int partitions) {
  zolvex::testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 0);
  pool::Pool::Options o;
  o.consensus = client;
  o.partitions_per_db = partitions;
  o.connections_per_db = 256;
  // Both sync times are an hour, far beyond the two-minute default waits below.
  o.first_sync = std::chrono::hours(1);
  o.sync_period = std::chrono::hours(1);
  o.credentials["kv0"] = kv.Password();
  std::shared_ptr<pool::Pool> pool = std::move(*pool::Pool::New(std::move(o)));
  if (!pool->AddDatabase("db0", kv.URL()).ok()) return 1;
  auto db = *pool->GetDatabase("db0");
  std::shared_ptr<users::Store> store =
      std::move(*users::Store::New(client, nullptr, "node-1", logging::Logger()));
  auto validator = *validation::URLValidator::New(true, {}, {});
  publish::Publisher pub(store, pool, validator);
  auto dlq = dlq::redis::NewRedis(*pool, logging::Logger());
  auto blocker = deliver::NewHostBlocker();
  // One executor is shared by the workers of all partitions, so its bound holds for them together,
  // not for each partition. BENCH_PERMITS replaces the default of 5000.
  util::sync::BoundedExecutor executor(
      std::getenv("BENCH_PERMITS") ? std::atoi(std::getenv("BENCH_PERMITS")) : 5000);

  auto user = std::make_shared<proto::User>();
  user->set_id("bench");
  user->set_active(true);
  user->set_databaseid("db0");
  user->mutable_signingkeys()->set_current("sig_bench");
  proto::Quota* q = user->mutable_quota();
  q->set_maxmessagesize(1048576);
  q->set_maxretries(3);
  q->set_maxmessagesperday(-1);
  q->set_maxdelay(3600);
  q->set_httptimeout(30);
  q->set_maxrequestspersecond(1000000);
  q->set_maxglobalparallelism(100000);
  q->set_maxparallelism(1000);
  if (!store->PutUser(Background(), *user).ok()) return 1;

  // Declared before rx, whose callback refers to it, so that it is destroyed after the receiver.
  Receipts receipts;
  deliver::testing::TestReceiver rx([&](const deliver::testing::ReceivedRequest& r) {
    // This id is matched later with the MessageId that publish returned; it is the link between a
    // send time and an arrival.
    receipts.Record(r.Header("Nelvora-Message-Id"));
    return deliver::testing::Answer{200, {}, "ok"};
  });

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  // Runs once for the burst and again for the drain. The thread gets a raw pointer, which stays
  // valid when the vector grows because only the unique_ptr moves, and its own copy of ctx, since
  // the loop's variable ends with the iteration.
  auto start_workers = [&] {
    for (const auto& p : db->Partitions()) {
      auto [ctx, cancel] = util::context::WithCancel(Background());
      auto w =
          Worker::New(p, db, store.get(), nullptr, pool.get(), &executor, cancel, nullptr, false,
                      logging::Logger(), validator, pub, blocker, "", dlq, nullptr, nullptr);
      Worker* raw = w.get();
      workers.push_back(std::move(w));
      threads.emplace_back([raw, ctx = ctx] { raw->Start(ctx); });
    }
  };
  // Every worker is told to stop before the first join, so they wind down side by side. The joins
  // must come before workers.clear(), because each thread still runs Start on its raw pointer.
  // Both vectors end up empty, ready for start_workers again.
  auto stop_workers = [&] {
    for (auto& w : workers) w->Stop();
    for (auto& t : threads) t.join();
    workers.clear();
    threads.clear();
  };
  start_workers();

  std::mutex sent_mu;
  std::map<std::string, Clock::time_point> sent;
  // The clock starts after the request is built and before publish, so a latency includes the
  // publish call itself. The send time is stored only after publish returns, by which time the
  // message may already have arrived; the two maps are therefore joined later, in latencies. A
  // failed publish leaves no entry.
  auto publish_one = [&](publish::Publisher& p) -> bool {
    auto [r, err] = publish::CreateRequest(std::nullopt, user, std::string(256, 'b'), {},
                                           "127.0.0.1", "", "", "", validator);
    if (err) return false;
    auto start = Clock::now();
    auto [resp, wf, perr] =
        p.publish(Background(), "", "", rx.Url("/hook"), logging::Logger(), std::move(r));
    if (perr) return false;
    std::lock_guard lock(sent_mu);
    sent.emplace(resp.MessageId, start);
    return true;
  };
  // Joins send and arrival times by message id. A message without an arrival is skipped, so the
  // percentiles describe delivered messages only. Both locks are taken in the order sent_mu,
  // receipts.mu, as in the resets below; keep that order to avoid a deadlock.
  auto latencies = [&] {
    std::vector<double> ms;
    std::lock_guard a(sent_mu);
    std::lock_guard b(receipts.mu);
    for (const auto& [id, t] : sent) {
      auto it = receipts.at.find(id);
      if (it != receipts.at.end()) {
        ms.push_back(std::chrono::duration<double, std::milli>(it->second - t).count());
      }
    }
    return ms;
  };
  // Polls every 200 microseconds until n requests have arrived or the limit passes. The count is
  // read once more at the end, so an arrival right at the deadline still counts.
  auto wait_for = [&](int64_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (receipts.count.load() < n && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return receipts.count.load() >= n;
  };

  // Idle latency: one message at a time.
  const int idle = std::getenv("BENCH_IDLE") ? std::atoi(std::getenv("BENCH_IDLE")) : 50;
  for (int i = 0; i < idle; ++i) {
    if (!publish_one(pub)) return 2;
    // The count is not reset between messages, so the target is cumulative: the third message (i =
    // 2) waits for 3.
    if (!wait_for(i + 1, std::chrono::seconds(10))) return 3;
  }
  auto idle_ms = latencies();
  std::printf("idle: %d messages one at a time, latency p50 %.2f ms, p99 %.2f ms\n", idle,
              Percentile(idle_ms, 0.5), Percentile(idle_ms, 0.99));
  {
    std::lock_guard a(sent_mu);
    std::lock_guard b(receipts.mu);
    // Without this reset the idle messages would be mixed into the burst's percentiles, and the
    // old count would end its wait too early.
    sent.clear();
    receipts.at.clear();
  }
  receipts.count = 0;

  // Burst, with a look at where the tasks are every half second.
  std::atomic<bool> done{false};
  // The size queries go out on each round whether or not BENCH_WATCH is set; the variable only
  // turns on the printing, so the sampling load is the same either way. A reply that is not a
  // number counts as 0.
  std::thread watch([&] {
    while (!done) {
      int64_t ready = 0, pel = 0;
      for (const auto& p : db->Partitions()) {
        ready += client->Do(Background(), {"ZCARD", p->SortedSetKey()}).Int().value_or(0);
        pel += client->Do(Background(), {"HLEN", p->PELKey()}).Int().value_or(0);
      }
      if (std::getenv("BENCH_WATCH") != nullptr) {
        std::printf("  ready %lld pel %lld delivered %lld\n", static_cast<long long>(ready),
                    static_cast<long long>(pel), static_cast<long long>(receipts.count.load()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto t0 = Clock::now();
  std::vector<std::thread> pubs;
  // Hands out tickets shared by all publishers. With 3 messages and 2 threads, tickets 0, 1 and 2
  // publish, and tickets 3 and 4 end the threads.
  std::atomic<int> next{0};
  for (int t = 0; t < publishers; ++t) {
    pubs.emplace_back([&] {
      publish::Publisher p = pub;
      while (next.fetch_add(1) < messages) {
        if (!publish_one(p)) std::fprintf(stderr, "publish failed\n");
      }
    });
  }
  for (auto& t : pubs) t.join();
  auto published = Clock::now();
  // A failed publish adds no delivery, so the count can stay short and the wait then runs to its
  // limit. BENCH_WAIT sets that limit in seconds.
  bool all = wait_for(
      messages,
      std::chrono::seconds(std::getenv("BENCH_WAIT") ? std::atoi(std::getenv("BENCH_WAIT")) : 120));
  // Taken before watch is joined: the join can last up to a half-second sleep, which would
  // otherwise lower the reported rate.
  auto t1 = Clock::now();
  done = true;
  watch.join();
  auto burst_ms = latencies();
  // Runs from the start of publishing to the end of the wait, so the delivery rate includes the
  // publishing time.
  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf(
      "burst: %d messages, %d publishers, %d partitions: published in %.2f s, all delivered in "
      "%.2f s%s -> %.0f deliveries/s; latency p50 %.1f ms, p99 %.1f ms\n",
      messages, publishers, partitions, std::chrono::duration<double>(published - t0).count(), secs,
      all ? "" : " (NOT ALL)", static_cast<double>(receipts.count.load()) / secs,
      Percentile(burst_ms, 0.5), Percentile(burst_ms, 0.99));

  auto diagnose = [&] {
    // Where the missing ones are: the first waiting tasks and the errors of the attempts.
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    for (const auto& p : db->Partitions()) {
      // Ranks 0 to 2 are the three lowest scores. The reply alternates member and score, hence the
      // step of 2 below.
      auto m =
          client->Do(Background(), {"ZRANGE", p->SortedSetKey(), "0", "2", "WITHSCORES"}).Texts();
      if (!m.ok()) continue;
      for (size_t i = 0; i + 1 < m->size(); i += 2) {
        proto::Task t;
        (void)proto::Unmarshal((*m)[i], &t);
        // The score is read as a due time in Unix milliseconds, so an overdue task prints a
        // negative number: a score of 5000 at time 5200 gives -200.
        std::printf("  waiting task %s retries %d due in %lld ms\n", t.messageid().c_str(),
                    t.retries(), std::stoll((*m)[i + 1]) - static_cast<long long>(now_ms));
      }
    }
    auto ev =
        client->Do(Background(), {"XREVRANGE", "zolvex:bench:events", "+", "-", "COUNT", "2000"});
    std::map<std::string, int> errors;
    for (const auto& e : ev.Value().elements) {
      proto::Event event;
      // A stream entry is an id followed by a list of fields and values, so [1][1] is the value of
      // the first field.
      if (proto::Unmarshal(e.elements[1].elements[1].str, &event).ok() &&
          event.state() == proto::ERROR) {
        ++errors[event.error()];
      }
    }
    for (const auto& [text, n] : errors) std::printf("  %d x error %s\n", n, text.c_str());
  };
  if (!all) diagnose();

  // Drain: the same number published while no worker runs, then delivered from the partitions.
  stop_workers();
  {
    std::lock_guard a(sent_mu);
    std::lock_guard b(receipts.mu);
    sent.clear();
    receipts.at.clear();
  }
  receipts.count = 0;
  // The burst left next at messages + publishers, since each thread draws one ticket too many;
  // without the reset nothing would be published here.
  next = 0;
  pubs.clear();
  for (int t = 0; t < publishers; ++t) {
    pubs.emplace_back([&] {
      publish::Publisher p = pub;
      while (next.fetch_add(1) < messages) (void)publish_one(p);
    });
  }
  for (auto& t : pubs) t.join();
  // Timing starts once everything is stored, so it includes creating the workers but no
  // publishing.
  auto d0 = Clock::now();
  start_workers();
  bool drained = wait_for(messages, std::chrono::seconds(120));
  double dsecs = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("drain: %d stored messages delivered in %.2f s%s -> %.0f deliveries/s\n", messages,
              dsecs, drained ? "" : " (NOT ALL)",
              static_cast<double>(receipts.count.load()) / dsecs);

  if (!drained) diagnose();
  stop_workers();
  (void)pool->Shutdown();
  return all && drained ? 0 : 4;
}

}  // namespace
}  // namespace zolvex::worker

int main(int argc, char** argv) {
  // Line buffering makes each result line appear as it is printed, even when the output goes to a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // atoi turns text that is not a number into 0, not into the default.
  int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  int publishers = argc > 2 ? std::atoi(argv[2]) : 8;
  int partitions = argc > 3 ? std::atoi(argv[3]) : 8;
  return zolvex::worker::Run(messages, publishers, partitions);
}
