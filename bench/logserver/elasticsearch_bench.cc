// Elasticsearch event store writes against the test fake (loopback HTTP, one process): a
// 1,000-event batch through InsertEventBatch (bulk requests for the history index and the
// in-progress index) beside the baseline of one Insert request per event. Counters:
// requests per batch of 1,000 events, and events per second (items_per_second).
//
// The fake answers from memory, so the numbers measure the client side and the request count,
// not a cluster; run with --benchmark_min_time=... for steadier figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logserver/db/elasticsearch/documents.h"
#include "logserver/db/elasticsearch/namespace.h"
#include "logserver/db/elasticsearch/store.h"
#include "service/elasticsearch/client.h"
#include "service/elasticsearch/operations.h"
#include "service/proto/event.pb.h"
#include "service/testing/fake_elasticsearch.h"

namespace zolvex::logserver {
namespace {

namespace es = ::zolvex::elasticsearch;
constexpr int kBatch = 1000;
constexpr uint64_t kBase = 1700000000000;

// 250 messages of four events each; every tenth message stays open (no final state), so the
// batch writes both indexes.
std::vector<types::StreamEvent> MakeBatch(int64_t round) {
  static const proto::EventState states[] = {proto::REQUESTED, proto::CREATED, proto::ACTIVE,
                                             proto::DELIVERED};
  std::vector<types::StreamEvent> out;
  out.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    int msg = i / 4;
    types::StreamEvent e;
    uint64_t ms = kBase + static_cast<uint64_t>(round) * kBatch + i;
    e.StreamId = std::to_string(ms) + "-0";
    e.Event.set_userid("u");
    e.Event.set_messageid("msg_" + std::to_string(round) + "_" + std::to_string(msg));
    proto::EventState s = states[i % 4];
    if (s == proto::DELIVERED && msg % 10 == 0) s = proto::ACTIVE;
    e.Event.set_state(s);
    e.Event.set_time(static_cast<int64_t>(ms));
    e.Event.set_url("https://example.com/hook/" + std::to_string(msg % 50));
    e.Event.set_method("POST");
    e.Event.set_body(std::string(200, 'x'));
    out.push_back(std::move(e));
  }
  return out;
}

struct Env {
  testing::FakeElasticsearch fake;
  std::shared_ptr<es::Client> client;
  Env() {
    client = *es::Client::New(es::Settings{fake.Address(), "", "", "", ""});
    (void)db::elasticsearch::InitNamespace({}, *client, "");
    fake.ClearRequests();
  }
};

void BM_InsertEventBatch(benchmark::State& state) {
  Env env;
  db::elasticsearch::ElasticsearchDB store(env.client, "", logging::Logger());
  int64_t round = 0, requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = MakeBatch(round++);
    size_t before = env.fake.Requests().size();
    state.ResumeTiming();
    if (auto st = store.InsertEventBatch("u", batch); !st.ok()) {
      state.SkipWithError("InsertEventBatch failed");
      break;
    }
    state.PauseTiming();
    requests += static_cast<int64_t>(env.fake.Requests().size() - before);
    env.fake.ClearRequests();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["requests_per_batch"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(round));
}
BENCHMARK(BM_InsertEventBatch)->Unit(benchmark::kMillisecond);

// The baseline: the same 1,000 events, one Insert request each into the history index.
void BM_InsertOnePerEvent(benchmark::State& state) {
  Env env;
  int64_t round = 0, requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = MakeBatch(round++);
    size_t before = env.fake.Requests().size();
    state.ResumeTiming();
    for (const auto& e : batch) {
      uint64_t sid = (std::stoull(e.StreamId) * 1000000);
      auto body = es::EncodeBody(db::elasticsearch::EventToDocument(e.Event, sid, "u"));
      if (!body.ok() ||
          !es::Insert({}, *env.client, "events_v2", "u-" + std::to_string(sid), *body, "").ok()) {
        state.SkipWithError("Insert failed");
        return;
      }
    }
    state.PauseTiming();
    requests += static_cast<int64_t>(env.fake.Requests().size() - before);
    env.fake.ClearRequests();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["requests_per_batch"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(round));
}
BENCHMARK(BM_InsertOnePerEvent)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zolvex::logserver

BENCHMARK_MAIN();
