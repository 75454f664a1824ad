// The logger on the hot path: an entry below the level (the usual debug call), an entry
// written with a few fields into a sink that drops it, and the same in the console form;
// reported with the heap allocations per call (allocs/op).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "base/benchalloc/alloc_count.h"
#include "service/logging/logger.h"

namespace zolvex::logging {
namespace {

void Report(benchmark::State& state, uint64_t allocs) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

Logger Base(bool json) {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  auto out =
      json ? JsonOutput(sink)
           : ConsoleOutput(sink, ConsoleOptions{false, TimeLayout::kService, false, {"repo"}});
  return Logger::Make(out, Level::kInfo)
      .WithCaller(true)
      .With({Str("repo", kRepoName), Str("nodeId", "node_1"), Int("partitionId", 3)});
}

void BM_DisabledDebug(benchmark::State& state) {
  Logger log = Base(true);
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) log.Debug().Str("messageId", "msg_123").Int("attempt", 2).Msg("polled");
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_DisabledDebug);

// A logger derived for each task or request, as the hot paths do, that writes nothing at its
// level.
void BM_DerivedPerTask(benchmark::State& state) {
  Logger log = Base(true);
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) {
    Logger task =
        log.With({Str("messageId", "msg_26hZCxZCuWyyTWPmSVBrNCtiJ9Ld"), Str("userId", "user_0001"),
                  Int("attempt", 2), Str("url", "http://127.0.0.1:8080/receive")});
    task.Debug().Msg("polled");
    benchmark::DoNotOptimize(task);
  }
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_DerivedPerTask);

void BM_InfoJson(benchmark::State& state) {
  Logger log = Base(true);
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) {
    log.Info().Str("messageId", "msg_123").Int("attempt", 2).Bool("retry", true).Msg("delivered");
  }
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_InfoJson)->Threads(1)->Threads(4);

void BM_InfoConsole(benchmark::State& state) {
  Logger log = Base(false);
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) {
    log.Info().Str("messageId", "msg_123").Int("attempt", 2).Bool("retry", true).Msg("delivered");
  }
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_InfoConsole);

void BM_SampledError(benchmark::State& state) {
  Logger log = Base(true).Sampled(std::chrono::seconds(1));
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) log.Error().Str("userId", "u1").Msg("ratelimit exceeded");
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_SampledError);

}  // namespace
}  // namespace zolvex::logging

BENCHMARK_MAIN();
