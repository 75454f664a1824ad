// Recording into the windowed histogram on the hot path: the cost of one record and the number
// of heap allocations it makes (reported as allocs/op; it must be 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "service/metrics/histogram/windowed_histogram.h"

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

namespace zolvex::metrics::histogram {
namespace {

void Report(benchmark::State& state, int64_t allocs) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_RecordDuration(benchmark::State& state) {
  auto h = NewSafeWindowedHistogram();
  int64_t v = 1000;
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    h->RecordDuration(std::chrono::nanoseconds(v));
    v = v * 7 % 1000000007;
  }
  Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_RecordDuration);

void BM_TryRecordDuration(benchmark::State& state) {
  static std::unique_ptr<WindowedHistogram> h = NewSafeWindowedHistogram();
  int64_t v = 1000 + state.thread_index();
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h->TryRecordDuration(std::chrono::nanoseconds(v)));
    v = v * 7 % 1000000007;
  }
  if (state.thread_index() == 0) Report(state, g_allocs.load() - before);
}
BENCHMARK(BM_TryRecordDuration)->Threads(1)->Threads(4);

void BM_TryRecordLatency(benchmark::State& state) {
  auto h = NewSafeWindowedHistogram();
  auto since = std::chrono::system_clock::now();
  int64_t before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(h->TryRecordLatency(since));
  Report(state, g_allocs.load() - before);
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
