// The key-value client's own cost: single commands and pipelines from many threads over the
// shared connections to an embedded server. The "client_us" counter is the CPU time of the
// calling threads per operation (they write the commands, read the socket for each other and
// hand the replies out), which leaves out the server's threads in the same process; compare
// it between builds, not the wall time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/redisclient/client.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::redis {
namespace {

using util::context::Background;

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Shared {
  std::unique_ptr<zolvex::testing::EmbeddedKv> kv;
  std::unique_ptr<Client> client;
};

Shared& Server() {
  static Shared* s = [] {
    auto* sh = new Shared;
    sh->kv = std::make_unique<zolvex::testing::EmbeddedKv>();
    sh->client = std::make_unique<Client>(*ParseURL(sh->kv->URL()));
    // A value of a size the message records have, for the reads.
    (void)sh->client->Do(Background(), {"SET", "bench:value", std::string(1024, 'v')});
    return sh;
  }();
  return *s;
}

void ReportCpu(benchmark::State& state, double from) {
  state.counters["client_us"] =
      benchmark::Counter(ThreadCpuUs() - from, benchmark::Counter::kAvgIterations);
}

// One INCR at a time per thread: a round trip and a wake-up each.
void BM_Incr(benchmark::State& state) {
  Client& c = *Server().client;
  const std::string key = "bench:n" + std::to_string(state.thread_index());
  double from = ThreadCpuUs();
  for (auto _ : state) {
    Cmd r = c.Do(Background(), {"INCR", key});
    if (r.Err()) state.SkipWithError(r.Err()->ToString().c_str());
  }
  ReportCpu(state, from);
}
BENCHMARK(BM_Incr)->Threads(1)->Threads(16)->UseRealTime();

// A pipeline of 16 reads of a 1 KiB value: replies of some size, many to hand out per read.
void BM_PipelinedGets(benchmark::State& state) {
  Client& c = *Server().client;
  double from = ThreadCpuUs();
  for (auto _ : state) {
    Pipeliner p = c.Pipeline();
    for (int i = 0; i < 16; ++i) p.Do({"GET", "bench:value"});
    base::Status st = p.Exec(Background());
    if (!st.ok()) state.SkipWithError(st.error().ToString().c_str());
  }
  ReportCpu(state, from);
}
BENCHMARK(BM_PipelinedGets)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace zolvex::redis

BENCHMARK_MAIN();
