// Recording into the windowed histogram on the hot path: the cost of one record and the number
// of heap allocations it makes (reported as allocs/op; it must be 0).
#include <benchmark/benchmark.h>

#include "base/benchalloc/alloc_count.h"
#include "service/metrics/histogram/windowed_histogram.h"

namespace zolvex::metrics::histogram {
namespace {

void Report(benchmark::State& state, uint64_t allocs) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_RecordDuration(benchmark::State& state) {
  auto h = NewSafeWindowedHistogram();
  int64_t v = 1000;
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) {
    h->RecordDuration(std::chrono::nanoseconds(v));
    v = v * 7 % 1000000007;
  }
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_RecordDuration);

void BM_TryRecordDuration(benchmark::State& state) {
  static std::unique_ptr<WindowedHistogram> h = NewSafeWindowedHistogram();
  int64_t v = 1000 + state.thread_index();
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h->TryRecordDuration(std::chrono::nanoseconds(v)));
    v = v * 7 % 1000000007;
  }
  if (state.thread_index() == 0) Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_TryRecordDuration)->Threads(1)->Threads(4);

void BM_TryRecordLatency(benchmark::State& state) {
  auto h = NewSafeWindowedHistogram();
  auto since = std::chrono::system_clock::now();
  uint64_t before = base::benchalloc::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(h->TryRecordLatency(since));
  Report(state, base::benchalloc::Allocations() - before);
}
BENCHMARK(BM_TryRecordLatency);

void BM_Summary(benchmark::State& state) {
  auto h = NewSafeWindowedHistogram();
  for (int i = 0; i < 100000; ++i) h->RecordDuration(std::chrono::microseconds(i));
  for (auto _ : state) benchmark::DoNotOptimize(h->Summary());
}
BENCHMARK(BM_Summary);

}  // namespace
}  // namespace zolvex::metrics::histogram

BENCHMARK_MAIN();
