// The logger on the hot path: an entry below the level (the usual debug call), an entry
// written with a few fields into a sink that drops it, and the same in the console form;
// reported with the heap allocations per call (allocs/op).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "service/logging/logger.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

// Counts every heap allocation of the process; the benchmarks report the count per call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zolvex::logging {
namespace {

void Report(benchmark::State& state, int64_t allocs) {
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
  int64_t before = g_allocs.load();
  for (auto _ : state) log.Debug().Str("messageId", "msg_123").Int("attempt", 2).Msg("polled");
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_DisabledDebug);

// A logger derived for each task or request, as the hot paths do, that writes nothing at its
// level.
void BM_DerivedPerTask(benchmark::State& state) {
  Logger log = Base(true);
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    Logger task = log.With({Str("messageId", "msg_26hZCxZCuWyyTWPmSVBrNCtiJ9Ld"),
                            Str("userId", "user_0001"), Int("attempt", 2),
                            Str("url", "http://127.0.0.1:8080/receive")});
    task.Debug().Msg("polled");
    benchmark::DoNotOptimize(task);
  }
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_DerivedPerTask);

void BM_InfoJson(benchmark::State& state) {
  Logger log = Base(true);
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Info().Str("messageId", "msg_123").Int("attempt", 2).Bool("retry", true).Msg("delivered");
  }
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_InfoJson)->Threads(1)->Threads(4);

void BM_InfoConsole(benchmark::State& state) {
  Logger log = Base(false);
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Info().Str("messageId", "msg_123").Int("attempt", 2).Bool("retry", true).Msg("delivered");
  }
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_InfoConsole);

void BM_SampledError(benchmark::State& state) {
  Logger log = Base(true).Sampled(std::chrono::seconds(1));
  int64_t before = g_allocs.load();
  for (auto _ : state) log.Error().Str("userId", "u1").Msg("ratelimit exceeded");
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_SampledError);

}  // namespace
}  // namespace zolvex::logging

BENCHMARK_MAIN();
