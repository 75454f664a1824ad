// Log server throughput: events copied from a user's stream into the store per second (end to
// end: stream reads, parsing, the writer's batches), and log-list queries per second over a
// user with 100,000 events, in the store and through the HTTP API.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <thread>

#include "logserver/db/memory/memory.h"
#include "logserver/eventserver/eventserver.h"
#include "logserver/testing/http_client.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/records.h"
#include "service/proto/user.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::logserver {
namespace {

using ::zolvex::util::context::Background;
// Fill writes blocks of 5,000 and MakeEvent groups events in fours, so this stays a multiple of
// 5,000; 100,000 gives 25,000 complete messages.
constexpr int kEvents = 100000;

// Four consecutive indexes form one message, ending in DELIVERED. For example, i = 7 gives msg_1,
// DELIVERED and hook/7. The time is left unset here; FilledStore sets it.
proto::Event MakeEvent(int i) {
  proto::Event e;
  e.set_userid("u");
  e.set_messageid("msg_" + std::to_string(i / 4));
  static const proto::EventState states[] = {proto::REQUESTED, proto::CREATED, proto::ACTIVE,
                                             proto::DELIVERED};
  e.set_state(states[i % 4]);
  e.set_url("https://example.com/hook/" + std::to_string(i % 50));
  e.set_body(std::string(200, 'x'));
  e.set_method("POST");
  return e;
}

// The client is declared after kv, so it is destroyed first, while the server it connects to still
// exists.
struct Env {
  ::zolvex::testing::EmbeddedKv kv;
  std::shared_ptr<redis::Client> redis;
  Env() {
    redis = *redisutil::NewRedisClient(kv.URL(), 0);
    proto::RedisConfig rc;
    rc.set_id("db1");
    rc.set_url(kv.URL());
    // The pool entry's field and id must equal the user's databaseid, here db1. These records are
    // written before Start can launch a server against the same kv.
    redis->Do(Background(), {"HSET", "redis:pool", "db1", *proto::Marshal(rc)});
    proto::User u;
    u.set_id("u");
    u.set_databaseid("db1");
    redis->Do(Background(), {"SET", "zolvex:users:u", *proto::Marshal(u)});
    redis->Do(Background(), {"SADD", "zolvex:users", "u"});
  }
  // Returns the stream ID of the last event written, which callers poll for to learn that the copy
  // has caught up. Events go out in 20 pipelines of 5,000.
  std::string Fill() {
    std::string last;
    for (int from = 0; from < kEvents; from += 5000) {
      auto p = redis->Pipeline();
      std::vector<redis::Cmd*> cmds;
      for (int i = from; i < from + 5000; ++i) {
        cmds.push_back(
            p.Do({"XADD", "zolvex:u:events", "*", "event", *proto::Marshal(MakeEvent(i))}));
      }
      (void)p.Exec(Background());
      // The "*" in XADD lets the server choose the ID, so it is known only from the reply, after
      // Exec.
      last = *cmds.back()->Text();
    }
    return last;
  }
  std::unique_ptr<eventserver::EventServer> Start(int64_t full_batch_sleep_ms = 500) {
    eventserver::Config c;
    c.MaxFullBatchSleepMs = full_batch_sleep_ms;
    c.ConsensusRedisUrl = kv.URL();
    c.UserStoreRedisUrl = kv.URL();
    c.Password = "bench";
    c.Logger = logging::Logger::Make(nullptr, logging::Level::kDisabled);
    return std::move(*eventserver::NewEventServer(c));
  }
};

// Each iteration gets a fresh Env, so the copy starts with the whole backlog in place. The manual
// time covers server start through arrival of the last event, leaving out Fill and Shutdown;
// polling can add about 5 ms.
void BM_CopyStreamIntoStore(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    std::string last = env.Fill();
    auto start = std::chrono::steady_clock::now();
    auto server = env.Start(state.range(0));
    while (*server->GetManager().Store()->LatestEventId("u") != last) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    server->Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Arg: the pause after a full batch (500 ms in development; 0 shows the pipeline's own pace).
BENCHMARK(BM_CopyStreamIntoStore)
    ->Arg(500)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Built on the first call and then shared by the store benchmarks, which only query it. They call
// it before their timed loops, so the fill is not measured.
db::memory::DB& FilledStore() {
  static db::memory::DB* db = [] {
    auto* d = new db::memory::DB();
    std::vector<types::StreamEvent> batch;
    for (int i = 0; i < kEvents; ++i) {
      batch.push_back({std::to_string(1700000000000LL + i) + "-0", MakeEvent(i)});
      // Keeps the event time equal to the millisecond part of its stream ID.
      batch.back().Event.set_time(1700000000000LL + i);
    }
    (void)d->InsertEventBatch("u", batch);
    return d;
  }();
  return *db;
}

void BM_StoreListPage(benchmark::State& state) {
  auto& db = FilledStore();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // Scales milliseconds as BM_InsertOnePerEvent does for its sid: an offset of 5 gives
    // 1700000000005000000. The fixed seed repeats the same cursor sequence in each run.
    uint64_t cursor = (1700000000000ULL + rng() % kEvents) * 1000000;
    auto page = db.SelectEvents({"u", cursor, state.range(0), {}});
    benchmark::DoNotOptimize(page);
  }
  // An item here is one query, not one event, so the rate does not grow with page size.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreListPage)->Arg(100)->Arg(1000);

// Both conditions hold only when i % 100 is 7, so 1,000 of the 100,000 events match, ten times the
// 100 requested.
void BM_StoreFilteredList(benchmark::State& state) {
  auto& db = FilledStore();
  types::Filter f;
  f.Url = {"https://example.com/hook/7"};
  f.State = "DELIVERED";
  for (auto _ : state) {
    auto page = db.SelectEvents({"u", 0, 100, f});
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreFilteredList);

// In this data each message ends with a DELIVERED event, and the INT64_MAX limit puts no practical
// cap on the count.
void BM_StoreInProgressCount(benchmark::State& state) {
  auto& db = FilledStore();
  types::Filter f;
  f.State = "IN_PROGRESS";
  for (auto _ : state) benchmark::DoNotOptimize(db.CountInProgressMessages({"u", 0, INT64_MAX, f}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreInProgressCount);

void BM_HttpListQueries(benchmark::State& state) {
  // The library may call this function several times, for each Arg and while choosing iteration
  // counts, so the statics let one filled server serve them all. The Env is never deleted and
  // therefore outlives the server.
  static Env* env = nullptr;
  static std::unique_ptr<eventserver::EventServer> server;
  if (env == nullptr) {
    env = new Env();
    std::string last = env->Fill();
    server = env->Start();
    // Queries start only once the last event is stored, so the copy does not compete with the
    // timed loop.
    while (*server->GetManager().Store()->LatestEventId("u") != last) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string url =
      "http://" + server->Address() + "/v2/logs?userId=u&count=" + std::to_string(state.range(0));
  // The password must match the one Start puts in the config.
  std::string auth = testing::BasicAuth("admin", "bench");
  for (auto _ : state) {
    auto r = testing::Http("GET", url, {auth});
    if (r.status != 200) state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpListQueries)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::logserver

BENCHMARK_MAIN();
